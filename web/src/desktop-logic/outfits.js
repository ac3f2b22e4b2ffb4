// The outfits and the small 3D head model they sit on. Each outfit is drawn from rings of the
// head (horizontal sections of a superellipsoid) projected with the pet's yaw and pitch, so hats and
// glasses turn with the head; the accessory lag (physDx, physDy) swings tips, pompoms and ends.
// Coordinates are the body's own: origin at the body centre, y down, after tilt and squash.
import { EASE, clamp } from "./anim.js";

const TAU = Math.PI * 2;
const EXP = 2.7;
const back = (p) => EASE.back(clamp(p));

export const OUTFIT_IDS = Object.freeze([
  "partyHat", "beanie", "crown", "sunglasses", "roundGlasses", "bow", "scarf", "witchHat", "pumpkin",
  "santaHat", "bunnyEars",
]);
const HATS = new Set(["beanie", "santaHat", "partyHat", "crown", "witchHat"]);
const FACE = new Set(["sunglasses", "roundGlasses", "bow", "scarf", "pumpkin"]);

export class HeadGeometry {
  constructor(R, yaw, pitch, physDx = 0, physDy = 0) {
    this.R = R;
    this.rx = 1.14 * R;
    this.ry = 0.88 * R;
    this.yaw = yaw;
    this.pitch = pitch;
    this.physDx = physDx;
    this.physDy = physDy;
    this.tiny = R < 16;
    this.cy = Math.cos(yaw);
    this.sy = Math.sin(yaw);
    const a = -0.3 + 0.4 * pitch;
    this.ca = Math.cos(a);
    this.sa = Math.sin(a);
    this.eyes = [];
  }

  // A head point (y up, z towards the viewer) on the canvas: {x, y, d} with d its depth.
  project(x, y, z) {
    const x1 = x * this.cy + z * this.sy;
    const z1 = -x * this.sy + z * this.cy;
    const y1 = y * this.ca + z1 * this.sa;
    const d = -y * this.sa + z1 * this.ca;
    return { x: x1 * this.rx, y: -y1 * this.ry, d };
  }

  static radius(e, scale = 1) {
    const m = Math.abs(e);
    return m >= 1 ? 0 : (1 - m ** EXP) ** (1 / EXP) * scale;
  }

  // The ring at height e: `count` points from -pi (inclusive, 121 points reach +pi too).
  ring(e, scale = 1, count = 120, closedEnd = false) {
    const r = HeadGeometry.radius(e, scale);
    const pts = [];
    const n = closedEnd ? count - 1 : count;
    for (let i = 0; i < count; i++) {
      const t = -Math.PI + (TAU * i) / n;
      const p = this.project(r * Math.sin(t), e, r * Math.cos(t));
      p.t = t;
      pts.push(p);
    }
    return pts;
  }

  // The indices of the half of a closed ring between its leftmost and rightmost points that lies
  // nearer the viewer, from left to right.
  frontIndices(pts) {
    const n = pts.length;
    let iL = 0;
    let iR = 0;
    for (let i = 1; i < n; i++) {
      if (pts[i].x < pts[iL].x) iL = i;
      if (pts[i].x > pts[iR].x) iR = i;
    }
    const walk = (from, to) => {
      const out = [from];
      for (let i = from; i !== to; ) {
        i = (i + 1) % n;
        out.push(i);
      }
      return out;
    };
    const a = walk(iL, iR);
    const b = walk(iR, iL).reverse();
    const mean = (idx) => idx.reduce((s, i) => s + pts[i].d, 0) / idx.length;
    return mean(a) >= mean(b) ? a : b;
  }

  frontArc(pts) {
    return this.frontIndices(pts).map((i) => pts[i]);
  }

  // Everything above the front arc of a ring (for clipping a cap).
  capRegion(e, scale) {
    const arc = this.frontArc(this.ring(e, scale));
    const path = new Path2D();
    const first = arc[0];
    const last = arc[arc.length - 1];
    path.moveTo(first.x, first.y);
    for (const p of arc) path.lineTo(p.x, p.y);
    path.lineTo(2 * this.rx, last.y);
    path.lineTo(2 * this.rx, -3 * this.ry);
    path.lineTo(-2 * this.rx, -3 * this.ry);
    path.lineTo(-2 * this.rx, first.y);
    path.closePath();
    return path;
  }

  // The head's silhouette, a superellipse.
  outline(scale = 1) {
    const path = new Path2D();
    const a = this.rx * scale;
    const b = this.ry * scale;
    for (let i = 0; i < 96; i++) {
      const t = (i / 96) * TAU;
      const c = Math.cos(t);
      const s = Math.sin(t);
      const x = a * Math.sign(c) * Math.abs(c) ** (2 / EXP);
      const y = b * Math.sign(s) * Math.abs(s) ** (2 / EXP);
      if (i === 0) path.moveTo(x, y);
      else path.lineTo(x, y);
    }
    path.closePath();
    return path;
  }

  get facingAway() {
    return this.project(0, 0, 1).d < 0;
  }
}

