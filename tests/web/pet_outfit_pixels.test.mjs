// Every outfit drawn both ways, the page's own outfit code on a canvas in Chromium and the back end's
// cairo painter (pimu_outfit_painter), at the island pet's size and at a large size that has every
// detail, facing front and in a glance with the accessory lag, plus a fading, a squashed and a
// turned-away picture. The pictures must agree pixel for pixel within the anti-aliasing
// (pixel_agreement.mjs says how that is measured), and the measure must tell neighbouring pictures
// apart, so that a misplaced or miscoloured piece cannot pass.
// PIMU_PIXELS_DIR=<folder> keeps both sides' PNGs there (page-<name>.png, bar-<name>.png).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { Harness, serveSources } from "./harness.mjs";
import { comparePictures, decodePng, pngFromDataUrl, readPng, runPainter } from "./pixel_agreement.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const painter =
  process.env.PIMU_OUTFIT_PAINTER || path.join(here, "..", "..", "build", "tests", "pimu_outfit_painter");

const OUTFITS = ["partyHat", "beanie", "crown", "sunglasses", "roundGlasses", "bow", "scarf", "witchHat", "pumpkin", "santaHat", "bunnyEars"];

// The island pet: a 20 pt pet in a box of 20 / 0.6 pt with the particle room (40 pt) below, on a
// two-to-one screen, placed as the engine places its body (body radius 0.3 of the box width: below
// 16 pt, so the small details are left out). The large pet has every detail.
const OVERHANG = 40;
const islandBox = 20 / 0.6;
const SIZES = {
  island: {
    ratio: 2,
    width: Math.round(islandBox * 2),
    height: Math.round((islandBox + OVERHANG) * 2),
    cx: islandBox / 2,
    cy: (islandBox + OVERHANG) / 2 + OVERHANG / 2 + 0.06 * 0.3 * islandBox,
    r: 0.3 * islandBox,
  },
  large: { ratio: 1, width: 160, height: 200, cx: 80, cy: 120, r: 40 },
};

const POSES = {
  front: {},
  glance: { yaw: 0.45, pitch: 0.15, physDx: 0.35, physDy: -0.2 },
};

const scenes = [];
for (const [size, box] of Object.entries(SIZES)) {
  for (const [pose, fields] of Object.entries(POSES)) {
    for (const outfit of OUTFITS) scenes.push({ name: `${outfit}-${size}-${pose}`, outfit, ...box, ...fields });
  }
}
scenes.push(
  // Half faded in, half dropped in: the pieces fade as one and the crown grows in from above.
  { name: "crown-large-fading", outfit: "crown", ...SIZES.large, presence: 0.3, visibility: 0.45 },
  { name: "bow-large-growing", outfit: "bow", ...SIZES.large, presence: 0.5, visibility: 1 },
  // Tilted and squashed as a hop lands.
  { name: "witchHat-large-squashed", outfit: "witchHat", ...SIZES.large, tilt: 0.12, sx: 1.08, sy: 0.92, physDx: -0.4 },
  // Half turned: one lens is out of sight; turned away: the face pieces go behind.
  { name: "sunglasses-large-turned", outfit: "sunglasses", ...SIZES.large, yaw: 1.25, pitch: 0.1 },
  { name: "scarf-large-away", outfit: "scarf", ...SIZES.large, yaw: -2.4, pitch: -0.2 },
  // Looking down and rolled: the glasses follow eyes that go round on their own.
  { name: "roundGlasses-large-rolled", outfit: "roundGlasses", ...SIZES.large, yaw: -0.3, pitch: -0.25, roll: 0.3 },
);

// Pictures only the page paints, in colours a little off (its canvas filter turns the hue), for
// the measure to reject against the bar's true colours.
const recoloured = ["beanie-large-front", "crown-island-front", "scarf-large-glance"].map((name) => ({
  ...scenes.find((s) => s.name === name),
  name: `${name}-recoloured`,
  filter: "hue-rotate(20deg)",
}));

const harness = new Harness();
let page;
let seen;
let dir;
const keep = process.env.PIMU_PIXELS_DIR;
const pictures = new Map(); // name -> { page, bar }

