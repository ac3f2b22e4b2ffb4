// The pet engine without a browser: animation primitives, the creature's state table, entry
// effects, emotes, slaps, outfits and timers on an injected clock and random source, the flight
// controller's phases against a recording port, and the pet window's pointer rules.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import * as P from "../../web/src/desktop-logic.js";

// A manual clock: `later` timers run in time order while `run` advances, with a frame every 16 ms.
function makeClock(start = 1000) {
  const c = {
    t: start,
    timers: [],
    seq: 0,
    now: () => c.t,
    later: (fn, ms) => c.timers.push({ at: c.t + ms, fn, seq: c.seq++ }),
    fire() {
      for (;;) {
        const due = c.timers.filter((x) => x.at <= c.t).sort((a, b) => a.at - b.at || a.seq - b.seq)[0];
        if (!due) return;
        c.timers.splice(c.timers.indexOf(due), 1);
        due.fn();
      }
    },
  };
  return c;
}

// A fixed sequence of "random" numbers, repeated.
function sequence(...values) {
  let i = 0;
  return () => values[i++ % values.length];
}

function creature({ random = sequence(0.5), ...rest } = {}) {
  const clock = makeClock();
  const sounds = [];
  const pet = new P.PetEngine({
    now: clock.now,
    later: clock.later,
    random,
    play: (name) => sounds.push([clock.t, name]),
    ...rest,
  });
  // Advances the clock by `ms`, one update per `frame` ms; `each` sees every frame.
  const run = (ms, each = null, frame = 16) => {
    for (let left = ms; left > 0; left -= frame) {
      const step = Math.min(frame, left);
      clock.t += step;
      clock.fire();
      pet.update(step / 1000);
      if (each) each(clock.t);
    }
  };
  return { pet, clock, sounds, run };
}

const close = (actual, expected, eps, what = "") =>
  assert.ok(Math.abs(actual - expected) <= eps, `${what} ${actual} is not within ${eps} of ${expected}`);

describe("animation primitives", () => {
  test("easing curves meet their end points and their shapes", () => {
    for (const [name, f] of Object.entries(P.EASE)) {
      close(f(0), 0, 1e-12, name + "(0)");
      close(f(1), 1, 1e-12, name + "(1)");
    }
    close(P.EASE.out(0.5), 0.875, 1e-12);
    close(P.EASE.inOut(0.25), 0.0625, 1e-12);
    close(P.EASE.inOut(0.75), 0.9375, 1e-12);
    close(P.EASE.easeIn(0.5), 0.125, 1e-12);
    // back overshoots above 1 before settling.
    assert.ok(Math.max(...Array.from({ length: 99 }, (_, i) => P.EASE.back((i + 1) / 100))) > 1.05);
    assert.equal(P.lerp(2, 6, 0.25), 3);
    assert.deepEqual([P.clamp(-1, 0, 1), P.clamp(0.3, 0, 1), P.clamp(9, 0, 1)], [0, 0.3, 1]);
  });

  test("the standard curve matches cubic-bezier(0.45, 0, 0.2, 1) to the bisection's precision", () => {
    // Reference: solve x(u) = x by 60 bisections.
    const ref = (x) => {
      const bx = (u) => 3 * (1 - u) ** 2 * u * 0.45 + 3 * (1 - u) * u * u * 0.2 + u ** 3;
      const by = (u) => 3 * (1 - u) * u * u + u ** 3;
      let lo = 0;
      let hi = 1;
      for (let i = 0; i < 60; i++) {
        const m = (lo + hi) / 2;
        if (bx(m) < x) lo = m;
        else hi = m;
      }
      return by(lo);
    };
    let prev = 0;
    for (let i = 0; i <= 50; i++) {
      const x = i / 50;
      const y = P.standardCurve(x);
      close(y, ref(x), 1e-3, `x=${x}`);
      assert.ok(y >= prev - 1e-9, "monotone");
      prev = y;
    }
  });

  test("a spring released towards 1 overshoots like a damped oscillator with ratio 0.72 and settles", () => {
    const s = new P.Spring(0);
    s.target = 1;
    let peak = 0;
    let t = 0;
    while (!s.settled && t < 5) {
      s.step(1 / 60);
      t += 1 / 60;
      peak = Math.max(peak, s.value);
    }
    // Analytical overshoot of zeta 0.72: exp(-zeta pi / sqrt(1 - zeta^2)) = 3.8 %.
    close(peak - 1, Math.exp((-0.72 * Math.PI) / Math.sqrt(1 - 0.72 ** 2)), 0.01, "overshoot");
    assert.ok(s.settled && t > 0.3 && t < 1.5, `settled after ${t}`);
    s.set(4);
    assert.deepEqual([s.value, s.target, s.velocity], [4, 4, 0]);
  });

  test("a tween value runs a timed curve or a spring and rests exactly on its target", () => {
    const v = new P.TweenValue(10);
    v.curveTowards(20, 340, 1000);
    assert.ok(v.animating);
    v.step(0.016, 1170);
    close(v.value, 10 + 10 * P.standardCurve(0.5), 1e-9);
    v.step(0.016, 1340);
    assert.deepEqual([v.value, v.animating, v.spring.velocity], [20, false, 0]);

    v.springTo(5);
    let frames = 0;
    while (v.animating && frames < 600) {
      v.step(1 / 60, 0);
      frames++;
    }
    assert.deepEqual([v.value, v.animating], [5, false]);
    assert.ok(frames > 10);
    v.jump(7);
    assert.deepEqual([v.value, v.target, v.animating], [7, 7, false]);
  });
});

