// The pet window's page: paints the pet the island describes, lets its eyes follow the pointer, puts
// it to sleep when nothing happens and turns the user's gestures into requests (a click slaps it, a
// drag moves it through the back end, a double click sends it home, a right click opens the
// wardrobe on the island). It never changes the settings; it talks to the island only through
// page-to-page events.
//
// Frames: one timer at a time and none while hidden. The engine says how the pet moves; a pet that
// moves only slowly is drawn at a lower rate and a still one not at all until its next blink, the
// sleep rule's moment or an event. Awake the pet is drawn at most 30 times a second; asleep once
// every 0.7 s, which lets WebKit's refresh clock stop between two frames (it runs for about half a
// second after each), with the sleeping life stepped by the time that passed so that it moves as
// it does at four frames a second.
import {
  DrawGuard,
  PET_BOX,
  PET_EVENTS,
  POKE_DELAY_MS,
  SLEEP_AFTER_MS,
  clamp,
  dragPosition,
  hitsPet,
  isActiveState,
  lookAt,
  movedBeyondThreshold,
  pointerDistance,
  shouldSleep,
} from "../desktop-logic.js";
import { outlineRuns, sameRuns } from "./outline.js";

export const ISLAND = "island";
export const AWAKE_FRAME_MS = 1000 / 30;
export const ASLEEP_FRAME_MS = 700;
// Asleep the pet's own time (drifting letters, the breath's easing) runs at a fifth of real time:
// the pace it always had at four frames a second with each step capped at 0.05 s.
const ASLEEP_PACE = 0.2;
const MAX_STEP_S = 0.05;
// Breathing, drifting letters and the approval's bounce look the same at ten frames a second.
export const IDLE_FRAME_MS = 100;
// While a compositor shows the window as drawn, the page asks this often whether it still does.
export const OUTLINE_RECHECK_MS = 2000;
const DRAW_WIDTH = 0.8 * PET_BOX;
const DRAW_LEFT = (PET_BOX - DRAW_WIDTH) / 2;

const DEFAULT_SNAPSHOT = Object.freeze({
  state: "idle",
  outfit: "none",
  soundEnabled: true,
  soundVolume: 0.12,
  paused: false,
  dancing: false,
});

export class PudletPage {
  // deps: bridge (desktopInfo, desktopSetAsleep, desktopDragBegin, desktopDragMove, desktopDragEnd),
  // onEvent(event, handler), emit(label, event), sound (preload, setEnabled, setVolume, resume,
  // idle), makeEngine(later), canvas, pixelRatio, clock {now, setTimeout, clearTimeout,
  // requestAnimationFrame, cancelAnimationFrame}.
  constructor(deps) {
    this.deps = deps;
    this.clock = deps.clock;
    this.canvas = deps.canvas;
    this.ctx = this.canvas.getContext("2d");
    // Timers the engine sets (a second blink, a badge change) may start movement: a frame follows.
    this.engine = deps.makeEngine((fn, ms) =>
      this.clock.setTimeout(() => {
        fn();
        this.kick();
      }, ms),
    );
    this.engine.particleOverhang = 0;
    this.engine.setState("idle", true);
    this.engine.onDizzy = () => this.deps.emit(ISLAND, PET_EVENTS.dizzy);
    this.mode = "off";
    this.snapshot = { ...DEFAULT_SNAPSHOT };
    this.visible = false;
    this.asleep = false;
    this.informed = false;
    this.lastAgentActive = this.clock.now();
    this.cursor = null;
    this.lastPointer = -Infinity;
    this.timer = null;
    this.lastDraw = 0;
    // Something new to draw (a pointer, a snapshot, an emote): the next frame comes at the awake rate.
    this.changed = false;
    // A drawing that throws leaves the pet out of that frame, and the frames go on.
    this.drawGuard = new DrawGuard();
    this.offset = { x: 0, y: 0 };
    this.press = null;
    this.dragging = false;
    this.dragOrigin = null;
    this.dragTopLeft = null;
    this.pokeTimer = null;
    // Without a compositor the window is cut to the pet's outline, and where the window fits what it
    // draws (GNOME's XWayland) it is sized to it: each frame that changes the outline reports it
    // (`follows`: the back end said it uses it; `cut`: it cuts the window to it). Otherwise the
    // page asks again now and then.
    this.outline = {
      follows: false,
      cut: false,
      runs: null,
      asking: false,
      stale: false,
      nextAsk: -Infinity,
      deferred: null,
    };
    const ratio = Math.min(2, deps.pixelRatio || 1);
    this.ratio = ratio;
    this.canvas.width = this.canvas.height = Math.round(PET_BOX * ratio);
  }

