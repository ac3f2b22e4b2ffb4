// The recap's share image: a 1080 x 1920 portrait of last week, laid out first as a list of drawing
// steps (so that where everything goes can be checked without pixels) and then painted on a canvas.
import { isRtl, tr } from "../i18n.js";
import { CANVAS_FONTS } from "../desktop-logic.js";
import { dayText, formatCount, formatMinutes, weekRange } from "./recap-summary.js";

export const WIDTH = 1080;
export const HEIGHT = 1920;
export const FOOTER_Y = 1836;
const TOP_MIN = 40;
const SIDE = 60;
const PET_BOX = 320;
const ROW_H = 66;
const ROW_GAP = 16;
const ROW_RADIUS = 18;
// How far a text may shrink to fit, as a share of its size, and the size of each step.
const MIN_SHARE = 0.6;
const SHRINK_STEP = 0.05;

export const COLORS = Object.freeze({
  background: "#0B0C0E",
  main: "#F1F2F4",
  secondary: "#8E939C",
  range: "#818CF8",
  added: "#4ADE80",
  removed: "#F87171",
  row: "rgba(255, 255, 255, 0.05)",
  divider: "rgba(255, 255, 255, 0.12)",
});
export const GLOW = Object.freeze({ x: WIDTH / 2, y: HEIGHT * 0.75, radius: 900, stop: 0.65, color: [99, 102, 241, 0.3] });

const MONO_FONTS = '"DejaVu Sans Mono", "Noto Sans Mono", ui-monospace, monospace';

// Right-to-left, Indic and CJK scripts: their letters join or stand alone, so they are never spaced.
const UNSPACED = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u0900-\u0DFF\u1100-\u11FF\u2E80-\u9FFF\uA960-\uA97F\uAC00-\uD7FF\uF900-\uFAFF\uFF00-\uFFEF]/u;

export function spacingAllowed(text) {
  return !UNSPACED.test(text);
}

const font = (weight, size, family = CANVAS_FONTS) => `${weight} ${size}px ${family}`;

// The width of `text` in `style`, with `spacing` between letters when they are spaced.
function measure(ctx, text, style, size, spacing) {
  ctx.font = font(style.weight, size, style.family);
  const spaced = spacing > 0 && spacingAllowed(text);
  if (!spaced) return ctx.measureText(text).width;
  const letters = Array.from(text);
  return letters.reduce((w, ch) => w + ctx.measureText(ch).width, 0) + spacing * (letters.length - 1);
}

// The size at which `text` fits `maxWidth`, shrinking step by step, never below the minimum share.
export function fitSize(ctx, text, style, maxWidth) {
  const spacing = style.spacing || 0;
  let share = 1;
  while (share - SHRINK_STEP >= MIN_SHARE - 1e-9 && measure(ctx, text, style, style.size * share, spacing * share) > maxWidth) {
    share -= SHRINK_STEP;
  }
  return Math.round(style.size * share * 100) / 100;
}

// `text` cut with "…" so that it fits `maxWidth` in `style`.
export function cutToFit(ctx, text, style, maxWidth) {
  if (measure(ctx, text, style, style.size, 0) <= maxWidth) return text;
  const letters = Array.from(text);
  while (letters.length && measure(ctx, letters.join("") + "…", style, style.size, 0) > maxWidth) letters.pop();
  return letters.join("").trimEnd() + "…";
}

// A centred line of text: its step and its height.
function line(ctx, steps, y, text, style, height, maxWidth = WIDTH - 2 * SIDE) {
  const size = fitSize(ctx, text, style, maxWidth);
  const spacing = (style.spacing || 0) * (size / style.size);
  steps.push({ kind: "text", text, x: WIDTH / 2, y: y + height / 2, align: "center", size, weight: style.weight, family: style.family, color: style.color, spacing, spaced: spacing > 0 && spacingAllowed(text) });
  return height;
}

// The rows below the numbers, each only when known.
function rowsOf(summary, hideProjects) {
  const rows = [];
  if (summary.topAgent) rows.push([tr("Top agent"), summary.topAgent]);
  if (summary.topProject && !hideProjects) rows.push([tr("Top project"), summary.topProject]);
  if (summary.busiestDay) rows.push([tr("Busiest day"), dayText(summary.busiestDay)]);
  if (summary.longestSessionMinutes > 1) rows.push([tr("Longest session"), formatMinutes(summary.longestSessionMinutes)]);
  return rows;
}

