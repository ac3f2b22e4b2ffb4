// The wardrobe's small outfit pictures.
import { CANVAS_FONTS } from "./model.js";
import { EYE_COLOR, bodyPath, eyePlaces, paintBodyFill, roundedBar } from "./draw.js";
import { HeadGeometry, paintOutfitPart } from "./outfits.js";

const TAU = Math.PI * 2;

// Paints the choice `outfit` in a square of side `size`: a "no" sign for "none", else a small idle
// pet wearing it ("auto" wears `seasonOutfit` and carries the `label` pill).
export function drawWardrobeThumb(ctx, size, outfit, seasonOutfit, label) {
  const t = size;
  ctx.clearRect(0, 0, t, t);
  ctx.save();
  if (outfit === "none") {
    ctx.translate(t / 2, t / 2);
    ctx.strokeStyle = "#454850";
    ctx.lineWidth = 1.4;
    ctx.lineCap = "round";
    ctx.beginPath();
    ctx.arc(0, 0, 5.33, 0, TAU);
    ctx.moveTo(-3.64, 3.64);
    ctx.lineTo(3.64, -3.64);
    ctx.stroke();
    ctx.restore();
    return;
  }
  const worn = outfit === "auto" ? seasonOutfit || "none" : outfit;
  const R = 10;
  const rx = 1.14 * R;
  const ry = 0.88 * R;
  const cy = t / 2 + 6.2;
  ctx.translate(t / 2, cy);
  const pose = { yaw: 0, pitch: 0, roll: 0, morph: 0 };
  const head = new HeadGeometry(R, 0, 0, 0, 0);
  head.eyes = eyePlaces(pose, R, true);
  if (worn !== "none") paintOutfitPart(ctx, worn, head, 1, 1, "rear");
  const body = bodyPath(R, 0);
  paintBodyFill(ctx, body, { R, rx, ry }, { bodyColor: null, glass: 0, pumpkin: worn === "pumpkin" ? 1 : 0, tint: 0, color: [0, 0, 0] });
  ctx.fillStyle = EYE_COLOR;
  const W = 0.25 * R;
  const H = 0.27 * R;
  for (const e of head.eyes) {
    if (!e) continue;
    roundedBar(ctx, e.x - W / 2, e.y - H / 2, W, H);
    ctx.fill();
  }
  if (worn !== "none") paintOutfitPart(ctx, worn, head, 1, 1, "front");
  ctx.restore();
  if (outfit === "auto") {
    const x = t / 2;
    const y = cy + 6.336;
    ctx.save();
    ctx.fillStyle = "rgba(0, 0, 0, 0.6)";
    roundedBar(ctx, x - 7, y - 3.25, 14, 6.5);
    ctx.fill();
    let px = 4.2;
    ctx.font = `600 ${px}px ${CANVAS_FONTS}`;
    while (px > 2.6 + 1e-9 && ctx.measureText(label).width > 12) {
      px = Math.round((px - 0.2) * 10) / 10;
      ctx.font = `600 ${px}px ${CANVAS_FONTS}`;
    }
    ctx.fillStyle = "#fff";
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(label, x, y + 0.2);
    ctx.restore();
  }
}