// How much of the outfit shows: it melts away while the body turns into a box and grows in with
// its presence.
export function outfitVisibility(pet) {
  return (1 - clamp((pet.morph - 0.3) / 0.2, 0, 1)) * Math.min(1, 2.5 * pet.outfitPresence);
}

// A worn outfit makes the whole picture roll; otherwise only the eyes go round.
export function rollsRigidly(pet) {
  return !pet.isMini && pet.outfit !== "none" && pet.roll !== 0;
}

// --- small drawing helpers ---------------------------------------------------------------------

function poly(ctx, pts, close = true) {
  ctx.beginPath();
  pts.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
  if (close) ctx.closePath();
}

function vGradient(ctx, y0, y1, stops) {
  const g = ctx.createLinearGradient(0, y0, 0, y1);
  stops.forEach((c, i) => (Array.isArray(c) ? g.addColorStop(c[0], c[1]) : g.addColorStop(i / (stops.length - 1), c)));
  return g;
}

function lGradient(ctx, x0, y0, x1, y1, stops) {
  const g = ctx.createLinearGradient(x0, y0, x1, y1);
  stops.forEach((c, i) => (Array.isArray(c) ? g.addColorStop(c[0], c[1]) : g.addColorStop(i / (stops.length - 1), c)));
  return g;
}

function ball(ctx, x, y, r, light, dark) {
  if (!(r > 0)) return;
  const g = ctx.createRadialGradient(x - 0.35 * r, y - 0.4 * r, 0.1 * r, x, y, r);
  g.addColorStop(0, light);
  g.addColorStop(1, dark);
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, TAU);
  ctx.fill();
}

function yRange(pts) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of pts) {
    if (p.y < lo) lo = p.y;
    if (p.y > hi) hi = p.y;
  }
  return [lo, hi];
}

// Runs of consecutive indices (0..n-1, not wrapping) that pass `keep`.
function runs(n, keep) {
  const out = [];
  let cur = null;
  for (let i = 0; i < n; i++) {
    if (keep(i)) {
      if (!cur) out.push((cur = []));
      cur.push(i);
    } else cur = null;
  }
  return out;
}

// A band between two rings over the given indices, as one closed polygon.
function bandPolygon(lower, upper, idx) {
  return [...idx.map((i) => lower[i]), ...idx.slice().reverse().map((i) => upper[i])];
}

// Hats and ears grow in from a little smaller and drop in from above.
function hatEntrance(ctx, g, p) {
  const b = back(p);
  const s = 0.85 + 0.15 * b;
  ctx.translate(0, -(1 - b) * g.ry);
  ctx.translate(0, -0.6 * g.ry);
  ctx.scale(s, s);
  ctx.translate(0, 0.6 * g.ry);
}

// --- the outfits ---------------------------------------------------------------------------------

function crownParts(g) {
  const bottom = g.ring(0.46, 1.06, 121, true);
  const rTop = HeadGeometry.radius(0.66, 1.06);
  const prof = (t) => {
    const f = ((t + Math.PI) / TAU) * 8;
    const fr = f - Math.floor(f);
    return (1 - 2 * Math.abs(fr - 0.5)) ** 1.6;
  };
  const top = bottom.map((b) => {
    const q = prof(b.t);
    const r = rTop * (1 - 0.08 * q);
    const p = g.project(r * Math.sin(b.t), 0.66 + 0.42 * q, r * Math.cos(b.t));
    p.t = b.t;
    return p;
  });
  const tips = [];
  for (let k = 0; k < 8; k++) {
    const t = -Math.PI + ((k + 0.5) * TAU) / 8;
    const r = rTop * 0.92;
    const tip = g.project(r * Math.sin(t), 1.08, r * Math.cos(t));
    const rj = HeadGeometry.radius(0.56, 1.06);
    const jewel = g.project(rj * Math.sin(t), 0.56, rj * Math.cos(t));
    tips.push({ k, t, tip, jewel });
  }
  return { bottom, top, tips };
}

function crownRear(ctx, g) {
  const { bottom, top, tips } = crownParts(g);
  const all = [...bottom, ...top];
  const [y0, y1] = yRange(all);
  ctx.fillStyle = vGradient(ctx, y0, y1, ["#C98A12", "#8A5A06"]);
  for (const run of runs(bottom.length, (i) => bottom[i].d < 0.02)) {
    poly(ctx, bandPolygon(bottom, top, run));
    ctx.fill();
  }
  if (!g.tiny) for (const { tip } of tips) if (tip.d < 0) ball(ctx, tip.x, tip.y, 0.055 * g.R, "#FFF6CC", "#E0A21A");
}