describe("the creature's states", () => {
  // The state table as the pet shows it: colour, tint, eyes and badge once the badge has changed.
  const table = [
    ["idle", [0.902, 0.914, 0.933], 0, "pill", null],
    ["working", [0.231, 0.62, 1], 0.72, "pill", "dots"],
    ["thinking", [0.545, 0.361, 0.965], 0.72, "pill", "dots"],
    ["searching", [0.388, 0.396, 0.949], 0.72, "pill", "dots"],
    ["approval", [0.961, 0.647, 0.141], 0.78, "wide", "bang"],
    ["question", [0.133, 0.827, 0.933], 0.75, "pill", "question"],
    ["error", [0.957, 0.314, 0.369], 0.78, "flat", "dot"],
    ["finished", [0.204, 0.831, 0.6], 0.35, "happy", "dot"],
    ["ratelimit", [0.984, 0.573, 0.235], 0.72, "tired", "dot"],
    ["sleeping", [0.58, 0.635, 0.722], 0.32, "closed", null],
    ["dizzy", [0.957, 0.447, 0.714], 0.7, "spiral", null],
  ];

  test("each state sets its colour, tint, eyes and a badge in its colour", () => {
    for (const [state, color, tint, eye, badge] of table) {
      const { pet, run } = creature();
      pet.setState(state === "idle" ? "working" : "idle", true);
      run(500);
      pet.setState(state);
      assert.deepEqual(pet.targetCol, color, state);
      assert.equal(pet.tint, tint, state);
      run(2500);
      assert.equal(P.eyeShape(pet), eye, state);
      if (badge) {
        assert.deepEqual(pet.badge, { kind: badge, color }, state);
        close(pet.badgeS, 1, 1e-9, state);
      } else {
        assert.equal(pet.badge, null, state);
      }
      for (let i = 0; i < 3; i++) close(pet.col[i], color[i], 0.01, state + " colour");
    }
  });

  test("entering a state runs its entry effect", async (t) => {
    await t.test("finished rolls once in 950 ms and throws 5 sparks after 500 ms", () => {
      const { pet, run } = creature();
      pet.setState("finished");
      run(480);
      assert.equal(pet.particles.filter((p) => p.type === "spark").length, 0);
      let maxRoll = 0;
      run(470, () => (maxRoll = Math.max(maxRoll, pet.roll)));
      assert.equal(pet.particles.filter((p) => p.type === "spark").length, 5);
      close(maxRoll, 2 * Math.PI, 0.05, "roll");
      run(32);
      assert.equal(pet.roll, 0);
    });
    await t.test("error shakes sideways through 0.08, -0.08, 0.05 and back", () => {
      const { pet, clock, run } = creature();
      pet.setState("error");
      const at = {};
      run(300, (now) => (at[now - 1000] = pet.ox), 10);
      close(at[50], 0.08, 1e-9);
      close(at[120], -0.08, 1e-9);
      close(at[190], 0.05, 1e-9);
      close(at[280], 0, 1e-9);
      assert.ok(clock.t >= 1280 && !pet.isLocked("ox"));
    });
    await t.test("approval hops up 0.2 radii in 150 ms and lands", () => {
      const { pet, run } = creature();
      pet.setState("approval");
      const seen = [];
      run(450, () => seen.push(pet.oy), 10);
      close(seen[14], -0.2, 1e-9);
      // Landed; from here the approval's own bounce moves it a little.
      close(seen[44], 0, 0.01);
    });
    await t.test("dizzy rolls twice in 1300 ms", () => {
      const { pet, run } = creature();
      pet.setState("dizzy");
      let maxRoll = 0;
      run(1290, () => (maxRoll = Math.max(maxRoll, pet.roll)), 10);
      close(maxRoll, 4 * Math.PI, 0.05);
    });
    await t.test("rate limit drops one sweat at once", () => {
      const { pet } = creature();
      pet.setState("ratelimit");
      assert.deepEqual(pet.particles.map((p) => p.type), ["sweat"]);
    });
    await t.test("question and other changes blink; idle to idle forced does not", () => {
      for (const [from, to, force, blinks] of [
        ["idle", "question", false, true],
        ["idle", "working", false, true],
        ["working", "idle", false, true],
        ["idle", "idle", true, false],
      ]) {
        const { pet, run } = creature();
        pet.setState(from, true);
        run(400);
        pet.setState(to, force);
        assert.equal(pet.isLocked("open"), blinks, `${from} -> ${to}`);
        if (blinks) {
          run(70);
          close(pet.open, 0.06, 0.02);
        }
      }
    });
  });

  test("the same state again changes nothing unless forced", () => {
    const { pet, run } = creature();
    pet.setState("working");
    run(600);
    pet.setState("working");
    assert.equal(pet.tweens.size, 0);
    pet.setState("working", true);
    assert.ok(pet.isLocked("open"), "a forced state blinks");
  });

  test("a second badge within 100 ms is the only one shown", () => {
    const { pet, run } = creature();
    const shown = new Set();
    pet.setBadge({ kind: "dots", color: [1, 0, 0] });
    run(48, () => shown.add(pet.badge?.kind ?? null));
    pet.setBadge({ kind: "bang", color: [0, 1, 0] });
    run(400, () => shown.add(pet.badge?.kind ?? null));
    assert.deepEqual([...shown], [null, "bang"]);
    close(pet.badgeS, 1, 1e-9);
    // The same badge again does nothing.
    pet.setBadge({ kind: "bang", color: [0, 1, 0] });
    assert.ok(!pet.isLocked("badgeS"));
  });
});

