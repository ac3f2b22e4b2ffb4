// The recap's share image in each group of scripts (Latin, Cyrillic, Arabic, Devanagari, Bengali,
// Chinese), drawn by Chromium with the machine's fonts and compared with a reviewed picture of it in
// tests/fixtures/recap/. Run with PIMU_UPDATE_GOLDEN=1 to draw the pictures anew (then look at each
// before committing it). A picture that differs is left in build/recap-images/ beside a map of the
// differing pixels.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Harness, serveSources, webOut } from "./harness.mjs";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

const REFERENCES = path.join(source, "tests", "fixtures", "recap");
const OUT = path.join(webOut, "..", "recap-images");
const UPDATE = process.env.PIMU_UPDATE_GOLDEN === "1";

// A channel may differ this much from the reference where edges are smoothed a little differently,
// and this many pixels may differ by more: a glyph missing, moved or spaced differs in thousands.
const CHANNEL = 40;
const PIXELS = 400;

// Monday 7 to Sunday 13 December 2026 in UTC, with numbers that make the big ones shrink and a long
// agent name that is cut.
const DAY = 86400;
const SUMMARY = {
  weekStart: Date.UTC(2026, 11, 7) / 1000,
  weekEnd: Date.UTC(2026, 11, 14) / 1000 - 1,
  totalMinutes: 5999,
  sessionCount: 1234,
  filesChanged: 56789,
  linesAdded: 123456,
  linesRemoved: 9876,
  commandsRun: 321,
  questions: 4,
  permissionsAllowed: 42,
  permissionsDenied: 7,
  topAgent: "Claude Code with a name that goes on and on and on and on and on and on until it is cut",
  topProject: "pimu",
  busiestDay: "Tuesday",
  longestSessionMinutes: 185,
};
assert.equal(SUMMARY.weekEnd - SUMMARY.weekStart + 1, 7 * DAY);

// [language, spaced]: the labels in capitals are spaced out only in scripts whose letters stand apart.
const LANGUAGES = [
  ["en", true],
  ["ru", true],
  ["ar", false],
  ["hi", false],
  ["bn", false],
  ["zh-Hans", false],
];

const harness = new Harness();
let page;
before(async () => {
  await harness.start({ timezoneId: "UTC" });
  ({ page } = await harness.open("/recap-image.html", { before: (p) => serveSources(harness, p, "/recap-image.html") }));
  await page.evaluate(async () => {
    const [image, i18n, view] = await Promise.all([import("/src/island/recap-image.js"), import("/src/i18n.js"), import("/src/island/recap-view.js")]);
    Object.assign(window, { image, i18n, view });
  });
  fs.mkdirSync(OUT, { recursive: true });
});
after(async () => {
  await page?.close();
  await harness.stop();
});

// The image in `lang`: its PNG, its text steps and what its pixels say about the side margins.
function draw(lang) {
  return page.evaluate(
    async ([lang, summary]) => {
      i18n.setLanguage(lang);
      const canvas = document.createElement("canvas");
      const steps = image.drawShareImage(canvas, summary, { drawPet: (ctx, size) => view.drawIdlePet(ctx, size, "none") });
      const ctx = canvas.getContext("2d");
      // Bright pixels are ink: the background and its glow stay dark.
      const margin = (x0, x1) => {
        const data = ctx.getImageData(x0, 0, x1 - x0, image.HEIGHT).data;
        let n = 0;
        for (let i = 0; i < data.length; i += 4) if (Math.max(data[i], data[i + 1], data[i + 2]) > 110) n++;
        return n;
      };
      const texts = steps.filter((s) => s.kind === "text").map((s) => ({ text: s.text, x: s.x, spacing: s.spacing, spaced: s.spaced, role: s.role || "" }));
      const png = canvas.toDataURL("image/png");
      i18n.setLanguage("en");
      return { png, texts, inkLeft: margin(0, 56), inkRight: margin(image.WIDTH - 56, image.WIDTH) };
    },
    [lang, SUMMARY],
  );
}