function crownFront(ctx, g) {
  const { bottom, top, tips } = crownParts(g);
  const R = g.R;
  // A faint shadow on the head just under the band.
  const sLow = g.ring(0.38, 1.0, 121, true);
  ctx.fillStyle = "rgba(80, 50, 0, 0.12)";
  for (const run of runs(bottom.length, (i) => bottom[i].d >= 0)) {
    poly(ctx, bandPolygon(sLow, bottom, run));
    ctx.fill();
  }
  const [y0, y1] = yRange([...bottom, ...top]);
  const fill = vGradient(ctx, y0, y1, ["#FFE58A", [0.5, "#FBBF24"], "#D08A0B"]);
  const front = runs(bottom.length, (i) => bottom[i].d >= 0);
  for (const run of front) {
    const ext = [Math.max(0, run[0] - 1), ...run, Math.min(bottom.length - 1, run[run.length - 1] + 1)];
    const idx = [...new Set(ext)];
    poly(ctx, bandPolygon(bottom, top, idx));
    ctx.fillStyle = fill;
    ctx.fill();
  }
  // The sheen: alternating light and dark bands around the crown.
  const light = new Path2D();
  const dark = new Path2D();
  for (let i = 0; i + 1 < bottom.length; i++) {
    if (bottom[i].d < 0 || bottom[i + 1].d < 0) continue;
    const band = Math.floor(((bottom[i].t + Math.PI) / TAU) * 32) % 4;
    if (band === 1 || band === 3) {
      const target = band === 1 ? light : dark;
      target.moveTo(bottom[i].x, bottom[i].y);
      target.lineTo(bottom[i + 1].x, bottom[i + 1].y);
      target.lineTo(top[i + 1].x, top[i + 1].y);
      target.lineTo(top[i].x, top[i].y);
      target.closePath();
    }
  }
  ctx.fillStyle = "rgba(255, 255, 255, 0.35)";
  ctx.fill(light);
  ctx.fillStyle = "rgba(120, 70, 0, 0.25)";
  ctx.fill(dark);
  if (g.tiny) return;
  const jewels = ["#EF4444", "#3B82F6", "#22C55E", "#A855F7"];
  for (const { k, tip, jewel } of tips) {
    if (tip.d >= 0) ball(ctx, tip.x, tip.y, 0.055 * R, "#FFF6CC", "#E0A21A");
    if (jewel.d > 0.12) {
      const jx = 0.075 * R * jewel.d;
      const jy = 0.075 * R;
      ctx.fillStyle = jewels[k % 4];
      ctx.beginPath();
      ctx.ellipse(jewel.x, jewel.y, jx, jy, 0, 0, TAU);
      ctx.fill();
      ctx.fillStyle = "rgba(255, 255, 255, 0.85)";
      ctx.beginPath();
      ctx.ellipse(jewel.x - 0.35 * jx, jewel.y - 0.35 * jy, 0.3 * jx, 0.3 * jy, 0, 0, TAU);
      ctx.fill();
    }
  }
}

function beanie(ctx, g) {
  const R = g.R;
  const cuffLow = g.ring(0.42, 1.076);
  const cuffHigh = g.ring(0.58, 1.076);
  const capRing = g.ring(0.58, 1.035);
  const [capTop] = yRange([g.project(0, 1.035, 0)]);
  const [, capBottom] = yRange(g.frontArc(capRing));
  ctx.save();
  ctx.clip(g.capRegion(0.58, 1.035));
  ctx.fillStyle = vGradient(ctx, capTop, capBottom, ["#7DB6FF", "#2F6FE0"]);
  ctx.fill(g.outline(1.035));
  if (!g.tiny) {
    ctx.lineWidth = Math.max(0.6, 0.04 * R);
    ctx.strokeStyle = "rgba(20, 60, 150, 0.16)";
    ctx.beginPath();
    for (let k = 0; k < 13; k++) {
      const t = -Math.PI + (TAU * k) / 13;
      let open = false;
      for (let e = 0.58; e <= 1.05 + 1e-9; e += 0.047) {
        const r = HeadGeometry.radius(Math.min(e, 0.999), 1.035);
        const p = g.project(r * Math.sin(t), Math.min(e, 1.035), r * Math.cos(t));
        if (p.d < 0) {
          open = false;
          continue;
        }
        if (open) ctx.lineTo(p.x, p.y);
        else ctx.moveTo(p.x, p.y);
        open = true;
      }
    }
    ctx.stroke();
  }
  ctx.restore();
  // The cuff.
  const idx = g.frontIndices(cuffLow);
  const [y0, y1] = yRange([...idx.map((i) => cuffHigh[i]), ...idx.map((i) => cuffLow[i])]);
  poly(ctx, bandPolygon(cuffLow, cuffHigh, idx));
  ctx.fillStyle = vGradient(ctx, y0, y1, ["#3C7BEA", "#2257C4"]);
  ctx.fill();
  ctx.strokeStyle = "rgba(20, 50, 140, 0.22)";
  ctx.lineWidth = Math.max(0.5, 0.035 * R);
  ctx.beginPath();
  const rLow = HeadGeometry.radius(0.42, 1.076);
  const rHigh = HeadGeometry.radius(0.58, 1.076);
  for (let k = 0; k < 29; k++) {
    const t = -Math.PI + (TAU * k) / 29;
    const a = g.project(rLow * Math.sin(t), 0.42, rLow * Math.cos(t));
    const b = g.project(rHigh * Math.sin(t), 0.58, rHigh * Math.cos(t));
    if (a.d <= 0.05 || b.d <= 0.05) continue;
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
  }
  ctx.stroke();
  // The pompom lags behind turns and hops.
  const top = g.project(0, 1.04, 0);
  ball(ctx, top.x + g.physDx * 0.22 * R, top.y - 0.12 * R + g.physDy * 0.15 * R, 0.24 * R, "#FFFFFF", "#D5D9E2");
}

