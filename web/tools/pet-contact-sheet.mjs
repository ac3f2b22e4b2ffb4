// Paints every pet state, emote, special pose and outfit on one sheet and writes it as a PNG:
//
//   node web/tools/pet-contact-sheet.mjs [OUT.png]      (default build/pet-contact-sheet.png)
//
// Runs in Debian's Chromium through the browser tests' harness, against the built pages
// (build/generated and build/tests/pimu_asset_server, or PIMU_WEB_OUT and PIMU_ASSET_SERVER).
// The creatures run on a fixed clock and a seeded random source, so the sheet is the same each time.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

// Runs inside the page: builds the sheet on a canvas and answers its PNG as a data URL.
export async function paintSheet([modPath, zoom = 1]) {
  const M = await import(modPath);
  const CELL = 150;
  const COLS = 8;
  const cells = [];

  function rng(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  function creature(seed = 1) {
    const clock = { t: 10000, timers: [] };
    const pet = new M.PetEngine({
      now: () => clock.t,
      later: (fn, ms) => clock.timers.push({ at: clock.t + ms, fn }),
      random: rng(seed),
      play: () => {},
    });
    pet.run = (ms) => {
      for (let left = ms; left > 0; left -= 16) {
        clock.t += Math.min(16, left);
        for (;;) {
          const due = clock.timers.filter((x) => x.at <= clock.t).sort((a, b) => a.at - b.at)[0];
          if (!due) break;
          clock.timers.splice(clock.timers.indexOf(due), 1);
          due.fn();
        }
        pet.update(Math.min(16, left) / 1000);
      }
    };
    return pet;
  }
  const add = (label, paint) => cells.push({ label, paint });
  const petCell = (label, setup, { mini = false, box = 120 } = {}) =>
    add(label, (ctx) => {
      const pet = creature(cells.length + 7);
      pet.isMini = mini;
      setup(pet);
      const w = box * 0.8;
      ctx.translate((CELL - w) / 2, (CELL - 20 - box) / 2 + 4);
      pet.applyDance(ctx, w, box);
      pet.draw(ctx, w, box);
    });

  for (const s of Object.keys(M.PET_STATES)) {
    petCell(s, (p) => {
      p.setState(s, true);
      p.run(s === "finished" ? 1600 : 1500);
    });
  }
  for (const e of Object.keys(M.EMOTE_EYES)) {
    petCell("emote " + e, (p) => {
      p.triggerEmote(e, 1.8);
      p.run(e === "yawn" ? 900 : 450);
    });
  }
  petCell("look left-up", (p) => {
    p.lookX = -1;
    p.lookY = 1;
    p.run(1500);
  });
  petCell("slot open", (p) => {
    p.animateMorph(1);
    p.slotHTarget = 0.42;
    p.run(900);
  });
  petCell("dancing", (p) => {
    p.setDancing(true);
    p.run(530);
  });
  petCell("pink body", (p) => {
    p.bodyColor = M.hexToRgb("#EC4899");
    p.setState("working", true);
    p.run(1200);
  });
  for (const s of ["working", "approval", "question", "error"]) {
    petCell("mini " + s, (p) => {
      p.bodyColor = M.hexToRgb("#3B82F6");
      p.setState(s, true);
      p.setPermanentEmote(s === "error" ? "annoyed" : null);
      p.run(1200);
    }, { mini: true, box: 60 });
  }
  const poses = [
    ["front", 0, 0],
    ["turned", 0.55, 0.1],
    ["away", 2.7, 0],
  ];
  for (const o of M.OUTFIT_IDS) {
    for (const [name, yaw, pitch] of poses) {
      petCell(`${o} ${name}`, (p) => {
        p.setOutfit(o, false);
        p.run(600);
        p.yaw = yaw;
        p.pitch = pitch;
      });
    }
    petCell(`${o} fading`, (p) => {
      p.setOutfit(o, false);
      p.run(600);
      p.outfitPresence = 0.2;
    });
    petCell(`${o} small`, (p) => {
      p.setOutfit(o, false);
      p.run(600);
    }, { box: 50 });
  }
  // Wardrobe thumbnails at three times their size (each clears its own square).
  for (const o of ["none", "auto", ...M.OUTFIT_IDS]) {
    add(`thumb ${o}`, (ctx) => {
      const thumb = document.createElement("canvas");
      thumb.width = thumb.height = 84 * zoom;
      const t = thumb.getContext("2d");
      t.scale(3 * zoom, 3 * zoom);
      M.drawWardrobeThumb(t, 28, o, "santaHat", "AUTO");
      ctx.fillStyle = "rgba(255, 255, 255, 0.06)";
      ctx.fillRect((CELL - 84) / 2, 16, 84, 84);
      ctx.drawImage(thumb, (CELL - 84) / 2, 16, 84, 84);
    });
  }

  const rows = Math.ceil(cells.length / COLS);
  const sheet = document.createElement("canvas");
  sheet.width = CELL * COLS * zoom;
  sheet.height = CELL * rows * zoom;
  const ctx = sheet.getContext("2d");
  ctx.scale(zoom, zoom);
  ctx.fillStyle = "#1b1d22";
  ctx.fillRect(0, 0, sheet.width, sheet.height);
  cells.forEach((cell, i) => {
    const x = (i % COLS) * CELL;
    const y = Math.floor(i / COLS) * CELL;
    ctx.save();
    ctx.translate(x, y);
    ctx.fillStyle = (i + Math.floor(i / COLS)) % 2 ? "#23262d" : "#1f2228";
    ctx.fillRect(0, 0, CELL, CELL);
    ctx.beginPath();
    ctx.rect(0, 0, CELL, CELL);
    ctx.clip();
    ctx.save();
    cell.paint(ctx);
    ctx.restore();
    ctx.fillStyle = "#c9ced8";
    ctx.font = "12px sans-serif";
    ctx.textAlign = "center";
    ctx.fillText(cell.label, CELL / 2, CELL - 8);
    ctx.restore();
  });
  return sheet.toDataURL("image/png");
}

async function main() {
  const { Harness, modulePath } = await import(pathToFileURL(path.join(root, "tests", "web", "harness.mjs")).href);
  const out = path.resolve(process.argv[2] || path.join(root, "build", "pet-contact-sheet.png"));
  const harness = await new Harness().start();
  try {
    const { page, seen } = await harness.open("/pudlet.html");
    const zoom = Number(process.env.PET_SHEET_ZOOM || 1);
    const url = await page.evaluate(paintSheet, [modulePath("desktop-logic"), zoom]);
    if (seen.errors.length) throw new Error(seen.errors.join("\n"));
    fs.mkdirSync(path.dirname(out), { recursive: true });
    fs.writeFileSync(out, Buffer.from(url.slice(url.indexOf(",") + 1), "base64"));
    console.log(out);
  } finally {
    await harness.stop();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) await main();
