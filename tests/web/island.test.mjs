// The island page in Chromium under a controlled clock: the state machine and its timers (driven
// through the back end's events, the mouse and the keyboard, read from the page's mode and view),
// the geometry the back end is told, the window collapse, the greeting's timings and the frame loop
// that stops when nothing moves.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Harness, ShellPage, modulePath, watchIsland, watchIslandPet, withBootedPage } from "./harness.mjs";
import { decodePng } from "./pixel_agreement.mjs";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

const INSIDE = { x: 360, y: 10 };
const OUTSIDE = { x: 360, y: 400 };
const GREETING_REST_MS = 4650 + 600;

const harness = new Harness();
// The clock is the browser context's: every page opens paused at the clock's current time, so the
// launch happens at a known instant.
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 0 });
  await harness.context.clock.pauseAt(100_000);
});
after(() => harness.stop());

// Opens the island; `settings` is what `boot` answers, `answers` other planned answers.
function withIsland({ settings = null, answers = {}, pageErrors = [] } = {}, body) {
  return withBootedPage(harness, "/index.html", { settings, answers, readyEvent: "open-wardrobe", pageErrors }, (page) =>
    body(new Island(page)),
  );
}

class Island extends ShellPage {
  cursor(point) {
    return this.fire("cursor", point);
  }
  async mode() {
    return this.page.evaluate(() => document.body.dataset.mode);
  }
  async view() {
    return this.page.evaluate(() => document.body.dataset.view);
  }
  async expect(mode, view, note) {
    assert.equal(await this.mode(), mode, note);
    if (view) assert.equal(await this.view(), view, note);
  }
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  // A press on the island, at its top centre in page points.
  async press() {
    const width = await this.page.evaluate(() => window.innerWidth);
    await this.page.mouse.move(width / 2, 12);
    await this.page.mouse.down();
    await this.page.mouse.up();
  }
  key(combo) {
    return this.page.keyboard.press(combo);
  }
  // From the launch to the resting petit island, then to hidden.
  async toPetit() {
    await this.run(GREETING_REST_MS + 1);
    await this.expect("compact");
  }
  async toHidden() {
    await this.toPetit();
    await this.run(60_001);
    await this.expect("hidden");
    await this.run(1000);
  }
}

// Each step: a string action or [action, argument]; "expect" steps check mode (and view).
const act = async (island, step) => {
  const [what, arg, arg2] = Array.isArray(step) ? step : [step];
  switch (what) {
    case "enter":
      return island.cursor(arg || INSIDE);
    case "leave":
      return island.cursor(OUTSIDE);
    case "press":
      return island.press();
    case "run":
      return island.run(arg);
    case "tray":
      return island.fire("tray", arg);
    case "shortcut":
      return island.fire("shortcut", arg);
    case "key":
      return island.key(arg);
    case "type":
      return island.page.keyboard.type(arg);
    case "petit":
      return island.toPetit();
    case "hidden":
      return island.toHidden();
    case "expect":
      return island.expect(arg, arg2, JSON.stringify(step));
    default:
      throw new Error("unknown step " + what);
  }
};

