// Small pet engines drawn for pills: the compact bar's grid and the overview's side pills both keep
// a list of { task, canvas, engine } made and drawn here. The canvas is the body's size divided by
// 0.6, so the body's glow and particles overhang the cell evenly on every side.
import { PetEngine, el, hexToRgb, store } from "./deps.js";

const MOTIONS = ["still", "idle", "blink", "lively"];

export function livelier(a, b) {
  return MOTIONS.indexOf(a) >= MOTIONS.indexOf(b) ? a : b;
}

export function motionOf(engine) {
  if (typeof engine.motion === "function") return engine.motion();
  return typeof engine.busy === "function" && engine.busy() ? "lively" : "still";
}

export const miniBox = (size) => size / 0.6;

// A mini pet for the pill, in a canvas laid over a cell of `size` points.
export function makeMini(task, size) {
  const box = miniBox(size);
  const canvas = el("canvas", { class: "mini" });
  canvas.style.width = canvas.style.height = box + "px";
  canvas.style.margin = (size - box) / 2 + "px";
  const engine = PetEngine ? new PetEngine() : null;
  if (engine) engine.isMini = true;
  return { task, canvas, engine, box };
}

// The engine follows the pill's colour and state (the pill as the store has it now).
export function followPill(mini, dancing = false) {
  mini.task = store.tasks.find((t) => t.id === mini.task.id) || mini.task;
  if (!mini.engine) return;
  mini.engine.bodyColor = hexToRgb(mini.task.color);
  if (typeof mini.engine.setState === "function") mini.engine.setState(mini.task.state || "idle");
  if (typeof mini.engine.setDancing === "function") mini.engine.setDancing(dancing);
}

// Draws the minis one frame on; answers how lively the liveliest of them is. Without `idleLife`
// only what needs every frame moves (a state's hop, a colour fade, dancing): the slow life of
// glances and blinks stands still, so that a card showing them asks for no frames at rest.
export function drawMinis(minis, dt, { idleLife = true } = {}) {
  let moves = "still";
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  for (const m of minis) {
    if (!m.engine) continue;
    const px = Math.round(m.box * ratio);
    if (m.canvas.width !== px) m.canvas.width = m.canvas.height = px;
    m.engine.update(idleLife || motionOf(m.engine) === "lively" ? dt : 0);
    const ctx = m.canvas.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, px, px);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (typeof m.engine.applyDance === "function") m.engine.applyDance(ctx, m.box, m.box);
    m.engine.draw(ctx, m.box, m.box);
    const motion = motionOf(m.engine);
    moves = livelier(moves, idleLife || motion === "lively" ? motion : "still");
  }
  return moves;
}
