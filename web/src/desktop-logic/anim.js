// Animation primitives: easing curves, a damped spring and a value that moves either by spring or
// along a timed curve. Plain numbers only; nothing here reads a clock by itself.

export function lerp(a, b, t) {
  return a + (b - a) * t;
}

export function clamp(value, low = 0, high = 1) {
  return value < low ? low : value > high ? high : value;
}

export const EASE = Object.freeze({
  out: (t) => 1 - (1 - t) ** 3,
  inOut: (t) => (t < 0.5 ? 4 * t * t * t : 1 - (-2 * t + 2) ** 3 / 2),
  back: (t) => 1 + 2.7 * (t - 1) ** 3 + 1.7 * (t - 1) ** 2,
  lin: (t) => t,
  easeIn: (t) => t * t * t,
});

// An easing function for cubic-bezier(x1, y1, x2, y2): the curve parameter is found by bisection
// (12 halvings) on x, then y is read at it.
export function cubicBezier(x1, y1, x2, y2) {
  const at = (u, p1, p2) => 3 * (1 - u) * (1 - u) * u * p1 + 3 * (1 - u) * u * u * p2 + u * u * u;
  return (x) => {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 12; i++) {
      const mid = (lo + hi) / 2;
      if (at(mid, x1, x2) < x) lo = mid;
      else hi = mid;
    }
    return at((lo + hi) / 2, y1, y2);
  };
}

// The curve most of the interface moves along.
export const standardCurve = cubicBezier(0.45, 0, 0.2, 1);

// A damped spring towards `target`, stepped at 240 sub-steps per second.
export class Spring {
  constructor(value = 0, period = 0.5, damping = 0.72) {
    this.value = value;
    this.target = value;
    this.velocity = 0;
    this.configure(period, damping);
  }

  configure(period = 0.5, damping = 0.72) {
    this.omega = (2 * Math.PI) / period;
    this.zeta = damping;
  }

  set(v) {
    this.value = v;
    this.target = v;
    this.velocity = 0;
  }

  step(dt) {
    if (!(dt > 0)) return;
    const n = Math.max(1, Math.ceil(dt * 240));
    const h = dt / n;
    const w = this.omega;
    for (let i = 0; i < n; i++) {
      const a = w * w * (this.target - this.value) - 2 * this.zeta * w * this.velocity;
      this.velocity += a * h;
      this.value += this.velocity * h;
    }
  }

  get settled() {
    return Math.abs(this.target - this.value) < 0.01 && Math.abs(this.velocity) < 0.05;
  }
}

// A value that either rests, follows a spring, or runs a timed curve (times in milliseconds).
export class TweenValue {
  constructor(value = 0) {
    this.spring = new Spring(value);
    this.mode = "idle";
    this.from = value;
    this.to = value;
    this.start = 0;
    this.duration = 340;
  }

  get value() {
    return this.spring.value;
  }

  get target() {
    return this.spring.target;
  }

  get animating() {
    return this.mode !== "idle";
  }

  jump(v) {
    this.spring.set(v);
    this.mode = "idle";
  }

  springTo(target, period = 0.5, damping = 0.72) {
    this.spring.configure(period, damping);
    this.spring.target = target;
    this.mode = "spring";
  }

  curveTowards(target, duration = 340, now = 0) {
    this.from = this.spring.value;
    this.to = target;
    this.start = now;
    this.duration = duration;
    this.spring.target = target;
    this.spring.velocity = 0;
    this.mode = "curve";
  }

  // `dt` in seconds for the spring, `now` in milliseconds for the curve.
  step(dt, now) {
    if (this.mode === "spring") {
      this.spring.step(dt);
      if (this.spring.settled) this.jump(this.spring.target);
    } else if (this.mode === "curve") {
      const t = this.duration > 0 ? clamp((now - this.start) / this.duration) : 1;
      this.spring.value = lerp(this.from, this.to, standardCurve(t));
      if (t >= 1) {
        this.spring.value = this.to;
        this.spring.velocity = 0;
        this.mode = "idle";
      }
    }
  }
}
