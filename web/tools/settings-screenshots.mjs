// Photographs every page of the settings window, dark and light, and the Pimu AI page in Arabic:
//
//   node web/tools/settings-screenshots.mjs [OUT_DIR]      (default build/screenshots)
//
// Runs in Debian's Chromium through the browser tests' harness, against the built pages
// (build/generated and build/tests/pimu_asset_server, or PIMU_WEB_OUT and PIMU_ASSET_SERVER), with
// the recorded shell answering as a machine with the Claude Code hooks, one agent and a few keys.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Harness } from "../../tests/web/harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const out = path.resolve(process.argv[2] || path.join(root, "build", "screenshots"));
fs.mkdirSync(out, { recursive: true });

const PAGES = ["general", "pills", "pimu", "agents", "integrations", "shortcuts", "privacy", "about"];
const answers = {
  hooks_status: { ok: { installed: true, planRelayInstalled: false, settingsPath: "/home/ada/.claude/settings.json", hookPath: "/home/ada/.local/share/Pimu/bin/pimu-hook", hookReady: true } },
  agent_hooks_list: {
    ok: [
      { id: "codex", name: "Codex", installed: true, hookReady: true, approvals: true, path: "/home/ada/.codex/hooks.json", note: "" },
      { id: "gemini", name: "Gemini CLI", installed: false, hookReady: true, approvals: false, path: "/home/ada/.gemini/settings.json", note: "" },
    ],
  },
  agent_hooks_status: { ok: { integration_claude: true, agent_codex: true } },
  secret_present: { byArg: "key", plans: { "github-token": { ok: true }, "anthropic-api-key": { ok: true }, "openai-api-key": { ok: true } } },
  secret_store: { ok: "keyring" },
  list_monitors: { ok: [{ key: "at:0,0|DP-1|2560x1440", label: "DP-1 (2560×1440)" }] },
  custom_sounds: { ok: ["pop"] },
  recap_prefs: { ok: { enabled: true } },
  shortcuts_status: { ok: { actions: [{ id: "openChat", status: "active", trigger: "<Ctrl><Alt>space" }, { id: "goToAlert", status: "inUse" }], blocked: null, command: "/usr/bin/pimu --shortcut", portal: null } },
};
const settings = { ollamaUrl: "http://127.0.0.1:11434", chatProvider: "ollama", activeIntegrations: ["ai_pimu", "integration_github", "agent_codex"] };

const harness = await new Harness().start();
try {
  const shots = [];
  for (const [scheme, language, pages] of [
    ["dark", "", PAGES],
    ["light", "", PAGES],
    ["dark", "ar", ["pimu", "shortcuts"]],
  ]) {
    for (const id of pages) {
      const { page } = await harness.open("/settings.html", {
        before: async (p) => {
          await p.emulateMedia({ colorScheme: scheme });
          await p.setViewportSize({ width: 900, height: 640 });
          await p.addInitScript(
            ([plan, s, pageId]) => {
              Object.assign(__shellRecord.answers, plan, { boot: { ok: { settings: s, version: "1.0.0" } } });
              localStorage.setItem("pimu.settings.page", pageId);
            },
            [answers, { ...settings, language }, id],
          );
        },
      });
      await page.waitForFunction(() => document.body.dataset.ready === "true");
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(out, `settings-${id}-${scheme}${language ? "-" + language : ""}.png`);
      await page.screenshot({ path: file });
      shots.push(file);
      await page.close();
    }
  }
  for (const f of shots) console.log(f);
} finally {
  await harness.stop();
}
