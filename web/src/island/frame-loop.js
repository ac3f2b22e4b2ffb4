// The island's animated geometry and the one animation-frame loop: the size the shape tweens to and
// what the back end is told of it, and the frame that steps every tween, draws what moves and runs
// again only while something does. Methods of IslandController (see controller.js).
import { soundPlayer } from "../sound.js";
import { clamp, store } from "./deps.js";
import { PAGE_WIDTH, islandRect, petPlace, targetSize } from "./geometry.js";
import { COMPLETE_S as GREETING_COMPLETE_S, drawGreeting } from "./greeting.js";
import { Timing } from "./timing.js";

const MAX_STEP_S = 0.05;
// Idle life (breathing, the mini pets' glances, scanning) is drawn at this interval: at the bar's
// sizes it moves well under a pixel between two such frames, and every frame of a transparent
// window costs the web process and the back end a repaint (with software rendering, most of a
// core at 60 frames a second).
const IDLE_FRAME_MS = 100;
const IDLE_MAX_STEP_S = 0.15;
const BLINK_FRAME_MS = 33;
const COUNTDOWN_WIDTH = 160;
// How the shape moves to a new size: shrinking along the standard curve, growing by spring. The
// window moves the bar's shape the same way when it draws the bar (compact-bar.js).
export const SHAPE_MOTION = Object.freeze({
  ease: Object.freeze({ kind: "curve", ms: 340 }),
  spring: Object.freeze({ kind: "spring", period: 0.5, damping: 0.72 }),
  jump: Object.freeze({ kind: "jump" }),
});

