// The compact bar's pets drawn both ways: the page's engine and painter in Chromium, and the back
// end's port (src/pet/pet_engine, src/pet/pet_drawing) with cairo through pimu_pet_painter. Each
// scene poses both engines alike (the same clock, the same list of random numbers, the same calls and
// field values) and the two pictures must agree within anti-aliasing as pixel_agreement.mjs measures
// it: a mean difference per channel under MEAN_LIMIT levels over the picture and under OPAQUE_LIMIT
// over what both sides cover fully (a wrong colour), and no stray pixels beyond STRAY_LIMIT (far from
// every pixel within a pixel of its place on the other side and no mix of them: a misplaced eye),
// so that an edge drawn a fraction of a pixel away passes and a misplaced eye or a wrong colour does not.
// Scenes that run the engines also compare motion and fields. Control scenes paint a misplaced eye
// and a wrong colour on the cairo side and must fail the same measure.
//
// PIMU_PIXELS_DIR=<dir> keeps both pictures of every scene there (<name>.page.png, <name>.bar.png)
// with the figures (figures.txt).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { Harness, modulePath, serveSources } from "./harness.mjs";
import { comparePictures, decodePng, pngFromDataUrl, readPng, runPainter } from "./pixel_agreement.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const painter = process.env.PIMU_PET_PAINTER || path.resolve(here, "..", "..", "build", "tests", "pimu_pet_painter");
const keep = process.env.PIMU_PIXELS_DIR || null;

// Over the whole picture, and over the pixels both sides cover fully. A pet whose body is under
// some 30 pixels across (a mini pet, or any pet at one pixel per point) is edge almost everywhere:
// where the two rasterisers put an edge a quarter of a pixel apart its fully covered neighbours
// differ too, so it gets twice the room.
const MEAN_LIMIT = 2;
const OPAQUE_LIMIT = { full: 2, small: 4 };
// The badge's "!" and "?" come from two text rasterisers; a glyph's stem lands a pixel apart.
const STRAY_LIMIT = 2;

// The page's state rows, copied here so that a changed colour in either engine shows.
const STATES = {
  idle: { color: [0.902, 0.914, 0.933], tint: 0, badge: null },
  working: { color: [0.231, 0.62, 1], tint: 0.72, badge: "dots" },
  thinking: { color: [0.545, 0.361, 0.965], tint: 0.72, badge: "dots" },
  searching: { color: [0.388, 0.396, 0.949], tint: 0.72, badge: "dots" },
  approval: { color: [0.961, 0.647, 0.141], tint: 0.78, badge: "bang" },
  question: { color: [0.133, 0.827, 0.933], tint: 0.75, badge: "question", tilt: 0.17 },
  error: { color: [0.957, 0.314, 0.369], tint: 0.78, badge: "dot" },
  finished: { color: [0.204, 0.831, 0.6], tint: 0.35, badge: "dot" },
  ratelimit: { color: [0.984, 0.573, 0.235], tint: 0.72, badge: "dot" },
  sleeping: { color: [0.58, 0.635, 0.722], tint: 0.32, badge: null },
  dizzy: { color: [0.957, 0.447, 0.714], tint: 0.7, badge: null },
};
const RANDOM = [0.37, 0.82, 0.11, 0.64, 0.29, 0.93, 0.5, 0.05, 0.71, 0.46, 0.18, 0.88, 0.57, 0.24, 0.99, 0.33];
const NOW = 10000;
// A pill's own colour (a service's) for a mini pet.
const PILL_GREEN = [0x1d / 255, 0xb9 / 255, 0x54 / 255];

// The pets of the compact bar: a mini pet in its 13-point cell and the island pet at its two sizes
// (with the particle room below), each at one and two pixels per point.
const SIZES = [
  { tag: "mini13", mini: true, box: [13 / 0.6, 13 / 0.6] },
  { tag: "pet20", mini: false, box: [20 / 0.6, 20 / 0.6 + 40], overhang: 40 },
  { tag: "pet21", mini: false, box: [21 / 0.6, 21 / 0.6 + 40], overhang: 40 },
];
const RATIOS = [1, 2];