const CASES = [
  {
    name: "the greeting rests 0.6 s after it completes at 4.65 s",
    steps: [["expect", "expanded", "greeting"], ["run", GREETING_REST_MS - 1], ["expect", "expanded", "greeting"], ["run", 2], ["expect", "compact"]],
  },
  {
    name: "the pointer on the greeting lets it run on for 10 s",
    steps: [["run", 1000], "enter", ["run", 9999], ["expect", "expanded", "greeting"], ["run", 2], ["expect", "compact"]],
  },
  {
    name: "the pointer leaving the greeting ends it at once",
    steps: ["enter", ["run", 500], "leave", ["expect", "compact"]],
  },
  {
    name: "a petit island hides after 60 s",
    steps: ["petit", ["run", 59_998], ["expect", "compact"], ["run", 2], ["expect", "hidden"]],
  },
  {
    name: "the pointer opens a hidden island and it folds 0.6 s after the pointer leaves",
    steps: ["hidden", "enter", ["run", 200], ["expect", "expanded"], "leave", ["run", 599], ["expect", "expanded"], ["run", 2], ["expect", "compact"]],
  },
  {
    name: "the island growing under a pointer that stopped beside the strip counts as the pointer entering",
    steps: ["hidden", "enter", ["enter", { x: 100, y: 20 }], ["run", 2000], ["expect", "expanded"], "leave", ["run", 601], ["expect", "compact"]],
  },
  {
    name: "a press in an island the pointer opened makes it wait the full auto-close delay",
    steps: ["hidden", "enter", ["run", 200], "press", "leave", ["run", 14_998], ["expect", "expanded"], ["run", 3], ["expect", "compact"]],
  },
  {
    name: "the pointer entering the 14-point margin counts as entering",
    steps: ["hidden", ["enter", { x: 268 - 14, y: 14 }], ["run", 50], ["expect", "expanded"]],
  },
  {
    name: "a pointer just outside the margin does not open the island",
    steps: ["hidden", ["enter", { x: 268 - 14.5, y: 5 }], ["enter", { x: 300, y: 14.5 }], ["run", 50], ["expect", "hidden"]],
  },
  {
    name: "without open-on-hover the pointer only peeks; a press opens; leaving folds after the delay",
    settings: { openOnHover: false },
    steps: ["hidden", "enter", ["expect", "compact"], ["run", 70_000], ["expect", "compact"], "press", ["expect", "expanded"], "leave", ["run", 14_998], ["expect", "expanded"], ["run", 3], ["expect", "compact"]],
  },
  {
    name: "without open-on-hover, leaving a petit island restarts its hide timer",
    settings: { openOnHover: false },
    steps: ["petit", ["run", 30_000], "enter", ["run", 40_000], "leave", ["run", 59_998], ["expect", "compact"], ["run", 3], ["expect", "hidden"]],
  },
  {
    name: "with keepNotch a petit island never hides",
    settings: { keepNotch: true },
    steps: ["petit", ["run", 300_000], ["expect", "compact"]],
  },
  {
    name: "with keepOpen the island rests open and never folds",
    settings: { keepOpen: true },
    steps: [["run", GREETING_REST_MS + 1], ["expect", "expanded"], "leave", ["run", 300_000], ["expect", "expanded"]],
  },
  {
    name: "a changed auto-close delay is used for the fold",
    settings: { autoCloseInterval: 30 },
    steps: ["petit", ["tray", "open"], ["run", 29_998], ["expect", "expanded"], ["run", 3], ["expect", "compact"]],
  },
  {
    name: "pausing from the tray hides at once; the open-chat shortcut clears the pause and opens the chat",
    steps: ["petit", ["tray", "pause"], ["expect", "hidden"], "enter", ["run", 1000], ["expect", "hidden"], ["shortcut", "openChat"], ["expect", "expanded", "prompt"]],
  },
  {
    name: "Escape folds an open island to petit",
    steps: ["petit", ["tray", "settings"], ["expect", "expanded", "settings"], ["key", "Escape"], ["expect", "compact"]],
  },
  {
    name: "Ctrl+P keeps the island open; again lets it fold",
    steps: ["petit", ["tray", "open"], ["key", "Control+p"], ["run", 120_000], ["expect", "expanded"], ["key", "Control+p"], ["run", 14_998], ["expect", "expanded"], ["run", 3], ["expect", "compact"]],
  },
  {
    name: "a key that cycles the pills shows the overview and leaves the fold to its timer",
    steps: ["petit", ["tray", "settings"], ["run", 5000], ["key", "Control+ArrowRight"], ["expect", "expanded", "overview"], ["run", 9_998], ["expect", "expanded"], ["run", 3], ["expect", "compact"]],
  },
  {
    name: "a key that picks a pill by number shows the overview and leaves the fold to its timer",
    steps: ["petit", ["tray", "settings"], ["run", 5000], ["key", "Control+1"], ["expect", "expanded", "overview"], ["run", 9_998], ["expect", "expanded"], ["run", 3], ["expect", "compact"]],
  },
  {
    name: "typing in the chat its shortcut opened keeps it open; it folds the full delay after the last key",
    steps: ["petit", ["shortcut", "openChat"], ["expect", "expanded", "prompt"], ["run", 10_000], ["type", "a question"], ["run", 10_000], ["type", "?"], ["run", 14_990], ["expect", "expanded", "prompt"], ["run", 20], ["expect", "compact"]],
  },
  {
    name: "the next-pill shortcut opens a resting island on the overview",
    steps: ["petit", ["shortcut", "nextPill"], ["expect", "expanded", "overview"]],
  },
  {
    name: "the toggle shortcut opens and closes the island",
    steps: ["hidden", ["shortcut", "toggleIsland"], ["expect", "expanded"], ["shortcut", "toggleIsland"], ["expect", "compact"]],
  },
];

for (const c of CASES) {
  test("island machine: " + c.name, async () => {
    await withIsland({ settings: c.settings }, async (island) => {
      for (const step of c.steps) await act(island, step);
    });
  });
}

test("pausing is mirrored to the back end and the tray resumes with a reveal", async () => {
  await withIsland({}, async (island) => {
    await island.toPetit();
    await island.fire("tray", "pause");
    await island.fire("tray", "pause");
    await island.expect("compact");
    assert.deepEqual(await island.calls("set_paused"), [{ paused: true }, { paused: false }]);
  });
});

test("a changed display layout places the window again; the header's tabs show their views", async () => {
  await withIsland({}, async (island) => {
    await island.fire("screen-changed", null);
    assert.deepEqual(await island.calls("reposition"), [{}]);
    await island.toPetit();
    await island.fire("tray", "open");
    await island.run(1000);
    for (const [tab, view] of [["prompt", "prompt"], ["upload", "upload"], ["overview", "overview"]]) {
      await island.page.click(`.tab[data-tab="${tab}"]`);
      await island.expect("expanded", view);
    }
    await island.page.click(".tool.settings");
    await island.expect("expanded", "settings");
  });
});

// Counts the page's animation frame requests from now on; the answer reads and resets the count.
async function countFrames(island) {
  await island.page.evaluate(() => {
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => {
      window.__frames = (window.__frames || 0) + 1;
      return request(cb);
    };
  });
  return () =>
    island.page.evaluate(() => {
      const n = window.__frames || 0;
      window.__frames = 0;
      return n;
    });
}

// The last report may stay within half a point of the settled value: smaller moves are not sent.
function assertNear(report, expected) {
  assert.deepEqual(Object.keys(report), Object.keys(expected));
  for (const [k, v] of Object.entries(expected)) {
    assert.ok(Math.abs(report[k] - v) <= 0.5, `${k}: ${JSON.stringify(report)} is not near ${JSON.stringify(expected)}`);
  }
}

// Every report must differ from the one before by more than half a point.
function assertReportsMove(reports) {
  for (let i = 1; i < reports.length; i++) {
    const a = reports[i - 1];
    const b = reports[i];
    const moved = ["x", "width", "height", "radius"].some((k) => Math.abs(a[k] - b[k]) > 0.5);
    assert.ok(moved, `report ${i} repeats ${JSON.stringify(a)} as ${JSON.stringify(b)}`);
  }
}

test("the island's rectangle is reported for each state, only when it moved", async () => {
  await withIsland({}, async (island) => {
    const last = async () => (await island.calls("set_island_rect")).at(-1);
    await island.run(1500);
    assertNear(await last(), { x: 40, y: 0, width: 640, height: 150, radius: 22 });
    await island.toPetit();
    await island.run(1000);
    assertNear(await last(), { x: 216, y: 0, width: 288, height: 32, radius: 14 });
    await island.run(60_000);
    await island.run(1000);
    assertNear(await last(), { x: 268, y: 0, width: 184, height: 0, radius: 14 });
    await island.fire("tray", "settings");
    await island.run(1500);
    assertNear(await last(), { x: 40, y: 0, width: 640, height: 160, radius: 22 });
    const count = (await island.calls("set_island_rect")).length;
    await island.run(5000);
    assert.equal((await island.calls("set_island_rect")).length, count, "a resting island reports nothing");
    assertReportsMove(await island.calls("set_island_rect"));
  });
});

