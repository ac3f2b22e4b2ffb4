// Where the settings window's controls are, for the desktop tests that click and type into them
// with xdotool: the built settings page is laid out in headless Chromium at the window's size, over
// the recorded shell answering with what the program answers, and walked through the same steps
// the test takes. Before each step the target's centre is reported in page pixels, then the step is
// taken here too, so that the next target is found where the page puts it after this one.
//
// Usage: node settings_targets.mjs <case.json>
//   case.json: {"width", "height", "answers": {command: {ok: value}}, "steps": [step, ...]}
//   a step: {"press": "<button text>"} (the first visible button whose text starts with it),
//           {"click": "<css selector>"} (the first visible element it matches) or
//           {"fill": "<css selector>", "text": "..."}
// Prints: [{"x", "y", "hit"}, ...], one per step (`hit`: a click at the centre lands on the target).
import fs from "node:fs";
import { Harness } from "../web/harness.mjs";

const spec = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const harness = await new Harness().start();
const results = [];
try {
  const { page } = await harness.open("/settings.html", {
    before: async (p) => {
      await p.setViewportSize({ width: spec.width, height: spec.height });
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), spec.answers);
    },
  });
  await page.waitForFunction(() => document.body.dataset.ready === "true", null, { polling: 20 });
  for (const step of spec.steps) {
    const handle = await page.waitForFunction(
      (s) => {
        const visible = (n) => {
          const r = n.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && getComputedStyle(n).visibility !== "hidden";
        };
        if (s.fill || s.click) return [...document.querySelectorAll(s.fill || s.click)].find(visible) ?? null;
        return [...document.querySelectorAll("button")].find((b) => visible(b) && b.textContent.trim().startsWith(s.press)) ?? null;
      },
      step,
      { polling: 20, timeout: 30_000 },
    );
    const target = handle.asElement();
    const place = await target.evaluate((n) => {
      const r = n.getBoundingClientRect();
      const x = r.x + r.width / 2;
      const y = r.y + r.height / 2;
      const top = document.elementFromPoint(x, y);
      return { x, y, hit: top !== null && n.contains(top) };
    });
    results.push(place);
    if (step.fill) await target.fill(step.text ?? "");
    else await page.mouse.click(place.x, place.y);
  }
  await page.close();
} finally {
  await harness.stop();
}
process.stdout.write(JSON.stringify(results) + "\n");