function santaHat(ctx, g) {
  const R = g.R;
  const { rx, ry } = g;
  const arc = g.frontArc(g.ring(0.52, 1.05));
  const L = arc[0];
  const Rt = arc[arc.length - 1];
  const top = g.project(0, 1, 0);
  const peak = { x: top.x - 0.05 * rx, y: top.y - 0.5 * ry };
  const tip = { x: top.x + rx * (0.95 + 0.35 * g.physDx), y: top.y + ry * (0.05 + 0.2 * g.physDy) };
  ctx.beginPath();
  ctx.moveTo(L.x, L.y);
  ctx.bezierCurveTo(L.x + 0.05 * rx, L.y - 0.55 * ry, peak.x - 0.5 * rx, peak.y, peak.x, peak.y);
  ctx.bezierCurveTo(peak.x + 0.5 * rx, peak.y, tip.x - 0.1 * rx, tip.y - 0.5 * ry, tip.x, tip.y);
  ctx.bezierCurveTo(tip.x - 0.25 * rx, tip.y - 0.25 * ry, Rt.x + 0.05 * rx, Rt.y - 0.45 * ry, Rt.x, Rt.y);
  for (let i = arc.length - 1; i >= 0; i--) ctx.lineTo(arc[i].x, arc[i].y);
  ctx.closePath();
  ctx.fillStyle = lGradient(ctx, peak.x - 0.6 * rx, peak.y, tip.x, tip.y + 0.3 * ry, ["#FF6B6B", [0.55, "#E53935"], "#B71C1C"]);
  ctx.fill();
  // Two folds.
  ctx.strokeStyle = "rgba(110, 0, 0, 0.28)";
  ctx.lineWidth = Math.max(0.6, 0.045 * R);
  ctx.lineCap = "round";
  ctx.beginPath();
  ctx.moveTo(peak.x + 0.2 * rx, peak.y + 0.12 * ry);
  ctx.quadraticCurveTo(peak.x + 0.15 * rx, peak.y + 0.4 * ry, peak.x - 0.05 * rx, L.y - 0.25 * ry);
  ctx.moveTo(peak.x + 0.55 * rx, peak.y + 0.22 * ry);
  ctx.quadraticCurveTo(peak.x + 0.5 * rx, peak.y + 0.45 * ry, peak.x + 0.35 * rx, Rt.y - 0.28 * ry);
  ctx.stroke();
  // The fluffy trim.
  const [y0, y1] = yRange(arc);
  const trim = vGradient(ctx, y0 - 0.15 * R, y1 + 0.15 * R, ["#FFFFFF", "#DADDE4"]);
  ctx.strokeStyle = trim;
  ctx.lineWidth = 0.3 * R;
  ctx.lineJoin = "round";
  poly(ctx, arc, false);
  ctx.stroke();
  if (!g.tiny) {
    ctx.fillStyle = trim;
    ctx.beginPath();
    for (let i = 0; i < arc.length; i += 6) {
      ctx.moveTo(arc[i].x + 0.17 * R, arc[i].y);
      ctx.arc(arc[i].x, arc[i].y, 0.17 * R, 0, TAU);
    }
    ctx.fill();
  }
  ball(ctx, tip.x, tip.y, 0.22 * R, "#FFFFFF", "#DADDE4");
}

function partyHat(ctx, g) {
  const R = g.R;
  const ry = g.ry;
  const base = [];
  for (let i = 0; i < 120; i++) {
    const t = -Math.PI + (TAU * i) / 120;
    base.push(g.project(0.16 + 0.42 * Math.sin(t), 0.88, 0.42 * Math.cos(t)));
  }
  const arc = g.frontArc(base);
  const c = g.project(0.16, 0.88, 0);
  const lean = -0.24 + 0.12 * g.physDx;
  const tip = { x: c.x + Math.sin(lean) * 1.6 * ry, y: c.y - Math.cos(lean) * 1.6 * ry };
  const L = arc[0];
  const Rt = arc[arc.length - 1];
  ctx.beginPath();
  ctx.moveTo(L.x, L.y);
  ctx.lineTo(tip.x, tip.y);
  ctx.lineTo(Rt.x, Rt.y);
  for (let i = arc.length - 1; i >= 0; i--) ctx.lineTo(arc[i].x, arc[i].y);
  ctx.closePath();
  ctx.fillStyle = lGradient(ctx, L.x, L.y, Rt.x, Rt.y, ["#FF9BD0", "#F15BAE", "#C2187A"]);
  ctx.fill();
  if (!g.tiny) {
    const spots = [[0.18, 0.25], [0.2, 0.72], [0.38, 0.5], [0.52, 0.28], [0.58, 0.7], [0.74, 0.45], [0.35, 0.1]];
    ctx.fillStyle = "rgba(255, 255, 255, 0.9)";
    for (const [u, v] of spots) {
      const b = arc[Math.round(v * (arc.length - 1))];
      const x = b.x + (tip.x - b.x) * u;
      const y = b.y + (tip.y - b.y) * u;
      ctx.beginPath();
      ctx.arc(x, y, 0.05 * R * (1 - 0.45 * u), 0, TAU);
      ctx.fill();
    }
  }
  ctx.strokeStyle = "#FFD84D";
  ctx.lineWidth = 0.07 * R;
  ctx.lineCap = "round";
  poly(ctx, arc, false);
  ctx.stroke();
  ball(ctx, tip.x, tip.y, 0.16 * R, "#FFE27A", "#F2B705");
}

