// Pictures of the pages to look at: every settings page and the island's chat (with a long answer
// holding code, a list and a link) and its overview, each in the light and the dark scheme and in
// Arabic. The built pages from the real asset table in headless Chromium, the recorded shell
// answering the commands; the pages' clock is controlled, so the island's greeting passes at once.
//   PIMU_ASSET_SERVER=build/tests/pimu_asset_server PIMU_WEB_OUT=build/generated \
//     node --import ./tests/web/generated_modules.mjs bench/page_shots.mjs <folder for the PNGs>
// The end-to-end tests leave pictures of the real program's windows in build/screenshots/.
import fs from "node:fs";
import path from "node:path";
import { Harness, advanceClock } from "../tests/web/harness.mjs";

const out = path.resolve(process.argv[2] || "page-shots");
fs.mkdirSync(out, { recursive: true });

const PAGES = ["memory", "general", "pills", "pimu", "agents", "integrations", "shortcuts", "privacy", "about"];
const LOOKS = [
  { name: "light", scheme: "light", language: "en" },
  { name: "dark", scheme: "dark", language: "en" },
  { name: "arabic", scheme: "dark", language: "ar" },
];
const SETTINGS_ANSWERS = {
  hooks_status: { ok: { installed: true, planRelayInstalled: false, settingsPath: "/home/u/.claude/settings.json", hookPath: "/home/u/.local/share/Pimu/bin/pimu-hook", hookReady: true } },
  agent_hooks_list: { ok: [{ id: "codex", name: "Codex", installed: true, hookReady: true, approvals: true, path: "/home/u/.codex/hooks.json", note: "" }] },
  secret_store: { ok: "keyring" },
  secret_present: { byArg: "key", plans: { "anthropic-api-key": { ok: true } } },
  list_monitors: { ok: [{ key: "at:0,0|DP-1|2560x1440", label: "DP-1" }] },
  memory_list: {
    ok: [
      { category: "Identity", text: "Name is Ada; lives in Oslo", date: "2026-01-02", source: "you" },
      { category: "Preferences", text: "Likes lo-fi music while working", date: "unknown", source: "chatgpt" },
      { category: "Projects", text: "Pimu: a desktop assistant in C++", date: "2025-11-20", source: "import" },
    ],
  },
};
const ANSWER = [
  "Here is how to **split** the file, step by step:",
  "",
  "1. Read it with `read_lines`.",
  "2. Cut it where a heading starts.",
  "   - keep the heading with its part",
  "3. Write each part out.",
  "",
  "```cpp",
  "for (const auto& part : split(text))",
  "    write(part.name, part.body);",
  "```",
  "",
  "More in [the guide](https://example.org/guide) — ask if anything is unclear.",
].join("\n");

const harness = await new Harness().start();
const written = [];
try {
  for (const look of LOOKS) {
    await settingsShots(look);
    await islandShots(look);
  }
} finally {
  await harness.stop();
}
process.stdout.write(written.map((f) => f + "\n").join(""));

async function shot(page, name, options = {}) {
  const file = path.join(out, name + ".png");
  await page.screenshot({ path: file, ...options });
  written.push(file);
}

async function settingsShots(look) {
  const { page } = await harness.open("/settings.html", {
    before: async (p) => {
      await p.setViewportSize({ width: 900, height: 640 });
      await p.emulateMedia({ colorScheme: look.scheme });
      await p.addInitScript(
        ([plan, language]) => Object.assign(__shellRecord.answers, plan, { boot: { ok: { settings: { language }, version: "1.0.0" } } }),
        [SETTINGS_ANSWERS, look.language],
      );
    },
  });
  await page.waitForFunction(() => document.body.dataset.ready === "true", null, { polling: 20 });
  for (const id of PAGES) {
    await page.click(`.page-button[data-page="${id}"]`);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await shot(page, `settings-${id}-${look.name}`);
  }
  await page.close();
}

async function islandShots(look) {
  const { page } = await harness.open("/index.html", {
    before: async (p) => {
      await p.setViewportSize({ width: 720, height: 460 });
      await p.emulateMedia({ colorScheme: look.scheme });
      await p.clock.install({ time: new Date(2026, 2, 10, 12, 0, 0).getTime() });
      const settings = { language: look.language, keepOpen: true, activeIntegrations: ["integration_vercel", "integration_n8n", "integration_stripe"] };
      await p.addInitScript(
        ([settings, answer]) =>
          Object.assign(__shellRecord.answers, {
            boot: { ok: { settings } },
            chat_send: { ok: { text: answer } },
            secret_present: { ok: true },
            chats_list: { ok: [] },
          }),
        [settings, ANSWER],
      );
    },
  });
  await page.waitForFunction(() => __shellRecord.listens.some((l) => l.event === "integration"), null, { polling: 20 });
  // The greeting, then the island rests open on its overview.
  await advanceClock(page, 6000);
  await fire(page, "integration", { id: "integration_n8n", data: { workflow: "Nightly sync", status: "error" }, error: null, event: { success: false, label: "Nightly sync", detail: "HTTP 500" } });
  await advanceClock(page, 400);
  await shot(page, `island-overview-${look.name}`);
  await page.click('.tab[data-tab="prompt"]');
  await advanceClock(page, 400);
  await page.fill(".chat-input", "How do I split a long file into parts?");
  await page.press(".chat-input", "Enter");
  await advanceClock(page, 800);
  await shot(page, `island-chat-${look.name}`);
  await page.close();
}

function fire(page, event, payload) {
  return page.evaluate(([e, p]) => __shellRecord.fire(e, p), [event, payload]);
}
