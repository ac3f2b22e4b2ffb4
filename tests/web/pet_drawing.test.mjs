// The pet's painting in Chromium: pixels where the eyes, badge, outfits and wardrobe pictures must
// be, outfits fading as one piece, mini pets without outfits, and pumpkin colours over a solid body.
// Expected places are worked out here from the head geometry (body radius R = 0.3 w, half-width
// 1.14 R, half-height 0.88 R), not read from the engine.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, modulePath } from "./harness.mjs";

const harness = new Harness();
let page;
let seen;

before(async () => {
  await harness.start();
  ({ page, seen } = await harness.open("/pudlet.html"));
  await page.evaluate(async (path) => {
    const M = await import(path);
    // A pet on a fixed clock; `run(ms)` advances it frame by frame with its timers.
    const makePet = (setup = {}) => {
      const clock = { t: 10000, timers: [] };
      const pet = new M.PetEngine({
        now: () => clock.t,
        later: (fn, ms) => clock.timers.push({ at: clock.t + ms, fn }),
        random: () => 0.5,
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
      Object.assign(pet, setup);
      return pet;
    };
    // Paints `pet` into a w x h box and answers a pixel reader.
    const paint = (pet, w, h) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext("2d");
      pet.applyDance(ctx, w, h);
      pet.draw(ctx, w, h);
      const data = ctx.getImageData(0, 0, w, h).data;
      return {
        data,
        at: (x, y) => {
          const i = (Math.round(y) * w + Math.round(x)) * 4;
          return [data[i], data[i + 1], data[i + 2], data[i + 3]];
        },
      };
    };
    window.T = { M, makePet, paint };
  }, modulePath("desktop-logic"));
});

after(async () => {
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await harness.stop();
});

const lum = ([r, g, b]) => 0.299 * r + 0.587 * g + 0.114 * b;

// Eye centres for a pet in a box of width w and height h, turned by yaw (pitch 0, no morph).
function eyeCentres(w, h, yaw) {
  const R = 0.3 * w;
  const cx = w / 2;
  const cy = h / 2 + 0.06 * R;
  return [-1, 1].map((n) => {
    const hh = 0.37 * n + yaw;
    const f = -0.12;
    return { x: cx + Math.sin(hh) * Math.cos(f) * 1.14 * R, y: cy - Math.sin(f) * 0.88 * R, seen: Math.cos(hh) * Math.cos(f) > 0.04 };
  });
}

test("the eyes sit where the head's turn puts them, and one turned past the edge is not drawn", async () => {
  const w = 400;
  const h = 500;
  // yaw for which the right eye's cos h x cos f is just above and just below 0.04.
  const yawFor = (c) => Math.acos(c / Math.cos(0.12)) - 0.37;
  for (const [what, yaw] of [
    ["straight", 0],
    ["turned right", 0.8],
    ["right eye at 0.05", yawFor(0.05)],
    ["right eye at 0.03", yawFor(0.03)],
  ]) {
    const eyes = eyeCentres(w, h, yaw);
    // The darkest opaque pixel in a small window around each expected centre.
    const darkest = await page.evaluate(
      ([w, h, yaw, eyes]) => {
        const pet = T.makePet({ yaw });
        const img = T.paint(pet, w, h);
        return eyes.map((e) => {
          let best = 255;
          for (let dy = -10; dy <= 10; dy++) {
            for (let dx = -3; dx <= 3; dx++) {
              const [r, g, b, a] = img.at(e.x + dx, e.y + dy);
              if (a > 200) best = Math.min(best, 0.299 * r + 0.587 * g + 0.114 * b);
            }
          }
          return best;
        });
      },
      [w, h, yaw, eyes],
    );
    eyes.forEach((e, i) => {
      if (e.seen) assert.ok(darkest[i] < 80, `${what}: eye ${i} should be drawn (darkest ${darkest[i]})`);
      else assert.ok(darkest[i] > 120, `${what}: eye ${i} should be hidden (darkest ${darkest[i]})`);
    });
  }
  // Between the eyes of a pet looking straight ahead there is only body.
  const middle = await page.evaluate(() => T.paint(T.makePet(), 96, 120).at(48, 60 + 0.06 * 28.8 + 0.1197 * 25.344));
  assert.ok(lum(middle) > 150 && middle[3] === 255, `between the eyes: ${middle}`);
});

test("the badge sits up and to the left in the state's colour; a mini pet's is 1.25 times larger", async () => {
  const res = await page.evaluate(() => {
    const out = {};
    for (const mini of [false, true]) {
      const pet = T.makePet({ isMini: mini });
      pet.setState("error");
      pet.run(1200);
      pet.sx = pet.sy = 1;
      const w = 300;
      const img = T.paint(pet, w, 375);
      let black = 0;
      for (let i = 0; i < img.data.length; i += 4) {
        if (img.data[i + 3] > 200 && Math.max(img.data[i], img.data[i + 1], img.data[i + 2]) < 6) black++;
      }
      const R = 0.3 * w;
      out[mini ? "mini" : "full"] = { black, centre: img.at(w / 2 - 0.72 * R, 187.5 + 0.06 * R - 0.72 * R) };
    }
    return out;
  });
  // The error colour: (0.957, 0.314, 0.369).
  for (const which of ["full", "mini"]) {
    const [r, g, b] = res[which].centre;
    assert.ok(Math.abs(r - 244) < 6 && Math.abs(g - 80) < 6 && Math.abs(b - 94) < 6, `${which} badge centre ${res[which].centre}`);
  }
  const ratio = res.mini.black / res.full.black;
  assert.ok(Math.abs(ratio - 1.5625) < 0.12, `black ring area ratio ${ratio}`);
});

// The party hat's cone 40 % of the way up, and a point just under its tip where the pompom lies
// over the cone (pitch 0).
function partyHatPoints(w, h) {
  const R = 0.3 * w;
  const rx = 1.14 * R;
  const ry = 0.88 * R;
  const cx = w / 2;
  const cy = h / 2 + 0.06 * R;
  const a = -0.3;
  const base = { x: cx + 0.16 * rx, y: cy - 0.88 * Math.cos(a) * ry };
  const lean = -0.24;
  const tip = { x: base.x + Math.sin(lean) * 1.6 * ry, y: base.y - Math.cos(lean) * 1.6 * ry };
  const along = 0.06 * R / Math.hypot(tip.x - base.x, tip.y - base.y);
  return {
    cone: { x: base.x + (tip.x - base.x) * 0.4, y: base.y + (tip.y - base.y) * 0.4 },
    tip: { x: tip.x + (base.x - tip.x) * along, y: tip.y + (base.y - tip.y) * along },
    body: { x: cx, y: cy + 0.5 * ry },
  };
}

test("an outfit fades out as one piece between morph 0.3 and 0.5", async () => {
  const pts = partyHatPoints(300, 500);
  const alphas = await page.evaluate(
    ([pts]) => {
      const out = {};
      for (const morph of [0, 0.4, 0.5]) {
        const pet = T.makePet();
        pet.setOutfit("partyHat", false);
        pet.morph = morph;
        const img = T.paint(pet, 300, 500);
        out[morph] = { cone: img.at(pts.cone.x, pts.cone.y), tip: img.at(pts.tip.x, pts.tip.y), body: img.at(pts.body.x, pts.body.y) };
      }
      return out;
    },
    [pts],
  );
  assert.equal(alphas[0].cone[3], 255, "the cone is drawn");
  assert.ok(alphas[0].cone[0] > 180 && alphas[0].cone[2] > 80 && alphas[0].cone[1] < 130, `the cone is pink: ${alphas[0].cone}`);
  assert.equal(alphas[0].tip[3], 255, "the pompom is drawn");
  // Half visible: the pompom over the cone is as transparent as the cone alone.
  for (const where of ["cone", "tip"]) {
    assert.ok(Math.abs(alphas[0.4][where][3] - 128) <= 4, `${where} at morph 0.4: ${alphas[0.4][where]}`);
    assert.equal(alphas[0.5][where][3], 0, `${where} at morph 0.5`);
  }
  assert.equal(alphas[0.5].body[3], 255, "the body is still there");
});

test("sunglasses cover the eyes and vanish behind the head when it faces away", async () => {
  const [left, right] = eyeCentres(96, 120, 0);
  const res = await page.evaluate(
    ([left, right]) => {
      const beside = (img) => [img.at(left.x - 6, left.y), img.at(right.x + 6, right.y)];
      const plain = T.makePet();
      const worn = T.makePet();
      worn.setOutfit("sunglasses", false);
      const away = T.makePet({ yaw: Math.PI });
      away.setOutfit("sunglasses", false);
      const bare = T.makePet({ yaw: Math.PI });
      const a = T.paint(away, 96, 120).data;
      const b = T.paint(bare, 96, 120).data;
      return { plain: beside(T.paint(plain, 96, 120)), worn: beside(T.paint(worn, 96, 120)), sameAway: a.every((v, i) => v === b[i]) };
    },
    [left, right],
  );
  for (const i of [0, 1]) {
    assert.ok(lum(res.plain[i]) > 150, `no glasses: body beside the eye ${res.plain[i]}`);
    assert.ok(lum(res.worn[i]) < 80, `glasses: dark lens beside the eye ${res.worn[i]}`);
  }
  assert.ok(res.sameAway, "glasses of a pet facing away are hidden by its body");
});

test("a mini pet never shows an outfit; pumpkin colours cover a solid body", async () => {
  const res = await page.evaluate(() => {
    const mini = (outfit) => {
      const pet = T.makePet({ isMini: true, bodyColor: [0.2, 0.4, 1] });
      if (outfit) pet.setOutfit(outfit, false);
      return T.paint(pet, 60, 75).data;
    };
    const a = mini(null);
    const b = mini("crown");
    const c = mini("pumpkin");
    const solid = (outfit) => {
      const pet = T.makePet({ bodyColor: [0.2, 0.4, 1] });
      if (outfit) pet.setOutfit(outfit, false);
      const R = 28.8;
      return T.paint(pet, 96, 120).at(48 - 0.3 * 1.14 * R, 60 + 0.06 * R + 0.5 * 0.88 * R);
    };
    return {
      miniCrown: a.every((v, i) => v === b[i]),
      miniPumpkin: a.every((v, i) => v === c[i]),
      plain: solid(null),
      pumpkin: solid("pumpkin"),
    };
  });
  assert.ok(res.miniCrown && res.miniPumpkin, "mini pets draw no outfit");
  const [r, g, b] = res.plain;
  assert.ok(b > r + 60, `the solid body is blue: ${res.plain}`);
  const [pr, pg, pb] = res.pumpkin;
  assert.ok(pr > 200 && pg > 70 && pg < 170 && pb < 80, `the pumpkin body is orange: ${res.pumpkin}`);
});

test("wardrobe pictures: a no sign, the season outfit with its label, and no outfit out of season", async () => {
  const res = await page.evaluate(() => {
    const thumb = (outfit, season) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 112;
      const ctx = canvas.getContext("2d");
      ctx.fillStyle = "red";
      ctx.fillRect(0, 0, 112, 112);
      ctx.scale(4, 4);
      T.M.drawWardrobeThumb(ctx, 28, outfit, season, "AUTO");
      const data = ctx.getImageData(0, 0, 112, 112).data;
      const at = (x, y) => {
        const i = (Math.round(y * 4) * 112 + Math.round(x * 4)) * 4;
        return [data[i], data[i + 1], data[i + 2], data[i + 3]];
      };
      // Opaque pixels above the pet's head (its top is at 14 + 6.2 - 8.8 = 11.4).
      let above = 0;
      for (let i = 0; i < 112 * 4 * 40; i += 4) if (data[i + 3] > 0) above++;
      return { above, pill: at(14 - 6.1, 14 + 6.2 + 6.336), corner: at(2, 2), ring: at(14 + 5.33, 14), centre: at(14, 14) };
    };
    return { none: thumb("none", "none"), autoOff: thumb("auto", "none"), autoHat: thumb("auto", "partyHat"), hat: thumb("partyHat", "none") };
  });
  // "none": the sign in #454850 on a cleared square.
  assert.deepEqual(res.none.corner, [0, 0, 0, 0], "the square is cleared");
  for (const p of [res.none.ring, res.none.centre]) assert.ok(Math.abs(p[0] - 0x45) < 12 && p[3] > 150, `sign pixel ${p}`);
  // Out of season: no outfit above the head, but the label pill.
  assert.equal(res.autoOff.above, 0);
  // The pill is black at 0.6 over the body: darker than the same spot without a label.
  assert.ok(lum(res.hat.pill) > 150, `body without a label ${res.hat.pill}`);
  assert.ok(Math.abs(lum(res.autoOff.pill) - 0.4 * lum(res.hat.pill)) < 12, `label pill ${res.autoOff.pill}`);
  assert.ok(res.autoHat.above > 100, "the season's party hat shows");
  assert.deepEqual(res.autoHat.pill, res.autoOff.pill);
  assert.ok(res.hat.above > 100);
});