describe("the creature's reactions", () => {
  test("three slaps within 1.7 s make it dizzy once; a fourth starts a new count; dizzy ignores slaps", () => {
    let dizzy = 0;
    const { pet, clock, sounds, run } = creature({ random: sequence(0.2, 0.7) });
    pet.onDizzy = () => {
      dizzy++;
      pet.setState("dizzy");
    };
    pet.slap();
    run(100, null, 10);
    assert.equal(P.eyeShape(pet), "line");
    assert.deepEqual(sounds.map((s) => [s[0] - 1000, s[1]]), [[0, "slap"], [60, "annoyed"]]);
    run(700);
    pet.slap();
    run(700);
    pet.slap();
    assert.equal(dizzy, 1);
    assert.deepEqual(pet.slaps, []);
    run(100);
    const before = sounds.length;
    pet.slap();
    assert.equal(sounds.length, before, "a dizzy pet is not slapped");
    pet.setState("idle");
    pet.slap();
    assert.equal(dizzy, 1);
    assert.equal(pet.slaps.length, 1);
    // Slaps older than 1.7 s are forgotten.
    clock.t += 1800;
    pet.slap();
    pet.slap();
    assert.equal(dizzy, 1);
  });

  test("a slap squashes the body and throws the accessories", () => {
    const { pet, run } = creature({ random: sequence(0.9) });
    pet.slap();
    close(pet.physVy, 0.6 - 1.2, 1e-9);
    assert.equal(pet.physVx, -0.7);
    run(70);
    close(pet.sy, 0.78, 1e-9);
    close(pet.sx, 1.16, 1e-9);
  });

  test("love holds its blush for the duration less 0.6 s between a 300 ms rise and a 300 ms fall", () => {
    const { pet, run } = creature();
    pet.triggerEmote("love", 1.8);
    assert.equal(pet.particles.filter((p) => p.type === "heart").length, 4);
    const blush = {};
    run(1800, (now) => (blush[now - 1000] = pet.blush), 10);
    close(blush[300], 1, 1e-9);
    close(blush[900], 1, 1e-9);
    close(blush[1500], 1, 1e-9);
    assert.ok(blush[1600] < 1 && blush[1600] > 0);
    close(blush[1800], 0, 1e-9);
    assert.equal(P.eyeShape(pet), "pill", "the heart eyes last the emote's duration");
  });

  test("each emote shows its eyes for its duration", () => {
    for (const [emote, eye, seconds] of [
      ["love", "heart", 1.8],
      ["surprised", "dot", 1.8],
      ["proud", "star", 1.8],
      ["wink", "wink", 1.8],
      ["yawn", "tired", 1.8],
      ["happy", "happy", 1.2],
      ["annoyed", "line", 0.8],
    ]) {
      const { pet, run } = creature();
      pet.triggerEmote(emote, emote === "happy" ? 1.2 : 1.8);
      run(500, null, 10);
      assert.equal(P.eyeShape(pet), eye, emote);
      run(seconds * 1000 - 550, null, 10);
      assert.notEqual(P.eyeShape(pet), "pill", emote + " still on");
      run(100, null, 10);
      assert.equal(P.eyeShape(pet), "pill", emote + " ends");
    }
  });

  test("a yawn closes the eyes after 700 ms with two z", () => {
    const { pet, run } = creature();
    pet.triggerEmote("yawn");
    run(690);
    assert.equal(P.eyeShape(pet), "tired");
    run(20);
    assert.equal(P.eyeShape(pet), "closed");
    assert.equal(pet.particles.filter((p) => p.type === "z").length, 2);
  });

  test("a permanent emote keeps its eyes for ever; wink changes nothing; none clears it", () => {
    const { pet, run } = creature();
    pet.setPermanentEmote("love");
    run(10000);
    assert.equal(P.eyeShape(pet), "heart");
    pet.triggerEmote("surprised");
    run(100);
    assert.equal(P.eyeShape(pet), "dot");
    run(2000);
    assert.equal(P.eyeShape(pet), "heart", "back to the permanent eye");
    pet.setPermanentEmote("wink");
    assert.equal(P.eyeShape(pet), "heart");
    pet.setPermanentEmote(null);
    assert.equal(P.eyeShape(pet), "pill");
  });

  test("particles start staggered, drift and vanish at the end of their life", () => {
    const { pet, run } = creature({ random: sequence(0) });
    pet.emit("z", 3);
    assert.deepEqual(pet.particles.map((p) => p.age), [-0, -0.14, -0.28]);
    const [a] = pet.particles;
    // random 0 for x and vx: x = -0.45 + 0.55, vx = -0.175 + 0.18 (the z drifts right).
    close(a.x, 0.1, 1e-12);
    close(a.vx, 0.005, 1e-12);
    run(1250);
    assert.equal(pet.particles.length, 3, "life is 1.3 + 0.5 random");
    run(1000);
    assert.equal(pet.particles.length, 0);
  });

  test("gulping opens the mouth slot, closes it after 460 ms and chews for 800 ms", () => {
    const { pet, run } = creature();
    pet.animateMorph(1);
    run(600);
    close(pet.morph, 1, 1e-9);
    pet.gulp();
    let open = 0;
    run(450, () => (open = Math.max(open, pet.slotH)));
    assert.ok(open > 0.3, `slot opened to ${open}`);
    assert.equal(P.eyeShape(pet), "cup");
    run(300);
    assert.equal(pet.slotHTarget, 0);
    assert.ok(pet.chewing);
    run(600);
    assert.ok(!pet.chewing);
    pet.resetMorph();
    assert.equal(pet.morph, 0);
  });
});

