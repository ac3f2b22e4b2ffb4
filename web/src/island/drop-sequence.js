// The drop sequence: the pet follows a dragged file over the island, swallows it at the drop, chews,
// turns into the head of an upload bar and grows back when the bar is full. Its clock starts at 1.55
// when the drag enters and is set to 1.95 at the drop, however long the drag was held over the
// island before; the simulation advances in fixed steps of 1/240 s so that it looks the same at any
// frame rate. Nothing of the drop's own (the chewing, the bar and the choice) comes before the drop.
// No DOM here: drop-drawing.js paints a state.

export const DROP = Object.freeze({
  canvas: { width: 640, height: 176 },
  card: { x: 10, y: 42, width: 620, height: 124, radius: 20 },
  rest: { x: 140, y: 104, box: 62 },
  choose: { x: 60, y: 101, box: 62 },
  follow: { min: 60, max: 580 },
  lockIn: 60,
  lockOut: 90,
  lockSpeed: 180,
  pointerDrop: 14,
  mouth: { ajar: 0.2, open: 0.42, wide: 0.5 },
  entry: 1.55,
  drop: 1.95,
  suck: { from: 2.03, to: 2.33 },
  closed: 2.42,
  chew: { from: 2.6, to: 2.88, cycle: 0.14 },
  barIn: 3.0,
  shrinkEnd: 3.23,
  progress: 3.25,
  bar: { from: 46, to: 520, y: 118 },
  dot: 14,
  grow: { from: 0.25, to: 0.7 },
  chooseAfter: 1,
  step: 1 / 240,
  maxCatchUp: 2,
  tilt: 0.18,
  hop: { height: 5, seconds: 0.15 },
  icon: { width: 34, height: 42 },
});

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const lerp = (a, b, t) => a + (b - a) * t;
// 0..1 over [from, to].
export const span = (t, from, to) => clamp((t - from) / (to - from), 0, 1);
const smooth = (u) => u * u * (3 - 2 * u);

// The bar's fill for the share of the progress time gone: 0.6 of the way after 40 % of the time,
// 0.92 at 85 %, the rest by the end.
export function fillAt(share) {
  const u = clamp(share, 0, 1);
  if (u <= 0.4) return lerp(0, 0.6, u / 0.4);
  if (u <= 0.85) return lerp(0.6, 0.92, (u - 0.4) / 0.45);
  return lerp(0.92, 1, (u - 0.85) / 0.15);
}

// A damped spring towards a target, stepped with a fixed step.
class Spring {
  constructor(value) {
    this.value = value;
    this.velocity = 0;
  }
  step(target, period, damping, dt) {
    const w = (2 * Math.PI) / period;
    const a = -w * w * (this.value - target) - 2 * damping * w * this.velocity;
    this.velocity += a * dt;
    this.value += this.velocity * dt;
  }
}

export class DropSequence {
  // `duration`: seconds of the progress phase (the store's uploadDuration). `on(name, value)` hears
  // "tick" (tenth 1..9), "filled" and "choose" as the simulated clock passes them.
  constructor({ duration = 2.4, on = () => {} } = {}) {
    this.duration = duration;
    this.on = on;
    this.active = false;
  }

  get end() {
    return DROP.progress + this.duration;
  }

  // Starts following at the pointer (island points) at page time `now` (seconds).
  start(x, y, now) {
    this.active = true;
    this.pointer = { x, y };
    this.speed = 0;
    this.lastFeed = now;
    this.entryAt = now;
    this.dropAt = null;
    this.t = DROP.entry;
    this.x = new Spring(DROP.rest.x);
    this.y = new Spring(DROP.rest.y);
    this.mouth = new Spring(0);
    this.locked = false;
    this.lockedAt = -Infinity;
    this.tilt = 0;
    this.tenth = 0;
    this.filled = false;
    this.chosen = false;
    this.dropPlace = null;
  }

  stop() {
    this.active = false;
  }

  feed(x, y, now) {
    if (!this.active || this.dropAt !== null) return;
    const dt = now - this.lastFeed;
    if (dt > 0) this.speed = Math.hypot(x - this.pointer.x, y - this.pointer.y) / dt;
    this.pointer = { x, y };
    this.lastFeed = now;
  }

  drop(now) {
    if (!this.active || this.dropAt !== null) return;
    this.advance(now);
    this.dropAt = now;
    // A drag held longer than the way to the drop: the pet stops following there.
    this.t = Math.min(this.t, DROP.drop);
  }

  // The sequence clock at page time `now`.
  clock(now) {
    return this.dropAt === null ? DROP.entry + (now - this.entryAt) : DROP.drop + (now - this.dropAt);
  }

  // Steps the simulation up to the clock at `now`, never more than 2 s behind it.
  advance(now) {
    if (!this.active) return;
    const target = this.clock(now);
    if (target - this.t > DROP.maxCatchUp) this.t = target - DROP.maxCatchUp;
    while (this.active && this.t + DROP.step <= target + 1e-9) this.step(DROP.step);
  }