function witchBrim(g) {
  const pts = [];
  for (let i = 0; i < 120; i++) {
    const t = -Math.PI + (TAU * i) / 120;
    const s = Math.sin(t);
    const e = 0.7 - 0.1 * s * s;
    const r = 1.42 * (1 + 0.035 * Math.sin(3 * t + 0.6));
    const p = g.project(r * s, e, r * Math.cos(t));
    p.t = t;
    pts.push(p);
  }
  return pts;
}

function witchRear(ctx, g) {
  const brim = witchBrim(g);
  const [y0, y1] = yRange(brim);
  poly(ctx, brim);
  ctx.fillStyle = vGradient(ctx, y0, y1, ["#2A0A4F", "#3B0F6B"]);
  ctx.fill();
}

function witchFront(ctx, g) {
  const R = g.R;
  const { rx, ry } = g;
  const brim = witchBrim(g);
  const arc = g.frontArc(brim);
  const [y0, y1] = yRange(arc);
  poly(ctx, arc);
  ctx.fillStyle = vGradient(ctx, y0, y1, ["#5B21B6", "#3B0764"]);
  ctx.fill();
  ctx.strokeStyle = "rgba(190, 150, 255, 0.35)";
  ctx.lineWidth = Math.max(0.6, 0.04 * R);
  poly(ctx, arc, false);
  ctx.stroke();
  // The cone, its tip bent to the right.
  const A = g.project(-0.62, 0.74, 0);
  const B = g.project(0.62, 0.74, 0);
  const mid = { x: (A.x + B.x) / 2, y: (A.y + B.y) / 2 };
  const tip = { x: mid.x + rx * (0.45 + 0.25 * g.physDx), y: mid.y - 1.25 * ry };
  const cone = new Path2D();
  cone.moveTo(A.x, A.y);
  cone.bezierCurveTo(A.x + 0.25 * rx, A.y - 0.7 * ry, tip.x - 0.45 * rx, tip.y + 0.35 * ry, tip.x, tip.y);
  cone.bezierCurveTo(tip.x - 0.3 * rx, tip.y + 0.45 * ry, B.x - 0.1 * rx, B.y - 0.55 * ry, B.x, B.y);
  cone.quadraticCurveTo(mid.x, mid.y + 0.14 * ry, A.x, A.y);
  cone.closePath();
  ctx.fillStyle = lGradient(ctx, A.x, tip.y, B.x, B.y, ["#7C3AED", "#4C1D95", "#2E1065"]);
  ctx.fill(cone);
  ctx.save();
  ctx.clip(cone);
  ctx.fillStyle = "#F97316";
  ctx.beginPath();
  ctx.moveTo(A.x - rx, A.y - 0.22 * ry);
  ctx.quadraticCurveTo(mid.x, mid.y - 0.08 * ry, B.x + rx, B.y - 0.22 * ry);
  ctx.lineTo(B.x + rx, B.y + ry);
  ctx.lineTo(A.x - rx, A.y + ry);
  ctx.closePath();
  ctx.fill();
  ctx.restore();
  const bx = mid.x + 0.06 * R * Math.sin(g.yaw);
  const by = mid.y - 0.06 * ry;
  const s = 0.26 * R;
  ctx.fillStyle = "#FCD34D";
  ctx.fillRect(bx - s / 2, by - s / 2, s, s);
  ctx.fillStyle = "#C2410C";
  ctx.fillRect(bx - s / 4, by - s / 4, s / 2, s / 2);
}

