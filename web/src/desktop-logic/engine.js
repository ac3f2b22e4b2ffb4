// The creature: its state, emotes, tweens, blinking, particles, accessory lag and the little life of
// the pills' mini pets. Painting is in draw.js; this file only moves numbers.
//
// Time comes from the injected clock (`now` in milliseconds, `later` for one-shot timers) and chance
// from `random`, so a test can run the creature frame by frame.
import { EASE, clamp } from "./anim.js";
import { EMOTE_EYES, PET_STATES } from "./model.js";
import { paintPet, paintDance } from "./draw.js";

const TAU = Math.PI * 2;
// Particles that drift slowly enough to move at an idle frame rate.
const SLOW_PARTICLES = new Set(["z", "sweat"]);
// The fields of a pose (pose()): what moves continuously and shows.
const POSE_FIELDS = ["yaw", "pitch", "roll", "tilt", "sx", "sy", "ox", "oy", "tint", "es", "badgeS", "outfitPresence", "physDx", "physDy", "physVx", "physVy", "dancingLevel", "prevYaw", "prevOy", "prevRoll"];
const finite = (v) => typeof v === "number" && Number.isFinite(v);

const defaultClock = {
  now: () => (globalThis.performance ? performance.now() : Date.now()),
  later: (fn, ms) => setTimeout(fn, ms),
};

export class PetEngineCore {
  constructor(options = {}) {
    this.clock = {
      now: options.now ?? defaultClock.now,
      later: options.later ?? defaultClock.later,
    };
    this.random = options.random ?? Math.random;
    this.playSound = options.play ?? (() => {});

    // Set by hosts.
    this.isMini = false;
    this.bodyColor = null;
    this.glass = 0.45;
    this.particleOverhang = 0;
    // The outfit's fades drawn in one step, for a window cut to what is drawn.
    this.crispFades = false;
    this.lookX = 0;
    this.lookY = 0;
    this.onDizzy = null;
    this.morph = 0;
    this.slotHTarget = 0;
    this.slotH = 0;
    this.slotHVel = 0;
    this.tgEs = 1;
    this.permanentEye = null;
    this.eyeOverride = null;
    this.eyeOverrideUntil = 0;

    // Animated.
    this.yaw = 0;
    this.pitch = 0;
    this.roll = 0;
    this.tilt = 0;
    this.open = 1;
    this.sx = 1;
    this.sy = 1;
    this.ox = 0;
    this.oy = 0;
    this.tint = 0;
    this.blush = 0;
    this.es = 1;
    this.badgeS = 0;
    this.outfitPresence = 0;
    this.physDx = 0;
    this.physDy = 0;
    this.physVx = 0;
    this.physVy = 0;
    this.dancingLevel = 0;
    this.tgYaw = 0;
    this.tgPitch = 0;
    this.tgTilt = 0;
    this.tgSx = 1;
    this.tgSy = 1;

    this.state = "idle";
    this.row = PET_STATES.idle;
    this.col = [...this.row.color];
    this.targetCol = [...this.row.color];
    this.badge = null;
    this.badgeKey = "none";
    this.badgeToken = 0;
    this.outfit = "none";
    this.targetOutfit = "none";
    this.particles = [];
    this.tweens = new Map();
    this.locked = new Set();
    this.slaps = [];
    this.permanentEmote = null;
    this.dancing = false;
    this.chewUntil = 0;

    const t = this.seconds();
    // The creature's own time runs from a random moment up to 5 s back, so pets drawn side by side
    // do not bounce and breathe in step.
    this.born = t - this.random() * 5;
    this.nextBlink = t + 2.2 + this.random() * 3.2;
    this.nextAmbient = t + 1.3;
    this.nextMini = t + 0.8 + this.random() * 1.7;
    this.nextMiniLook = t;
    this.miniLook = [0, 0];
    this.prevYaw = 0;
    this.prevOy = 0;
    this.prevRoll = 0;
  }

  seconds() {
    return this.clock.now() / 1000;
  }

  later(ms, fn) {
    this.clock.later(fn, ms);
  }

  // --- tweens ----------------------------------------------------------------------------------