  // Whether anything still moves (frames are needed).
  moving() {
    return this.active && !(this.chosen && this.t > this.end + DROP.grow.to);
  }

  step(dt) {
    this.t += dt;
    const t = this.t;
    if (this.dropAt === null) this.follow(dt);
    else this.afterDrop(dt);
    if (this.dropAt !== null && t >= DROP.progress && !this.filled) {
      const tenth = Math.min(9, Math.floor(this.fill() * 10 + 1e-9));
      while (this.tenth < tenth) this.on("tick", ++this.tenth);
      if (t >= this.end) {
        this.filled = true;
        this.on("filled");
      }
    }
    if (this.filled && !this.chosen && t >= this.end + DROP.chooseAfter) {
      this.chosen = true;
      this.on("choose");
    }
  }

  follow(dt) {
    const p = this.pointer;
    const gap = Math.hypot(this.x.value - p.x, this.y.value - (p.y + DROP.pointerDrop));
    if (!this.locked && gap < DROP.lockIn && this.speed < DROP.lockSpeed) {
      this.locked = true;
      this.lockedAt = this.t;
    } else if (this.locked && gap > DROP.lockOut) this.locked = false;
    const [period, damping] = this.locked ? [0.18, 0.75] : [0.35, 0.7];
    this.x.step(clamp(p.x, DROP.follow.min, DROP.follow.max), period, damping, dt);
    this.y.step(DROP.rest.y, period, damping, dt);
    this.tilt = clamp(this.x.velocity * 0.0006, -DROP.tilt, DROP.tilt);
    this.mouth.step(this.locked ? DROP.mouth.open : DROP.mouth.ajar, 0.2, 0.9, dt);
  }

  afterDrop(dt) {
    this.dropPlace ??= { x: this.x.value, y: this.y.value };
    this.tilt *= 0.9;
    const t = this.t;
    if (t < DROP.suck.to) this.mouth.step(DROP.mouth.wide, 0.15, 0.9, dt);
    else this.mouth.value = lerp(DROP.mouth.wide, 0, span(t, DROP.suck.to, DROP.closed));
  }

  // The bar's fill now (0..1).
  fill() {
    return fillAt((this.t - DROP.progress) / this.duration);
  }

  // The pet's hop after locking on (points upwards).
  hop() {
    const u = (this.t - this.lockedAt) / DROP.hop.seconds;
    return u >= 0 && u <= 1 ? Math.sin(Math.PI * u) * DROP.hop.height : 0;
  }

  // What to paint now: the pet's centre and box, its mouth, squash, tilt and where it looks; the
  // file icon; the bar; the texts' opacities.
  state() {
    const t = this.t;
    const dropped = this.dropAt !== null;
    let x = this.x.value;
    let y = this.y.value - this.hop();
    let box = DROP.rest.box;
    const from = this.dropPlace ?? { x, y };
    const shrink = dropped ? span(t, DROP.chew.to, DROP.shrinkEnd) : 0;
    const fill = dropped && t >= DROP.progress ? this.fill() : 0;
    if (shrink > 0) {
      const u = smooth(shrink);
      x = lerp(from.x, DROP.bar.from, u);
      y = lerp(from.y, DROP.bar.y, u);
      box = lerp(DROP.rest.box, DROP.dot, u);
      if (t >= DROP.progress) x = lerp(DROP.bar.from, DROP.bar.to, fill);
    }
    const grow = this.filled ? smooth(span(t, this.end + DROP.grow.from, this.end + DROP.grow.to)) : 0;
    if (grow > 0) {
      x = lerp(DROP.bar.to, DROP.choose.x, grow);
      y = lerp(DROP.bar.y, DROP.choose.y, grow);
      box = lerp(DROP.dot, DROP.choose.box, grow);
    }
    const squash = dropped ? Math.sin(Math.PI * span(t, DROP.drop, DROP.suck.from)) * 0.18 : 0;
    const chewing = dropped && t >= DROP.chew.from && t <= DROP.chew.to ? Math.abs(Math.sin((Math.PI * (t - DROP.chew.from)) / DROP.chew.cycle)) : 0;
    const suck = dropped ? span(t, DROP.suck.from, DROP.suck.to) : 0;
    return {
      t,
      dropped,
      pet: { x, y, box, tilt: this.tilt, squash, chew: chewing, mouth: Math.max(0, this.mouth.value), dot: shrink >= 1 && grow === 0 },
      look: !dropped || t < DROP.suck.to ? this.pointer : null,
      icon: suck < 1 ? { x: lerp(this.pointer.x, x, smooth(suck)), y: lerp(this.pointer.y, y, smooth(suck)), scale: 1 - suck } : null,
      sparks: suck > 0 && suck < 1 ? suck : 0,
      locked: this.locked,
      bar: dropped ? span(t, DROP.barIn, DROP.barIn + 0.2) : 0,
      fill,
      filled: this.filled,
      choose: grow,
      card: dropped ? 1 - span(t, DROP.drop, DROP.drop + 0.3) : 1,
    };
  }
}
