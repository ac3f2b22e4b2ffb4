// Measures, in Chromium on the real asset table: how long the sound player takes to prepare (29
// sounds fetched and decoded) on a fresh island page, and what a translation costs in the page.
//   node bench/page_strings_sounds.mjs [runs]
import { Harness, modulePath } from "../tests/web/harness.mjs";

const runs = Number(process.argv[2] || 10);
const harness = await new Harness().start();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const prepare = [];
  for (let i = 0; i < runs; i++) {
    const { page } = await harness.open("/index.html");
    // The page started preparing when its module ran; time a second player's full preparation.
    prepare.push(
      await page.evaluate(async (p) => {
        const { soundPlayer } = await import(p);
        await soundPlayer.preload();
        const t0 = performance.now();
        soundPlayer.loading = null;
        await soundPlayer.preload();
        return performance.now() - t0;
      }, modulePath("sound")),
    );
    await page.close();
  }
  const { page } = await harness.open("/settings.html");
  const perCall = await page.evaluate(async (p) => {
    const I = await import(p);
    const out = {};
    for (const [lang, key, values] of [
      ["en", "Network error: {error}", { error: "x" }],
      ["fr", "Network error: {error}", { error: "x" }],
      ["ru", "✓ Connected · {count} models", { count: 3 }],
    ]) {
      I.setLanguage(lang);
      const n = 200000;
      const t0 = performance.now();
      for (let i = 0; i < n; i++) I.tr(key, values);
      out[`${lang} ${key}`] = ((performance.now() - t0) * 1000) / n;
    }
    return out;
  }, modulePath("i18n"));
  await page.close();
  console.log(`sound player preparation (29 sounds, fetch + decode), median of ${runs}: ${median(prepare).toFixed(1)} ms (min ${Math.min(...prepare).toFixed(1)}, max ${Math.max(...prepare).toFixed(1)})`);
  for (const [what, us] of Object.entries(perCall)) console.log(`tr ${what}: ${us.toFixed(3)} µs per call`);
} finally {
  await harness.stop();
}