  // Runs `frames` ([target, ms, easing name]) one after another on `field`, replacing any tween of
  // that field; the field is locked against its own smoothing until the last frame ends.
  tween(field, frames, done = null) {
    this.tweens.set(field, {
      frames,
      index: 0,
      start: this.clock.now(),
      from: this[field],
      done,
    });
    this.locked.add(field);
  }

  stopTween(field) {
    this.tweens.delete(field);
    this.locked.delete(field);
  }

  isLocked(field) {
    return this.locked.has(field);
  }

  advanceTweens() {
    const now = this.clock.now();
    for (const [field, tw] of [...this.tweens]) {
      if (this.tweens.get(field) !== tw) continue;
      for (;;) {
        const [target, ms, easing] = tw.frames[tw.index];
        const p = ms > 0 ? clamp((now - tw.start) / ms) : 1;
        this[field] = tw.from + (target - tw.from) * (EASE[easing] ?? EASE.lin)(p);
        if (p < 1) break;
        this[field] = target;
        tw.index += 1;
        tw.start += ms;
        tw.from = target;
        if (tw.index >= tw.frames.length) {
          this.tweens.delete(field);
          this.locked.delete(field);
          if (tw.done) tw.done();
          break;
        }
      }
    }
  }

  roll_(turns, ms) {
    this.roll = 0;
    this.tween("roll", [[TAU * turns, ms, "inOut"]], () => {
      this.roll = 0;
    });
  }

  // --- operations ------------------------------------------------------------------------------

  setState(state, force = false) {
    if (state === this.state && !force) return;
    const row = PET_STATES[state] ?? PET_STATES.idle;
    const old = this.state;
    this.state = state;
    this.row = row;
    this.targetCol = [...row.color];
    if (!this.isLocked("tint")) this.tint = row.tint;
    if (!this.isLocked("tilt")) this.tgTilt = row.tilt;
    this.setBadge(row.badge === "none" ? null : { kind: row.badge, color: row.color });
    switch (state) {
      case "finished":
        this.roll_(1, 950);
        this.later(500, () => this.emit("spark", 5));
        break;
      case "error":
        this.tween("ox", [[0.08, 50, "out"], [-0.08, 70, "inOut"], [0.05, 70, "inOut"], [0, 90, "out"]]);
        break;
      case "approval":
        this.tween("oy", [[-0.2, 150, "out"], [0, 300, "back"]]);
        break;
      case "dizzy":
        this.roll_(2, 1300);
        break;
      case "question":
        this.blink();
        break;
      case "ratelimit":
        this.emit("sweat", 1);
        break;
      default:
        if (!(old === "idle" && state === "idle")) this.blink();
    }
  }

  // `badge`: null, or {kind: "dots" | "bang" | "question" | "dot", color: [r, g, b]}.
  setBadge(badge) {
    const key = badge ? `${badge.kind}-${badge.color.join(",")}` : "none";
    if (key === this.badgeKey) return;
    this.badgeKey = key;
    const token = ++this.badgeToken;
    this.tween("badgeS", [[0, 90, "inOut"]]);
    this.later(100, () => {
      if (token !== this.badgeToken) return;
      this.badge = badge;
      if (badge) this.tween("badgeS", [[1, 280, "back"]]);
    });
  }

  blink() {
    if (this.isLocked("open")) return;
    this.tween("open", [[0.06, 70, "inOut"], [1, 130, "out"]]);
  }

  squash() {
    this.physVy += 0.6;
    this.tween("sy", [[0.78, 70, "out"], [1.1, 130, "out"], [1, 170, "inOut"]]);
    this.tween("sx", [[1.16, 70, "out"], [0.95, 130, "out"], [1, 170, "inOut"]]);
  }

  gulp() {
    this.slotHTarget = 0.42;
    this.later(460, () => {
      this.slotHTarget = 0;
      this.chewUntil = this.seconds() + 0.8;
    });
    this.tween("sy", [[0.78, 80, "out"], [1.18, 130, "out"], [1, 220, "back"]]);
    this.tween("sx", [[1.28, 80, "out"], [0.92, 130, "out"], [1, 220, "back"]]);
    this.blink();
  }