test("a roll turns the whole picture when an outfit is worn, and only the eyes otherwise", async () => {
  const w = 300;
  const h = 500;
  const R = 0.3 * w;
  const cx = w / 2;
  const cy = h / 2 + 0.06 * R;
  const { cone } = partyHatPoints(w, h);
  // Rolled a quarter turn clockwise about the body's centre, the hat points to the right.
  const turned = { x: cx - (cone.y - cy), y: cy + (cone.x - cx) };
  // Without an outfit the eyes go up over the top of the head: vertical angle -0.12 + pi / 2.
  const f = -0.12 + Math.PI / 2;
  const eyeTop = { x: cx + Math.sin(0.37) * Math.cos(f) * 1.14 * R, y: cy - Math.sin(f) * 0.88 * R };
  const [, eyeRest] = eyeCentres(w, h, 0);
  const res = await page.evaluate(
    ([w, h, cone, turned, eyeTop, eyeRest]) => {
      const hat = T.makePet({ roll: Math.PI / 2 });
      hat.setOutfit("partyHat", false);
      const a = T.paint(hat, w, h);
      const bare = T.paint(T.makePet({ roll: Math.PI / 2 }), w, h);
      return { upright: a.at(cone.x, cone.y), turned: a.at(turned.x, turned.y), eyeTop: bare.at(eyeTop.x, eyeTop.y), eyeRest: bare.at(eyeRest.x, eyeRest.y) };
    },
    [w, h, cone, turned, eyeTop, eyeRest],
  );
  assert.equal(res.upright[3], 0, "nothing left where the hat stood");
  assert.ok(res.turned[3] === 255 && res.turned[0] > 180 && res.turned[1] < 130, `the hat turned with the body: ${res.turned}`);
  assert.ok(lum(res.eyeTop) < 80, `eyes rolled to the top: ${res.eyeTop}`);
  assert.ok(lum(res.eyeRest) > 150, `no eye where it rests: ${res.eyeRest}`);
});

