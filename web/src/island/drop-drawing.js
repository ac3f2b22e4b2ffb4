// Paints one state of the drop sequence (drop-sequence.js) on its 640 by 176 canvas: the drop card,
// the file icon at the pointer, the pet that swallows it, the upload bar and the choice that follows.
import { BRAND_COLOR } from "../i18n.js";
import { DROP } from "./drop-sequence.js";

const GREEN = "#34D399";
const TEXT = "#F5F6F8";
const CARD = "#141518";
const DIM = "rgba(245, 246, 248, 0.55)";
const FONT = 'system-ui, "Noto Sans", sans-serif';

// The two buttons of the choice, in canvas points.
export const BUTTONS = Object.freeze({
  ask: { x: 140, y: 128, width: 190, height: 28 },
  cancel: { x: 340, y: 128, width: 90, height: 28 },
});

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
}

// A text at most `width` wide: shrunk to fit down to 60 % of its size. `halo`: a rim of the card's
// colour around its letters, which keeps them readable over the pet.
function fitText(ctx, text, x, y, size, weight, width, halo = false) {
  let s = size;
  ctx.font = `${weight} ${s}px ${FONT}`;
  const w = ctx.measureText(text).width;
  if (w > width) s = Math.max(size * 0.6, (size * width) / w);
  ctx.font = `${weight} ${s}px ${FONT}`;
  if (halo) {
    ctx.save();
    ctx.lineJoin = "round";
    ctx.lineWidth = 4;
    ctx.strokeStyle = CARD;
    ctx.strokeText(text, x, y, width);
    ctx.restore();
  }
  ctx.fillText(text, x, y, width);
}

function card(ctx, s, texts) {
  const c = DROP.card;
  ctx.save();
  ctx.fillStyle = CARD;
  roundRect(ctx, c.x, c.y, c.width, c.height, c.radius);
  ctx.fill();
  if (s.filled) {
    const wash = ctx.createRadialGradient(320, 104, 10, 320, 104, 330);
    wash.addColorStop(0, "rgba(52, 211, 153, 0.28)");
    wash.addColorStop(1, "rgba(52, 211, 153, 0)");
    ctx.fillStyle = wash;
    ctx.fill();
  }
  if (s.card > 0) {
    ctx.globalAlpha = s.card;
    ctx.setLineDash([7, 6]);
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = texts.over ? GREEN : "rgba(255, 255, 255, 0.28)";
    roundRect(ctx, c.x + 8, c.y + 8, c.width - 16, c.height - 16, c.radius - 6);
    ctx.stroke();
  }
  ctx.restore();
}

// The card's texts, painted over the pet that follows the file across them: they stay readable
// wherever it is.
function cardTexts(ctx, s, texts) {
  if (!(s.card > 0)) return;
  ctx.save();
  ctx.globalAlpha = s.card;
  ctx.fillStyle = TEXT;
  ctx.textAlign = "center";
  fitText(ctx, texts.dropHere, 380, 92, 17, 600, 360, true);
  const tags = texts.tags;
  let x = 380 - (tags.length * 64) / 2 + 32;
  for (const tag of tags) {
    ctx.fillStyle = CARD;
    roundRect(ctx, x - 28, 104, 56, 20, 10);
    ctx.fill();
    ctx.fillStyle = "rgba(255, 255, 255, 0.08)";
    ctx.fill();
    ctx.fillStyle = DIM;
    fitText(ctx, tag, x, 118, 11, 600, 50);
    x += 64;
  }
  ctx.restore();
}

function fileIcon(ctx, icon) {
  const { width: w, height: h } = DROP.icon;
  ctx.save();
  ctx.translate(icon.x, icon.y);
  ctx.scale(icon.scale, icon.scale);
  ctx.fillStyle = "#F5F6F8";
  ctx.beginPath();
  ctx.moveTo(-w / 2, -h / 2);
  ctx.lineTo(w / 2 - 10, -h / 2);
  ctx.lineTo(w / 2, -h / 2 + 10);
  ctx.lineTo(w / 2, h / 2);
  ctx.lineTo(-w / 2, h / 2);
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = "rgba(11, 12, 14, 0.25)";
  for (let i = 0; i < 3; i++) ctx.fillRect(-w / 2 + 6, -h / 2 + 16 + i * 7, w - 12 - (i === 2 ? 8 : 0), 3);
  ctx.restore();
}