  async start() {
    this.deps.sound.preload();
    const info = await this.deps.bridge.desktopInfo();
    if (info && typeof info.mode === "string") this.mode = info.mode;
    const on = this.deps.onEvent;
    await Promise.all([
      on(PET_EVENTS.state, (s) => this.onSnapshot(s)),
      on(PET_EVENTS.emote, (e) => this.onEmote(e)),
      on(PET_EVENTS.cursor, (p) => p && this.onPointer(Number(p.x), Number(p.y))),
      on(PET_EVENTS.visible, (v) => this.onVisible(v === true)),
      on(PET_EVENTS.flight, (f) => this.onFlight(f)),
    ]);
    // Whether the window is cut to the outline is known before the first flight, whose fade the
    // cut would show dark.
    this.reportOutline();
    this.deps.emit(ISLAND, PET_EVENTS.ready);
  }

  // ---- what the island and the back end say -----------------------------------------------------------

  onSnapshot(s) {
    if (!s || typeof s !== "object") return;
    this.snapshot = { ...DEFAULT_SNAPSHOT, ...s };
    this.informed = true;
    this.deps.sound.setEnabled(this.snapshot.soundEnabled !== false);
    if (typeof this.snapshot.soundVolume === "number") this.deps.sound.setVolume(this.snapshot.soundVolume);
    if (isActiveState(this.snapshot.state)) this.lastAgentActive = this.clock.now();
    if (!this.asleep) this.engine.setState(this.snapshot.state);
    this.checkSleep();
    this.kick();
  }

  onEmote(e) {
    if (!e || typeof e.emote !== "string") return;
    this.lastAgentActive = this.clock.now();
    this.checkSleep();
    this.engine.triggerEmote(e.emote, typeof e.duration === "number" ? e.duration : 1.8);
    this.kick();
  }

  onVisible(shown) {
    this.visible = shown;
    if (shown) {
      if (!this.informed) this.deps.emit(ISLAND, PET_EVENTS.ready);
      this.lastAgentActive = this.clock.now();
      this.asleep = false;
      this.engine.setState(this.snapshot.state, true);
      this.engine.setOutfit(this.snapshot.outfit, false);
      this.kick();
      return;
    }
    this.cancelPoke();
    this.press = null;
    this.dragging = false;
    this.offset = { x: 0, y: 0 };
    // The hidden window's outline is gone: the first frame shown again reports its own (and an
    // outline still waiting to go is dropped).
    this.outline.runs = null;
    if (this.outline.deferred) {
      this.outline.deferred = null;
      this.outline.asking = false;
    }
    this.stopFrames();
    this.deps.sound.idle();
  }

  // The pet fades in as it leaves the island (where the window is cut to its outline, a fade
  // would show it dark against the black behind it: it comes whole).
  onFlight(which) {
    if (which !== "out" || this.outline.cut) return;
    const style = this.canvas.style;
    const transition = style.transition;
    style.transition = "none";
    style.opacity = "0";
    void this.canvas.offsetWidth;
    style.transition = transition;
    style.opacity = "1";
  }

  onPointer(x, y) {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    this.cursor = { x, y };
    this.lastPointer = this.clock.now();
    if (this.asleep) this.checkSleep();
    this.kick();
  }

  // ---- sleep -------------------------------------------------------------------------------------------

  checkSleep() {
    if (!this.visible) return;
    const now = this.clock.now();
    if (this.snapshot.dancing && !this.snapshot.paused) this.lastAgentActive = now;
    const distance = pointerDistance(this.mode, this.cursor, now - this.lastPointer);
    const sleep = shouldSleep({ dragging: this.dragging, paused: !!this.snapshot.paused, idleMs: now - this.lastAgentActive, distance });
    if (sleep === this.asleep) return;
    this.asleep = sleep;
    this.engine.setState(sleep ? "sleeping" : this.snapshot.state);
    this.deps.bridge.desktopSetAsleep(sleep);
    if (sleep) this.deps.sound.idle();
    this.kick();
  }