  get chewing() {
    return this.seconds() < this.chewUntil;
  }

  slap() {
    if (this.state === "dizzy") return;
    const now = this.seconds();
    this.slaps = this.slaps.filter((t) => now - t < 1.7);
    this.slaps.push(now);
    this.playSound("slap");
    this.squash();
    this.physVy -= 1.2;
    this.physVx += this.random() < 0.5 ? 0.7 : -0.7;
    if (this.slaps.length >= 3) {
      this.slaps = [];
      if (this.onDizzy) this.onDizzy();
      return;
    }
    this.showEye("line", 0.8);
    this.later(60, () => this.playSound("annoyed"));
  }

  showEye(eye, seconds) {
    this.eyeOverride = eye;
    this.eyeOverrideUntil = this.seconds() + seconds;
  }

  triggerEmote(name, duration = 1.8) {
    const d = duration;
    const hold = (less) => Math.max(0, (d - less) * 1000);
    if (EMOTE_EYES[name]) this.showEye(EMOTE_EYES[name], d);
    switch (name) {
      case "love":
        this.tween("blush", [[1, 300, "out"], [1, hold(0.6), "lin"], [0, 300, "inOut"]]);
        this.emit("heart", 4);
        this.tween("oy", [[-0.1, 160, "out"], [0, 300, "back"]]);
        break;
      case "surprised":
        this.tween("oy", [[-0.3, 140, "out"], [0, 380, "back"]]);
        this.tween("es", [[1.25, 120, "out"], [1, 500, "inOut"]]);
        break;
      case "proud":
        this.emit("star", 5);
        this.tween("tilt", [[-0.14, 220, "out"], [-0.14, hold(0.5), "lin"], [0, 280, "inOut"]]);
        this.tween("blush", [[0.7, 250, "out"], [0.7, hold(0.5), "lin"], [0, 300, "inOut"]]);
        break;
      case "wink":
        this.tween("tilt", [[0.12, 160, "out"], [0.12, hold(0.4), "lin"], [0, 240, "inOut"]]);
        break;
      case "yawn":
        this.tween("sy", [[1.12, 500, "inOut"], [1, 500, "inOut"]]);
        this.tween("sx", [[0.94, 500, "inOut"], [1, 500, "inOut"]]);
        this.later(700, () => {
          this.eyeOverride = "closed";
          this.emit("z", 2);
        });
        break;
      case "happy":
        this.tween("blush", [[0.6, 200, "out"], [0, 600, "inOut"]]);
        break;
      case "annoyed":
        this.showEye("line", 0.8);
        this.later(60, () => this.playSound("annoyed"));
        break;
      default:
        break;
    }
  }

  setPermanentEmote(name) {
    this.permanentEmote = name || null;
    if (name !== "wink") {
      this.permanentEye = (name && EMOTE_EYES[name]) || null;
      if (this.permanentEye) {
        this.eyeOverride = this.permanentEye;
        this.eyeOverrideUntil = Infinity;
      } else if (this.eyeOverrideUntil === Infinity) {
        this.eyeOverride = null;
        this.eyeOverrideUntil = 0;
      }
    }
    this.nextMini = this.seconds() + 0.8 + this.random() * 1.7;
  }

  emit(type, count) {
    const r = this.random;
    for (let i = 0; i < count; i++) {
      const p = {
        type,
        x: (r() - 0.5) * 0.9,
        y: -0.7 - r() * 0.2,
        vx: (r() - 0.5) * 0.35,
        vy: -(0.45 + r() * 0.35),
        age: -0.14 * i,
        life: 1.3 + r() * 0.5,
        rotation: r() * TAU,
        size: 0.15 + r() * 0.08,
      };
      if (type === "z") {
        p.x += 0.55;
        p.vx += 0.18;
      }
      this.particles.push(p);
    }
  }

  animateMorph(target, duration) {
    const ms = duration ?? (target > 0.5 ? 550 : 650);
    this.tween("morph", [[target, ms, "inOut"]]);
  }