function glasses(ctx, g, round) {
  const R = g.R;
  const lenses = [];
  for (const e of g.eyes) {
    if (!e) continue;
    lenses.push(e);
  }
  const w = round ? 0.56 * R : 0.62 * R;
  const h = round ? 0.56 * R : 0.46 * R;
  const frame = round ? "#9A5A1A" : "#111317";
  // Temples run from each lens to the side of the head.
  ctx.strokeStyle = frame;
  ctx.lineWidth = Math.max(0.6, 0.05 * R);
  ctx.lineCap = "round";
  ctx.beginPath();
  for (const e of lenses) {
    const side = g.project(e.n * 0.98, 0.12, 0.05);
    if (side.d < -0.25) continue;
    ctx.moveTo(e.x + e.n * (w / 2) * e.kx, e.y - 0.1 * h);
    ctx.lineTo(side.x, side.y);
  }
  ctx.stroke();
  if (lenses.length === 2) {
    const [a, b] = lenses;
    ctx.strokeStyle = round ? "#8A4B12" : frame;
    ctx.lineWidth = Math.max(0.6, 0.06 * R);
    ctx.beginPath();
    const ax = a.x + (w / 2) * a.kx;
    const bx = b.x - (w / 2) * b.kx;
    ctx.moveTo(ax, a.y - 0.12 * h);
    ctx.quadraticCurveTo((ax + bx) / 2, (a.y + b.y) / 2 - 0.35 * h, bx, b.y - 0.12 * h);
    ctx.stroke();
  }
  for (const e of lenses) {
    ctx.save();
    ctx.translate(e.x, e.y);
    ctx.scale(e.kx, e.ky);
    ctx.beginPath();
    if (round) ctx.arc(0, 0, w / 2, 0, TAU);
    else ctx.roundRect(-w / 2, -h / 2, w, h, 0.2 * R);
    ctx.fillStyle = round ? "rgba(190, 225, 255, 0.18)" : "rgba(17, 19, 23, 0.82)";
    ctx.fill();
    ctx.strokeStyle = round ? frame : "#0B0C0F";
    ctx.lineWidth = Math.max(0.6, (round ? 0.06 : 0.045) * R);
    ctx.stroke();
    ctx.strokeStyle = "rgba(255, 255, 255, 0.6)";
    ctx.lineWidth = Math.max(0.5, 0.035 * R);
    ctx.lineCap = "round";
    ctx.beginPath();
    if (round) ctx.arc(0, 0, w * 0.34, 1.1 * Math.PI, 1.4 * Math.PI);
    else {
      ctx.moveTo(-0.22 * w, -0.12 * h);
      ctx.lineTo(-0.08 * w, -0.3 * h);
    }
    ctx.stroke();
    ctx.restore();
  }
}

function bow(ctx, g, p) {
  const R = g.R;
  const r = HeadGeometry.radius(0.86, 1.02);
  const at = g.project(r * Math.sin(0.55), 0.86, r * Math.cos(0.55));
  if (at.d < -0.2) return;
  const k = Math.max(0.001, back(p));
  ctx.save();
  ctx.translate(at.x, at.y);
  ctx.rotate(0.35 + 0.3 * g.yaw);
  ctx.scale(Math.max(0.45, Math.cos(0.55 + g.yaw)) * k, k);
  const loops = lGradient(ctx, 0, -0.25 * R, 0, 0.25 * R, ["#FF8CC6", "#DB2777"]);
  ctx.fillStyle = loops;
  for (const n of [-1, 1]) {
    ctx.beginPath();
    ctx.moveTo(0, 0);
    ctx.bezierCurveTo(n * 0.2 * R, -0.34 * R, n * 0.5 * R, -0.26 * R, n * 0.44 * R, 0);
    ctx.bezierCurveTo(n * 0.5 * R, 0.26 * R, n * 0.2 * R, 0.3 * R, 0, 0);
    ctx.fill();
  }
  ctx.fillStyle = lGradient(ctx, 0, -0.1 * R, 0, 0.1 * R, ["#FFB3D9", "#C2185B"]);
  ctx.beginPath();
  ctx.ellipse(0, 0, 0.1 * R, 0.12 * R, 0, 0, TAU);
  ctx.fill();
  ctx.restore();
}