// Without a compositor the window is cut to the reported rectangle, and a frame the page draws
// reaches the screen after the page's next frame has begun: a report that grows with the frame
// that draws it would show the window's empty pixels, black, around the island on the screen.
test("a growing island is reported no larger than the island of the frame before, and whole once drawn", async () => {
  await withIsland({}, async (island) => {
    await island.page.evaluate(() => {
      const box = document.querySelector(".island");
      let before = null;
      window.__ahead = [];
      new MutationObserver(() => {
        const sent = __shellRecord.calls.filter((c) => c.command === "set_island_rect").at(-1)?.args;
        if (sent && before && (sent.width > before.width + 0.5 || sent.height > before.height + 0.5))
          window.__ahead.push({ sent, before });
        before = { width: parseFloat(box.style.width), height: parseFloat(box.style.height) };
      }).observe(box, { attributes: true });
    });
    const last = async () => (await island.calls("set_island_rect")).at(-1);
    // The greeting opens from nothing; later the quick settings open from the peeking bar.
    await island.run(1500);
    assertNear(await last(), { x: 40, y: 0, width: 640, height: 150, radius: 22 });
    await island.toPetit();
    await island.run(1000);
    await island.fire("tray", "settings");
    await island.run(1500);
    assertNear(await last(), { x: 40, y: 0, width: 640, height: 160, radius: 22 });
    assert.deepEqual(await island.page.evaluate(() => window.__ahead), [], "reports ahead of the drawn island");
  });
});

test("with a camera housing the bars take its size and the radius is reported as -1", async () => {
  await withIsland({ answers: { notch_info: { ok: [200.4, 32] } } }, async (island) => {
    await island.toPetit();
    await island.run(1000);
    const reports = await island.calls("set_island_rect");
    assertNear(reports.at(-1), { x: 208, y: 0, width: 304, height: 33, radius: -1 });
    // Only what was reported before the measurement arrived may carry a radius.
    const first = reports.findIndex((r) => r.radius === -1);
    assert.ok(first >= 0 && first <= 2, JSON.stringify(reports.slice(0, 3)));
    assert.ok(reports.slice(first).every((r) => r.radius === -1));
    await island.run(61_000);
    assertNear((await island.calls("set_island_rect")).at(-1), { x: 260, y: 0, width: 200, height: 32, radius: -1 });
    const marks = await island.page.evaluate(() => [document.body.classList.contains("has-notch"), document.body.style.getPropertyValue("--notch-h")]);
    assert.deepEqual(marks, [true, "32px"]);
  });
});

test("the window collapses only after 420 ms of hiding, and opens again at once", async () => {
  await withIsland({}, async (island) => {
    await island.toPetit();
    // A quick hide and re-show sends nothing.
    await island.fire("tray", "pause");
    await island.run(400);
    await island.fire("tray", "pause");
    await island.run(2000);
    await island.expect("compact");
    assert.deepEqual(await island.calls("set_collapsed"), []);

    // The resumed petit island hides 60 s after the resume.
    await island.run(57_999);
    await island.expect("compact");
    await island.run(2);
    await island.expect("hidden");
    await island.run(418);
    assert.deepEqual(await island.calls("set_collapsed"), []);
    await island.run(3);
    assert.deepEqual(await island.calls("set_collapsed"), [{ collapsed: true }]);
    await island.run(10_000);
    assert.deepEqual(await island.calls("set_collapsed"), [{ collapsed: true }]);

    // The strip along the top edge of the collapsed window wakes it.
    const width = await island.page.evaluate(() => window.innerWidth);
    await island.page.mouse.move(width / 2, 300);
    await island.page.mouse.move(width / 2, 3);
    await island.expect("expanded");
    assert.deepEqual(await island.calls("set_collapsed"), [{ collapsed: true }, { collapsed: false }]);
  });
});

test("no animation frame is requested while the island rests", async () => {
  // One pill only: the mini pets of other pills hop, and a shown mini pet always wants frames.
  await withIsland({ settings: { activeIntegrations: [] } }, async (island) => {
    await island.toPetit();
    await island.run(2000);
    const frames = await countFrames(island);
    await island.run(30_000);
    assert.equal(await frames(), 0, "petit at rest");
    await island.run(31_000);
    await island.expect("hidden");
    assert.ok((await frames()) > 0, "hiding animates");
    await island.run(30_000);
    assert.equal(await frames(), 0, "hidden at rest");
  });
});

// The greeting's island on the screen: 640 by 150 at the top centre of the page's 720 points.
async function greetingShot(island) {
  const root = await island.page.evaluate(() => document.getElementById("root").getBoundingClientRect().x);
  return decodePng(await island.page.screenshot({ clip: { x: root + 40, y: 0, width: 640, height: 150 } }));
}

function pixelsApart(a, b) {
  assert.deepEqual([a.width, a.height], [b.width, b.height]);
  let n = 0;
  for (let i = 0; i < a.data.length; i += 4)
    if (a.data[i] !== b.data[i] || a.data[i + 1] !== b.data[i + 1] || a.data[i + 2] !== b.data[i + 2] || a.data[i + 3] !== b.data[i + 3]) n += 1;
  return n;
}