  resetMorph() {
    this.stopTween("morph");
    this.morph = 0;
  }

  setOutfit(outfit, animate = true) {
    const next = outfit || "none";
    if (next === this.targetOutfit) return;
    this.targetOutfit = next;
    this.stopTween("outfitPresence");
    if (!animate) {
      this.outfit = next;
      this.outfitPresence = next === "none" ? 0 : 1;
      return;
    }
    const grow = () => {
      this.outfit = next;
      this.tween("outfitPresence", [[1, 350, "inOut"]], () => this.squash());
    };
    if (next === "none") {
      this.tween("outfitPresence", [[0, 180, "inOut"]], () => {
        this.outfit = "none";
      });
    } else if (this.outfit === "none") {
      this.outfitPresence = 0;
      grow();
    } else {
      this.tween("outfitPresence", [[0, 180, "inOut"]], grow);
    }
  }

  setDancing(on) {
    this.dancing = !!on;
  }

  // --- the frame step --------------------------------------------------------------------------

  update(dt) {
    const now = this.seconds();
    const tau = now - this.born;
    const row = this.row;
    const k = 1 - 0.0008 ** dt;

    this.advanceTweens();

    // Where to look.
    let a = this.lookX * 0.62;
    let b = this.lookY * 0.5;
    let own = false;
    if (row.look) {
      a = a * 0.35 + row.look[0] * 0.55;
      b = b * 0.3 + row.look[1] * 0.5;
      own = true;
    }
    if (row.scans) {
      a = Math.sin(2.6 * tau) * 0.6;
      b = -0.06;
      own = true;
    }
    if (this.state === "sleeping") {
      a = 0;
      b = -0.14;
      own = true;
    }
    if (this.state === "dizzy") {
      a = Math.sin(9 * tau) * 0.25;
      own = true;
    }
    if (this.isMini && !own) {
      if (now >= this.nextMiniLook) {
        this.miniLook = [(this.random() * 2 - 1) * 0.88, -0.55 + this.random()];
        this.nextMiniLook = now + 0.5 + this.random() * 1.5;
      }
      a = this.miniLook[0] * 0.62;
      b = this.miniLook[1] * 0.5;
    }
    this.tgYaw = a;
    this.tgPitch = b;
    this.tgTilt = row.tilt;

    // Bounce while an approval waits.
    const oyTarget = row.bounces ? -Math.abs(Math.sin(5.2 * tau)) * 0.07 : 0;
    if (!this.isLocked("oy")) this.oy += (oyTarget - this.oy) * k;

    // Breathing.
    if (row.breathes) {
      const u = this.isMini ? 0.07 : 0.035;
      this.tgSy = 1 + Math.sin(1.8 * tau) * u;
      this.tgSx = 1 - Math.sin(1.8 * tau) * u * 0.57;
    } else if (this.isMini) {
      this.tgSy = 1 + Math.sin(2.2 * tau) * 0.04;
      this.tgSx = 1 - Math.sin(2.2 * tau) * 0.02;
    } else {
      this.tgSy = 1;
      this.tgSx = 1;
    }

    if (this.isMini && this.permanentEmote && now >= this.nextMini) this.miniBehaviour(now);

    // Smoothing towards the targets.
    const kLook = 1 - 0.0025 ** dt;
    if (!this.isLocked("yaw")) this.yaw += (this.tgYaw - this.yaw) * kLook;
    if (!this.isLocked("pitch")) this.pitch += (this.tgPitch - this.pitch) * kLook;
    if (!this.isLocked("tilt")) this.tilt += (this.tgTilt - this.tilt) * k;
    if (!this.isLocked("sy")) this.sy += (this.tgSy - this.sy) * k;
    if (!this.isLocked("sx")) this.sx += (this.tgSx - this.sx) * k;
    if (!this.isLocked("es")) this.es += (this.tgEs - this.es) * k;
    const kc = 1 - 0.002 ** dt;
    for (let i = 0; i < 3; i++) this.col[i] += (this.targetCol[i] - this.col[i]) * kc;

    // Blinking.
    if (now >= this.nextBlink) {
      if (this.state !== "sleeping" && this.state !== "dizzy") {
        this.blink();
        if (this.random() < 0.22) this.later(230, () => this.blink());
      }
      this.nextBlink = now + 2.2 + this.random() * 3.2;
    }

    // A passing eye goes back to the everlasting one.
    if (this.eyeOverride !== null && now >= this.eyeOverrideUntil) {
      this.eyeOverride = this.permanentEye;
      this.eyeOverrideUntil = this.permanentEye ? Infinity : 0;
    }

    // Sleep letters and sweat.
    if (now >= this.nextAmbient) {
      this.nextAmbient = now + 1.3;
      if (row.zz) this.emit("z", 1);
      if (row.sweat && !this.isMini && this.random() < 0.5) this.emit("sweat", 1);
    }

    // Particles.
    if (this.particles.length) {
      for (const p of this.particles) p.age += dt;
      this.particles = this.particles.filter((p) => p.age < p.life);
    }

    // The mouth slot's spring.
    const w = TAU / 0.25;
    this.slotHVel += (w * w * (this.slotHTarget - this.slotH) - 2 * 0.6 * w * this.slotHVel) * dt;
    this.slotH = Math.max(0, this.slotH + this.slotHVel * dt);

    // Dancing fades in over 0.3 s and out over 0.5 s.
    if (this.dancing) this.dancingLevel = Math.min(1, this.dancingLevel + dt / 0.3);
    else this.dancingLevel = Math.max(0, this.dancingLevel - dt / 0.5);

    // Accessories lag behind turns and hops.
    if (dt > 0) {
      const u = (this.yaw - this.prevYaw) / dt;
      const g = (this.oy - this.prevOy) / dt;
      const jump = Math.abs(this.roll - this.prevRoll);
      const r = jump > Math.PI ? 0 : (this.roll - this.prevRoll) / dt;
      const c = !this.isMini && this.outfit !== "none" && this.outfitPresence > 0.05 ? 0.18 * r : 0;
      const aimX = clamp(-0.35 * u - 2 * this.tilt + c, -1, 1);
      const aimY = clamp(0.5 * g, -1, 1);
      this.physVx += (60 * (aimX - this.physDx) - 9 * this.physVx) * dt;
      this.physVy += (60 * (aimY - this.physDy) - 9 * this.physVy) * dt;
      this.physDx += this.physVx * dt;
      this.physDy += this.physVy * dt;
      this.prevYaw = this.yaw;
      this.prevOy = this.oy;
      this.prevRoll = this.roll;
    }
  }