describe("outfits", () => {
  test("putting an outfit on grows it in, then squashes; taking it off fades it out", () => {
    const { pet, run } = creature();
    pet.setOutfit("crown");
    assert.equal(pet.outfit, "crown");
    run(176);
    close(pet.outfitPresence, 0.5, 0.03);
    run(176);
    assert.equal(pet.outfitPresence, 1);
    assert.ok(pet.isLocked("sy"), "squash after the outfit landed");
    pet.setOutfit("none");
    run(100);
    assert.equal(pet.outfit, "crown");
    run(100);
    assert.deepEqual([pet.outfit, pet.outfitPresence], ["none", 0]);
  });

  test("changing outfits fades the old one out in 180 ms before the new one grows", () => {
    const { pet, run } = creature();
    pet.setOutfit("beanie", false);
    assert.deepEqual([pet.outfit, pet.outfitPresence], ["beanie", 1]);
    pet.setOutfit("bow");
    run(160);
    assert.equal(pet.outfit, "beanie");
    run(32);
    assert.equal(pet.outfit, "bow");
    assert.ok(pet.outfitPresence < 0.2);
    run(400);
    assert.equal(pet.outfitPresence, 1);
  });

  test("the target outfit again is ignored, even while it is still animating", () => {
    const { pet, run } = creature();
    pet.setOutfit("scarf");
    run(96);
    const p = pet.outfitPresence;
    pet.setOutfit("scarf");
    run(16);
    assert.ok(pet.outfitPresence > p, "the same tween goes on");
    pet.setOutfit("none", false);
    assert.deepEqual([pet.outfit, pet.outfitPresence], ["none", 0]);
  });

  test("visibility melts between morph 0.3 and 0.5 and grows with presence", () => {
    for (const [morph, presence, v] of [
      [0, 1, 1],
      [0.3, 1, 1],
      [0.4, 1, 0.5],
      [0.5, 1, 0],
      [0.9, 1, 0],
      [0, 0.2, 0.5],
      [0, 0.4, 1],
    ]) {
      close(P.outfitVisibility({ morph, outfitPresence: presence }), v, 1e-9, `morph ${morph} presence ${presence}`);
    }
  });
});