// Once the greeting stands still, copies of the open panel (the first open's views with the header,
// faded and whole) and of the pet's glow are painted for a few frames under the island's black,
// which hides every pixel of them, and go before the island moves.
test("the open island's drawing is painted once under the still greeting, where none of it shows", async () => {
  await withIsland({}, async (island) => {
    const { page } = island;
    await island.run(4620);
    await island.expect("expanded", "greeting");
    const still = await greetingShot(island);
    assert.equal(await page.evaluate(() => document.querySelector(".warm-up")), null, "not while the greeting moves");

    await island.run(40);
    const copies = await page.evaluate(() =>
      [...document.querySelectorAll(".warm-up > *")].map((n) => [n.className, n.style.opacity, n.querySelectorAll(".view.on").length, Boolean(n.querySelector(".island-header.on"))]),
    );
    assert.deepEqual(copies, [["content on", "0.5", 2, true], ["content on", "", 2, true], ["pet-glow on", "", 0, false]]);
    assert.equal(pixelsApart(still, await greetingShot(island)), 0, "the copies change no pixel of the greeting");
    // They are painted: without the island's black they show.
    await page.evaluate(() => (document.querySelector(".island").style.background = "transparent"));
    assert.ok(pixelsApart(still, await greetingShot(island)) > 2000, "the copies drawn under the black");
    await page.evaluate(() => (document.querySelector(".island").style.background = ""));

    await island.run(100);
    assert.equal(await page.evaluate(() => document.querySelector(".warm-up")), null, "gone after their frames");
    const lines = (await island.calls("log_line")).map((a) => a.message);
    assert.equal(lines.filter((l) => l.startsWith("island: the open island's drawing painted under the greeting in ")).length, 1, lines.join("\n"));
    assert.equal(pixelsApart(still, await greetingShot(island)), 0, "nothing left behind");
    await island.run(600);
    await island.expect("compact");
  });
});

test("the copies under the greeting go in the frame the island's shape first moves, and come once", async () => {
  await withIsland({}, async (island) => {
    const { page } = island;
    await island.run(4660);
    // Before each paint: the island's size and whether the copies lie under it.
    await page.evaluate(() => {
      const shape = document.querySelector(".island");
      window.__underShape = [];
      new ResizeObserver(() => {
        const r = shape.getBoundingClientRect();
        window.__underShape.push([Math.round(r.width), Math.round(r.height), Boolean(document.querySelector(".warm-up"))]);
      }).observe(shape);
    });
    assert.ok(await page.evaluate(() => document.querySelector(".warm-up")), "the copies");
    await island.cursor(INSIDE);
    await island.cursor(OUTSIDE);
    await island.run(16);
    await island.expect("compact");
    await island.run(1000);
    const seen = await page.evaluate(() => window.__underShape);
    assert.ok(seen.length > 2, JSON.stringify(seen));
    assert.deepEqual(seen.filter(([w, h, under]) => under && (w !== 640 || h !== 150)), [], "copies under a moving island");
    // Opened again by the pointer: no copies.
    await island.cursor(INSIDE);
    await island.run(1000);
    await island.expect("expanded");
    assert.equal(await page.evaluate(() => document.querySelector(".warm-up")), null);
  });
});

test("the mini pets' idle life runs at about ten frames a second, a turn to the pointer at every frame", async () => {
  await withIsland({}, async (island) => {
    await island.toPetit();
    await island.run(2000);
    const frames = await countFrames(island);
    const minis = () => island.page.evaluate(() => [...document.querySelectorAll(".mini-grid.on canvas")].map((c) => c.toDataURL()));
    const first = await minis();
    assert.ok(first.length > 0, "the compact bar shows mini pets");
    // Second by second: a longer run of the page clock jumps ahead without drawing.
    for (let i = 0; i < 5; i++) await island.run(1000);
    // 50 idle frames, and the island pet's blinks at half the frame rate.
    const idle = await frames();
    assert.ok(idle >= 40 && idle <= 90, `${idle} frames in 5 s`);
    assert.notDeepEqual(await minis(), first, "the mini pets still move");

    await island.cursor({ x: 100, y: 20 });
    await island.run(320);
    assert.ok((await frames()) >= 15, "the pet turns to the pointer at every frame");
  });
});

test("the countdown bar shows only in the last 0.6 of the delay, at most 10 s", async () => {
  for (const [delay, before, during] of [
    [10, 6.2, 5.5],
    [30, 10.3, 9],
  ]) {
    await withIsland({ settings: { autoCloseInterval: delay } }, async (island) => {
      await island.toPetit();
      await island.fire("tray", "open");
      const width = () => island.page.evaluate(() => parseFloat(document.querySelector(".countdown").style.width || "0"));
      await island.run((delay - before) * 1000);
      assert.equal(await width(), 0, `${delay} s: ${before} s left`);
      await island.run((before - during) * 1000);
      const w = Math.min(10, 0.6 * delay);
      assert.ok(Math.abs((await width()) - (during / w) * 160) < 3, `${delay} s: ${during} s left`);
    });
  }
});

test("script errors and unhandled rejections are logged", async () => {
  await withIsland({ pageErrors: ["TypeError: x", "plain"] }, async (island) => {
    await island.page.evaluate(() => {
      Promise.reject(new TypeError("x"));
      Promise.reject("plain");
    });
    await island.run(10);
    const lines = (await island.calls("log_line")).map((a) => a.message);
    assert.deepEqual(lines.filter((l) => l.startsWith("ui: unhandled")), ["ui: unhandled rejection (TypeError)", "ui: unhandled rejection (string)"]);
  });
});

test("a script error's log line says what was thrown and where, on one line", async () => {
  // Thrown from a named function called by another inside an event's listener, which reports what it
  // throws as a script error (timers would throw into the test's clock instead).
  const ROWS = [
    ["an error", 'throw new TypeError("the bar\\nis gone")', /^ui: error at \S+:\d+:\d+ TypeError: the bar is gone \| paintBar@\S+:\d+:\d+ < \S*rest@\S+:\d+:\d+( < \S+)?$/],
    ["a string", 'throw "plain"', /^ui: error at \S+:\d+:\d+ string: plain$/],
  ];
  await withIsland({ pageErrors: ["TypeError: the bar", "plain"] }, async (island) => {
    for (const [, body] of ROWS) {
      await island.page.evaluate(`{
        const target = new EventTarget();
        target.addEventListener("tick", function rest() { (function paintBar() { ${body}; })(); });
        target.dispatchEvent(new Event("tick"));
      }`);
    }
    const lines = (await island.calls("log_line")).map((a) => a.message).filter((l) => l.startsWith("ui: error"));
    assert.equal(lines.length, ROWS.length, lines.join("\n"));
    ROWS.forEach(([name, , pattern], i) => assert.match(lines[i], pattern, name));
  });
});