  miniBehaviour(now) {
    const next = (lo, hi) => {
      this.nextMini = now + lo + this.random() * (hi - lo);
    };
    switch (this.permanentEmote) {
      case "happy":
        if (this.isLocked("oy")) return next(0.4, 0.4);
        this.tween("oy", [[-0.3, 120, "out"], [0.03, 200, "inOut"], [0, 160, "back"]]);
        this.tween("sy", [[0.82, 80, "out"], [1.18, 130, "out"], [0.88, 160, "inOut"], [1, 200, "back"]]);
        this.tween("sx", [[1.15, 80, "out"], [0.88, 130, "out"], [1.06, 160, "inOut"], [1, 200, "back"]]);
        return next(2.2, 3.4);
      case "annoyed":
        if (this.isLocked("yaw")) return next(0.5, 0.5);
        this.tween("yaw", [
          [-0.65, 50, "out"],
          [0.65, 90, "inOut"],
          [-0.5, 80, "inOut"],
          [0.4, 75, "inOut"],
          [-0.2, 70, "inOut"],
          [0, 140, "out"],
        ]);
        return next(3, 5.5);
      case "wink":
        this.showEye("wink", 0.55);
        this.tween("tilt", [[0.13, 100, "out"], [0.13, 320, "lin"], [0, 200, "inOut"]]);
        return next(2.2, 4.2);
      case "love":
        this.emit("heart", 2);
        this.tween("tilt", [[-0.1, 180, "out"], [0.1, 340, "inOut"], [0, 220, "inOut"]]);
        return next(2.6, 4.1);
      default:
        return next(3, 5);
    }
  }