describe("the frame step", () => {
  test("the eyes look where the host says, unless the state has a look of its own", () => {
    for (const [state, lookX, lookY, yaw, pitch] of [
      ["idle", 1, -1, 0.62, -0.5],
      ["thinking", 0, 0, 0.55 * 0.55, 0.55 * 0.5],
      ["thinking", 1, 1, 0.62 * 0.35 + 0.55 * 0.55, 0.5 * 0.3 + 0.55 * 0.5],
      ["sleeping", 1, 1, 0, -0.14],
    ]) {
      const { pet, run } = creature();
      pet.setState(state);
      pet.lookX = lookX;
      pet.lookY = lookY;
      run(16);
      close(pet.tgYaw, yaw, 1e-9, state + " yaw");
      close(pet.tgPitch, pitch, 1e-9, state + " pitch");
      run(3000);
      close(pet.yaw, yaw, 0.01, state + " settles");
    }
  });

  test("an awake pet blinks every 2.2 to 5.4 s; a sleeping pet breathes and lets out a z every 1.3 s", () => {
    const { pet, run } = creature({ random: sequence(0.99) });
    const blinks = [];
    let was = false;
    run(20000, (now) => {
      const on = pet.isLocked("open");
      if (on && !was) blinks.push(now);
      was = on;
    });
    assert.ok(blinks.length >= 3);
    for (let i = 1; i < blinks.length; i++) {
      const gap = (blinks[i] - blinks[i - 1]) / 1000;
      assert.ok(gap >= 0.2 && gap <= 5.5, `gap ${gap}`);
    }
    const sleeper = creature({ random: sequence(0.3) });
    sleeper.pet.setState("sleeping");
    sleeper.run(300);
    const zs = [];
    const known = new Set();
    let sy = [Infinity, -Infinity];
    sleeper.run(6000, (now) => {
      assert.ok(!sleeper.pet.isLocked("open"), "no blink while asleep");
      sy = [Math.min(sy[0], sleeper.pet.sy), Math.max(sy[1], sleeper.pet.sy)];
      for (const p of sleeper.pet.particles) {
        if (p.type === "z" && !known.has(p)) {
          known.add(p);
          zs.push(now);
        }
      }
    });
    assert.ok(zs.length >= 3);
    for (let i = 1; i < zs.length; i++) close(zs[i] - zs[i - 1], 1300, 16);
    assert.ok(sy[1] - sy[0] > 0.04, `breathing span ${sy[1] - sy[0]}`);
  });

  test("dancing fades in over 0.3 s and out over 0.5 s", () => {
    const { pet, run } = creature();
    pet.setDancing(true);
    run(160);
    close(pet.dancingLevel, 0.16 / 0.3, 1e-9);
    run(160);
    assert.equal(pet.dancingLevel, 1);
    pet.setDancing(false);
    run(240);
    close(pet.dancingLevel, 1 - 0.24 / 0.5, 1e-9);
    run(400);
    assert.equal(pet.dancingLevel, 0);
  });

  test("busy stays true while anything moves and turns false once the pet rests", () => {
    const { pet, run } = creature();
    pet.setState("working");
    assert.ok(pet.busy());
    run(8000);
    const { pet: calm, run: runCalm } = creature({ random: sequence(0.999) });
    runCalm(1500);
    assert.equal(calm.busy(), false, "an idle pet at rest");
    calm.triggerEmote("happy", 1.2);
    assert.ok(calm.busy());
    runCalm(1500);
    assert.equal(calm.busy(), false);
    for (const state of ["approval", "searching", "sleeping", "ratelimit"]) {
      const { pet: p, run: r } = creature();
      p.setState(state);
      r(5000);
      assert.ok(p.busy(), state + " keeps moving");
    }
    const mini = creature().pet;
    mini.isMini = true;
    assert.ok(mini.busy());
  });

  test("motion tells slow idle life from movement that needs every frame", () => {
    const rows = [
      // [what, set-up, motion after 5 s]
      ["an idle pet at rest", (p) => p.setState("idle"), "still"],
      ["a sleeping pet breathes", (p) => p.setState("sleeping"), "idle"],
      ["an approval pet bounces", (p) => p.setState("approval"), "idle"],
      ["a searching pet scans", (p) => p.setState("searching"), "idle"],
      ["a mini pet glances about", (p) => (p.isMini = true), "idle"],
      ["a dancing pet", (p) => p.setDancing(true), "lively"],
    ];
    for (const [what, setUp, want] of rows) {
      const { pet, run } = creature({ random: sequence(0.999) });
      setUp(pet);
      run(5000);
      if (want === "idle") {
        // A blink of the full-size pet needs every frame; a mini pet's blink is idle life.
        pet.stopTween("open");
      }
      assert.equal(pet.motion(), want, what);
    }
    const { pet, run } = creature({ random: sequence(0.999) });
    pet.isMini = true;
    run(5000);
    pet.blink();
    assert.equal(pet.motion(), "idle", "a mini pet's blink");
    pet.setState("finished");
    assert.equal(pet.motion(), "lively", "a mini pet's roll into a new state");
    const { pet: big, run: runBig } = creature({ random: sequence(0.999) });
    runBig(5000);
    big.blink();
    assert.equal(big.motion(), "blink", "the full-size pet's blink");
    big.stopTween("open");
    big.lookX = 1;
    runBig(16);
    assert.equal(big.motion(), "lively", "a turn towards the pointer");
  });

  test("worn accessories lag behind a hop and settle back", () => {
    const { pet, run } = creature();
    pet.setOutfit("beanie", false);
    pet.setState("approval");
    let low = 0;
    run(300, () => (low = Math.min(low, pet.physDy)));
    assert.ok(low < -0.1, `the hop pulls the hat: ${low}`);
    pet.setState("idle");
    run(3000);
    close(pet.physDy, 0, 0.01);
  });

  test("a happy mini pet hops every 2.2 to 3.4 s; an annoyed one shakes its head", () => {
    const { pet, run } = creature({ random: sequence(0.5) });
    pet.isMini = true;
    pet.setPermanentEmote("happy");
    const hops = [];
    let was = false;
    run(12000, (now) => {
      const on = pet.isLocked("oy");
      if (on && !was) hops.push(now);
      was = on;
    });
    close(hops[0] - 1000, 1650, 16, "first after 0.8 + 0.5 * 1.7 s");
    for (let i = 1; i < hops.length; i++) close(hops[i] - hops[i - 1], 2800, 16, "then 2.2 + 0.5 * 1.2 s");

    const other = creature({ random: sequence(0.5) });
    other.pet.isMini = true;
    other.pet.setPermanentEmote("annoyed");
    let yaw = [0, 0];
    other.run(3000, () => (yaw = [Math.min(yaw[0], other.pet.yaw), Math.max(yaw[1], other.pet.yaw)]));
    close(yaw[0], -0.65, 0.02);
    close(yaw[1], 0.65, 0.02);
  });
});

