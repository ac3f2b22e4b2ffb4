// The open island's kinds of drawing, painted once under the still greeting where nothing of them
// shows. Where GL is done in software (Mesa's llvmpipe), the web process compiles each shader its
// painters ask for the first time they draw with it: about a third of a second of one processor
// for the open panel (its header, cards, text, rounded clips, the content fading in, the pet's
// glow), which held the island's first frames as the pointer first opened it. Painted here first,
// under the island's opaque black while the greeting's last frame stands, those shaders are ready
// before that open.
import { islandRect } from "./geometry.js";

// The copies keep this far inside the island's shape beyond its bottom corners' radius: every
// pixel of theirs lies where the island's black is whole.
const MARGIN = 4;
// Animation frames the copies stay for: by the third, the web process has painted them and put
// them on the screen under the black.
const FRAMES = 3;
// ...or this long, where the view holds its animation frames back.
const LIMIT_MS = 1500;
// The views of the first open by the pointer, with the header above them.
const SHOWN = ".island-header, .view-overview, .view-empty";

export class DrawingWarmUp {
  // `root`: the element the island is placed in; `log`: writes a line to the program's log.
  constructor({ root, log }) {
    this.root = root;
    this.log = log;
    this.holder = null;
    this.shape = null;
    this.done = false;
  }

  // Once: copies of the panel's `content` and the pet's `glow` under the island standing at
  // `shape` ({width, height, radius}), until they have been on the screen or the shape changes.
  run(shape, { content, glow }) {
    const inset = Math.ceil(shape.radius) + MARGIN;
    const width = shape.width - 2 * inset;
    const height = shape.height - inset;
    if (this.done || width < 200 || height < 60) return;
    this.done = true;
    const holder = document.createElement("div");
    holder.className = "warm-up";
    holder.setAttribute("aria-hidden", "true");
    holder.inert = true;
    holder.style.left = islandRect(shape.width, shape.height).x + inset + "px";
    holder.style.width = width + "px";
    holder.style.height = height + "px";
    // The panel as it fades in (a layer of its own at part opacity) and as it stands, with its
    // rounded corners inside the holder.
    const radius = Math.round(shape.radius) + "px";
    for (const opacity of ["0.5", ""]) holder.append(panelCopy(content, opacity, radius));
    const glowCopy = glow.cloneNode(false);
    glowCopy.className = "pet-glow on";
    glowCopy.style.left = glowCopy.style.top = "8px";
    glowCopy.style.width = glowCopy.style.height = "64px";
    holder.append(glowCopy);
    this.root.prepend(holder);
    this.holder = holder;
    this.shape = shape;

    const start = performance.now();
    let frames = 0;
    const finish = () => {
      if (this.holder !== holder) return;
      clearTimeout(limit);
      this.log(`island: the open island's drawing painted under the greeting in ${Math.round(performance.now() - start)} ms`);
      this.stop();
    };
    const frame = () => {
      if (++frames >= FRAMES) finish();
      else if (this.holder === holder) requestAnimationFrame(frame);
    };
    const limit = setTimeout(finish, LIMIT_MS);
    requestAnimationFrame(frame);
  }

  // The island's shape now: the copies go as soon as it is not the one they lie under, in the
  // same frame.
  follow(width, height, radius) {
    const s = this.shape;
    if (s && (width !== s.width || height !== s.height || Math.abs(radius - s.radius) > 0.01)) this.stop();
  }

  stop() {
    if (!this.holder) return;
    this.holder.remove();
    this.holder = null;
    this.shape = null;
  }
}

// The content with the first open's views and the header shown.
function panelCopy(content, opacity, radius) {
  const copy = content.cloneNode(true);
  copy.classList.add("on");
  copy.classList.remove("inert");
  copy.style.opacity = opacity;
  copy.style.borderBottomLeftRadius = copy.style.borderBottomRightRadius = radius;
  for (const node of copy.querySelectorAll(".view")) node.classList.remove("on");
  for (const node of copy.querySelectorAll(SHOWN)) node.classList.add("on");
  for (const node of copy.querySelectorAll("[id]")) node.removeAttribute("id");
  return copy;
}
