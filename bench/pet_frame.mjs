// Measures one pet frame in Chromium on the real asset table: `update` plus painting the pet the
// way the pet window does (a 120-point canvas at twice the pixels, a 96 x 120 box 12 points in),
// driven by animation frames at the display's 60 Hz. Each frame is timed twice: the script's own
// work (update, applyDance, draw), and that work plus reading one pixel back, which makes the canvas
// rasterise the frame there and then.
//   node bench/pet_frame.mjs [frames]
import { Harness, modulePath } from "../tests/web/harness.mjs";

const frames = Number(process.argv[2] || 600);
const harness = await new Harness().start();
try {
  const { page } = await harness.open("/pudlet.html");
  const results = await page.evaluate(
    async ([path, frames]) => {
      const M = await import(path);
      const scenarios = [
        ["idle, no outfit", (p) => p.setState("idle", true)],
        ["working, typing badge", (p) => p.setState("working", true)],
        ["approval bouncing, crown", (p) => { p.setState("approval", true); p.setOutfit("crown", false); }],
        ["sleeping, zz, beanie", (p) => { p.setState("sleeping", true); p.setOutfit("beanie", false); }],
        ["dancing, witch hat, hearts", (p) => { p.setDancing(true); p.setOutfit("witchHat", false); p.every = 40; }],
        ["santa hat fading (offscreen layer)", (p) => { p.setOutfit("santaHat", false); p.fade = true; }],
        ["finished roll, party hat", (p) => { p.setOutfit("partyHat", false); p.rolls = true; }],
      ];
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 240;
      document.body.append(canvas);
      const ctx = canvas.getContext("2d");
      const pct = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(q * xs.length))];
      const summary = (xs) => {
        xs.sort((a, b) => a - b);
        return { mean: xs.reduce((s, x) => s + x, 0) / xs.length, p50: pct(xs, 0.5), p95: pct(xs, 0.95), max: xs[xs.length - 1] };
      };
      const out = [];
      for (const [name, setup] of scenarios) {
        const pet = new M.PetEngine({ play: () => {} });
        setup(pet);
        const script = [];
        const total = [];
        let last = performance.now();
        await new Promise((done) => {
          let n = 0;
          const frame = (now) => {
            const dt = Math.min(0.05, Math.max(0, (now - last) / 1000));
            last = now;
            const t0 = performance.now();
            if (pet.fade) pet.outfitPresence = 0.2 + 0.1 * Math.sin(n / 10);
            if (pet.every && n % pet.every === 0) pet.triggerEmote("love");
            if (pet.rolls && n % 60 === 0) pet.setState(n % 120 ? "finished" : "idle");
            pet.lookX = Math.sin(n / 50);
            pet.update(dt);
            ctx.setTransform(2, 0, 0, 2, 24, 0);
            ctx.clearRect(-12, 0, 120, 120);
            pet.applyDance(ctx, 96, 120);
            pet.draw(ctx, 96, 120);
            const t1 = performance.now();
            ctx.getImageData(0, 0, 1, 1);
            const t2 = performance.now();
            if (n >= 30) {
              script.push(t1 - t0);
              total.push(t2 - t0);
            }
            if (++n < frames + 30) requestAnimationFrame(frame);
            else done();
          };
          requestAnimationFrame(frame);
        });
        out.push({ name, script: summary(script), total: summary(total) });
      }
      return out;
    },
    [modulePath("desktop-logic"), frames],
  );
  const f = (x) => x.toFixed(3);
  console.log(`pet frame, ${frames} frames per scenario at 60 Hz; milliseconds`);
  console.log("| scenario | script median | script mean | with raster median | with raster mean | with raster p95 |");
  console.log("|---|---|---|---|---|---|");
  for (const r of results) {
    console.log(`| ${r.name} | ${f(r.script.p50)} | ${f(r.script.mean)} | ${f(r.total.p50)} | ${f(r.total.mean)} | ${f(r.total.p95)} |`);
  }
} finally {
  await harness.stop();
}