// How many pixels of `png` differ from the reference by more than CHANNEL, and a map of them.
function compare(png, reference) {
  return page.evaluate(
    async ([png, reference, channel]) => {
      const pixels = async (url) => {
        const img = new Image();
        img.src = url;
        await img.decode();
        const c = document.createElement("canvas");
        [c.width, c.height] = [img.width, img.height];
        const ctx = c.getContext("2d");
        ctx.drawImage(img, 0, 0);
        return { width: img.width, height: img.height, data: ctx.getImageData(0, 0, img.width, img.height).data };
      };
      const [a, b] = await Promise.all([pixels(png), pixels(reference)]);
      if (a.width !== b.width || a.height !== b.height) return { size: [b.width, b.height], differing: Infinity };
      const map = document.createElement("canvas");
      [map.width, map.height] = [a.width, a.height];
      const mctx = map.getContext("2d");
      const out = mctx.createImageData(a.width, a.height);
      let differing = 0;
      for (let i = 0; i < a.data.length; i += 4) {
        const d = Math.max(Math.abs(a.data[i] - b.data[i]), Math.abs(a.data[i + 1] - b.data[i + 1]), Math.abs(a.data[i + 2] - b.data[i + 2]));
        const bad = d > channel;
        differing += bad;
        out.data.set(bad ? [255, 0, 0, 255] : [b.data[i] / 3, b.data[i + 1] / 3, b.data[i + 2] / 3, 255], i);
      }
      mctx.putImageData(out, 0, 0);
      return { size: [a.width, a.height], differing, map: differing ? map.toDataURL("image/png") : null };
    },
    [png, reference, CHANNEL],
  );
}

const bytesOf = (dataUrl) => Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64");

for (const [lang, spaced] of LANGUAGES) {
  test(`the share image in ${lang} matches its reviewed picture, fits its margins and is ${spaced ? "" : "not "}spaced`, async () => {
    const drawn = await draw(lang);
    // The capitals: the time's label and the three column labels.
    const labels = drawn.texts.filter((t) => t.spacing > 0);
    assert.equal(labels.length, 4, JSON.stringify(drawn.texts));
    assert.deepEqual(labels.map((t) => t.spaced), [spaced, spaced, spaced, spaced], labels.map((t) => t.text).join(" | "));
    assert.ok(drawn.texts.every((t) => t.spaced === false || spaced), "only the capitals of spaced scripts are spaced");
    // Shrunk and cut to fit: no ink in the side margins.
    assert.deepEqual([drawn.inkLeft, drawn.inkRight], [0, 0], "ink in the side margins");
    assert.ok(drawn.texts.some((t) => t.role === "value" && t.text.endsWith("…")), "the long agent name is cut");
    // The approvals' half of the last row comes first in the reading direction.
    const [approved, denied] = drawn.texts.filter((t) => t.role === "label").slice(-2);
    assert.equal(approved.x < denied.x, lang !== "ar", `approved at ${approved.x}, denied at ${denied.x}`);

    const file = path.join(REFERENCES, `share-${lang}.png`);
    if (UPDATE) {
      fs.mkdirSync(REFERENCES, { recursive: true });
      fs.writeFileSync(file, bytesOf(drawn.png));
      // The same pixels, packed tighter for the repository.
      execFileSync("convert", [file, "-define", "png:compression-level=9", "-define", "png:compression-filter=5", file]);
    }
    assert.ok(fs.existsSync(file), `${file} is missing: draw it with PIMU_UPDATE_GOLDEN=1 and look at it`);
    const seen = await compare(drawn.png, "data:image/png;base64," + fs.readFileSync(file).toString("base64"));
    if (seen.differing > PIXELS) {
      fs.writeFileSync(path.join(OUT, `share-${lang}.png`), bytesOf(drawn.png));
      if (seen.map) fs.writeFileSync(path.join(OUT, `share-${lang}-differs.png`), bytesOf(seen.map));
    }
    assert.deepEqual(seen.size, [1080, 1920]);
    assert.ok(seen.differing <= PIXELS, `${seen.differing} pixels differ from ${file} (see ${OUT})`);
  });
}