export const frameLoopMethods = {
  measureNotch(answer) {
    if (!Array.isArray(answer) || answer.length < 2) return;
    const [w, h] = answer.map(Number);
    if (!Number.isFinite(w) || !Number.isFinite(h)) return;
    this.bars.setNotch(w, h);
    document.body.classList.add("has-notch");
    document.body.style.setProperty("--notch-h", Math.round(h) + "px");
    this.animateGeometry("jump");
  },

  animateGeometry(kind) {
    const t = targetSize(store.mode, store.view, this.bars, this.extra);
    const now = performance.now();
    this.geoKind = kind in SHAPE_MOTION ? kind : "spring";
    const how = SHAPE_MOTION[this.geoKind];
    for (const key of ["width", "height", "radius"]) {
      const tween = this.geo[key];
      if (how.kind === "jump") tween.jump(t[key]);
      else if (how.kind === "curve") tween.curveTowards(t[key], how.ms, now);
      else tween.springTo(t[key], how.period, how.damping);
    }
    if (how.kind === "curve" && store.mode !== "expanded" && !this.bar.native) this.foldPet(t.height, how.ms, now);
    this.kick();
  },

  // As the shape folds along its curve the pet goes along the same curve from the same moment, so
  // that it stays inside the shrinking shape. Started by the first frame, it would miss the curve
  // when that frame comes after the curve's end (a busy machine) and hang below the bar on a spring.
  // While the window draws the bar the page's pet stays where it is (the window moves the bar).
  foldPet(height, ms, now) {
    const place = petPlace(store.mode, store.view, this.bars, height, this.extra);
    for (const key of ["x", "y", "size"]) {
      const tween = this.place[key];
      if (Math.abs(tween.target - place[key]) > 0.01) tween.curveTowards(place[key], ms, now);
    }
  },

  // The box keeps to whole pixels: an edge on a fraction of a pixel is drawn half strength just
  // outside the box, and the window's repaint of a shrinking island may not reach it. `report`:
  // whether the back end hears of the box; `drawn`: the window draws it itself (see RectReporter).
  applyGeometry(report = true, drawn = false) {
    const w = Math.round(this.geo.width.value);
    const h = Math.round(this.geo.height.value);
    const r = Math.max(0, this.geo.radius.value);
    const rect = islandRect(w, h);
    const s = this.island.style;
    s.width = w + "px";
    s.height = Math.max(0, h) + "px";
    s.left = rect.x + "px";
    s.borderBottomLeftRadius = s.borderBottomRightRadius = Math.min(r, Math.max(0, h)) + "px";
    this.warmUp.follow(w, h, Math.min(r, Math.max(0, h)));
    if (report) this.reporter.report(rect, this.geo.radius.value, Boolean(this.bars.notch), { drawn });
  },

  // The island's shape as it is drawn now.
  shownShape() {
    const width = Math.round(this.geo.width.value);
    const height = Math.round(this.geo.height.value);
    return { width, height, radius: Math.min(Math.max(0, this.geo.radius.value), Math.max(0, height)) };
  },

  // `fn` at the next animation frame, or a little later where a web view that believes it is not
  // shown holds its animation frames back.
  nextFrame(fn) {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      fn();
    };
    requestAnimationFrame(once);
    setTimeout(once, Timing.lateFrameMs);
  },

  kick() {
    if (this.raf !== null) return;
    clearTimeout(this.idleTimer);
    this.idleTimer = null;
    // An idle frame steps the whole interval since the last one; any other frame after a pause
    // starts afresh, as the first frame of a new movement.
    this.idleStep = this.idleWake;
    this.idleWake = false;
    if (!this.idleStep) this.lastFrame = performance.now();
    this.raf = requestAnimationFrame(() => this.frame());
    // A web view that believes it is not shown may hold animation frames back; the island must
    // still reach its size (and tell the back end), so a late frame is run from a timer. While the
    // window draws the bar this page is hidden: the shape's move goes to the window at once.
    const shapeMoves = this.bar.native && Object.values(this.geo).some((t) => t.animating);
    this.frameWatch = setTimeout(
      () => {
        if (this.raf === null) return;
        cancelAnimationFrame(this.raf);
        this.frame();
      },
      shapeMoves ? 0 : Timing.lateFrameMs,
    );
  },

  // A frame `ms` after this one, for movement slow enough not to need every frame.
  kickIdle(ms) {
    if (this.raf !== null || this.idleTimer !== null) return;
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      this.idleWake = true;
      this.kick();
    }, ms);
  },

  // A frame at once rather than at the next animation frame, which a hidden page may not get.
  frameNow() {
    if (this.raf !== null) cancelAnimationFrame(this.raf);
    this.frame();
  },

  frame() {
    this.raf = null;
    clearTimeout(this.frameWatch);
    const now = performance.now();
    const dt = Math.min(this.idleStep ? IDLE_MAX_STEP_S : MAX_STEP_S, Math.max(0, (now - this.lastFrame) / 1000));
    this.lastFrame = now;
    if (this.bar.native) {
      // The window draws the bar: the page only follows what changed on it, and draws the rest
      // once it takes the bar back (dirty stays set until then).
      if (this.dirty) this.followBar();
      if (this.barRests()) {
        this.handBarOver();
        soundPlayer.idle();
        return;
      }
      if (this.barRests({ shapeMoves: true })) {
        this.moveBarShape();
        soundPlayer.idle();
        return;
      }
      // Nothing moves until the page knows where the window's bar is (takeBarBack draws then).
      this.takeBarBack();
      return;
    }

    const shapeMoved = Object.values(this.geo).some((t) => t.animating);
    for (const t of Object.values(this.geo)) t.step(dt, now);
    this.applyGeometry();
    if (shapeMoved) this.pointerCoveredByShape();
    if (this.dirty) {
      this.dirty = false;
      this.syncDom();
    }
    const contentFades = this.fadeContent(dt);
    const geometryMoves = Object.values(this.geo).some((t) => t.animating);
    if (store.mode === "hidden") {
      this.drawGuard.run("pet", () => this.drawPet(dt, false), "still", this.petCanvas);
      if (geometryMoves || contentFades) this.kick();
      else soundPlayer.idle();
      if (!contentFades && this.barRests()) this.handBarOver();
      return;
    }

    const place = petPlace(store.mode, store.view, this.bars, this.geo.height.value, this.extra);
    // A new place while the shape folds goes along the fold's curve too (see foldPet).
    const folds = store.mode !== "expanded" && this.geoKind === "ease" && this.geo.height.animating;
    for (const key of ["x", "y", "size"]) {
      const tween = this.place[key];
      if (Math.abs(tween.target - place[key]) > 0.01) {
        if (folds) tween.curveTowards(place[key], this.geo.height.duration, this.geo.height.start);
        else tween.springTo(place[key], 0.5, 0.72);
      }
      tween.step(dt, now);
    }
    const placeMoves = Object.values(this.place).some((t) => t.animating);

    let greetingMoves = false;
    if (store.view === "greeting" && this.greeting) {
      const t = (now - this.greeting.start) / 1000;
      const ctx = this.greetingCtx;
      ctx.setTransform(2, 0, 0, 2, 0, 0);
      this.drawGuard.run("greeting", () => drawGreeting(ctx, t), undefined, ctx.canvas);
      greetingMoves = t < GREETING_COMPLETE_S;
    }
    const pet = this.drawGuard.run("pet", () => this.drawPet(dt, true), "still", this.petCanvas);
    if (this.parts.dropRunning()) this.drawGuard.run("drop", () => this.parts.drawDrop(dt));
    const minis = this.drawGuard.run("minis", () => this.drawMinis(dt), "still");
    const viewMoves = this.drawGuard.run("view", () => this.parts.viewTick(dt), false) === true;
    const countdownMs = this.updateCountdown(now);
    // The fold (and its sound) follows the countdown: the sound output is opened now, while the
    // island stands open, and stays ready. Opened by the fold's sound itself after a quiet spell,
    // it would hold the fold's first frame (half a second on a busy machine).
    if (countdownMs !== null) soundPlayer.resume();

    // The bar's small pet blinks at half the frame rate; the open island's large one at every frame.
    const blinkMs = pet === "blink" && store.mode === "compact" ? BLINK_FRAME_MS : null;
    const lively = pet === "lively" || minis === "lively" || (pet === "blink" && blinkMs === null);
    // At rest the window draws the bar on (the pets' own life included) and the page stops.
    if (!geometryMoves && !placeMoves && !contentFades && this.barRests()) {
      this.handBarOver();
      if (countdownMs === null) soundPlayer.idle();
      return;
    }
    if (geometryMoves || placeMoves || contentFades || greetingMoves || lively || viewMoves || this.parts.dropNeedsFrames()) {
      this.kick();
    } else if (countdownMs !== null || blinkMs !== null) {
      // The fold (and its sound) follows the countdown: the sound output stays ready.
      this.kickIdle(Math.min(countdownMs ?? Infinity, blinkMs ?? Infinity, pet === "idle" ? IDLE_FRAME_MS : Infinity));
    } else {
      soundPlayer.idle();
      if (pet === "idle" || minis === "idle") this.kickIdle(IDLE_FRAME_MS);
    }
  },

  // The bar that shows the last seconds before the island folds. Answers in how many ms it has
  // shrunk by a pixel (its next frame), or null while it does not move.
  updateCountdown(now) {
    let width = 0;
    const due = this.fsm.homeCollapseDueAt;
    if (store.mode === "expanded" && !this.fsm.pinned && !store.isPinned && due !== null) {
      const r = (due - now) / 1000;
      const w = Math.min(10, 0.6 * this.fsm.homeToPetitDelay);
      if (r < w) width = clamp(r / w, 0, 1) * COUNTDOWN_WIDTH;
      else if (this.countdownTimer === null) {
        // Nothing to draw until the bar appears: wake the loop then instead of running it.
        this.countdownTimer = setTimeout(() => {
          this.countdownTimer = null;
          this.kick();
        }, (r - w) * 1000 + 1);
      }
    }
    this.countdown.style.width = width + "px";
    this.countdown.classList.toggle("on", width > 0);
    return width > 0 ? (1000 * Math.min(10, 0.6 * this.fsm.homeToPetitDelay)) / COUNTDOWN_WIDTH : null;
  },
};