function posedState(name, extra = {}) {
  const s = STATES[name];
  return {
    state: name,
    col: s.color,
    targetCol: s.color,
    tint: s.tint,
    tilt: s.tilt ?? 0,
    badge: s.badge ? { kind: s.badge, color: s.color } : null,
    badgeS: s.badge ? 1 : 0,
    ...extra,
  };
}

const particle = (type, age, x = 0, y = -0.75) => ({ type, x, y, vx: 0.1, vy: -0.6, age, life: 1.6, rotation: 0.7, size: 0.19 });

// Poses set field by field.
const POSES = [
  ["rest", {}],
  ["breath-in", { sy: 1.035, sx: 1 - 0.035 * 0.57 }],
  ["breath-out", { sy: 0.965, sx: 1 + 0.035 * 0.57 }],
  ["glance-right-up", { yaw: 0.35, pitch: -0.2 }],
  ["glance-left-down", { yaw: -0.5, pitch: 0.25 }],
  ["turned-one-eye", { yaw: 1.2 }],
  ["blink-shut", { open: 0.06 }],
  ["blink-half", { open: 0.5 }],
  // Only the island's pet gets dizzy (slapped); a pill never is.
  ...Object.keys(STATES).map((name) => [`state-${name}`, posedState(name), name === "dizzy" ? "island" : null]),
  ["badge-growing", posedState("approval", { badgeS: 0.6 })],
  ["pill-colour", posedState("working", { bodyColor: PILL_GREEN })],
  ["blush", { blush: 1 }],
  ["hop", posedState("approval", { oy: -0.2, sx: 1.1, sy: 0.9 })],
  ["eyes-heart", { eyeOverride: "heart" }],
  ["eyes-star", { eyeOverride: "star" }],
  ["eyes-wink", { eyeOverride: "wink" }],
  ["eyes-line", { eyeOverride: "line" }],
  ["eyes-dot", { eyeOverride: "dot" }],
  ["eyes-tired", { eyeOverride: "tired" }],
  ["dance", { dancingLevel: 1 }],
  // Worn outfits (their pictures are pet_outfit_pixels' concern; here, that the pet puts them on):
  // a hat behind and in front of the body, glasses on turned eyes, the pumpkin's body colours.
  ["outfit-crown", { outfit: "crown", outfitPresence: 1 }, "island"],
  ["outfit-sunglasses-glance", { outfit: "sunglasses", outfitPresence: 1, yaw: 0.35, pitch: -0.1 }, "island"],
  ["outfit-pumpkin-working", posedState("working", { outfit: "pumpkin", outfitPresence: 1 }), "island"],
  // The season's hats, which the pet wears on its own: the eyes still show under each.
  ...["santaHat", "witchHat", "partyHat", "bunnyEars"].map((outfit) => [`outfit-${outfit}`, { outfit, outfitPresence: 1 }, "island"]),
  ["outfit-santaHat-glance", { outfit: "santaHat", outfitPresence: 1, yaw: -0.4, pitch: 0.2 }, "island"],
  ["particles", { particles: [particle("heart", 0.5, -0.3), particle("star", 0.7, 0.3), particle("spark", 0.4, 0, -0.9), particle("sweat", 0.9, 0.4, -0.3)] }],
];

// The engines run: the same calls on both sides, frame by frame (16 ms, or 100 ms as the bar's idle
// schedule), then painted.
const RUNS = [
  ["run-working", [["setState", "working"], ["run", 1500]]],
  ["run-finished-roll", [["setState", "finished"], ["run", 640]]],
  ["run-approval-hop", [["setState", "approval"], ["run", 900]]],
  ["run-error-shake", [["setState", "error"], ["run", 140]]],
  ["run-sleeping", [["setState", "sleeping"], ["run", 2700, 100]]],
  ["run-ratelimit", [["setState", "ratelimit"], ["run", 700]]],
  ["run-idle-10fps", [["run", 6000, 100]]],
  ["run-look", [["set", { lookX: 0.8, lookY: -0.4 }], ["run", 300]]],
  ["run-colour-fade", [["setState", "thinking"], ["run", 1200], ["setState", "error"], ["run", 200]]],
  ["run-dance", [["setDancing", true], ["run", 450]]],
  ["run-love", [["triggerEmote", "love"], ["run", 500]]],
  ["run-happy-mini-life", [["setPermanentEmote", "happy"], ["run", 3000, 100]]],
];