describe("flight controller", () => {
  // A port that records calls; fly answers come from `answers`, timers from the clock.
  function setup({ flyOut = true, alert = false } = {}) {
    const clock = makeClock(0);
    const calls = [];
    const state = { alert, flyOut, flyHomeGate: null };
    const port = {
      flyOut: async (anywhere) => {
        calls.push(["flyOut", anywhere]);
        return state.flyOut;
      },
      flyHome: async (forget) => {
        calls.push(["flyHome", forget]);
        if (state.flyHomeGate) await state.flyHomeGate;
        return true;
      },
      setAway: (away) => calls.push(["setAway", away]),
      emote: (name, d) => calls.push(["emote", name, d]),
      play: (name) => calls.push(["play", name]),
      alertActive: () => state.alert,
      revealIsland: () => calls.push(["reveal"]),
      later: clock.later,
    };
    const fc = new P.FlightController(port);
    const settle = () => new Promise((r) => setImmediate(r));
    const advance = async (ms) => {
      clock.t += ms;
      clock.fire();
      await settle();
    };
    return { fc, calls, state, clock, settle, advance };
  }

  test("flying out: refused, accepted, held back by an alert", async () => {
    {
      const { fc, calls } = setup();
      await fc.launchFlyIfNeeded();
      assert.deepEqual([fc.phase, calls], ["home", []], "not enabled: nothing");
    }
    {
      const { fc, calls } = setup({ flyOut: false });
      fc.enabled = true;
      await fc.launchFlyIfNeeded();
      assert.deepEqual([fc.phase, fc.enabled], ["home", false]);
      assert.deepEqual(calls, [["setAway", true], ["flyOut", false], ["setAway", false]]);
    }
    {
      const { fc, calls } = setup();
      await fc.flyOutOrHome();
      assert.deepEqual([fc.phase, fc.enabled], ["onDesktop", true]);
      assert.deepEqual(calls, [["setAway", true], ["flyOut", true]]);
    }
    {
      const { fc, calls } = setup({ alert: true });
      fc.enabled = true;
      await fc.launchFlyIfNeeded();
      assert.deepEqual([fc.phase, calls], ["atNotchForAlert", []]);
    }
  });

  test("carried onto the desktop it cheers, and flies home when asked", async () => {
    const { fc, calls } = setup();
    fc.installed();
    assert.deepEqual([fc.phase, fc.enabled], ["onDesktop", true]);
    assert.deepEqual(calls.splice(0), [["setAway", true], ["emote", "happy", 0.6], ["play", "pop"]]);
    fc.installed();
    assert.deepEqual(calls, [], "only from home");
    await fc.flyOutOrHome();
    assert.deepEqual([fc.phase, fc.enabled], ["home", false]);
    assert.deepEqual(calls, [["flyHome", true], ["play", "peek"], ["setAway", false]]);
  });

  test("an approval brings the pet home without forgetting its spot; it goes out again 600 ms after", async () => {
    const { fc, calls, state, advance } = setup();
    await fc.flyOutOrHome();
    calls.length = 0;
    state.alert = true;
    fc.updateAlert(true);
    assert.deepEqual([fc.phase, calls.splice(0)], ["retracting", [["emote", "surprised", 1.8]]]);
    await advance(449);
    assert.deepEqual(calls, []);
    await advance(1);
    assert.equal(fc.phase, "atNotchForAlert");
    assert.deepEqual(calls.splice(0), [["flyHome", false], ["setAway", false], ["reveal"]]);
    assert.ok(fc.enabled, "enabled survives a retract");
    state.alert = false;
    fc.updateAlert(false);
    assert.equal(fc.phase, "home");
    await advance(599);
    assert.deepEqual(calls, []);
    await advance(1);
    assert.equal(fc.phase, "onDesktop");
    assert.deepEqual(calls, [["setAway", true], ["flyOut", false]]);
  });

  test("an alert that ends within 450 ms cancels the retract", async () => {
    const { fc, calls, state, advance } = setup();
    await fc.flyOutOrHome();
    calls.length = 0;
    state.alert = true;
    fc.updateAlert(true);
    await advance(200);
    state.alert = false;
    fc.updateAlert(false);
    assert.equal(fc.phase, "alertResolvedDuringRetract");
    await advance(250);
    assert.equal(fc.phase, "onDesktop");
    assert.deepEqual(calls, [["emote", "surprised", 1.8]]);
  });

  test("an alert that ends during the flight home sends the pet straight out again", async () => {
    const { fc, calls, state, advance, settle } = setup();
    await fc.flyOutOrHome();
    calls.length = 0;
    let land;
    state.flyHomeGate = new Promise((r) => (land = r));
    state.alert = true;
    fc.updateAlert(true);
    await advance(450);
    assert.equal(fc.phase, "retracting");
    state.alert = false;
    fc.updateAlert(false);
    assert.equal(fc.phase, "alertResolvedDuringRetract");
    land();
    await settle();
    await settle();
    assert.equal(fc.phase, "onDesktop");
    assert.deepEqual(calls.slice(1), [["flyHome", false], ["setAway", false], ["setAway", true], ["flyOut", false]]);
  });

  test("landing while an alert is already active retracts at once", async () => {
    const { fc, calls, state } = setup();
    fc.enabled = true;
    const flight = fc.launchFlyIfNeeded();
    state.alert = true;
    await flight;
    assert.equal(fc.phase, "retracting");
    assert.deepEqual(calls.at(-1), ["emote", "surprised", 1.8]);
  });

  test("a finished state cheers only on the desktop and only as a change", async () => {
    const { fc, calls } = setup();
    fc.updateState("finished");
    await fc.flyOutOrHome();
    calls.length = 0;
    fc.updateState("finished");
    fc.updateState("working");
    fc.updateState("finished");
    assert.deepEqual(calls, [["emote", "happy", 1.2]]);
  });
});

