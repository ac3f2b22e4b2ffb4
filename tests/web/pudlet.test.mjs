// The pet window's page in Chromium over the recorded shell, on a controlled clock: what it tells the
// island, its gestures (poke, drag, double click, right click), the sleep rule and how often it draws
// awake, asleep and still.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, modulePath } from "./harness.mjs";

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 0 });
  await harness.context.clock.pauseAt(1_000_000);
});
after(() => harness.stop());

// Counts the frames the page paints (each one clears the pet's canvas once) and the sleep letters
// painted in them.
const countFrames = () => {
  window.__frames = 0;
  window.__letters = 0;
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (...args) {
    window.__frames++;
    return clear.apply(this, args);
  };
  const text = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (...args) {
    if (args[0] === "z") window.__letters++;
    return text.apply(this, args);
  };
};

class Pudlet extends ShellPage {
  emits(event) {
    return this.page.evaluate((e) => __shellRecord.emits.filter((x) => x.event === e).map((x) => x.label), event);
  }
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  frames() {
    return this.page.evaluate(() => window.__frames);
  }
  letters() {
    return this.page.evaluate(() => window.__letters);
  }
  async show(snapshot = {}) {
    await this.fire("desktop-visible", true);
    await this.fire("desktop-pudlet-state", { state: "idle", outfit: "none", soundEnabled: false, soundVolume: 0.1, paused: false, dancing: false, ...snapshot });
    await this.run(100);
  }
  async click(x, y, { button = "left", move = null } = {}) {
    await this.page.mouse.move(x, y);
    await this.page.mouse.down({ button });
    if (move) await this.page.mouse.move(x + move.x, y + move.y);
    await this.page.mouse.up({ button });
  }
  cursor(x, y) {
    return this.fire("desktop-cursor", { x, y });
  }
}

// `pageErrors`: the script errors the page may report (their first lines).
async function withPudlet(body, { mode = "poll", answers = {}, pageErrors = [] } = {}) {
  const plan = { desktop_pudlet_info: { ok: { mode, onDesktop: false } }, ...answers };
  const { page, seen } = await harness.open("/pudlet.html", {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), plan);
      await p.addInitScript(countFrames);
    },
  });
  try {
    await page.waitForFunction(() => __shellRecord.emits.some((e) => e.event === "desktop-pudlet-ready"), null, { polling: 20 });
    await body(new Pudlet(page));
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(seen.errors.map((e) => e.split("\n")[0]), pageErrors);
  } finally {
    await page.close();
  }
}

test("the page asks the island for its snapshot at start and again when shown before one came", async () => {
  await withPudlet(async (p) => {
    assert.deepEqual(await p.emits("desktop-pudlet-ready"), ["island"]);
    assert.equal((await p.calls("desktop_pudlet_info")).length, 1);
    await p.fire("desktop-visible", true);
    assert.deepEqual(await p.emits("desktop-pudlet-ready"), ["island", "island"]);
    await p.fire("desktop-pudlet-state", { state: "working" });
    await p.fire("desktop-visible", false);
    await p.fire("desktop-visible", true);
    assert.equal((await p.emits("desktop-pudlet-ready")).length, 2, "informed: no third request");
  });
});

test("a click slaps the pet 300 ms later, three make it dizzy, a double click sends it home without a slap", async () => {
  await withPudlet(async (p) => {
    await p.show();
    // Two pokes, then a double click: had the double click slapped, the third slap would make the
    // pet dizzy.
    await p.click(60, 60);
    await p.run(400);
    await p.click(60, 60);
    await p.run(400);
    await p.page.mouse.dblclick(60, 60);
    await p.run(400);
    assert.deepEqual(await p.emits("desktop-pudlet-home"), ["island"]);
    assert.deepEqual(await p.emits("desktop-pudlet-dizzy"), []);
    // A third poke within 1.7 s of the first two slaps: dizzy.
    await p.click(60, 60);
    await p.run(299);
    assert.deepEqual(await p.emits("desktop-pudlet-dizzy"), [], "not before its 300 ms");
    await p.run(2);
    assert.deepEqual(await p.emits("desktop-pudlet-dizzy"), ["island"]);
  });
});