test("the island's pet wears the outfit where it should", async () => {
  // The page's clock starts on 1 January 1970, when "auto" wears the party hat.
  const setStore = (values) => ["store", values];
  const ROWS = [
    ["petit, outfit auto", {}, ["petit"], "partyHat"],
    ["petit, with another pill in focus", { pudletOutfit: "crown" }, ["petit", ["focus", 2]], "crown"],
    ["open on the main pill", { pudletOutfit: "crown" }, ["petit", ["tray", "open"]], "crown"],
    ["open on another pill", { pudletOutfit: "crown" }, ["petit", ["tray", "open"], ["key", "Control+2"]], "none"],
    ["open with no pill in focus", { pudletOutfit: "crown" }, ["petit", ["tray", "open"], setStore({ focusId: null })], "crown"],
    ["the wardrobe, another pill in focus", { pudletOutfit: "crown" }, ["petit", ["tray", "open"], ["key", "Control+2"], ["tray", "wardrobe"]], "crown"],
    ["a hovered outfit in the wardrobe", { pudletOutfit: "crown" }, ["petit", ["tray", "wardrobe"], setStore({ wardrobePreview: "bow" })], "bow"],
    ["the voice capsule on the main pill", { pudletOutfit: "crown" }, ["petit", ["tray", "open"], setStore({ view: "voice" })], "none"],
    ["folded back with another pill in focus", { pudletOutfit: "crown" }, ["petit", ["tray", "open"], ["key", "Control+2"], ["run", 16_000], ["expect", "compact"]], "crown"],
  ];
  for (const [name, settings, steps, outfit] of ROWS) {
    await withIsland({ settings }, async (island) => {
      await watchIslandPet(island);
      for (const step of steps) {
        if (step[0] === "store") {
          await island.page.evaluate((values) => {
            Object.assign(window.__store, values);
            window.__store.notify();
          }, step[1]);
        } else if (step[0] === "focus") {
          await island.page.evaluate((n) => window.__store.setFocus(window.__store.tasks[n - 1].id), step[1]);
        } else {
          await act(island, step);
        }
      }
      await island.run(1000);
      const worn = await island.page.evaluate(() => window.__islandPet && [window.__islandPet.targetOutfit, window.__islandPet.outfit]);
      assert.deepEqual(worn, [outfit, outfit], name);
    });
  }
});

test("a mini pet's body is 13 points across, in a box of 13 / 0.6", async () => {
  await withIsland({}, async (island) => {
    await island.toPetit();
    await island.run(500);
    const minis = await island.page.evaluate(() =>
      [...document.querySelectorAll(".mini-grid.on canvas")].map((canvas) => {
        const box = canvas.getBoundingClientRect();
        const scale = canvas.width / box.width;
        // The widest run of solid pixels in any row is the body's width.
        const { data, width, height } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        let widest = 0;
        for (let y = 0; y < height; y++) {
          let first = -1;
          let last = -1;
          for (let x = 0; x < width; x++) {
            if (data[(y * width + x) * 4 + 3] > 200) {
              if (first < 0) first = x;
              last = x;
            }
          }
          if (first >= 0) widest = Math.max(widest, (last - first + 1) / scale);
        }
        return { box: box.width, body: widest };
      }),
    );
    assert.ok(minis.length > 0, "the compact bar shows mini pets");
    for (const m of minis) {
      assert.ok(Math.abs(m.box - 13 / 0.6) < 0.5, JSON.stringify(m));
      assert.ok(m.body > 11 && m.body < 15, JSON.stringify(m));
    }
    // The boxes overhang their cells: the grid keeps its 13-point cells and 3-point gaps.
    const grid = await island.page.evaluate(() => document.querySelector(".mini-grid").getBoundingClientRect().width);
    assert.ok(Math.abs(grid - 29) < 0.5, String(grid));
  });
});

// The window that draws the bar itself answers the hand-over with true, and the take-back with its
// island pet's pose and its shape.
const WINDOW_POSE = { age: 123.5, blinkIn: 2, yaw: -0.3, pitch: 0.1, sy: 1.02, col: [0.5, 0.5, 0.5] };
const RESTING_SHAPE = { width: 288, height: 32, radius: 14, widthSpeed: 0, heightSpeed: 0, radiusSpeed: 0 };
const DRAWS_BARS = { hand_bar_over: { ok: true }, take_bar_back: { ok: { pose: WINDOW_POSE, shape: RESTING_SHAPE } } };

test("a pet drawing that throws at every frame is logged once and the island still comes to rest", async () => {
  await withIsland({ answers: DRAWS_BARS, pageErrors: ["RangeError: the pet cannot be drawn"] }, async (island) => {
    await island.page.evaluate(async (logic) => {
      const { PetEngine } = await import(logic);
      const draw = PetEngine.prototype.draw;
      PetEngine.prototype.draw = function (...args) {
        if (!this.isMini) throw new RangeError("the pet cannot be drawn");
        return draw.apply(this, args);
      };
    }, modulePath("desktop-logic"));
    await island.toPetit();
    await island.run(2000);
    assert.ok((await island.calls("hand_bar_over")).length >= 1, "handed over at rest");
    const errors = (await island.calls("log_line")).map((a) => a.message).filter((l) => l.startsWith("ui: error"));
    assert.equal(errors.length, 1, errors.join("\n"));
    assert.match(errors[0], /RangeError: the pet cannot be drawn \| /);
  });
});