  // ---- frames ------------------------------------------------------------------------------------------

  // How long after the last frame the next one is due.
  framePeriod() {
    if (this.asleep) return ASLEEP_FRAME_MS;
    if (this.changed) return AWAKE_FRAME_MS;
    const motion = this.engine.motion();
    if (motion === "lively" || motion === "blink") return AWAKE_FRAME_MS;
    if (motion === "idle") return IDLE_FRAME_MS;
    // Still: the next blink, or the moment the sleep rule may put the pet to sleep. Once that moment
    // has passed only the pointer keeps the pet awake, and its moves bring frames of their own.
    const blink = this.engine.nextBlink * 1000;
    const sleep = this.lastAgentActive + SLEEP_AFTER_MS + 1;
    const due = sleep > this.lastDraw ? Math.min(blink, sleep) : blink;
    return Math.max(AWAKE_FRAME_MS, due - this.lastDraw);
  }

  schedule() {
    if (!this.visible || this.timer !== null) return;
    const wait = Math.max(0, this.lastDraw + this.framePeriod() - this.clock.now());
    const awake = !this.asleep;
    // Awake the frame runs on the next animation frame after its timer, asleep straight from it.
    const timer = { timeout: null, raf: null };
    this.timer = timer;
    timer.timeout = this.clock.setTimeout(() => {
      timer.timeout = null;
      if (awake) timer.raf = this.clock.requestAnimationFrame(() => this.frame());
      else this.frame();
    }, wait);
  }

  // A frame soon: something changed that the pet shows.
  kick() {
    this.changed = true;
    if (this.timer !== null && this.timer.raf !== null) return;
    this.stopFrames();
    this.schedule();
  }

  stopFrames() {
    const timer = this.timer;
    if (timer === null) return;
    if (timer.timeout !== null) this.clock.clearTimeout(timer.timeout);
    if (timer.raf !== null) this.clock.cancelAnimationFrame(timer.raf);
    this.timer = null;
  }

  frame() {
    this.timer = null;
    if (!this.visible) return;
    const now = this.clock.now();
    const elapsed = (now - this.lastDraw) / 1000;
    const dt = this.asleep
      ? clamp(elapsed * ASLEEP_PACE, 0, (ASLEEP_PACE * ASLEEP_FRAME_MS) / 1000)
      : clamp(elapsed, 0, MAX_STEP_S);
    this.lastDraw = now;
    this.changed = false;
    this.checkSleep();
    this.drawGuard.run("pet", () => this.draw(dt), undefined, this.canvas);
    // After a drawing that threw, the cleared canvas is the outline: an old one kept would show
    // black where the pet no longer is.
    this.reportOutline();
    // Nothing lively left: the sound output may close (a sound cancels that and plays to its end).
    // Without this, the output a poke opened would run until the pet slept or hid.
    if (this.engine.motion() !== "lively") this.deps.sound.idle();
    this.schedule();
  }

  draw(dt) {
    const pet = this.engine;
    pet.setOutfit(this.snapshot.outfit);
    if (!this.asleep) {
      const look = lookAt(this.cursor, this.mode, this.clock.now() - this.lastPointer);
      pet.lookX = look.x;
      pet.lookY = look.y;
    }
    pet.setDancing(!!this.snapshot.dancing && !this.asleep);
    pet.update(dt);
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(this.ratio, 0, 0, this.ratio, this.ratio * DRAW_LEFT, 0);
    pet.applyDance(ctx, DRAW_WIDTH, PET_BOX);
    pet.draw(ctx, DRAW_WIDTH, PET_BOX);
  }

