// Where the island's card buttons are, for the desktop tests that click them with xdotool: the
// built island page is laid out in headless Chromium at the island window's size, fed the same
// events the program sends it (hook events, the agent's own approvals, shortcuts), and every visible
// button and text field is reported with its rectangle in page pixels. The page draws its cards
// from its own style sheet and the same system fonts in both engines, so the rectangles agree
// with the program's web view to a pixel or two.
//
// Usage: node island_card_buttons.mjs <cases.json>
//   cases.json: [{"width": 720, "height": 420, "events": [{"event": "hook", "payload": ...}, ...],
//                 "answers": {command: plan}, "clicks": [button name, ...]}, ...]
//   or {"time": ms since the epoch, "cases": [...]} to start the pages' paused clock at that time
//   (0 otherwise). `answers` (optional) are the recorded shell's plans (tests/web/recorded_shell.js);
//   `clicks` (optional) are the names of buttons pressed in order, after the events, before the
//   buttons are reported.
// Prints: [{"mode", "view", "heard", "buttons": [{"name", "x", "y", "width", "height", "hit"}],
//           "code": {"x", "y", "width", "height", "scrollHeight", "clientHeight"} or null}, ...]
//   (`heard`: how many of the events reached a listener of the page;
//   a button's name is its text without its key hint (its title when it has no text), a text
//   field's its placeholder, a pill of the overview's list (also reported) its id; `hit` tells whether a click at its centre lands on it)
import fs from "node:fs";
import { Harness } from "../web/harness.mjs";

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const cases = Array.isArray(input) ? input : input.cases;
const time = Array.isArray(input) ? 0 : Number(input.time ?? 0);
const harness = await new Harness().start();
const results = [];
try {
  // A paused clock: the greeting and the card's opening run to their end at once.
  await harness.context.clock.install({ time });
  await harness.context.clock.pauseAt(time + 100_000);
  for (const c of cases) {
    const { page } = await harness.open("/index.html", {
      before: async (p) => {
        await p.setViewportSize({ width: c.width, height: c.height });
        if (c.answers) await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), c.answers);
      },
    });
    // "open-wardrobe" is the last event the page starts to follow at boot.
    await page.waitForFunction(() => __shellRecord.listens.some((l) => l.event === "open-wardrobe"), null, { polling: 20 });
    await page.clock.runFor(8000);
    let heard = 0;
    for (const { event, payload } of c.events) {
      heard += await page.evaluate(([e, p]) => __shellRecord.fire(e, p), [event, payload]);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(3000);
    for (const name of c.clicks ?? []) {
      const pressed = await page.evaluate((name) => {
        const named = (b) => (b.textContent.trim() || b.title) === name;
        const b = [...document.querySelectorAll("button")].find((b) => named(b) && b.getClientRects().length > 0);
        b?.click();
        return Boolean(b);
      }, name);
      if (!pressed) throw new Error("no button " + name + " to press");
      await page.clock.runFor(1000);
    }
    results.push(
      await page.evaluate(() => {
        const buttons = [];
        for (const b of document.querySelectorAll("button, input[type=text], textarea, .side-pill")) {
          const r = b.getBoundingClientRect();
          const style = getComputedStyle(b);
          if (r.width < 1 || r.height < 1 || style.visibility === "hidden" || Number(style.opacity) === 0) continue;
          const copy = b.cloneNode(true);
          for (const hint of copy.querySelectorAll("kbd")) hint.remove();
          // (a button with no text, such as a wardrobe picture, by its title)
          // (and a pill of the overview's list by its id)
          const name = b.dataset.pill ?? (b.tagName === "BUTTON" ? copy.textContent.trim() || b.title : b.placeholder);
          // Whether a click at its centre lands on it, not on something drawn over it.
          const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          const hit = top !== null && b.contains(top);
          buttons.push({ name, x: r.x, y: r.y, width: r.width, height: r.height, hit });
        }
        // The shown approval card's text box: where it is, and whether all of its text fits.
        const box = [...document.querySelectorAll(".code-box")].find((n) => n.getClientRects().length > 0);
        const r = box ? box.getBoundingClientRect() : null;
        const code = box ? { x: r.x, y: r.y, width: r.width, height: r.height, scrollHeight: box.scrollHeight, clientHeight: box.clientHeight } : null;
        return { mode: document.body.dataset.mode, view: document.body.dataset.view, buttons, code };
      }),
    );
    results.at(-1).heard = heard;
    await page.close();
  }
} finally {
  await harness.stop();
}
process.stdout.write(JSON.stringify(results) + "\n");