test("the resting bar is handed to the window, which draws it until the opening page has drawn", async () => {
  await withIsland({ answers: DRAWS_BARS }, async (island) => {
    await watchIslandPet(island);
    await island.toPetit();
    await island.run(2000);
    const handed = await island.calls("hand_bar_over");
    assert.ok(handed.length >= 1, "handed over at rest");
    const { bar, turn } = handed.at(-1);
    // The window's pet goes on from the page's: a first hand-over carries its pose.
    for (const key of ["age", "blinkIn", "yaw", "pitch", "sx", "sy", "physDx"]) assert.equal(typeof handed[0].bar.pet.pose[key], "number", key);
    assert.ok(handed.slice(1).every((h) => !h.bar.pet || h.bar.pet.pose === undefined), "only the first");
    // The bar as the page lays it out: 288 by 32 at the top centre of the 720-point page, the pet
    // 40 points into it, the mini pets' 13-point cells in the grid at its right end.
    assert.deepEqual([bar.pageWidth, bar.x, bar.y, bar.width, bar.height, bar.radius], [720, 216, 0, 288, 32, 14]);
    assert.deepEqual([bar.pet.x, bar.pet.y, bar.pet.size, bar.pet.state], [256, 16, 20, "idle"]);
    assert.ok(bar.minis.length > 0, "the bar's mini pets");
    for (const m of bar.minis) {
      assert.ok(Math.abs(m.size - 13) < 0.01 && m.x > 216 + 200 && m.x < 216 + 288 && m.y > 0 && m.y < 32, JSON.stringify(m));
      assert.equal(m.color.length, 3);
    }

    // The page draws nothing while the window does, the pets' idle life included.
    const frames = await countFrames(island);
    for (let i = 0; i < 3; i++) await island.run(1000);
    assert.equal(await frames(), 0, "no frames while the window draws the bar");
    assert.equal((await island.calls("hand_bar_over")).length, handed.length, "nothing new to send");

    // The pointer opens the island: the page takes the bar back and goes on from the window's
    // pet, asks to be shown, then says it drew.
    await island.cursor(INSIDE);
    await island.run(200);
    for (const step of ["take_bar_back", "show_bar_page", "bar_page_drew"]) assert.deepEqual(await island.calls(step), [{ turn: turn + 1 }], step);
    const steps = new Set(["take_bar_back", "show_bar_page", "bar_page_drew"]);
    const order = await island.page.evaluate(() => __shellRecord.calls.map((c) => c.command));
    assert.deepEqual(order.filter((c) => steps.has(c)), [...steps]);
    const age = await island.page.evaluate(() => window.__islandPet.seconds() - window.__islandPet.born);
    assert.ok(age >= WINDOW_POSE.age && age < WINDOW_POSE.age + 1, `the pet's age ${age} goes on from the window's`);
    await island.expect("expanded");

    // Folded again, the bar goes back to the window at its next turn.
    await island.cursor(OUTSIDE);
    await island.run(3000);
    await island.expect("compact");
    const again = (await island.calls("hand_bar_over")).at(-1);
    assert.equal(again.turn, turn + 2);
    assert.equal(again.bar.height, 32);
  });
});

// The pink inside the bunny ears as the page paints them (about #FBBCBC), opaque; the pet's white and
// shading never reach it.
function bunnyPink(r, g, b, a) {
  return a === 255 && r >= 240 && g >= 150 && g <= 215 && Math.abs(g - b) <= 8 && r - g >= 35;
}

// The island pet's canvas: how many of its pixels show the bunny ears' pink.
function petPink(island) {
  return island.page.evaluate((test) => {
    const isPink = new Function(`return (${test})`)();
    const canvas = document.querySelector("canvas.pet");
    const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (isPink(data[i], data[i + 1], data[i + 2], data[i + 3])) n += 1;
    return n;
  }, bunnyPink.toString());
}

// The window's pet has put its outfit on from nothing when it first drew the bar, and a page that
// takes the bar back soon after gets a pose with the outfit hardly in. The page's pet, dressed long
// before, goes on from there and puts the outfit on the rest of the way, rather than keeping what it
// adopted until the outfit next changes.
test("a pet taken back from the window with its outfit partly on ends dressed", async () => {
  for (const presence of [0, 0.4]) {
    const pose = { ...WINDOW_POSE, outfitPresence: presence };
    const answers = { hand_bar_over: { ok: true }, take_bar_back: { ok: { pose, shape: RESTING_SHAPE } } };
    await withIsland({ settings: { pudletOutfit: "bunnyEars" }, answers }, async (island) => {
      await watchIslandPet(island);
      await island.toPetit();
      await island.run(2000);
      // Opened and folded once, the page's pet has long finished putting its outfit on when the
      // window gets the bar again.
      for (const point of [INSIDE, OUTSIDE, INSIDE]) {
        await island.cursor(point);
        await island.run(3000);
      }
      await island.expect("expanded");
      assert.ok((await island.calls("take_bar_back")).length >= 2, "taken back twice");
      const pink = await petPink(island);
      assert.ok(pink > 20, `from ${presence}: ${pink} pink pixels of the ears`);
      const worn = await island.page.evaluate(() => window.__islandPet.outfitPresence);
      assert.equal(worn, 1, `from ${presence}: the outfit's presence`);
    });
  }
});

