// Painting the creature on a 2D canvas: body, glass, tint, blush, eyes, mouth slot, badge,
// particles and the dance sway. Vector paths and gradients only; everything comes from the
// engine's fields of this frame.
import { clamp, lerp } from "./anim.js";
import { CANVAS_FONTS } from "./model.js";
import { HeadGeometry, paintOutfitPart, outfitVisibility, rollsRigidly } from "./outfits.js";

const TAU = Math.PI * 2;
const SUPER = 20 / 27;

export const EYE_COLOR = "rgb(26, 20, 18)";
const MINI_EYE_COLOR = "rgb(16, 19, 26)";
const Z_FONT = `700 20px ${CANVAS_FONTS}`;

export function rgb(c, alpha = 1) {
  const r = Math.round(clamp(c[0]) * 255);
  const g = Math.round(clamp(c[1]) * 255);
  const b = Math.round(clamp(c[2]) * 255);
  return alpha >= 1 ? `rgb(${r}, ${g}, ${b})` : `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

// How much of a fading outfit is drawn. Where the pet's window is cut to the pet's outline (no
// compositor shows its transparent pixels, `crispFades`), a half-transparent pixel shows as its
// colour darkened towards black: there the outfit comes and goes in one step, halfway through.
export function fadeAlpha(pet, alpha) {
  if (!pet.crispFades) return alpha;
  return alpha >= 0.5 ? 1 : 0;
}

// A box's size can come from a spring that swings below nothing: such a box (or one of no number)
// has a body of no size, which draws nothing, where a negative radius would throw.
export function boxGeometry(pet, w, h) {
  const R = 0.3 * (w > 0 ? w : 0);
  return {
    R,
    rx: 1.14 * R,
    ry: 0.88 * R,
    cx: w / 2 + pet.ox * R,
    cy: h / 2 + pet.particleOverhang / 2 + pet.oy * R + 0.06 * R,
  };
}

// Where the ray from the centre along (c, s) leaves a rounded rectangle.
function rayToRoundedRect(c, s, a, b, r) {
  const tx = Math.abs(c) > 1e-9 ? a / Math.abs(c) : Infinity;
  const ty = Math.abs(s) > 1e-9 ? b / Math.abs(s) : Infinity;
  let t = Math.min(tx, ty);
  const px = t * c;
  const py = t * s;
  if (Math.abs(px) > a - r && Math.abs(py) > b - r) {
    const kx = Math.sign(c) * (a - r);
    const ky = Math.sign(s) * (b - r);
    const dc = c * kx + s * ky;
    const disc = dc * dc - (kx * kx + ky * ky) + r * r;
    t = dc + Math.sqrt(Math.max(0, disc));
  }
  return [t * c, t * s];
}

// The blob's outline; with `morph` it turns into a rounded box.
export function bodyPath(R, morph) {
  const rx = 1.14 * R;
  const ry = 0.88 * R;
  const path = new Path2D();
  for (let i = 0; i < 72; i++) {
    const th = (i / 72) * TAU;
    const c = Math.cos(th);
    const s = Math.sin(th);
    let x = rx * Math.sign(c) * Math.abs(c) ** SUPER;
    let y = ry * Math.sign(s) * Math.abs(s) ** SUPER;
    if (morph >= 0.005) {
      const [bx, by] = rayToRoundedRect(c, s, R, 0.94 * R, 0.42 * R);
      x += (bx - x) * morph;
      y += (by - y) * morph;
    }
    if (i === 0) path.moveTo(x, y);
    else path.lineTo(x, y);
  }
  path.closePath();
  return path;
}

function glassShading(ctx, body, R, rx, ry, s) {
  if (s <= 0) return;
  ctx.save();
  ctx.clip(body);
  let g = ctx.createLinearGradient(0, -ry, 0, 0.1 * ry);
  g.addColorStop(0, `rgba(255, 255, 255, ${0.46 * s})`);
  g.addColorStop(0.5, `rgba(255, 255, 255, ${0.12 * s})`);
  g.addColorStop(1, "rgba(255, 255, 255, 0)");
  ctx.fillStyle = g;
  ctx.fillRect(-2 * rx, -2 * ry, 4 * rx, 4 * ry);

  g = ctx.createLinearGradient(0, ry, 0, 0.3 * ry);
  g.addColorStop(0, `rgba(0, 0, 0, ${0.18 * s})`);
  g.addColorStop(1, "rgba(0, 0, 0, 0)");
  ctx.fillStyle = g;
  ctx.fillRect(-2 * rx, -2 * ry, 4 * rx, 4 * ry);

  g = ctx.createRadialGradient(0.12 * rx, 1.05 * ry, 0, 0.12 * rx, 1.05 * ry, 0.95 * R);
  g.addColorStop(0, `rgba(255, 255, 255, ${0.3 * s})`);
  g.addColorStop(0.45, `rgba(255, 255, 255, ${0.08 * s})`);
  g.addColorStop(1, "rgba(255, 255, 255, 0)");
  ctx.fillStyle = g;
  ctx.fillRect(-2 * rx, -2 * ry, 4 * rx, 4 * ry);

  ctx.save();
  ctx.translate(-0.34 * rx, -0.58 * ry);
  ctx.rotate(-0.38);
  ctx.scale(1.9, 0.62);
  g = ctx.createRadialGradient(0, 0, 0, 0, 0, 0.26 * R);
  g.addColorStop(0, `rgba(255, 255, 255, ${0.78 * s})`);
  g.addColorStop(0.55, `rgba(255, 255, 255, ${0.22 * s})`);
  g.addColorStop(1, "rgba(255, 255, 255, 0)");
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(0, 0, 0.26 * R, 0, TAU);
  ctx.fill();
  ctx.restore();

  g = ctx.createLinearGradient(-rx, -ry, rx, ry);
  g.addColorStop(0, `rgba(255, 255, 255, ${0.95 * s})`);
  g.addColorStop(0.32, `rgba(255, 255, 255, ${0.12 * s})`);
  g.addColorStop(0.68, `rgba(255, 255, 255, ${0.06 * s})`);
  g.addColorStop(1, `rgba(255, 255, 255, ${0.55 * s})`);
  ctx.strokeStyle = g;
  ctx.lineWidth = Math.max(0.9, 0.11 * R);
  ctx.stroke(body);
  ctx.strokeStyle = `rgba(255, 255, 255, ${0.28 * s})`;
  ctx.lineWidth = Math.max(0.5, 0.035 * R);
  ctx.stroke(body);
  ctx.restore();
}

function bodyGradient(ctx, rx, ry, from, to) {
  const g = ctx.createLinearGradient(0.7 * rx, -0.85 * ry, -0.8 * rx, 0.9 * ry);
  g.addColorStop(0, from);
  g.addColorStop(1, to);
  return g;
}

// The body's fill: solid colour or white glass, pumpkin colours, the state's tint, vignette and
// highlight. `pumpkin` is the alpha of the pumpkin colours (0 when they do not apply).
export function paintBodyFill(ctx, body, { R, rx, ry }, { bodyColor, glass, pumpkin, tint, color, vignette = true }) {
  if (bodyColor) {
    ctx.fillStyle = rgb(bodyColor);
    ctx.fill(body);
    glassShading(ctx, body, R, rx, ry, glass);
    if (!(pumpkin > 0)) return;
  } else {
    ctx.fillStyle = bodyGradient(ctx, rx, ry, "rgb(237, 237, 239)", "rgb(196, 197, 202)");
    ctx.fill(body);
  }
  if (pumpkin > 0) {
    ctx.globalAlpha = pumpkin;
    ctx.fillStyle = bodyGradient(ctx, rx, ry, "#FFA94D", "#E8590C");
    ctx.fill(body);
    ctx.globalAlpha = 1;
  }
  if (tint > 0.01) {
    const g = ctx.createLinearGradient(0, ry, 0, -ry);
    g.addColorStop(0, rgb(color, 0.72 * tint));
    g.addColorStop(1, rgb(color, 0));
    ctx.fillStyle = g;
    ctx.fill(body);
  }
  if (vignette) {
    let g = ctx.createRadialGradient(0, 0, 0.15 * R, 0, 0, 1.25 * R);
    g.addColorStop(0, "rgba(0, 0, 0, 0)");
    g.addColorStop(0.6, "rgba(0, 0, 0, 0)");
    g.addColorStop(1, "rgba(0, 0, 0, 0.2)");
    ctx.fillStyle = g;
    ctx.fill(body);
    g = ctx.createRadialGradient(0.34 * rx, -0.46 * ry, 0, 0.34 * rx, -0.46 * ry, 0.42 * R);
    g.addColorStop(0, "rgba(255, 255, 255, 0.55)");
    g.addColorStop(1, "rgba(255, 255, 255, 0)");
    ctx.fillStyle = g;
    ctx.fill(body);
  }
  if (!bodyColor) glassShading(ctx, body, R, rx, ry, glass);
}

export function roundedBar(ctx, x, y, w, h, r = Math.min(w, h) / 2) {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, Math.max(0, Math.min(r, w / 2, h / 2)));
}

export function heartPath(ctx, t) {
  ctx.beginPath();
  ctx.moveTo(0, 0.38 * t);
  ctx.bezierCurveTo(-1.05 * t, -0.15 * t, -0.5 * t, -0.95 * t, 0, -0.38 * t);
  ctx.bezierCurveTo(0.5 * t, -0.95 * t, 1.05 * t, -0.15 * t, 0, 0.38 * t);
  ctx.closePath();
}

export function starPath(ctx, outer, inner, turn = 0) {
  ctx.beginPath();
  for (let i = 0; i < 10; i++) {
    const a = turn - Math.PI / 2 + (i * Math.PI) / 5;
    const r = i % 2 ? inner : outer;
    const x = Math.cos(a) * r;
    const y = Math.sin(a) * r;
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.closePath();
}

// The shape the eyes show this frame.
export function eyeShape(pet) {
  let shape = pet.eyeOverride ?? pet.row.eye;
  if (!pet.isMini && pet.dancingLevel > 0.15 && (pet.state === "idle" || pet.state === "finished")) shape = "happy";
  if (pet.morph > 0.5) {
    if (pet.chewing) shape = "happy";
    if (pet.slotHTarget > 0.05 || pet.slotH > 0.1) shape = "cup";
  }
  return shape;
}

function wrapAngle(a) {
  return a - TAU * Math.floor((a + Math.PI) / TAU);
}

// Where each eye sits, or null for an eye turned out of sight. Also used to put glasses on.
export function eyePlaces(pet, R, rigid) {
  const rx = 1.14 * R;
  const ry = 0.88 * R;
  const places = [];
  for (const n of [-1, 1]) {
    const h = 0.37 * n + pet.yaw;
    const f = wrapAngle(-0.12 + pet.pitch + (rigid ? 0 : pet.roll));
    if (Math.cos(h) * Math.cos(f) <= 0.04) {
      places.push(null);
      continue;
    }
    places.push({
      n,
      h,
      f,
      x: Math.sin(h) * Math.cos(f) * rx,
      y: -Math.sin(f) * ry + 0.14 * ry * pet.morph,
      kx: lerp(Math.max(0.18, Math.cos(h)), 1, 0.7 * pet.morph),
      ky: lerp(Math.max(0.18, Math.cos(f)), 1, 0.7 * pet.morph),
    });
  }
  return places;
}

function pill(ctx, W, H) {
  roundedBar(ctx, -W / 2, -H / 2, W, H);
  ctx.fill();
}

function arcStroke(ctx, cx, cy, r, a0, a1, width) {
  ctx.beginPath();
  ctx.arc(cx, cy, Math.max(0, r), a0, a1);
  ctx.lineWidth = width;
  ctx.lineCap = "round";
  ctx.stroke();
}

function paintEye(ctx, shape, n, W, H, open, time) {
  switch (shape) {
    case "wide":
      return pill(ctx, 1.16 * W, Math.max(1.12 * H * open, 0.3 * 1.16 * W));
    case "dot":
      ctx.beginPath();
      ctx.arc(0, 0, Math.max(0, 0.45 * W), 0, TAU);
      return ctx.fill();
    case "line":
      ctx.rotate(-0.2 * n);
      return pill(ctx, 1.56 * W, 0.42 * W);
    case "flat":
      return pill(ctx, 1.44 * W, 0.4 * W);
    case "happy":
      return arcStroke(ctx, 0, 0.18 * H, 0.82 * W, 1.12 * Math.PI, 1.88 * Math.PI, 0.5 * W);
    case "closed":
      return arcStroke(ctx, 0, -0.08 * H, 0.78 * W, 0.15 * Math.PI, 0.85 * Math.PI, 0.36 * W);
    case "spiral": {
      ctx.beginPath();
      const spin = 9 * n * time;
      for (let a = 0; a <= 4.4 * Math.PI + 1e-9; a += 0.2) {
        const r = 0.06 * W + 0.058 * W * a;
        const x = Math.cos(a + spin) * r;
        const y = Math.sin(a + spin) * r;
        if (a === 0) ctx.moveTo(x, y);
        else ctx.lineTo(x, y);
      }
      ctx.lineWidth = 0.22 * W;
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
      return ctx.stroke();
    }
    case "heart":
      ctx.fillStyle = "#FF4D6D";
      heartPath(ctx, 1.2 * W);
      return ctx.fill();
    case "star":
      ctx.fillStyle = "#F7B32B";
      starPath(ctx, 1.05 * W, 0.46 * W, 1.5 * n * time);
      return ctx.fill();
    case "tired": {
      const top = -0.02 * H;
      const h = 0.38 * H;
      ctx.beginPath();
      ctx.roundRect(-W / 2, top, W, h, [0, 0, Math.min(W / 2, h), Math.min(W / 2, h)]);
      ctx.fill();
      return pill(ctx, 1.24 * W, 0.22 * W);
    }
    case "wink":
      if (n < 0) return pill(ctx, W, Math.max(H * open, 0.3 * W));
      return arcStroke(ctx, 0, 0.18 * H, 0.82 * W, 1.12 * Math.PI, 1.88 * Math.PI, 0.5 * W);
    case "cup": {
      const h = Math.max(H * open, 0.3 * W);
      const r = Math.min(W / 2, h / 2);
      ctx.beginPath();
      ctx.roundRect(-W / 2, -h / 2, W, h, [0, 0, r, r]);
      return ctx.fill();
    }
    default:
      return pill(ctx, W, Math.max(H * open, 0.3 * W));
  }
}

export function paintEyes(ctx, pet, R, rigid, time) {
  const shape = eyeShape(pet);
  const color = pet.isMini ? MINI_EYE_COLOR : EYE_COLOR;
  const big = pet.isMini ? 1.9 : 1;
  const W = 0.25 * R * pet.es * big;
  const H = 0.27 * R * pet.es * big;
  // An eye scale swung below nothing shows no eyes (their arcs would take a negative radius).
  if (!(W > 0)) return;
  for (const e of eyePlaces(pet, R, rigid)) {
    if (!e) continue;
    ctx.save();
    ctx.translate(e.x, e.y);
    ctx.scale(e.kx, e.ky);
    ctx.fillStyle = color;
    ctx.strokeStyle = color;
    paintEye(ctx, shape, e.n, W, H, pet.open, time);
    ctx.restore();
  }
}

function paintSlot(ctx, body, R, morph, slotH) {
  ctx.save();
  ctx.clip(body);
  const rim = -R * (0.88 + 0.06 * morph);
  const top = rim + 0.08 * R * morph;
  const width = 1.8 * R * morph;
  const height = slotH * R * morph;
  ctx.strokeStyle = `rgba(255, 255, 255, ${0.55 * morph})`;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(-0.9 * R * morph, rim + 1);
  ctx.lineTo(0.9 * R * morph, rim + 1);
  ctx.stroke();
  if (height > 0.8) {
    const g = ctx.createLinearGradient(0, top, 0, top + height);
    g.addColorStop(0, "rgb(7, 8, 10)");
    g.addColorStop(1, "rgb(16, 19, 26)");
    ctx.fillStyle = g;
    roundedBar(ctx, -width / 2, top, width, height, Math.min(height / 2, 0.2 * R));
    ctx.fill();
    if (height > 4) {
      ctx.strokeStyle = `rgba(255, 255, 255, ${0.28 * morph})`;
      ctx.beginPath();
      ctx.moveTo(-width / 2 + 2, top + height - 0.5);
      ctx.lineTo(width / 2 - 2, top + height - 0.5);
      ctx.stroke();
    }
  }
  ctx.restore();
}

function disc(ctx, x, y, r, style) {
  ctx.fillStyle = style;
  ctx.beginPath();
  ctx.arc(x, y, Math.max(0, r), 0, TAU);
  ctx.fill();
}

const frac = (v) => v - Math.floor(v);

export function paintBadge(ctx, pet, geo, time) {
  const { R, cx, cy } = geo;
  const badge = pet.badge;
  const colour = rgb(badge.color);
  ctx.save();
  ctx.translate(cx - 0.72 * R * pet.sx, cy - 0.72 * R * pet.sy);
  const s = pet.badgeS * (pet.isMini ? 1.25 : 1);
  ctx.scale(s, s);
  switch (badge.kind) {
    case "dots":
      if (pet.isMini) {
        disc(ctx, 0, 0, 0.2 * R, "#000");
        disc(ctx, 0, 0, 0.22 * R * (1 + 0.25 * Math.sin(TAU * frac(2.4 * time))), colour);
      } else {
        ctx.fillStyle = colour;
        roundedBar(ctx, -0.36 * R, -0.18 * R, 0.72 * R, 0.36 * R);
        ctx.fill();
        for (let i = 0; i < 3; i++) {
          const g = frac(2.4 * time - 0.22 * i);
          disc(ctx, (i - 1) * 0.18 * R, 0, 0.055 * R * (1 + 0.4 * Math.max(0, Math.sin(TAU * g))), "#fff");
        }
      }
      break;
    case "bang":
    case "question":
      disc(ctx, 0, 0, 0.3 * R, "#000");
      disc(ctx, 0, 0, 0.23 * R, colour);
      if (!pet.isMini) {
        ctx.fillStyle = "#fff";
        ctx.font = `900 ${0.32 * R}px ${CANVAS_FONTS}`;
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillText(badge.kind === "bang" ? "!" : "?", 0, 0.02 * R);
      }
      break;
    default:
      disc(ctx, 0, 0, 0.2 * R, "#000");
      disc(ctx, 0, 0, 0.135 * R, colour);
  }
  ctx.restore();
}

function dropPath(ctx, h) {
  const w = 0.62 * h;
  ctx.beginPath();
  ctx.moveTo(0, -h / 2);
  ctx.bezierCurveTo(w * 0.35, -h * 0.15, w / 2, h * 0.05, w / 2, h * 0.18);
  ctx.arc(0, h * 0.18, w / 2, 0, Math.PI);
  ctx.bezierCurveTo(-w / 2, h * 0.05, -w * 0.35, -h * 0.15, 0, -h / 2);
  ctx.closePath();
}

export function paintParticles(ctx, pet, geo) {
  const { R, cx, cy } = geo;
  for (const p of pet.particles) {
    if (!(p.age > 0)) continue;
    const q = p.age / p.life;
    const alpha = q < 0.2 ? q / 0.2 : 1 - (q - 0.2) / 0.8;
    if (alpha <= 0) continue;
    const f = R * p.size * (1 + 0.4 * q);
    ctx.save();
    ctx.globalAlpha = clamp(alpha);
    ctx.translate(cx + (p.x + p.vx * p.age) * 1.3 * R, cy + (p.y + p.vy * p.age) * 1.3 * R);
    switch (p.type) {
      case "heart":
        ctx.rotate(0.3 * Math.sin(6 * p.age));
        ctx.fillStyle = "#FF4D6D";
        heartPath(ctx, f);
        ctx.fill();
        break;
      case "star":
        ctx.fillStyle = "#F7B32B";
        starPath(ctx, f, 0.45 * f, p.rotation + 2 * p.age);
        ctx.fill();
        break;
      case "spark":
        ctx.fillStyle = "#fff";
        starPath(ctx, 0.8 * f, 0.18 * f, p.rotation + 2 * p.age);
        ctx.fill();
        break;
      case "sweat":
        ctx.fillStyle = "#7CC7FF";
        dropPath(ctx, 1.6 * f);
        ctx.fill();
        break;
      case "z":
        // One font size for every z (the canvas keeps parsed fonts by their text); the size comes
        // from the scale.
        ctx.scale((1.9 * f) / 20, (1.9 * f) / 20);
        ctx.fillStyle = "rgb(209, 219, 235)";
        ctx.font = Z_FONT;
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillText("z", 0, 0);
        break;
      default:
        break;
    }
    ctx.restore();
  }
}

export function paintDance(pet, ctx, w, h) {
  if (!(pet.dancingLevel > 0.001)) return;
  const time = pet.seconds();
  const beat = (112 / 60) * time;
  const a = Math.abs(Math.sin(Math.PI * beat));
  const b = (1 - a) ** 6;
  const L = pet.dancingLevel;
  const { R, cx, cy } = boxGeometry(pet, w, h);
  const px = cx;
  const py = cy + 0.88 * R;
  ctx.translate(px, py);
  ctx.translate(0.08 * R * L * Math.sin(Math.PI * beat), -0.2 * R * L * a);
  ctx.rotate(0.1 * L * Math.sin(Math.PI * beat));
  ctx.scale(1 + 0.045 * b * L, 1 - 0.06 * b * L);
  ctx.translate(-px, -py);
}

export function paintPet(pet, ctx, w, h) {
  const geo = boxGeometry(pet, w, h);
  const { R, rx, ry, cx, cy } = geo;
  if (!(R > 0)) return;
  const time = pet.seconds();
  const wearing = !pet.isMini && pet.outfit !== "none";
  const rigid = rollsRigidly(pet);
  const vis = wearing ? fadeAlpha(pet, outfitVisibility(pet)) : 0;
  const head = vis >= 0.005 ? new HeadGeometry(R, pet.yaw, pet.pitch, pet.physDx, pet.physDy) : null;
  if (head) head.eyes = eyePlaces(pet, R, true);

  ctx.save();
  if (rigid) {
    ctx.translate(cx, cy);
    ctx.rotate(pet.roll);
    ctx.translate(-cx, -cy);
  }
  ctx.translate(cx, cy);
  ctx.rotate(pet.tilt);
  ctx.scale(pet.sx, pet.sy);

  if (head) paintOutfitPart(ctx, pet.outfit, head, pet.outfitPresence, vis, "rear");

  const body = bodyPath(R, pet.morph >= 0.005 ? pet.morph : 0);
  const pumpkin = !pet.isMini && pet.outfit === "pumpkin" ? Math.min(1, 2.5 * pet.outfitPresence) * (1 - pet.morph) : 0;
  paintBodyFill(ctx, body, geo, {
    bodyColor: pet.bodyColor,
    glass: pet.glass,
    pumpkin,
    tint: pet.tint * (1 - pet.morph),
    color: pet.col,
  });

  const u = Math.max(pet.blush, pet.tint * 0.5) * (1 - pet.morph);
  if (u > 0.01) {
    ctx.save();
    ctx.clip(body);
    ctx.fillStyle = `rgba(255, 120, 150, ${0.5 * u})`;
    for (const n of [-1, 1]) {
      ctx.beginPath();
      ctx.ellipse(n * 0.55 * rx + 0.8 * rx * Math.sin(pet.yaw), 0.2 * ry, 0.17 * R, 0.1 * R, 0, 0, TAU);
      ctx.fill();
    }
    ctx.restore();
  }

  paintEyes(ctx, pet, R, rigid, time);
  if (pet.morph > 0.05) paintSlot(ctx, body, R, pet.morph, pet.slotH);
  if (head) paintOutfitPart(ctx, pet.outfit, head, pet.outfitPresence, vis, "front");
  ctx.restore();

  if (pet.badge && pet.badgeS > 0.01 && pet.morph < 0.25) paintBadge(ctx, pet, geo, time);
  paintParticles(ctx, pet, geo);
}