function sparks(ctx, s) {
  ctx.save();
  ctx.fillStyle = GREEN;
  for (let i = 0; i < 4; i++) {
    const a = (i / 4) * Math.PI * 2 + 0.6;
    const r = s.pet.box * (0.55 + 0.5 * s.sparks);
    ctx.globalAlpha = 1 - s.sparks;
    ctx.beginPath();
    ctx.arc(s.pet.x + Math.cos(a) * r, s.pet.y + Math.sin(a) * r, 2.5, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.restore();
}

function pet(ctx, s) {
  const p = s.pet;
  const r = p.box / 2;
  ctx.save();
  ctx.translate(p.x, p.y);
  ctx.rotate(p.tilt);
  ctx.scale(1 + p.squash, 1 - p.squash + p.chew * 0.06);
  ctx.fillStyle = BRAND_COLOR;
  ctx.beginPath();
  ctx.arc(0, 0, r, 0, Math.PI * 2);
  ctx.fill();
  if (!p.dot && r > 10) {
    const look = s.look ? { x: Math.tanh((s.look.x - p.x) / 260), y: Math.tanh((s.look.y - p.y) / 200) } : { x: 0, y: 0 };
    ctx.fillStyle = "#0B0C0E";
    for (const side of [-1, 1]) {
      ctx.beginPath();
      ctx.ellipse(side * r * 0.34 + look.x * r * 0.12, -r * 0.18 + look.y * r * 0.1, r * 0.09, r * 0.14, 0, 0, Math.PI * 2);
      ctx.fill();
    }
    const open = Math.max(p.mouth, p.chew * 0.12);
    if (open > 0.01) {
      ctx.beginPath();
      ctx.ellipse(0, r * 0.3, r * (0.22 + open * 0.3), r * open * 0.55, 0, 0, Math.PI * 2);
      ctx.fill();
    } else {
      ctx.lineWidth = Math.max(1, r * 0.06);
      ctx.strokeStyle = "#0B0C0E";
      ctx.beginPath();
      ctx.arc(0, r * 0.18, r * 0.18, 0.2 * Math.PI, 0.8 * Math.PI);
      ctx.stroke();
    }
  }
  ctx.restore();
}

function bar(ctx, s, texts) {
  const b = DROP.bar;
  ctx.save();
  ctx.globalAlpha = s.bar * (1 - s.choose);
  ctx.lineCap = "round";
  ctx.lineWidth = 6;
  ctx.strokeStyle = "rgba(255, 255, 255, 0.12)";
  ctx.beginPath();
  ctx.moveTo(b.from, b.y);
  ctx.lineTo(b.to, b.y);
  ctx.stroke();
  if (s.fill > 0) {
    ctx.strokeStyle = s.filled ? GREEN : BRAND_COLOR;
    ctx.beginPath();
    ctx.moveTo(b.from, b.y);
    ctx.lineTo(b.from + (b.to - b.from) * s.fill, b.y);
    ctx.stroke();
  }
  ctx.textAlign = "left";
  ctx.fillStyle = TEXT;
  const label = s.filled ? "✓ " + texts.name : texts.uploading + "  " + Math.round(s.fill * 100) + " %";
  fitText(ctx, label, b.from, b.y - 18, 14, 600, b.to - b.from);
  ctx.restore();
}

function choice(ctx, s, texts) {
  ctx.save();
  ctx.globalAlpha = s.choose;
  ctx.textAlign = "left";
  ctx.fillStyle = TEXT;
  fitText(ctx, texts.ready, 140, 84, 16, 700, 460);
  ctx.fillStyle = DIM;
  fitText(ctx, texts.whatNext, 140, 106, 13, 400, 460);
  for (const [key, b] of Object.entries(BUTTONS)) {
    ctx.fillStyle = key === "ask" ? "#F5F6F8" : "rgba(255, 255, 255, 0.1)";
    roundRect(ctx, b.x, b.y, b.width, b.height, 10);
    ctx.fill();
    ctx.fillStyle = key === "ask" ? "#0B0C0E" : TEXT;
    ctx.textAlign = "center";
    fitText(ctx, key === "ask" ? texts.ask : texts.cancel, b.x + b.width / 2, b.y + 18, 12.5, 600, b.width - 12);
  }
  ctx.restore();
}

// Paints state `s` with the texts {dropHere, tags, uploading, name, ready, whatNext, ask, cancel, over}.
export function paintDrop(ctx, s, texts) {
  const { width, height } = DROP.canvas;
  ctx.clearRect(0, 0, width, height);
  card(ctx, s, texts);
  if (s.bar > 0) bar(ctx, s, texts);
  if (s.choose > 0) choice(ctx, s, texts);
  if (s.sparks > 0) sparks(ctx, s);
  pet(ctx, s);
  cardTexts(ctx, s, texts);
  if (s.icon) fileIcon(ctx, s.icon);
}