function scarf(ctx, g) {
  const R = g.R;
  const upper = g.ring(-0.34, 1.05);
  const lower = g.ring(-0.66, 1.05);
  const idx = g.frontIndices(upper);
  const [y0, y1] = yRange([...idx.map((i) => upper[i]), ...idx.map((i) => lower[i])]);
  poly(ctx, bandPolygon(lower, upper, idx));
  ctx.fillStyle = vGradient(ctx, y0, y1, ["#F87171", "#B91C1C"]);
  ctx.fill();
  const rU = HeadGeometry.radius(-0.34, 1.05);
  const rL = HeadGeometry.radius(-0.66, 1.05);
  ctx.fillStyle = "rgba(255, 255, 255, 0.85)";
  for (const t of [-1.2, -0.6, 0, 0.6, 1.2]) {
    const q = [
      g.project(rU * Math.sin(t - 0.05), -0.34, rU * Math.cos(t - 0.05)),
      g.project(rU * Math.sin(t + 0.05), -0.34, rU * Math.cos(t + 0.05)),
      g.project(rL * Math.sin(t + 0.05), -0.66, rL * Math.cos(t + 0.05)),
      g.project(rL * Math.sin(t - 0.05), -0.66, rL * Math.cos(t - 0.05)),
    ];
    if (q.some((p) => p.d <= 0)) continue;
    poly(ctx, q);
    ctx.fill();
  }
  // The hanging end swings with the accessory lag.
  const rm = HeadGeometry.radius(-0.5, 1.05);
  const a = g.project(rm * Math.sin(-0.55), -0.5, rm * Math.cos(-0.55));
  if (a.d <= 0) return;
  const len = 0.78 * g.ry;
  const w = 0.34 * R;
  const bx = a.x - 0.08 * R + 0.35 * R * g.physDx;
  const by = a.y + len;
  const end = new Path2D();
  end.moveTo(a.x - w / 2, a.y);
  end.lineTo(a.x + w / 2, a.y);
  end.quadraticCurveTo(a.x + w / 2, (a.y + by) / 2, bx + w / 2.2, by);
  end.lineTo(bx - w / 2.2, by);
  end.quadraticCurveTo(a.x - w / 2, (a.y + by) / 2, a.x - w / 2, a.y);
  end.closePath();
  ctx.fillStyle = vGradient(ctx, a.y, by, ["#EF4444", "#B91C1C"]);
  ctx.fill(end);
  ctx.save();
  ctx.clip(end);
  ctx.fillStyle = "rgba(255, 255, 255, 0.85)";
  for (const f of [0.5, 0.7]) {
    const y = a.y + len * f;
    ctx.fillRect(Math.min(a.x, bx) - w, y, Math.abs(bx - a.x) + 2 * w, 0.06 * R);
  }
  ctx.restore();
  ctx.strokeStyle = "#DC2626";
  ctx.lineWidth = Math.max(0.5, 0.04 * R);
  ctx.lineCap = "round";
  ctx.beginPath();
  for (let i = 0; i < 4; i++) {
    const x = bx - w / 2.2 + ((i + 0.5) * (w / 1.1)) / 4;
    ctx.moveTo(x, by);
    ctx.lineTo(x + 0.03 * R * g.physDx, by + 0.13 * R);
  }
  ctx.stroke();
}

function pumpkin(ctx, g) {
  const R = g.R;
  if (!g.tiny) {
    ctx.lineCap = "round";
    for (const t of [-1.15, -0.55, 0, 0.55, 1.15]) {
      const mid = g.project(Math.sin(t), 0, Math.cos(t));
      const w = clamp(mid.d);
      if (w <= 0.01) continue;
      for (const [shift, colour, width] of [
        [0, `rgba(150, 50, 0, ${0.22 * w})`, 0.07 * R],
        [0.07, `rgba(255, 220, 170, ${0.18 * w})`, 0.035 * R],
      ]) {
        ctx.strokeStyle = colour;
        ctx.lineWidth = Math.max(0.5, width);
        ctx.beginPath();
        let open = false;
        for (let e = -0.92; e <= 0.92 + 1e-9; e += 0.08) {
          const r = HeadGeometry.radius(e);
          const p = g.project(r * Math.sin(t + shift), e, r * Math.cos(t + shift));
          if (p.d < 0) {
            open = false;
            continue;
          }
          if (open) ctx.lineTo(p.x, p.y);
          else ctx.moveTo(p.x, p.y);
          open = true;
        }
        ctx.stroke();
      }
    }
  }
  const top = g.project(0, 0.97, 0);
  // Stem.
  ctx.save();
  ctx.translate(top.x, top.y);
  ctx.rotate(0.15 + 0.2 * g.physDx);
  ctx.fillStyle = lGradient(ctx, -0.08 * R, 0, 0.08 * R, 0, ["#65A30D", "#3F6212"]);
  ctx.beginPath();
  ctx.moveTo(-0.08 * R, 0.04 * R);
  ctx.quadraticCurveTo(-0.09 * R, -0.2 * R, -0.02 * R, -0.32 * R);
  ctx.lineTo(0.07 * R, -0.3 * R);
  ctx.quadraticCurveTo(0.02 * R, -0.18 * R, 0.08 * R, 0.04 * R);
  ctx.closePath();
  ctx.fill();
  ctx.restore();
  // Leaf with its vein.
  ctx.save();
  ctx.translate(top.x + 0.06 * R, top.y - 0.06 * R);
  ctx.rotate(-0.45);
  ctx.fillStyle = lGradient(ctx, 0, -0.1 * R, 0.4 * R, 0.1 * R, ["#84CC16", "#4D7C0F"]);
  ctx.beginPath();
  ctx.moveTo(0, 0);
  ctx.quadraticCurveTo(0.18 * R, -0.17 * R, 0.4 * R, 0);
  ctx.quadraticCurveTo(0.18 * R, 0.14 * R, 0, 0);
  ctx.fill();
  ctx.strokeStyle = "rgba(45, 80, 10, 0.6)";
  ctx.lineWidth = Math.max(0.4, 0.02 * R);
  ctx.beginPath();
  ctx.moveTo(0.02 * R, 0);
  ctx.lineTo(0.34 * R, 0);
  ctx.stroke();
  ctx.restore();
  if (!g.tiny) {
    ctx.strokeStyle = "#65A30D";
    ctx.lineWidth = Math.max(0.5, 0.028 * R);
    ctx.beginPath();
    const x0 = top.x - 0.06 * R;
    const y0 = top.y - 0.1 * R;
    ctx.moveTo(x0, y0);
    for (let a = 0; a <= 3 * Math.PI; a += 0.25) {
      const r = 0.03 * R + 0.025 * R * a;
      ctx.lineTo(x0 - 0.1 * R - r * Math.cos(a) + 0.1 * R, y0 - 0.05 * R - r * Math.sin(a));
    }
    ctx.stroke();
  }
}

