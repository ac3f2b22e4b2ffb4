// Opening the settings window in the recorded shell, and reading and driving it from the tests.
import { ShellPage, withBootedPage } from "./harness.mjs";

// The answers a freshly installed program gives the window's build.
export const FRESH = {
  hooks_status: { ok: { installed: false, planRelayInstalled: false, settingsPath: "/home/u/.claude/settings.json", hookPath: "/home/u/.local/share/Pimu/bin/pimu-hook", hookReady: true } },
  agent_hooks_list: { ok: [] },
  secret_store: { ok: "keyring" },
};

// The page the window opens on unless a test says otherwise: General, whose controls most tests
// drive. (Without a remembered page the window opens on the side bar's first page, Account.)
const OPEN_ON = { "pimu.settings.page": "general" };

// `clock`: the page runs on a controlled clock (page.clock), installed before it loads.
export function withSettings(harness, { settings = {}, answers = {}, pageErrors = [], storage = OPEN_ON, clock = false } = {}, body) {
  const plan = { ...FRESH, ...answers };
  const prepare = clock
    ? async (p) => {
        await p.clock.install({ time: 1_000_000 });
        await p.clock.pauseAt(1_001_000);
      }
    : null;
  return withBootedPage(harness, "/settings.html", { settings, answers: plan, readyEvent: "settings-changed", pageErrors, storage, prepare }, (page) =>
    body(new SettingsPage(page)),
  );
}

export class SettingsPage extends ShellPage {
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  clearCalls() {
    return this.page.evaluate(() => (__shellRecord.calls.length = 0));
  }
  answer(command, plan) {
    return this.page.evaluate(([c, p]) => (__shellRecord.answers[c] = p), [command, plan]);
  }
  // The last record the page saved.
  async saved() {
    const list = await this.calls("save_settings");
    return list.length ? list[list.length - 1].settings : null;
  }
  choose(id) {
    return this.page.click(`.page-button[data-page="${id}"]`);
  }
  visiblePages() {
    return this.page.evaluate(() => [...document.querySelectorAll(".page-body")].filter((b) => !b.hidden).map((b) => b.dataset.page));
  }
  text(selector) {
    return this.page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), selector);
  }
  // Waits until `fn` (run in the page) is truthy.
  until(fn, arg) {
    return this.page.waitForFunction(fn, arg, { polling: 20, timeout: 10_000 });
  }
}