const detail = (size, ratio) => (size.mini || ratio < 2 ? "small" : "full");

function buildScenes() {
  const scenes = [];
  for (const size of SIZES) {
    for (const ratio of RATIOS) {
      const base = { width: Math.round(size.box[0] * ratio), height: Math.round(size.box[1] * ratio), ratio, box: size.box, now: NOW, random: RANDOM, detail: detail(size, ratio) };
      const setup = { isMini: size.mini, particleOverhang: size.overhang ?? 0 };
      for (const [pose, fields, only] of POSES) {
        if (only === "island" && size.mini) continue;
        scenes.push({ ...base, name: `${size.tag}-x${ratio}-${pose}`, steps: [["set", setup], ["set", fields]] });
      }
      for (const [run, steps] of RUNS) {
        scenes.push({ ...base, name: `${size.tag}-x${ratio}-${run}`, steps: [["set", setup], ...steps] });
      }
    }
  }
  // The glow behind the island's pet, per state, centred in a box of its own.
  for (const state of Object.keys(STATES)) {
    for (const size of [20, 48]) {
      const side = Math.ceil(2.2 * size) + 4;
      scenes.push({ name: `glow${size}-${state}`, width: side, height: side, ratio: 1, glow: { state, cx: side / 2, cy: side / 2, size } });
    }
  }
  return scenes;
}

// The controls: the cairo side is painted wrong on purpose and the measure must catch it.
const CONTROLS = [
  { name: "control-eye-moved", size: SIZES[1], ratio: 2, page: {}, bar: { yaw: 0.12 } },
  { name: "control-wrong-colour", size: SIZES[1], ratio: 2, page: posedState("error"), bar: posedState("error", { col: [0.9, 0.37, 0.43] }) },
  { name: "control-mini-eye-moved", size: SIZES[0], ratio: 2, page: {}, bar: { pitch: 0.25 } },
  { name: "control-mini-pill-colour", size: SIZES[0], ratio: 2, page: { bodyColor: PILL_GREEN }, bar: { bodyColor: [0.17, 0.66, 0.37] } },
];

function controlScenes() {
  const out = [];
  for (const c of CONTROLS) {
    const base = { width: Math.round(c.size.box[0] * c.ratio), height: Math.round(c.size.box[1] * c.ratio), ratio: c.ratio, box: c.size.box, now: NOW, random: RANDOM, detail: detail(c.size, c.ratio) };
    const setup = { isMini: c.size.mini, particleOverhang: c.size.overhang ?? 0 };
    out.push({
      page: { ...base, name: c.name, steps: [["set", setup], ["set", c.page]] },
      bar: { ...base, name: c.name, steps: [["set", setup], ["set", c.bar]] },
    });
  }
  return out;
}

// --- the measure ---------------------------------------------------------------------------------------

// pixel_agreement.mjs's figures, and whether they pass: the mean over the covered pixels and stray
// pixels (further than its `far` levels from every pixel within a pixel on the other side).
function measure(page, bar, detail = "full") {
  const f = comparePictures(page, bar, { blends: true });
  return { ...f, pass: f.meanAll < MEAN_LIMIT && f.opaqueMean < OPAQUE_LIMIT[detail] && f.stray <= STRAY_LIMIT };
}

// --- the two painters -------------------------------------------------------------------------------