function bunnyEars(ctx, g) {
  const R = g.R;
  for (const n of [-1, 1]) {
    const base = g.project(0.45 * n, 0.92, 0);
    ctx.save();
    ctx.translate(base.x, base.y);
    ctx.rotate(n * 0.14 + 0.25 * g.physDx);
    ctx.scale(Math.max(0.35, Math.abs(Math.cos(g.yaw))), 1);
    ctx.fillStyle = "#F9F0F0";
    ctx.beginPath();
    ctx.ellipse(0, -0.4 * R, 0.17 * R, 0.425 * R, 0, 0, TAU);
    ctx.fill();
    ctx.strokeStyle = "rgba(120, 100, 100, 0.18)";
    ctx.lineWidth = Math.max(0.5, 0.025 * R);
    ctx.stroke();
    ctx.fillStyle = "rgba(252, 165, 165, 0.7)";
    ctx.beginPath();
    ctx.ellipse(0, -0.42 * R, 0.08 * R, 0.3 * R, 0, 0, TAU);
    ctx.fill();
    ctx.restore();
  }
}

// Which outfit pieces go behind the body ("rear") and in front of it ("front").
function piecesOf(outfit, g, part) {
  if (FACE.has(outfit)) return (part === "rear") === g.facingAway;
  if (outfit === "crown" || outfit === "witchHat") return true;
  if (outfit === "bunnyEars") return part === "rear";
  return HATS.has(outfit) && part === "front";
}

function paintPiece(ctx, outfit, g, presence, part) {
  ctx.save();
  if (HATS.has(outfit) || outfit === "bunnyEars") hatEntrance(ctx, g, presence);
  else if (outfit === "sunglasses" || outfit === "roundGlasses") ctx.translate(0, (1 - presence) * 0.25 * g.ry);
  else if (outfit === "scarf") ctx.translate(0, (1 - presence) * 0.3 * g.ry);
  switch (outfit) {
    case "crown":
      if (part === "rear") crownRear(ctx, g);
      else crownFront(ctx, g);
      break;
    case "witchHat":
      if (part === "rear") witchRear(ctx, g);
      else witchFront(ctx, g);
      break;
    case "beanie":
      beanie(ctx, g);
      break;
    case "santaHat":
      santaHat(ctx, g);
      break;
    case "partyHat":
      partyHat(ctx, g);
      break;
    case "sunglasses":
      glasses(ctx, g, false);
      break;
    case "roundGlasses":
      glasses(ctx, g, true);
      break;
    case "bow":
      bow(ctx, g, presence);
      break;
    case "scarf":
      scarf(ctx, g);
      break;
    case "pumpkin":
      pumpkin(ctx, g);
      break;
    case "bunnyEars":
      bunnyEars(ctx, g);
      break;
    default:
      break;
  }
  ctx.restore();
}

// One canvas, shared by every pet of the page, on which a fading outfit is painted before it is laid
// over the pet at once, so its overlapping pieces fade as one.
let fadeCanvas = null;

function fadeContext(ctx) {
  const w = ctx.canvas.width;
  const h = ctx.canvas.height;
  if (!fadeCanvas) {
    fadeCanvas = typeof OffscreenCanvas === "function" ? new OffscreenCanvas(w, h) : document.createElement("canvas");
    fadeCanvas.width = w;
    fadeCanvas.height = h;
  } else if (fadeCanvas.width < w || fadeCanvas.height < h) {
    fadeCanvas.width = Math.max(fadeCanvas.width, w);
    fadeCanvas.height = Math.max(fadeCanvas.height, h);
  }
  const f = fadeCanvas.getContext("2d");
  f.setTransform(1, 0, 0, 1, 0, 0);
  f.globalAlpha = 1;
  f.clearRect(0, 0, w, h);
  f.setTransform(ctx.getTransform());
  return f;
}

export function fadeCanvasSize() {
  return fadeCanvas ? [fadeCanvas.width, fadeCanvas.height] : null;
}

// Paints one part ("rear" or "front") of an outfit at visibility `vis`.
export function paintOutfitPart(ctx, outfit, g, presence, vis, part) {
  if (!(vis >= 0.005) || !piecesOf(outfit, g, part)) return;
  if (vis >= 0.999) {
    paintPiece(ctx, outfit, g, presence, part);
    return;
  }
  const f = fadeContext(ctx);
  paintPiece(f, outfit, g, presence, part);
  ctx.save();
  ctx.globalAlpha *= vis;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  const w = ctx.canvas.width;
  const h = ctx.canvas.height;
  ctx.drawImage(fadeCanvas, 0, 0, w, h, 0, 0, w, h);
  ctx.restore();
}
