// The launch greeting: the assistant's bot grows out of the bar, pops up, waves, looks around,
// tucks its hands, shows a badge and tints blue, in front of a dark card with falling light streaks
// and a ring of sparks. Drawn from the time since the start alone, so any frame can be drawn again.
import { BRAND_COLOR } from "../i18n.js";

export const WIDTH = 640;
export const HEIGHT = 150;
export const COMPLETE_S = 4.65;
const END_S = 4.6;

const MARKS = {
  popStart: 1.3,
  popEnd: 1.45,
  look: 2.4,
  tuckStart: 2.45,
  tuckEnd: 2.7,
  badge: 2.72,
  downStart: 2.85,
  downEnd: 3.45,
  blink: 3.7,
  tintStart: 3.85,
  tintEnd: 4.15,
};

const clamp01 = (v) => Math.min(1, Math.max(0, v));
const span = (t, a, b) => clamp01((t - a) / (b - a));
const out = (t) => 1 - (1 - t) ** 3;
const inOut = (t) => (t < 0.5 ? 4 * t ** 3 : 1 - (-2 * t + 2) ** 3 / 2);
const back = (t) => 1 + 2.7 * (t - 1) ** 3 + 1.7 * (t - 1) ** 2;

// A repeatable pseudo-random sequence: the streaks and sparks look the same at every launch.
function sequence(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

const STREAKS = (() => {
  const r = sequence(7);
  return Array.from({ length: 70 }, () => ({ x: 20 + r() * 600, delay: 0.9 + r() * 1.6, speed: 90 + r() * 160, len: 10 + r() * 26, alpha: 0.25 + r() * 0.5 }));
})();
const SPARKS = (() => {
  const r = sequence(11);
  return Array.from({ length: 90 }, (_, i) => ({ angle: (i / 90) * Math.PI * 2 + r() * 0.05, speed: 110 + r() * 120, size: 0.8 + r() * 1.6 }));
})();

function hexToRgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function drawGreeting(ctx, t) {
  t = Math.min(t, END_S);
  ctx.clearRect(0, 0, WIDTH, HEIGHT);

  // The card.
  const cardIn = out(span(t, 0.15, 0.7));
  ctx.save();
  ctx.globalAlpha = cardIn;
  ctx.fillStyle = "#141518";
  roundRect(ctx, 10, 36, 620, 104, 20);
  ctx.fill();
  ctx.clip();
  // Falling streaks.
  for (const s of STREAKS) {
    const age = t - s.delay;
    if (age <= 0) continue;
    const y = 36 + age * s.speed;
    if (y - s.len > 140) continue;
    const g = ctx.createLinearGradient(0, y - s.len, 0, y);
    g.addColorStop(0, "rgba(142,197,255,0)");
    g.addColorStop(1, `rgba(142,197,255,${s.alpha * (1 - span(t, 3.8, END_S))})`);
    ctx.fillStyle = g;
    ctx.fillRect(s.x, y - s.len, 1.5, s.len);
  }
  ctx.restore();

  const cx = WIDTH / 2;
  // Grows out of the bar, then pops up.
  const grow = out(span(t, 0.3, 1.3));
  const pop = back(span(t, MARKS.popStart, MARKS.popEnd));
  const down = inOut(span(t, MARKS.downStart, MARKS.downEnd));
  const cy = 10 + grow * 62 - pop * 8 + down * 4;
  const r = 6 + grow * 22 + pop * 2;

  // Ring of sparks at the pop.
  const ringAge = t - MARKS.popStart;
  if (ringAge > 0 && ringAge < 1.4) {
    const fade = 1 - ringAge / 1.4;
    ctx.fillStyle = `rgba(255,255,255,${0.8 * fade})`;
    for (const s of SPARKS) {
      const d = r + ringAge * s.speed;
      ctx.beginPath();
      ctx.arc(cx + Math.cos(s.angle) * d, cy + Math.sin(s.angle) * d * 0.55, s.size, 0, Math.PI * 2);
      ctx.fill();
    }
  }

  // The body, tinting blue at the end.
  const tint = inOut(span(t, MARKS.tintStart, MARKS.tintEnd));
  const [br, bg, bb] = hexToRgb(BRAND_COLOR);
  const mix = (a, b) => Math.round(a + (b - a) * tint);
  ctx.fillStyle = `rgb(${mix(236, br)},${mix(238, bg)},${mix(242, bb)})`;
  ctx.beginPath();
  ctx.ellipse(cx, cy, r * 1.14, r * 0.88, 0, 0, Math.PI * 2);
  ctx.fill();

  // Hands: a wave after the pop, tucked away from 2.45 s.
  const tuck = inOut(span(t, MARKS.tuckStart, MARKS.tuckEnd));
  const handsOut = out(span(t, MARKS.popEnd, 1.7)) * (1 - tuck);
  if (handsOut > 0.01) {
    const wave = Math.sin((t - MARKS.popEnd) * 14) * 0.5;
    for (const side of [-1, 1]) {
      const a = side === 1 ? -0.9 + wave : 0.6;
      const hx = cx + side * (r * 1.14 + 6 * handsOut) + Math.cos(a) * 4 * side;
      const hy = cy - Math.sin(a) * 8 * handsOut;
      ctx.beginPath();
      ctx.arc(hx, hy, 5 * handsOut, 0, Math.PI * 2);
      ctx.fill();
    }
  }

  // Eyes: look around, look at the viewer at 2.4 s, look down, blink at 3.7 s.
  const lookAround = t < MARKS.look ? Math.sin(Math.max(0, t - MARKS.popEnd) * 5) * 0.5 : 0;
  const ex = lookAround * r * 0.25;
  const ey = down * r * 0.12;
  const blink = Math.abs(t - MARKS.blink) < 0.08 ? 0.15 : 1;
  ctx.fillStyle = "#0B0C0E";
  for (const side of [-1, 1]) {
    ctx.beginPath();
    ctx.ellipse(cx + side * r * 0.36 + ex, cy - r * 0.05 + ey, r * 0.11, r * 0.2 * blink * grow, 0, 0, Math.PI * 2);
    ctx.fill();
  }

  // The badge.
  const badge = back(span(t, MARKS.badge, MARKS.badge + 0.28));
  if (badge > 0.01) {
    ctx.fillStyle = BRAND_COLOR;
    ctx.beginPath();
    ctx.arc(cx + r * 0.95, cy - r * 0.75, 5 * badge, 0, Math.PI * 2);
    ctx.fill();
  }
}

function roundRect(ctx, x, y, w, h, radius) {
  ctx.beginPath();
  ctx.moveTo(x + radius, y);
  ctx.arcTo(x + w, y, x + w, y + h, radius);
  ctx.arcTo(x + w, y + h, x, y + h, radius);
  ctx.arcTo(x, y + h, x, y, radius);
  ctx.arcTo(x, y, x + w, y, radius);
  ctx.closePath();
}