// A row's box with its label at the start and its value at the end (mirrored for right-to-left).
function rowSteps(ctx, steps, x, y, width, label, value) {
  steps.push({ kind: "box", x, y, width, height: ROW_H, radius: ROW_RADIUS, color: COLORS.row, role: "row" });
  const labelStyle = { weight: 400, size: 24, color: COLORS.secondary };
  const valueStyle = { weight: 600, size: 24, color: COLORS.main };
  const mid = y + ROW_H / 2;
  const rtl = isRtl();
  const [start, end] = rtl ? [x + width - 24, x + 24] : [x + 24, x + width - 24];
  const [startAlign, endAlign] = rtl ? ["right", "left"] : ["left", "right"];
  const labelText = cutToFit(ctx, label, labelStyle, width / 2 - 32);
  const labelWidth = measure(ctx, labelText, labelStyle, 24, 0);
  steps.push({ kind: "text", text: labelText, x: start, y: mid, align: startAlign, size: 24, weight: 400, color: COLORS.secondary, spacing: 0, spaced: false, role: "label" });
  const room = width - 48 - labelWidth - 16;
  steps.push({ kind: "text", text: cutToFit(ctx, value, valueStyle, room), x: end, y: mid, align: endAlign, size: 24, weight: 600, color: COLORS.main, spacing: 0, spaced: false, role: "value" });
}

// The drawing steps of the image for `summary`. `ctx` only measures text here.
export function layoutShareImage(ctx, summary, { hideProjects = false } = {}) {
  const steps = [];
  const body = [];
  let y = 0;
  body.push({ kind: "pet", x: (WIDTH - PET_BOX) / 2, y, size: PET_BOX });
  y += PET_BOX + 8;
  y += line(ctx, body, y, tr("Nimbar"), { weight: 900, size: 52, color: COLORS.main }, 64);
  y += line(ctx, body, y, tr("Weekly recap"), { weight: 500, size: 30, color: COLORS.secondary }, 40);
  y += line(ctx, body, y, weekRange(summary), { weight: 400, size: 24, color: COLORS.range }, 34);
  y += 36;
  y += line(ctx, body, y, formatMinutes(summary.totalMinutes), { weight: 900, size: 100, color: COLORS.main }, 112);
  y += line(ctx, body, y, tr("TIME CODING"), { weight: 600, size: 22, color: COLORS.secondary, spacing: 3 }, 30);
  y += 44;

  const columns = [
    [formatCount(summary.sessionCount), tr("SESSIONS")],
    [formatCount(summary.filesChanged), tr("FILES")],
  ];
  if (summary.commandsRun > 0) columns.push([formatCount(summary.commandsRun), tr("COMMANDS")]);
  const colWidth = (WIDTH - 2 * SIDE) / columns.length;
  columns.forEach(([value, label], i) => {
    const cx = SIDE + colWidth * i;
    if (i > 0) body.push({ kind: "divider", x: cx, y: y + 8, height: 84 });
    const v = fitSize(ctx, value, { weight: 900, size: 64 }, colWidth - 24);
    body.push({ kind: "text", text: value, x: cx + colWidth / 2, y: y + 36, align: "center", size: v, weight: 900, color: COLORS.main, spacing: 0, spaced: false });
    const labelStyle = { weight: 600, size: 18, spacing: 2 };
    const l = fitSize(ctx, label, labelStyle, colWidth - 24);
    const spacing = 2 * (l / 18);
    body.push({ kind: "text", text: label, x: cx + colWidth / 2, y: y + 84, align: "center", size: l, weight: 600, color: COLORS.secondary, spacing, spaced: spacingAllowed(label) });
  });
  y += 100;

  if (summary.linesAdded > 0 || summary.linesRemoved > 0) {
    y += 20;
    const style = { weight: 600, size: 28, family: MONO_FONTS };
    const added = "+" + formatCount(summary.linesAdded);
    const removed = "−" + formatCount(summary.linesRemoved);
    const wa = measure(ctx, added, style, 28, 0);
    const wr = measure(ctx, removed, style, 28, 0);
    const left = (WIDTH - (wa + 24 + wr)) / 2;
    body.push({ kind: "text", text: added, x: left, y: y + 18, align: "left", size: 28, weight: 600, family: MONO_FONTS, color: COLORS.added, spacing: 0, spaced: false, role: "added" });
    body.push({ kind: "text", text: removed, x: left + wa + 24, y: y + 18, align: "left", size: 28, weight: 600, family: MONO_FONTS, color: COLORS.removed, spacing: 0, spaced: false, role: "removed" });
    y += 36;
  }

  const rows = rowsOf(summary, hideProjects);
  const decided = summary.permissionsAllowed + summary.permissionsDenied > 0;
  if (rows.length || decided) y += 36;
  const full = WIDTH - 2 * SIDE;
  for (const [label, value] of rows) {
    rowSteps(ctx, body, SIDE, y, full, label, value);
    y += ROW_H + ROW_GAP;
  }
  if (decided) {
    const half = (full - ROW_GAP) / 2;
    // The approvals come first in the reading direction: on the right in right-to-left languages.
    const [first, second] = isRtl() ? [SIDE + half + ROW_GAP, SIDE] : [SIDE, SIDE + half + ROW_GAP];
    rowSteps(ctx, body, first, y, half, tr("Approved"), formatCount(summary.permissionsAllowed));
    rowSteps(ctx, body, second, y, half, tr("Denied"), formatCount(summary.permissionsDenied));
    y += ROW_H + ROW_GAP;
  }
  if (rows.length || decided) y -= ROW_GAP;

  // The block is centred in the room above the footer line.
  const top = Math.max(TOP_MIN, Math.round((FOOTER_Y - y) / 2));
  steps.push({ kind: "background" });
  for (const s of body) steps.push({ ...s, y: s.y + top });
  return { steps, top, height: y };
}

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function paintText(ctx, s) {
  ctx.font = font(s.weight, s.size, s.family);
  ctx.fillStyle = s.color;
  ctx.textBaseline = "middle";
  if (!s.spaced) {
    ctx.textAlign = s.align;
    ctx.fillText(s.text, s.x, s.y);
    return;
  }
  // Letter by letter, so that the spacing is the same in every engine.
  const letters = Array.from(s.text);
  const widths = letters.map((ch) => ctx.measureText(ch).width);
  const total = widths.reduce((a, b) => a + b, 0) + s.spacing * (letters.length - 1);
  let x = s.align === "center" ? s.x - total / 2 : s.align === "right" ? s.x - total : s.x;
  ctx.textAlign = "left";
  letters.forEach((ch, i) => {
    ctx.fillText(ch, x, s.y);
    x += widths[i] + s.spacing;
  });
}