test("a press that moves 3 points is a poke, 4 points a drag; presses beside the pet start nothing", async () => {
  await withPudlet(
    async (p) => {
      await p.show();
      await p.click(60, 60, { move: { x: 3, y: 0 } });
      await p.run(400);
      assert.equal((await p.calls("desktop_pudlet_drag_begin")).length, 0);
      await p.click(60, 60, { move: { x: 4, y: 0 } });
      assert.equal((await p.calls("desktop_pudlet_drag_begin")).length, 1);
      await p.click(5, 5, { move: { x: 40, y: 40 } });
      assert.equal((await p.calls("desktop_pudlet_drag_begin")).length, 1);
      // Slaps: the first press, then one more; neither the drag nor the press beside the pet slapped.
      await p.click(60, 60);
      await p.run(400);
      assert.deepEqual(await p.emits("desktop-pudlet-dizzy"), []);
      await p.click(60, 60);
      await p.run(400);
      assert.deepEqual(await p.emits("desktop-pudlet-dizzy"), ["island"]);
    },
    { answers: { desktop_pudlet_drag_begin: { ok: [100, 200] } } },
  );
});

test("a drag the back end refuses is forgotten: the release pokes nothing", async () => {
  await withPudlet(async (p) => {
    await p.show();
    for (let i = 0; i < 3; i++) {
      await p.click(60, 60, { move: { x: 10, y: 0 } });
      await p.run(100);
    }
    assert.equal((await p.calls("desktop_pudlet_drag_begin")).length, 3);
    await p.run(2000);
    assert.deepEqual(await p.emits("desktop-pudlet-dizzy"), []);
  });
});

test("the sound output a poke opened closes once the pet is still again", async () => {
  await withPudlet(async (p) => {
    await p.show({ soundEnabled: true });
    // The page's own player (the same module), once its sounds are decoded.
    await p.page.evaluate(async (path) => {
      window.P = (await import(path)).soundPlayer;
      await P.preload();
    }, modulePath("sound"));
    await p.click(60, 60);
    await p.run(400);
    assert.equal(await p.page.evaluate(() => P.ctx !== null && P.playing.size > 0), true, "the slap plays");
    // The sounds end in real time, whatever the page's clock: wait for them (a fast machine runs
    // the page's minute below in well under their length), then run the page's clock on until the
    // output has closed.
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && (await p.page.evaluate(() => P.playing.size > 0)))
      await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(await p.page.evaluate(() => P.playing.size), 0, "the poke's sounds end");
    let open = true;
    for (let i = 0; i < 40 && open; i++) {
      await p.run(1500);
      open = await p.page.evaluate(() => P.ctx !== null);
    }
    assert.equal(open, false, "the output is still open a minute after the poke");
    assert.deepEqual(await p.calls("desktop_pudlet_set_asleep"), [], "awake all along");
  });
});

test("a right click on the pet asks for the wardrobe; beside it nothing opens", async () => {
  await withPudlet(async (p) => {
    await p.show();
    const prevented = await p.page.evaluate(() => {
      const fire = (x, y) => {
        const e = new MouseEvent("contextmenu", { clientX: x, clientY: y, bubbles: true, cancelable: true });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      };
      return [fire(60, 60), fire(5, 5)];
    });
    assert.deepEqual(prevented, [true, true]);
    assert.deepEqual(await p.emits("desktop-pudlet-wardrobe"), ["island"]);
  });
});

test("the pet sleeps after 120 s without activity once the pointer is 150 points away, and wakes when it comes back", async () => {
  await withPudlet(async (p) => {
    await p.show();
    await p.cursor(60 + 149, 60);
    await p.run(121_000);
    assert.deepEqual(await p.calls("desktop_pudlet_set_asleep"), [], "149 points: awake");
    await p.cursor(60 + 150, 60);
    await p.run(100);
    assert.deepEqual(await p.calls("desktop_pudlet_set_asleep"), [{ asleep: true }]);
    await p.cursor(60, 60);
    await p.run(50);
    assert.deepEqual(await p.calls("desktop_pudlet_set_asleep"), [{ asleep: true }, { asleep: false }]);
  });
});

test("a paused island puts the pet to sleep at once, whatever the pointer does", async () => {
  await withPudlet(async (p) => {
    await p.show();
    await p.cursor(60, 60);
    await p.fire("desktop-pudlet-state", { state: "working", paused: true });
    await p.run(50);
    assert.deepEqual(await p.calls("desktop_pudlet_set_asleep"), [{ asleep: true }]);
  });
});