before(async () => {
  dir = keep || fs.mkdtempSync(path.join(os.tmpdir(), "pimu-outfit-pixels-"));
  fs.mkdirSync(dir, { recursive: true });
  await harness.start();
  ({ page, seen } = await harness.open("/outfits.html", { shell: false, before: (p) => serveSources(harness, p, "/outfits.html") }));
  const urls = await page.evaluate(async (list) => {
    const { HeadGeometry, paintOutfitPart } = await import("/src/desktop-logic/outfits.js");
    const { eyePlaces } = await import("/src/desktop-logic/draw.js");
    return list.map((s) => {
      const canvas = document.createElement("canvas");
      canvas.width = s.width;
      canvas.height = s.height;
      const ctx = canvas.getContext("2d");
      if (s.filter) ctx.filter = s.filter;
      ctx.scale(s.ratio, s.ratio);
      ctx.translate(s.cx, s.cy);
      ctx.rotate(s.tilt ?? 0);
      ctx.scale(s.sx ?? 1, s.sy ?? 1);
      const head = new HeadGeometry(s.r, s.yaw ?? 0, s.pitch ?? 0, s.physDx ?? 0, s.physDy ?? 0);
      head.eyes = eyePlaces({ yaw: s.yaw ?? 0, pitch: s.pitch ?? 0, roll: s.roll ?? 0, morph: s.morph ?? 0 }, s.r, true);
      for (const part of ["rear", "front"]) paintOutfitPart(ctx, s.outfit, head, s.presence ?? 1, s.visibility ?? 1, part);
      return canvas.toDataURL("image/png");
    });
  }, [...scenes, ...recoloured]);
  recoloured.forEach((s, i) => pictures.set(s.name, { page: decodePng(pngFromDataUrl(urls[scenes.length + i])) }));
  const signal = AbortSignal.timeout(120_000);
  await runPainter(painter, dir, scenes, { signal });
  scenes.forEach((s, i) => {
    const bytes = pngFromDataUrl(urls[i]);
    if (keep) fs.renameSync(path.join(dir, `${s.name}.png`), path.join(dir, `bar-${s.name}.png`));
    if (keep) fs.writeFileSync(path.join(dir, `page-${s.name}.png`), bytes);
    const barFile = path.join(dir, keep ? `bar-${s.name}.png` : `${s.name}.png`);
    pictures.set(s.name, { page: decodePng(bytes), bar: readPng(barFile) });
  });
});

after(async () => {
  await harness.stop();
  if (!keep && dir) fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(seen?.errors ?? [], []);
});

// Within the anti-aliasing: under 2 levels per channel on average over the whole picture, under 8
// over what the outfit covers (thin frames are mostly edge), and no more stray pixels than a few edge pixels of a thin stroke
// that lands a pixel further on one side.
function assertAgree(name, figures) {
  const limit = Math.max(3, Math.ceil(0.004 * figures.covered));
  assert.ok(figures.covered > 20, `${name}: nothing painted (${JSON.stringify(figures)})`);
  assert.ok(figures.meanAll < 2, `${name}: ${JSON.stringify(figures)}`);
  assert.ok(figures.mean < 8, `${name}: ${JSON.stringify(figures)}`);
  assert.ok(figures.stray <= limit, `${name}: ${figures.stray} stray pixels (at most ${limit}): ${JSON.stringify(figures)}`);
}

test("every outfit, as the page paints it and as the bar paints it, agrees", (t) => {
  const failed = [];
  for (const s of scenes) {
    const { page: a, bar: b } = pictures.get(s.name);
    const figures = comparePictures(a, b);
    t.diagnostic(`${s.name}: ${JSON.stringify(figures)}`);
    try {
      assertAgree(s.name, figures);
    } catch (e) {
      failed.push(e.message);
    }
  }
  assert.deepEqual(failed, [], `kept in ${keep || "(set PIMU_PIXELS_DIR to keep the pictures)"}`);
});

// Pictures that must not agree: the same outfit a little turned (a misplaced piece), two outfits in
// the same place (other shapes and colours), a piece faded to half, and colours a little off.
test("the measure tells a turned, a swapped, a faded and a recoloured outfit apart", (t) => {
  const pairs = [
    ["beanie-large-front", "beanie-large-glance"],
    ["sunglasses-large-front", "roundGlasses-large-front"],
    ["crown-island-front", "crown-island-glance"],
    ["partyHat-island-front", "santaHat-island-front"],
    ["crown-large-front", "crown-large-fading"],
    ["bow-large-front", "bow-large-growing"],
    ...recoloured.map((s) => [s.name.replace(/-recoloured$/, ""), s.name]),
  ];
  for (const [one, other] of pairs) {
    const figures = comparePictures(pictures.get(one).bar, pictures.get(other).page);
    t.diagnostic(`${one} against ${other}: ${JSON.stringify(figures)}`);
    assert.throws(() => assertAgree(`${one} against ${other}`, figures), undefined, `${one} ~ ${other}: ${JSON.stringify(figures)}`);
  }
});