describe("module tables and the pet window's pointer rules", () => {
  test("event names, box size, colours and the shared predicates", () => {
    assert.equal(P.PET_BOX, 120);
    assert.deepEqual(Object.values(P.PET_EVENTS), [
      "desktop-pudlet-state", "desktop-pudlet-emote", "desktop-pudlet-ready", "desktop-pudlet-home",
      "desktop-pudlet-wardrobe", "desktop-pudlet-dizzy", "desktop-pudlet-dropped", "desktop-cursor",
      "desktop-visible", "desktop-flight",
    ]);
    assert.deepEqual(P.hexToRgb("#FF8000"), [1, 128 / 255, 0]);
    for (const bad of ["FF8000", "#FF800", "#GG8000", null, 3]) assert.equal(P.hexToRgb(bad), null);
    assert.deepEqual(["idle", "sleeping", "working", "finished"].map(P.isActiveState), [false, false, true, true]);
    assert.equal(P.isAlertActive({ pendingApproval: null, tasks: [{ state: "working" }] }), false);
    assert.equal(P.isAlertActive({ pendingApproval: { id: "1" }, tasks: [] }), true);
    assert.equal(P.isAlertActive({ pendingApproval: null, tasks: [{ state: "idle" }, { state: "question" }] }), true);
  });

  test("hit circle, drag threshold, sleep rule and look", () => {
    assert.ok(P.hitsPet(60 + 28.8, 60));
    assert.ok(!P.hitsPet(60 + 28.9, 60));
    assert.ok(!P.movedBeyondThreshold({ x: 10, y: 10 }, { x: 13, y: 10 }), "3 points is a poke");
    assert.ok(P.movedBeyondThreshold({ x: 10, y: 10 }, { x: 14, y: 10 }), "4 points is a drag");
    assert.deepEqual(P.dragPosition([100, 200], { x: 5, y: 5 }, { x: 15, y: -5 }), { x: 110, y: 190 });
    assert.equal(P.POKE_DELAY_MS, 300);

    const far = P.pointerDistance("poll", { x: 60 + 150, y: 60 }, 0);
    const near = P.pointerDistance("poll", { x: 60 + 149, y: 60 }, 0);
    for (const [what, input, asleep] of [
      ["121 s idle, pointer at 149", { idleMs: 121000, distance: near }, false],
      ["121 s idle, pointer at 150", { idleMs: 121000, distance: far }, true],
      ["119 s idle, pointer far", { idleMs: 119000, distance: Infinity }, false],
      ["paused, pointer close", { paused: true, idleMs: 0, distance: 0 }, true],
      ["paused but dragged", { paused: true, dragging: true, distance: Infinity }, false],
    ]) {
      assert.equal(P.shouldSleep(input), asleep, what);
    }
    assert.equal(P.pointerDistance("poll", null, 0), Infinity);
    assert.equal(P.pointerDistance("window", { x: 0, y: 0 }, 3999), 0);
    assert.equal(P.pointerDistance("window", { x: 0, y: 0 }, 4001), Infinity);

    const look = P.lookAt({ x: 60 + 260, y: 60 + 200 }, "poll", 1e9);
    close(look.x, Math.tanh(1), 1e-12);
    close(look.y, -Math.tanh(1), 1e-12);
    assert.deepEqual(P.lookAt({ x: 0, y: 0 }, "window", 1600), { x: 0, y: 0 });
    assert.deepEqual(P.lookAt(null, "poll", 0), { x: 0, y: 0 });
  });
});