  // How the pet stands now, for another engine (the back end's, drawing the compact bar) to go on
  // from without a jump: the moving fields, its age (the phase of its breathing) and the time to
  // its next blink, in seconds, independent of either clock.
  pose() {
    const now = this.seconds();
    const pose = { age: now - this.born, blinkIn: this.nextBlink - now, col: [...this.col] };
    for (const name of POSE_FIELDS) pose[name] = this[name];
    return pose;
  }

  // Goes on from such a pose; fields missing or not finite are left alone.
  adoptPose(pose) {
    if (pose === null || typeof pose !== "object") return;
    const now = this.seconds();
    for (const name of POSE_FIELDS) if (finite(pose[name])) this[name] = pose[name];
    if (finite(pose.age)) this.born = now - pose.age;
    if (finite(pose.blinkIn)) this.nextBlink = now + pose.blinkIn;
    if (Array.isArray(pose.col) && pose.col.length === 3 && pose.col.every(finite)) this.col = [...pose.col];
    this.carryOutfitOn();
  }

  // An adopted pose may hold the outfit partly in or out: the other engine's pet was still putting it
  // on, or had just begun to. This pet's own move goes on from there (its current step starts again
  // at the adopted presence), or, with none under way, the outfit comes in or goes out the rest of
  // the way: otherwise it would keep what it adopted until the outfit next changed, half dressed or
  // bare.
  carryOutfitOn() {
    const move = this.tweens.get("outfitPresence");
    if (move) {
      move.from = this.outfitPresence;
      move.start = this.clock.now();
      return;
    }
    const whole = this.outfit === "none" ? 0 : 1;
    const rest = Math.abs(whole - this.outfitPresence);
    if (rest > 0) this.tween("outfitPresence", [[whole, (whole ? 350 : 180) * rest, "inOut"]]);
  }

  // True while anything still moves; hosts stop their frame loop when it is false.
  busy() {
    return this.motion() !== "still";
  }

  // How the creature moves now, so that a host can pick its frame rate: "still"; "idle" for the
  // slow life that looks the same at a few frames a second (breathing, a mini pet's glances and
  // blinks, scanning, the approval bounce, drifting sleep letters and sweat); "blink" while a
  // full-size pet blinks and nothing livelier moves (a small pet's blink keeps its look at half the
  // frame rate); "lively" for anything that needs every frame (an emote, a turn towards the
  // pointer, a state change's roll or hop, dancing, the mouth, colour fades, swinging accessories).
  motion() {
    const row = this.row;
    if (this.dancing || this.dancingLevel > 0.001) return "lively";
    if (this.particles.some((p) => !SLOW_PARTICLES.has(p.type))) return "lively";
    let blinking = false;
    for (const field of this.tweens.keys()) {
      if (field !== "open") return "lively";
      blinking = !this.isMini;
    }
    if (this.slotH > 0.001 || Math.abs(this.slotHVel) > 0.001 || this.slotHTarget > 0.001) return "lively";
    for (let i = 0; i < 3; i++) if (Math.abs(this.col[i] - this.targetCol[i]) > 0.003) return "lively";
    if (this.outfit !== "none" && Math.hypot(this.physVx, this.physVy) > 0.01) return "lively";
    const idle = this.isMini || row.bounces || row.scans || row.breathes || row.zz || row.sweat;
    const far = (v, t) => Math.abs(v - t) > 0.002;
    const turning = !idle && (far(this.yaw, this.tgYaw) || far(this.pitch, this.tgPitch) || far(this.tilt, this.tgTilt));
    if (turning || (!idle && (far(this.sy, this.tgSy) || far(this.sx, this.tgSx) || far(this.es, this.tgEs)))) return "lively";
    if (blinking) return "blink";
    if (idle || this.tweens.size || this.particles.length) return "idle";
    return "still";
  }

  // --- painting (draw.js) ----------------------------------------------------------------------

  applyDance(ctx, width, height) {
    paintDance(this, ctx, width, height);
  }

  draw(ctx, width, height) {
    paintPet(this, ctx, width, height);
  }
}