const harness = new Harness();
let page;
let seen;
let workDir;

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "pimu-bar-pixels-"));
  if (keep) fs.mkdirSync(keep, { recursive: true });
  await harness.start();
  ({ page, seen } = await harness.open("/pudlet.html"));
  await page.evaluate(async (logic) => {
    const M = await import(logic);
    // Poses and paints one scene as the painter program does; answers the picture (a PNG data URL)
    // and the engine's snapshot.
    window.paintScene = (scene) => {
      const clock = { t: scene.now, timers: [], seq: 0 };
      let next = 0;
      const pet = new M.PetEngine({
        now: () => clock.t,
        later: (fn, ms) => clock.timers.push({ at: clock.t + ms, seq: clock.seq++, fn }),
        random: () => scene.random[next++ % scene.random.length],
        play: () => {},
      });
      // Due timers run as the page's own would, at their time, before the frame.
      const runDue = () => {
        const now = clock.t;
        for (;;) {
          const due = clock.timers.filter((x) => x.at <= now).sort((a, b) => a.at - b.at || a.seq - b.seq)[0];
          if (!due) break;
          clock.timers.splice(clock.timers.indexOf(due), 1);
          clock.t = due.at;
          due.fn();
          clock.t = now;
        }
      };
      const set = (fields) => {
        for (const [k, v] of Object.entries(fields)) {
          if (k === "state") {
            pet.state = v;
            pet.row = M.PET_STATES[v] ?? M.PET_STATES.idle;
          } else if (k === "eyeOverride") {
            pet.eyeOverride = v;
            pet.eyeOverrideUntil = Infinity;
          } else if (Array.isArray(v)) pet[k] = v.map((x) => (typeof x === "object" ? { ...x } : x));
          else if (v && typeof v === "object") pet[k] = { ...v, color: [...v.color] };
          else pet[k] = v;
        }
      };
      for (const [op, ...args] of scene.steps) {
        if (op === "set") set(args[0]);
        else if (op === "run") {
          const step = args[1] ?? 16;
          for (let left = args[0]; left > 0; left -= step) {
            const dt = Math.min(step, left);
            clock.t += dt;
            runDue();
            pet.update(dt / 1000);
          }
        } else pet[op](...args);
      }
      const canvas = document.createElement("canvas");
      canvas.width = scene.width;
      canvas.height = scene.height;
      const ctx = canvas.getContext("2d");
      ctx.setTransform(scene.ratio, 0, 0, scene.ratio, 0, 0);
      pet.applyDance(ctx, scene.box[0], scene.box[1]);
      pet.draw(ctx, scene.box[0], scene.box[1]);
      return {
        png: canvas.toDataURL("image/png"),
        engine: {
          motion: pet.motion(),
          state: pet.state,
          eye: M.eyeShape(pet),
          badge: pet.badge ? pet.badge.kind : null,
          particles: pet.particles.length,
          numbers: [pet.yaw, pet.pitch, pet.roll, pet.tilt, pet.open, pet.sx, pet.sy, pet.ox, pet.oy, pet.tint, pet.blush, pet.es, pet.badgeS, ...pet.col, pet.physDx, pet.physDy, pet.dancingLevel],
        },
      };
    };
  }, modulePath("desktop-logic"));
});

after(async () => {
  try {
    assert.deepEqual(seen.errors, []);
  } finally {
    await harness.stop();
    fs.rmSync(workDir, { recursive: true, force: true });
  }
});

// Runs the painter program on `scenes`; answers its lines by scene name.
async function paintBar(scenes, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const out = await runPainter(painter, dir, scenes, { signal: AbortSignal.timeout(120_000) });
  return new Map(
    out
      .trim()
      .split("\n")
      .map((line) => JSON.parse(line))
      .map((row) => [row.name, row]),
  );
}

function barPicture(dir, name) {
  return readPng(path.join(dir, name + ".png"));
}

async function pagePicture(scene) {
  const res = await page.evaluate((s) => window.paintScene(s), scene);
  const png = pngFromDataUrl(res.png);
  if (keep) fs.writeFileSync(path.join(keep, scene.name + ".page.png"), png);
  return { ...decodePng(png), engine: res.engine };
}

function keepBar(dir, name) {
  if (keep) fs.copyFileSync(path.join(dir, name + ".png"), path.join(keep, name + ".bar.png"));
}

const figure = (name, m) => `${name.padEnd(44)} all ${m.meanAll.toFixed(2).padStart(5)}  opaque ${m.opaqueMean.toFixed(2).padStart(5)}  covered ${m.mean.toFixed(2).padStart(5)}  stray ${String(m.stray).padStart(3)}  max ${String(m.max).padStart(3)}  pixels ${m.covered}`;

