// The agent overlay page in Chromium with the recorded shell: what it shows for "agent-session",
// "agent-pointer" (the first jump of a session, later glides, the ring's box), "agent-click" and
// "agent-status", the pill where the back end lets the pointer through, the reduced-motion variant,
// and the Stop button calling agent_stop. The page's CSS timeline is driven by hand: each running
// animation is paused and set to the instant under test.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage } from "./harness.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

// Opens the built overlay page at a 1600 by 900 display, once it listens to all four events.
async function withOverlay(body, { reducedMotion = "no-preference" } = {}) {
  const { page, seen } = await harness.open("/overlay.html", {
    before: (p) => Promise.all([p.setViewportSize({ width: 1600, height: 900 }), p.emulateMedia({ reducedMotion })]),
  });
  try {
    await page.waitForFunction(() => ["agent-session", "agent-pointer", "agent-click", "agent-status"].every((e) => __shellRecord.listens.some((l) => l.event === e)), null, { polling: 20 });
    await page.evaluate(() => {
      // The animations of an element, by the property or keyframes name they run.
      window.anims = (id) =>
        document.getElementById(id).getAnimations().map((a) => ({ name: a.transitionProperty ?? a.animationName, a }));
      // Pauses the running animation `name` of `id` at `ms` into it; false when it is not running.
      window.at = (id, name, ms) => {
        const found = anims(id).find((x) => x.name === name);
        if (!found) return false;
        found.a.pause();
        found.a.currentTime = ms;
        return true;
      };
      window.tip = () => {
        const m = new DOMMatrix(getComputedStyle(document.getElementById("cursor")).transform);
        return [Math.round(m.e * 10) / 10, Math.round(m.f * 10) / 10];
      };
    });
    await body(new ShellPage(page), page);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

test("at load: the Stop button, its shortcut, the status text, nothing shown", async () => {
  await withOverlay(async (shell, page) => {
    const view = await page.evaluate(() => ({
      stop: document.getElementById("stop").textContent,
      tooltip: document.getElementById("stop").title,
      status: document.getElementById("status").textContent,
      on: document.body.classList.contains("on"),
      pill: getComputedStyle(document.getElementById("pill")).opacity,
      cursor: getComputedStyle(document.getElementById("cursor")).opacity,
    }));
    assert.deepEqual(view, { stop: "Stop Pimu", tooltip: "Ctrl+Alt+Esc", status: "Pimu is using your computer", on: false, pill: "0", cursor: "0" });
  });
});

test("a session shows the glow and the pill in the box the back end lets the pointer reach", async () => {
  await withOverlay(async (shell, page) => {
    await shell.fire("agent-session", { on: true });
    // The pill's fade and rise, and the glow's fade, at their ends.
    assert.ok(await page.evaluate(() => at("pill", "opacity", 300) && at("pill", "transform", 350) && at("edge", "opacity", 350)));
    const shown = await page.evaluate(() => {
      const r = document.getElementById("pill").getBoundingClientRect();
      return {
        box: [r.x, r.y, r.width, r.height],
        pill: getComputedStyle(document.getElementById("pill")).opacity,
        edge: getComputedStyle(document.getElementById("edge")).opacity,
        breathing: anims("edge").some((x) => x.name === "edge-breathe"),
        dot: anims("dot").some((x) => x.name === "dot"),
        takesPointer: getComputedStyle(document.getElementById("pill")).pointerEvents,
        bodyPointer: getComputedStyle(document.body).pointerEvents,
      };
    });
    // 300 by 38, centred on the 1600-point display, 44 below its top.
    assert.deepEqual(shown, { box: [650, 44, 300, 38], pill: "1", edge: "1", breathing: true, dot: true, takesPointer: "auto", bodyPointer: "none" });
  });
});

test("the first pointer of a session jumps, later ones glide in 0.42 s, the ring boxes each target", async () => {
  await withOverlay(async (shell, page) => {
    await shell.fire("agent-session", { on: true });
    // 100 high: aim 14 below its top; the first target is reached at once.
    await shell.fire("agent-pointer", { x: 100, y: 200, w: 80, h: 100, label: "Clicking Send" });
    assert.deepEqual(await page.evaluate(() => ({ tip: tip(), glides: anims("cursor").some((x) => x.name === "transform") })), { tip: [140, 214], glides: false });
    const first = await page.evaluate(() => {
      const ring = document.getElementById("ring");
      window.firstRing = anims("ring").find((x) => x.name === "ring-in")?.a;
      return {
        ring: [ring.style.left, ring.style.top, ring.style.width, ring.style.height],
        label: document.getElementById("label").textContent,
        status: document.getElementById("status").textContent,
        ringIn: Boolean(window.firstRing),
      };
    });
    assert.deepEqual(first, { ring: ["96px", "196px", "88px", "108px"], label: "Clicking Send", status: "Clicking Send", ringIn: true });

    // 10 high: aim at its middle; the pointer glides there along its curve.
    await shell.fire("agent-pointer", { x: 500, y: 300, w: 10, h: 10, label: "Typing…" });
    const glide = await page.evaluate(() => {
      const t = anims("cursor").find((x) => x.name === "transform").a;
      const timing = t.effect.getComputedTiming();
      t.pause();
      t.currentTime = 0;
      const start = tip();
      t.currentTime = 210;
      const mid = tip();
      t.currentTime = 420;
      const end = tip();
      const ring = anims("ring").find((x) => x.name === "ring-in")?.a;
      return { duration: timing.duration, easing: timing.easing, start, mid, end, ringRestarted: Boolean(ring) && ring !== window.firstRing };
    });
    assert.equal(glide.duration, 420);
    assert.equal(glide.easing, "cubic-bezier(0.22, 1, 0.36, 1)");
    assert.deepEqual(glide.start, [140, 214]);
    assert.deepEqual(glide.end, [505, 305]);
    // Past half way at half time: the curve starts fast.
    assert.ok(glide.mid[0] > (140 + 505) / 2 && glide.mid[0] < 505, String(glide.mid));
    assert.ok(glide.ringRestarted);

    // A new session jumps again instead of gliding from the old spot.
    await shell.fire("agent-session", { on: false });
    assert.equal(await page.evaluate(() => document.getElementById("ring").classList.contains("show")), false);
    await shell.fire("agent-session", { on: true });
    await shell.fire("agent-pointer", { x: 0, y: 0, w: 40, h: 20, label: "" });
    const again = await page.evaluate(() => ({
      tip: tip(),
      glides: anims("cursor").some((x) => x.name === "transform" && x.a.playState === "running"),
      label: getComputedStyle(document.getElementById("label")).display,
      status: document.getElementById("status").textContent,
    }));
    // An empty label hides the bubble and empties the status text too.
    assert.deepEqual(again, { tip: [20, 10], glides: false, label: "none", status: "" });
  });
});

test("a null coordinate counts as 0 and the status follows agent-status", async () => {
  await withOverlay(async (shell, page) => {
    await shell.fire("agent-session", { on: true });
    await shell.fire("agent-pointer", { x: null, y: 30, w: 20, h: null, label: "Moving the window" });
    assert.deepEqual(await page.evaluate(() => tip()), [10, 30]);
    await shell.fire("agent-status", "Reading the screen");
    assert.equal(await page.evaluate(() => document.getElementById("status").textContent), "Reading the screen");
  });
});

test("each agent-click restarts the ripple from its beginning", async () => {
  await withOverlay(async (shell, page) => {
    await shell.fire("agent-session", { on: true });
    await shell.fire("agent-click", null);
    const first = await page.evaluate(() => {
      const r = anims("ripple").find((x) => x.name === "ripple").a;
      window.firstRipple = r;
      r.pause();
      r.currentTime = 250;
      const t = r.effect.getComputedTiming();
      return { duration: t.duration, opacity: Number(getComputedStyle(document.getElementById("ripple")).opacity) };
    });
    assert.equal(first.duration, 500);
    assert.ok(first.opacity > 0 && first.opacity < 1);
    await shell.fire("agent-click", null);
    const second = await page.evaluate(() => {
      const r = anims("ripple").find((x) => x.name === "ripple").a;
      return { fresh: r !== window.firstRipple, time: r.currentTime };
    });
    assert.equal(second.fresh, true);
    assert.ok(second.time < 250, String(second.time));
  });
});

test("with reduced motion the pointer only fades, and the glow and dot keep still", async () => {
  await withOverlay(
    async (shell, page) => {
      await shell.fire("agent-session", { on: true });
      await shell.fire("agent-pointer", { x: 100, y: 100, w: 20, h: 20, label: "a" });
      await shell.fire("agent-pointer", { x: 900, y: 500, w: 20, h: 20, label: "b" });
      const still = await page.evaluate(() => ({
        tip: tip(),
        running: anims("cursor").map((x) => x.name).sort(),
        edge: anims("edge").map((x) => x.name),
        dot: anims("dot").map((x) => x.name),
      }));
      assert.deepEqual(still.tip, [910, 510]);
      assert.ok(!still.running.includes("transform"), String(still.running));
      assert.ok(!still.edge.includes("edge-breathe"));
      assert.deepEqual(still.dot, []);
    },
    { reducedMotion: "reduce" },
  );
});

test("the Stop button calls agent_stop", async () => {
  await withOverlay(async (shell, page) => {
    await shell.fire("agent-session", { on: true });
    await page.evaluate(() => {
      for (const a of document.getAnimations()) if (Number.isFinite(a.effect.getComputedTiming().endTime)) a.finish();
    });
    await page.click("#stop");
    await page.waitForFunction(() => __shellRecord.calls.some((c) => c.command === "agent_stop"), null, { polling: 20 });
    assert.deepEqual(await page.evaluate(() => __shellRecord.calls.filter((c) => c.command === "agent_stop").map((c) => c.args)), [{}]);
  });
});