test("the window moves its bar's shape as it folds and peeks, and a page that takes it back halfway goes on from there", async () => {
  const hook = (name, extra = {}) => ({ hook_event_name: name, cwd: "/home/me/proj", session_id: "s1", ...extra });
  const calls = (island) => island.page.evaluate(() => __shellRecord.calls.map((c) => [c.command, c.args]));
  await withIsland({ answers: DRAWS_BARS }, async (island) => {
    await island.toPetit();
    await island.run(2000);
    // Every size the page's own shape takes from now on.
    await island.page.evaluate(() => {
      const box = document.querySelector(".island");
      window.__sizes = new Set();
      new MutationObserver(() => window.__sizes.add(`${box.style.width} ${box.style.height}`)).observe(box, { attributes: true });
    });
    const before = (await calls(island)).length;

    // The peek ends: the window gets the folded bar and the curve to it, and only then does the back
    // end hear of the shape, where it ends.
    await island.run(60_001);
    await island.expect("hidden");
    await island.run(1000);
    let sent = (await calls(island)).slice(before);
    const fold = sent.findIndex(([c, a]) => c === "hand_bar_over" && a.bar.motion);
    assert.ok(fold >= 0, JSON.stringify(sent));
    const folded = sent[fold][1].bar;
    assert.deepEqual(folded.motion, { kind: "curve", ms: 340 });
    assert.deepEqual([folded.x, folded.width, folded.height, folded.pet, folded.minis], [268, 184, 0, null, []]);
    const rects = sent.filter(([c]) => c === "set_island_rect").map(([, a]) => [a.x, a.width, a.height]);
    assert.deepEqual(rects, [[268, 184, 0]], "no shape on its way");
    assert.ok(sent.findIndex(([c]) => c === "set_island_rect") > fold);

    // A tool call peeks: the window springs the bar open, pets and all.
    const mark = (await calls(island)).length;
    await island.fire("hook", hook("PreToolUse", { tool_name: "Bash", tool_input: { command: "make" } }));
    await island.run(1000);
    await island.expect("compact");
    sent = (await calls(island)).slice(mark);
    const peek = sent.find(([c, a]) => c === "hand_bar_over" && a.bar.motion);
    assert.ok(peek, JSON.stringify(sent));
    assert.deepEqual(peek[1].bar.motion, { kind: "spring", period: 0.5, damping: 0.72 });
    assert.deepEqual([peek[1].bar.width, peek[1].bar.height], [288, 32]);
    assert.ok(peek[1].bar.pet && peek[1].bar.minis.length > 0, JSON.stringify(peek[1].bar));
    assert.equal((await island.calls("take_bar_back")).length, 0, "the bar stayed the window's");
    const sizes = await island.page.evaluate(() => [...window.__sizes].sort());
    assert.deepEqual(sizes, ["184px 0px", "288px 32px"], "the page's shape went straight to each end");
  });

  // The island opens while the window's shape is on its way: the page's sets off from it.
  const halfway = { width: 230, height: 10, radius: 14, widthSpeed: 300, heightSpeed: 100, radiusSpeed: 0 };
  const answers = { hand_bar_over: { ok: true }, take_bar_back: { ok: { pose: null, shape: halfway } } };
  await withIsland({ answers }, async (island) => {
    await island.toHidden();
    const mark = (await calls(island)).length;
    await island.fire("bar-pointer", { kind: "enter", x: 360, y: 2 });
    await island.run(100);
    await island.expect("expanded");
    const sent = (await calls(island)).slice(mark);
    const first = sent.find(([c]) => c === "set_island_rect");
    assert.ok(first && first[1].width > 225 && first[1].width < 260 && first[1].height < 20, JSON.stringify(sent));
  });
});