test("frames: at most 30 a second awake, one every 0.7 s asleep, none while still between blinks, none hidden", async () => {
  await withPudlet(async (p) => {
    await p.show({ dancing: true });
    let before = await p.frames();
    await p.run(1000);
    const dancing = (await p.frames()) - before;
    // A frame is due 33 ms after the last and runs on the next animation frame after that.
    assert.ok(dancing >= 15 && dancing <= 31, `dancing: ${dancing} frames in a second`);

    // Asleep: sparse frames, but the letters drift at their usual pace, so that as many are in the
    // air as at four frames a second (five to seven; had the sparse frames slowed them, more than
    // eleven by this time).
    await p.fire("desktop-pudlet-state", { state: "idle", dancing: false, paused: true });
    // (Run in steps of four seconds or less: a longer run jumps ahead instead of running every timer.)
    for (let i = 0; i < 3; i++) await p.run(4000);
    before = await p.frames();
    const lettersBefore = await p.letters();
    for (let i = 0; i < 2; i++) await p.run(3500);
    const asleep = (await p.frames()) - before;
    assert.ok(asleep >= 9 && asleep <= 11, `asleep: ${asleep} frames in seven seconds`);
    const perFrame = ((await p.letters()) - lettersBefore) / asleep;
    assert.ok(perFrame >= 3 && perFrame <= 9, `asleep: ${perFrame} letters a frame`);

    // Awake, idle, the pointer still: only the blinks (one every 2.2 to 5.4 s) draw.
    await p.fire("desktop-pudlet-state", { state: "idle", dancing: false, paused: false });
    await p.cursor(60, 60);
    await p.run(3000);
    before = await p.frames();
    await p.run(10_000);
    const still = (await p.frames()) - before;
    assert.ok(still > 0 && still < 60, `still: ${still} frames in ten seconds`);
    // Past the idle time the pointer beside the pet keeps it awake: still only the blinks draw.
    // (Four seconds run frame by frame; a longer run would jump ahead.)
    await p.run(120_000);
    before = await p.frames();
    await p.run(4000);
    const stillLater = (await p.frames()) - before;
    assert.deepEqual(await p.calls("desktop_pudlet_set_asleep"), [{ asleep: true }, { asleep: false }]);
    assert.ok(stillLater < 30, `still after the idle time: ${stillLater} frames in four seconds`);

    await p.fire("desktop-visible", false);
    before = await p.frames();
    await p.run(3000);
    assert.equal((await p.frames()) - before, 0, "hidden: no frame");
  });
});

// Where no compositor runs, the back end cuts the pet's window to the outline the page reports: the
// pet's drawn pixels, row by row, and nothing of the clear box around it. Where the window fits what
// it draws (GNOME's XWayland), the back end sizes the window to the outline ("fit"): the page reports
// each changed outline there too, and the pet still fades in as it leaves the island, which it does
// not where the fade would show dark against a cut window. With a compositor (the back end answers
// that it uses no outline) the page asks again only now and then.
test("the page reports the pet's outline while the window is cut or fitted to it, and asks now and then otherwise", async () => {
  const outline = (runs) => {
    const rows = new Map();
    for (let i = 0; i < runs.length; i += 3) rows.set(runs[i + 1], (rows.get(runs[i + 1]) ?? 0) + runs[i + 2]);
    return rows;
  };
  await withPudlet(
    async (p) => {
      await p.show();
      await p.run(500);
      const calls = await p.calls("desktop_pudlet_outline");
      assert.ok(calls.length >= 2, "a frame that changed the outline reports it");
      const runs = calls.at(-1).outline.runs;
      assert.equal(runs.length % 3, 0);
      // Every point reported is at least half opaque on the canvas, and every such point is reported.
      const drawn = await p.page.evaluate(() => {
        const c = document.getElementById("pudlet");
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        const r = c.width / 120;
        const rows = new Map();
        for (let y = 0; y < 120; y++)
          for (let x = 0; x < 120; x++)
            if (d[((Math.floor(y * r) + Math.floor(r / 2)) * c.width + Math.floor(x * r) + Math.floor(r / 2)) * 4 + 3] >= 128)
              rows.set(y, (rows.get(y) ?? 0) + 1);
        return [...rows];
      });
      const reported = outline(runs);
      const body = reported.get(60) ?? 0;
      assert.ok(body > 30 && body < 100, `the body's middle row: ${body} points`);
      assert.equal(reported.get(0) ?? 0, 0, "nothing at the box's top edge");
      assert.deepEqual([...reported].sort((a, b) => a[0] - b[0]), drawn.sort((a, b) => a[0] - b[0]));
    },
    { answers: { desktop_pudlet_outline: { ok: true } } },
  );
  // The opacity the pet's canvas shows as a flight out begins.
  const flightOpacity = (p) =>
    p.page.evaluate(() => {
      __shellRecord.fire("desktop-flight", "out");
      return Number(getComputedStyle(document.getElementById("pudlet")).opacity);
    });
  for (const [use, fades] of [[true, false], ["fit", true]])
    await withPudlet(
      async (p) => {
        await p.show();
        await p.run(500);
        assert.ok((await p.calls("desktop_pudlet_outline")).length >= 2, `${use}: a frame that changed the outline reports it`);
        const opacity = await flightOpacity(p);
        assert.ok(fades ? opacity < 0.5 : opacity === 1, `${use}: opacity ${opacity} as the flight begins`);
      },
      { answers: { desktop_pudlet_outline: { ok: use } } },
    );
  await withPudlet(async (p) => {
    await p.show();
    await p.run(3000);
    const asked = (await p.calls("desktop_pudlet_outline")).length;
    assert.ok(asked >= 1 && asked <= 3, `asked ${asked} times in 3 s`);
  });
});