test("the bar's pets match the page's: every pose, state, size and pixel ratio, and the engines agree", async (t) => {
  const scenes = buildScenes().filter((s) => !s.glow);
  const dir = path.join(workDir, "pets");
  const bar = await paintBar(scenes, dir);
  const failures = [];
  const lines = [];
  let worstAll = 0;
  let worstOpaque = 0;
  let worstStray = 0;
  for (const scene of scenes) {
    const pagePic = await pagePicture(scene);
    const barPic = barPicture(dir, scene.name);
    keepBar(dir, scene.name);
    const m = measure(pagePic, barPic, scene.detail);
    worstAll = Math.max(worstAll, m.meanAll);
    worstOpaque = Math.max(worstOpaque, m.opaqueMean);
    worstStray = Math.max(worstStray, m.stray);
    lines.push(figure(scene.name, m));
    if (!m.pass) failures.push(figure(scene.name, m));
    const mine = bar.get(scene.name).engine;
    const theirs = pagePic.engine;
    for (const key of ["motion", "state", "eye", "badge", "particles"]) {
      if (mine[key] !== theirs[key]) failures.push(`${scene.name}: ${key} ${mine[key]} on the bar, ${theirs[key]} on the page`);
    }
    mine.numbers.forEach((v, i) => {
      if (!(Math.abs(v - theirs.numbers[i]) < 1e-9)) failures.push(`${scene.name}: number ${i} is ${v} on the bar, ${theirs.numbers[i]} on the page`);
    });
  }
  t.diagnostic(`${scenes.length} scenes; worst mean ${worstAll.toFixed(2)} over the picture, ${worstOpaque.toFixed(2)} over what both cover; most stray pixels ${worstStray}`);
  for (const line of lines) t.diagnostic(line);
  if (keep) fs.writeFileSync(path.join(keep, "figures.txt"), lines.join("\n") + "\n");
  assert.deepEqual(failures, []);
});

test("the glow behind the island's pet matches the page's glow in every state", async (t) => {
  const scenes = buildScenes().filter((s) => s.glow);
  const dir = path.join(workDir, "glow");
  await paintBar(scenes, dir);
  const glowPage = await harness.context.newPage();
  try {
    await serveSources(harness, glowPage, "/bar-glow.html");
    await glowPage.goto(harness.origin + "/bar-glow.html");
    const failures = [];
    for (const scene of scenes) {
      const { state, cx, cy, size } = scene.glow;
      // The glow's element as the island's stage styles it.
      await glowPage.evaluate(
        ([state, cx, cy, size]) => {
          const colours = { working: "#3B9EFF", thinking: "#A78BFA", searching: "#6366F1", approval: "#F5A524", error: "#F4505E", finished: "#34D399", ratelimit: "#F59E0B" };
          document.querySelector(".pet-glow")?.remove();
          const glow = document.createElement("div");
          glow.className = "pet-glow on";
          const s = glow.style;
          s.width = s.height = 2.2 * size + "px";
          s.left = cx - 1.1 * size + "px";
          s.top = cy - 1.1 * size + "px";
          s.setProperty("--glow", colours[state] || "#FFFFFF");
          s.opacity = state === "dizzy" ? "0" : state === "idle" || state === "sleeping" ? "0.15" : "0.65";
          document.body.append(glow);
        },
        [state, cx, cy, size],
      );
      const shot = await glowPage.screenshot({ clip: { x: 0, y: 0, width: scene.width, height: scene.height }, omitBackground: true });
      if (keep) fs.writeFileSync(path.join(keep, scene.name + ".page.png"), shot);
      keepBar(dir, scene.name);
      const m = measure(decodePng(shot), barPicture(dir, scene.name));
      t.diagnostic(figure(scene.name, m));
      if (!m.pass) failures.push(figure(scene.name, m));
    }
    assert.deepEqual(failures, []);
  } finally {
    await glowPage.close();
  }
});

test("the measure catches a misplaced eye and a wrong colour", async (t) => {
  const pairs = controlScenes();
  const dir = path.join(workDir, "controls");
  await paintBar(
    pairs.map((p) => p.bar),
    dir,
  );
  for (const { page: scene } of pairs) {
    const m = measure(await pagePicture(scene), barPicture(dir, scene.name), scene.detail);
    keepBar(dir, scene.name);
    t.diagnostic(figure(scene.name, m));
    assert.equal(m.pass, false, `${scene.name} passed: ${figure(scene.name, m)}`);
  }
});