  reportOutline() {
    const o = this.outline;
    const now = this.clock.now();
    if (o.asking) {
      o.stale = o.follows;
      return;
    }
    if (!o.follows && now < o.nextAsk) return;
    const { width, height } = this.canvas;
    const runs = outlineRuns(this.ctx.getImageData(0, 0, width, height).data, width, this.ratio, PET_BOX);
    if (o.follows && sameRuns(runs, o.runs)) return;
    const first = o.cut && !o.runs?.length;
    o.runs = runs;
    o.asking = true;
    o.nextAsk = now + OUTLINE_RECHECK_MS;
    const report = () =>
      Promise.resolve(this.deps.bridge.desktopOutline({ runs }))
        .then((use) => {
          o.cut = use === true;
          o.follows = o.cut || use === "fit";
          // A fading outfit would show dark inside the cut: it comes and goes whole.
          this.engine.crispFades = o.cut;
        })
        .finally(() => {
          o.asking = false;
          // A frame drawn meanwhile is reported now, or its outline would wait for the next one.
          if (o.stale && this.visible) {
            o.stale = false;
            this.reportOutline();
          }
        });
    if (!first) {
      report();
      return;
    }
    // The window shown again shows nothing until it is cut to its first frame's outline. Cut
    // before WebKit has put that frame on the screen, it would show the pet's silhouette in the
    // window's empty pixels, black without a compositor: the outline goes once two more animation
    // frames have begun, by when this one is on the screen.
    const deferred = {};
    o.deferred = deferred;
    this.clock.requestAnimationFrame(() =>
      this.clock.requestAnimationFrame(() => {
        if (o.deferred !== deferred) return;
        o.deferred = null;
        report();
      }),
    );
  }

  // ---- gestures ----------------------------------------------------------------------------------------

  onPet(x, y) {
    return hitsPet(x - this.offset.x, y - this.offset.y);
  }

  onPress(e) {
    this.deps.sound.resume();
    if (e.button !== 0 || !this.onPet(e.clientX, e.clientY)) return;
    this.press = { page: { x: e.clientX, y: e.clientY }, screen: { x: e.screenX, y: e.screenY } };
    this.dragging = false;
    try {
      e.target?.setPointerCapture?.(e.pointerId);
    } catch {
      // Capture is a convenience; a page that cannot capture still sees the release on the pet.
    }
  }

  onMove(e) {
    const point = { x: e.clientX, y: e.clientY };
    if (!this.dragging) this.onPointer(point.x, point.y);
    if (!this.press) return;
    if (!this.dragging) {
      if (movedBeyondThreshold(this.press.page, point)) this.beginDrag();
      return;
    }
    if (this.mode !== "poll" && this.dragOrigin) {
      this.dragTopLeft = dragPosition(this.dragOrigin, this.press.screen, { x: e.screenX, y: e.screenY });
      this.deps.bridge.desktopDragMove(Math.round(this.dragTopLeft.x), Math.round(this.dragTopLeft.y));
    }
  }

  async beginDrag() {
    this.dragging = true;
    this.cancelPoke();
    const origin = await this.deps.bridge.desktopDragBegin();
    if (!this.dragging) return;
    if (!Array.isArray(origin)) {
      this.dragging = false;
      this.press = null;
      return;
    }
    this.dragOrigin = origin;
  }

  onRelease() {
    const press = this.press;
    this.press = null;
    if (this.dragging) {
      this.dragging = false;
      if (this.mode !== "poll" && this.dragTopLeft) {
        this.deps.bridge.desktopDragEnd(Math.round(this.dragTopLeft.x), Math.round(this.dragTopLeft.y));
      }
      this.dragOrigin = null;
      this.dragTopLeft = null;
      return;
    }
    if (!press) return;
    this.cancelPoke();
    this.pokeTimer = this.clock.setTimeout(() => {
      this.pokeTimer = null;
      this.lastAgentActive = this.clock.now();
      this.checkSleep();
      this.engine.slap();
      this.kick();
    }, POKE_DELAY_MS);
  }

  onDoubleClick(e) {
    if (!this.onPet(e.clientX, e.clientY)) return;
    this.cancelPoke();
    this.deps.emit(ISLAND, PET_EVENTS.home);
  }

  onContextMenu(e) {
    e.preventDefault();
    if (this.onPet(e.clientX, e.clientY)) this.deps.emit(ISLAND, PET_EVENTS.wardrobe);
  }

  onLeave() {
    if (this.mode !== "poll" && !this.dragging) this.cursor = null;
  }

  onResize(width) {
    if (!this.dragging && width <= 140) this.offset = { x: 0, y: 0 };
  }

  cancelPoke() {
    if (this.pokeTimer === null) return;
    this.clock.clearTimeout(this.pokeTimer);
    this.pokeTimer = null;
  }
}