// Without a compositor the window shows a half-transparent pixel as its colour darkened towards
// black: where the window is cut to the pet's outline, an outfit put on comes whole in one frame,
// where the window is only fitted to it (a compositor shows the pixels as drawn) it fades in. Looked
// at frame by frame above the pet's head, where only the hat draws.
test("a hat put on comes whole where the window is cut to the pet, and fades in where it is fitted", async () => {
  for (const [use, fades] of [[true, false], ["fit", true]])
    await withPudlet(
      async (p) => {
        await p.show();
        await p.run(500);
        await p.fire("desktop-pudlet-state", { state: "idle", outfit: "santaHat", soundEnabled: false, paused: false, dancing: false });
        const faded = [];
        let whole = false;
        for (let step = 0; step < 30; step++) {
          await p.run(1000 / 30);
          const most = await p.page.evaluate(() => {
            const c = document.getElementById("pudlet");
            const d = c.getContext("2d").getImageData(0, 0, c.width, Math.round((c.width * 30) / 120)).data;
            let top = 0;
            for (let i = 3; i < d.length; i += 4) top = Math.max(top, d[i]);
            return top;
          });
          if (most > 24 && most < 230) faded.push(most);
          whole ||= most === 255;
        }
        assert.ok(whole, `${use}: the hat is on`);
        if (fades) assert.ok(faded.length > 0, `${use}: the hat fades in`);
        else assert.deepEqual(faded, [], `${use}: frames with the hat part way in`);
      },
      { answers: { desktop_pudlet_outline: { ok: use } } },
    );
});

// A drawing that throws (a radius the canvas refuses) must not stop the frames: the pet goes from
// that frame, the window is cut to the empty outline rather than to the pet's old one (black without
// a compositor), the fault is reported once, and the pet comes back once it draws again.
test("a drawing that throws leaves the pet out, is reported once, and the frames go on", async () => {
  await withPudlet(
    async (p) => {
      await p.show({ dancing: true });
      await p.page.evaluate(async (logic) => {
        const { PetEngine } = await import(logic);
        const draw = PetEngine.prototype.draw;
        PetEngine.prototype.draw = function (ctx, ...rest) {
          // Broken off inside a save, with a clip on: neither may outlive the fault.
          ctx.save();
          ctx.beginPath();
          ctx.rect(0, 0, 1, 1);
          ctx.clip();
          if (window.__breaks) throw new RangeError("the pet cannot be drawn");
          ctx.restore();
          return draw.call(this, ctx, ...rest);
        };
        window.__breaks = true;
      }, modulePath("desktop-logic"));
      let before = await p.frames();
      await p.run(1000);
      const broken = (await p.frames()) - before;
      assert.ok(broken >= 15, `frames while the drawing throws: ${broken} in a second`);
      const outlines = await p.calls("desktop_pudlet_outline");
      assert.deepEqual(outlines.at(-1).outline.runs, [], "cut to nothing while nothing is drawn");

      await p.page.evaluate(() => (window.__breaks = false));
      before = await p.frames();
      await p.run(1000);
      assert.ok((await p.frames()) - before >= 15, "frames once it draws again");
      const body = await p.page.evaluate(() => {
        const c = document.getElementById("pudlet");
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let opaque = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i] >= 128) opaque++;
        return opaque / (c.width * c.height);
      });
      // The dancing pet covers about a fifth of its canvas, a little more or less with its pose; a clip left
      // over from the fault would leave a pixel at most.
      assert.ok(body > 0.1, `the whole pet is drawn again: ${body} of the canvas`);
      assert.ok((await p.calls("desktop_pudlet_outline")).at(-1).outline.runs.length > 0, "its outline reported again");
    },
    { answers: { desktop_pudlet_outline: { ok: true } }, pageErrors: ["RangeError: the pet cannot be drawn"] },
  );
});