test("while the window draws the bar the hidden page follows only its pills, and the rest once it takes the bar back", async () => {
  const hook = (name, session, extra = {}) => ({ hook_event_name: name, cwd: "/home/me/proj", session_id: session, ...extra });
  await withIsland({ answers: DRAWS_BARS }, async (island) => {
    await island.toPetit();
    await island.run(2000);
    const handed = (await island.calls("hand_bar_over")).length;
    // Changes to the page's elements other than the bar's mini pets.
    await island.page.evaluate(() => {
      window.__changed = [];
      new MutationObserver((list) => {
        for (const m of list) {
          const node = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          if (!node.closest(".mini-grid")) window.__changed.push(node.className || node.tagName);
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    for (const session of ["s1", "s2", "s3"]) {
      await island.fire("hook", hook("UserPromptSubmit", session, { prompt: `task ${session}` }));
      await island.fire("hook", hook("PreToolUse", session, { tool_name: "Bash", tool_input: { command: `make ${session}` } }));
    }
    await island.run(500);
    const sent = await island.calls("hand_bar_over");
    assert.ok(sent.length > handed, "the new pills reached the window's bar");
    assert.ok(sent.at(-1).bar.minis.length >= 2, JSON.stringify(sent.at(-1).bar.minis));
    assert.deepEqual(await island.page.evaluate(() => window.__changed), [], "nothing else of the page changed");
    assert.equal((await island.calls("take_bar_back")).length, 0, "the bar stayed the window's");

    await island.cursor(INSIDE);
    await island.run(600);
    await island.expect("expanded");
    const text = await island.page.evaluate(() => document.querySelector(".view-overview").textContent);
    assert.match(text, /make s[123]/, "the overview shows the sessions' work");
  });
});

test("a change of the pills reaches the window's bar, and a window that cannot draw it leaves it to the page", async () => {
  await withIsland({ answers: DRAWS_BARS }, async (island) => {
    await island.toPetit();
    await island.run(2000);
    const before = (await island.calls("hand_bar_over")).length;
    await island.page.evaluate(() => __shellRecord.fire("settings-changed", { activeIntegrations: [] }));
    await island.run(500);
    const after = await island.calls("hand_bar_over");
    assert.ok(after.length > before, "the changed bar was sent");
    assert.ok(after.at(-1).bar.minis.length < after[before - 1].bar.minis.length, "fewer mini pets");
  });
  await withIsland({}, async (island) => {
    await island.toPetit();
    await island.run(2000);
    assert.equal((await island.calls("hand_bar_over")).length, 1, "asked once");
    const frames = await countFrames(island);
    await island.run(1000);
    assert.ok((await frames()) > 0, "the page draws its bar itself");
  });
});

test("the pointer over the window's bar reaches the page: a press opens it, entering the folded strip wakes it", async () => {
  await withIsland({ settings: { openOnHover: false }, answers: DRAWS_BARS }, async (island) => {
    await island.toPetit();
    await island.run(1000);
    await island.fire("bar-pointer", { kind: "press", button: 0, x: 360, y: 10 });
    await island.expect("expanded");
  });
  await withIsland({ answers: DRAWS_BARS }, async (island) => {
    await island.toHidden();
    assert.ok((await island.calls("hand_bar_over")).at(-1).bar.height === 0, "the folded bar is the window's");
    await island.fire("bar-pointer", { kind: "enter", x: 100, y: 2 });
    await island.run(100);
    await island.expect("hidden", null, "beside the strip");
    await island.fire("bar-pointer", { kind: "enter", x: 360, y: 2 });
    await island.run(100);
    await island.expect("expanded");
  });
});

test("every text of the island shell shows in the UI language and follows its changes", async () => {
  const catalog = JSON.parse(fs.readFileSync(path.join(source, "web", "i18n", "strings.json"), "utf8")).strings;
  const SHELL = [
    [".tab[data-tab=overview]", "title", "Overview"],
    [".tab[data-tab=prompt]", "title", "Ask"],
    [".tab[data-tab=upload]", "title", "Drop"],
    [".tool.settings", "title", "Settings"],
    [".tool.mute", "title", "Mute"],
    [".view-empty .title", "text", "Nothing running right now."],
    [".view-empty .subtitle", "text", "Drop a file or window, or ask me anything."],
    [".view-empty button.primary", "text", "Ask Pimu"],
    [".view-confused .title", "text", "Too many hits at once."],
    [".view-confused .subtitle", "text", "Give me a sec — back to work in three seconds."],
  ];
  const shown = (island) =>
    island.page.evaluate(
      (rows) => rows.map(([sel, where]) => (where === "text" ? document.querySelector(sel).textContent : document.querySelector(sel).getAttribute(where))),
      SHELL,
    );
  await withIsland({ settings: { language: "fr" } }, async (island) => {
    assert.deepEqual(await shown(island), SHELL.map(([, , key]) => catalog[key].fr));
    await island.fire("settings-changed", { language: "ru" });
    assert.deepEqual(await shown(island), SHELL.map(([, , key]) => catalog[key].ru));
  });
});

// The bar of the hidden island, which the window shows as its strip.
const HIDDEN_BAR = [184, 0];

// A page that followed coding sessions, folded behind the window's bar once they ended, asks to
// start afresh, handing on its chat, its plan usage and the bar's turn; not while a session works,
// nor a page that never heard of one.
test("the folded island's page asks to start afresh once its sessions have ended, handing on its chat", async () => {
  const answers = { ...DRAWS_BARS, renew_page: { ok: true } };
  await withIsland({ answers }, async (island) => {
    await watchIsland(island.page);
    await island.toHidden();
    await island.run(20_000);
    assert.deepEqual(await island.calls("renew_page"), [], "no sessions, no fresh start");

    const hook = (name, extra = {}) => island.fire("hook", { hook_event_name: name, session_id: "s-1", cwd: "/tmp/p", ...extra });
    await hook("SessionStart", { source: "startup" });
    await hook("UserPromptSubmit", { prompt: "fix it" });
    await hook("PreToolUse", { tool_name: "Read", tool_input: { file_path: "/tmp/p/a.c" } });
    await island.page.evaluate(() => {
      __store.chatHistory = [{ role: "user", content: "what is on?" }, { role: "assistant", content: "nothing much" }];
    });
    await island.run(70_000);
    assert.deepEqual(await island.calls("renew_page"), [], "not while the session works");

    await hook("Stop");
    await hook("SessionEnd", { reason: "exit" });
    for (let i = 0; i < 12; i++) await island.run(10_000);
    await island.expect("hidden");
    const asked = await island.calls("renew_page");
    const rest = await island.page.evaluate(() => JSON.stringify({ tasks: __store.tasks.map((t) => [t.id, t.state, t.steps.length]), mode: __store.mode }));
    assert.equal(asked.length, 1, JSON.stringify(asked) + rest);
    const handed = (await island.calls("hand_bar_over")).at(-1);
    assert.equal(asked[0].turn, handed.turn, "at the window's turn");
    assert.equal(typeof asked[0].received, "number");
    assert.deepEqual(asked[0].carried.barTurn, handed.turn);
    assert.deepEqual([handed.bar.width, handed.bar.height], HIDDEN_BAR);
    assert.deepEqual(asked[0].carried.chatHistory.map((b) => b.content), ["what is on?", "nothing much"]);
    assert.equal(asked[0].carried.paused, false);
  });
});

// The page started afresh rests folded as the one before it: no greeting, the bar handed over at the
// next turn, and the chat it was handed shown once the island opens.
test("a page started afresh goes on folded from what the page before handed on", async () => {
  const carried = { barTurn: 7, chatHistory: [{ role: "user", content: "what is on?" }], planUsage: null, codexPlanUsage: null };
  const answers = { ...DRAWS_BARS, carried_over: { ok: carried } };
  await withIsland({ answers }, async (island) => {
    await watchIsland(island.page);
    await island.run(500);
    await island.expect("hidden");
    const handed = await island.calls("hand_bar_over");
    assert.ok(handed.length >= 1, "handed over");
    assert.equal(handed[0].turn, 8);
    assert.deepEqual([handed[0].bar.width, handed[0].bar.height], HIDDEN_BAR, "the hidden island's bar");
    assert.deepEqual(await island.calls("set_collapsed"), [], "the window stays folded");
    assert.deepEqual(await island.page.evaluate(() => __store.chatHistory.map((b) => b.content)), ["what is on?"]);
    await island.run(GREETING_REST_MS + 1000);
    await island.expect("hidden", undefined, "no greeting");
    await island.cursor(INSIDE);
    await island.run(200);
    await island.expect("expanded");
    assert.deepEqual(await island.calls("take_bar_back"), [{ turn: 9 }]);
    assert.deepEqual(await island.calls("set_collapsed"), [{ collapsed: false }]);
  });
});
