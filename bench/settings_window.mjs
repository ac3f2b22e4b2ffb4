// Measures the settings window in Chromium on the real asset table, with the recorded shell
// answering the build's commands at once:
//   - from the start of the page's navigation to the General page drawn (the first frame after
//     the window is built), median of fresh pages;
//   - one search keystroke over every page: the input handler, then style and layout forced, as
//     the next frame would do them.
//   node bench/settings_window.mjs [runs]
import { Harness } from "../tests/web/harness.mjs";

const runs = Number(process.argv[2] || 10);
const harness = await new Harness().start();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const answers = {
  hooks_status: { ok: { installed: true, planRelayInstalled: true, settingsPath: "/home/u/.claude/settings.json", hookPath: "/home/u/.local/share/Pimu/bin/pimu-hook", hookReady: true } },
  agent_hooks_list: { ok: [{ id: "codex", name: "Codex", installed: true, hookReady: true, approvals: true, path: "/home/u/.codex/hooks.json", note: "" }] },
  secret_store: { ok: "keyring" },
  list_monitors: { ok: [{ key: "at:0,0|DP-1|2560x1440", label: "DP-1" }] },
};
try {
  const firstDraw = [];
  const fromScripts = [];
  const asking = [];
  const drawing = [];
  const keystroke = [];
  for (let i = 0; i < runs; i++) {
    const { page } = await harness.open("/settings.html", {
      before: (p) => p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan, { boot: { ok: { settings: {}, version: "1.0.0" } } }), answers),
    });
    await page.waitForFunction(() => document.body.dataset.ready === "true", null, { polling: 5 });
    // The frame after the ready flag is the first that shows the General page; the scripts'
    // arrival is the last module's response end, so the second figure is the page's own work.
    const [drawn, scripts] = await page.evaluate(() =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          const ends = performance.getEntriesByType("resource").filter((r) => r.name.endsWith(".js")).map((r) => r.responseEnd);
          resolve([performance.now(), Math.max(...ends)]);
        }),
      ),
    );
    firstDraw.push(drawn);
    const marks = await page.evaluate(() => Object.fromEntries(performance.getEntriesByType("mark").map((m) => [m.name, m.startTime])));
    asking.push(marks["settings-asked"] - marks["settings-start"]);
    drawing.push(drawn - marks["settings-asked"]);
    fromScripts.push(drawn - scripts);
    keystroke.push(
      ...(await page.evaluate(() => {
        const input = document.querySelector("input.search");
        const out = [];
        for (const text of ["c", "cl", "cla", "s", "so", "sou", "k", "ke", "key", "x"]) {
          const t0 = performance.now();
          input.value = text;
          input.dispatchEvent(new Event("input"));
          void document.body.offsetHeight;
          out.push(performance.now() - t0);
        }
        return out;
      })),
    );
    await page.close();
  }
  console.log(`navigation start to the General page drawn, median of ${runs}: ${median(firstDraw).toFixed(1)} ms (min ${Math.min(...firstDraw).toFixed(1)}, max ${Math.max(...firstDraw).toFixed(1)})`);
  console.log(`last script arrived to the General page drawn (the page's own work), median of ${runs}: ${median(fromScripts).toFixed(1)} ms (min ${Math.min(...fromScripts).toFixed(1)}, max ${Math.max(...fromScripts).toFixed(1)})`);
  console.log(`  of which the build's questions to the back end (boot, hooks, keys, shortcuts: about 20 calls), median: ${median(asking).toFixed(1)} ms`);
  console.log(`  and building every page's DOM to the frame drawn, median: ${median(drawing).toFixed(1)} ms`);
  console.log(`search keystroke over all pages (handler + style + layout), median of ${keystroke.length}: ${median(keystroke).toFixed(2)} ms (max ${Math.max(...keystroke).toFixed(2)})`);
} finally {
  await harness.stop();
}