// A box's size or the eye scale can come from a spring that swings past nothing (the island's pet
// popping out of the bar after a long frame): what it sizes is left out, where a negative radius
// would make the canvas throw and stop the page's frames.
test("a box or an eye scale swung below nothing draws nothing of what it sizes instead of throwing", async () => {
  const ROWS = [
    // what, the pet's fields, its outfit and state, the box's width, what shows
    ["a box below nothing", {}, null, -12, "nothing"],
    ["a box of no number", {}, null, NaN, "nothing"],
    ["a box below nothing, crowned, with a badge", {}, ["crown", "error"], -40, "nothing"],
    ["dot eyes scaled below nothing", { es: -0.4, eyeOverride: "dot" }, null, 96, "body"],
    ["happy eyes scaled below nothing", { es: -0.4, eyeOverride: "happy" }, null, 96, "body"],
    ["closed eyes scaled below nothing", { es: -0.4, eyeOverride: "closed" }, null, 96, "body"],
  ];
  const eyes = eyeCentres(96, 120, 0);
  for (const [what, fields, dress, w, shows] of ROWS) {
    const res = await page.evaluate(
      ([fields, dress, w, eyes]) => {
        const pet = T.makePet();
        if (dress) {
          pet.setOutfit(dress[0], false);
          pet.setState(dress[1]);
          pet.run(1200);
        }
        Object.assign(pet, fields);
        const canvas = document.createElement("canvas");
        canvas.width = 96;
        canvas.height = 120;
        const ctx = canvas.getContext("2d");
        try {
          pet.applyDance(ctx, w, 120);
          pet.draw(ctx, w, 120);
        } catch (e) {
          return { thrown: String(e) };
        }
        const data = ctx.getImageData(0, 0, 96, 120).data;
        let opaque = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 0) opaque++;
        const darkest = eyes.map((e) => {
          let best = 255;
          for (let dy = -4; dy <= 4; dy++)
            for (let dx = -2; dx <= 2; dx++) {
              const i = (Math.round(e.y + dy) * 96 + Math.round(e.x + dx)) * 4;
              best = Math.min(best, 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2]);
            }
          return best;
        });
        return { opaque, darkest };
      },
      [fields, dress, w, eyes],
    );
    assert.equal(res.thrown, undefined, `${what}: threw`);
    if (shows === "nothing") assert.equal(res.opaque, 0, `${what}: ${res.opaque} points drawn`);
    else {
      assert.ok(res.opaque > 2000, `${what}: the body is drawn (${res.opaque} points)`);
      for (const d of res.darkest) assert.ok(d > 120, `${what}: no eye drawn (darkest ${d})`);
    }
  }
});