// Paints the image on `canvas` (1080 x 1920). `drawPet(ctx, size)` paints the pet in a square box
// whose corner is the origin.
export function drawShareImage(canvas, summary, { hideProjects = false, drawPet = null } = {}) {
  canvas.width = WIDTH;
  canvas.height = HEIGHT;
  const ctx = canvas.getContext("2d");
  const { steps } = layoutShareImage(ctx, summary, { hideProjects });
  const direction = isRtl() ? "rtl" : "ltr";
  for (const s of steps) {
    ctx.save();
    // Mixed texts (a number and an Arabic unit) order their runs by the language's direction;
    // the numbers of the lines changed are always read left to right.
    ctx.direction = s.role === "added" || s.role === "removed" ? "ltr" : direction;
    if (s.kind === "background") {
      ctx.fillStyle = COLORS.background;
      ctx.fillRect(0, 0, WIDTH, HEIGHT);
      const g = ctx.createRadialGradient(GLOW.x, GLOW.y, 0, GLOW.x, GLOW.y, GLOW.radius);
      const [r, gr, b, a] = GLOW.color;
      g.addColorStop(0, `rgba(${r}, ${gr}, ${b}, ${a})`);
      g.addColorStop(GLOW.stop, `rgba(${r}, ${gr}, ${b}, 0)`);
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, WIDTH, HEIGHT);
    } else if (s.kind === "pet") {
      if (drawPet) {
        ctx.translate(s.x, s.y);
        drawPet(ctx, s.size);
      }
    } else if (s.kind === "box") {
      ctx.fillStyle = s.color;
      roundRect(ctx, s.x, s.y, s.width, s.height, s.radius);
      ctx.fill();
    } else if (s.kind === "divider") {
      ctx.fillStyle = COLORS.divider;
      ctx.fillRect(Math.round(s.x), s.y, 1, s.height);
    } else if (s.kind === "text") {
      paintText(ctx, s);
    }
    ctx.restore();
  }
  return steps;
}
