// The compact bar handed to the window while the island rests folded or peeking: the window draws
// the bar itself (the same shape, pet and mini pets) and hides this page, which then neither paints
// nor runs its refresh clock. The page takes the bar back as soon as anything is to move on it
// other than the pets (the island opening, a drop, the greeting): the window shows the page again
// and keeps its own bar over it, moving the bar's shape with each frame this page draws, until the
// page has drawn and its view paints the island where the bar is. Methods of IslandController (see
// controller.js).
import { bridge, eventsReceived } from "../bridge.js";
import { store } from "./deps.js";
import { SHAPE_MOTION } from "./frame-loop.js";
import { Timing } from "./timing.js";

export const compactBarMethods = {
  // Whether the island rests where the window can draw it: folded or peeking, its shape (unless
  // `shapeMoves`: the window moves it) and its pet's place still, nothing of the page's own on it.
  barRests({ shapeMoves = false } = {}) {
    if (!this.bar.supported || !document.body) return false;
    if (store.mode !== "compact" && store.mode !== "hidden") return false;
    if (!shapeMoves && Object.values(this.geo).some((t) => t.animating)) return false;
    if (store.mode === "compact" && Object.values(this.place).some((t) => t.animating)) return false;
    if (this.greeting || this.dizzy || this.press || performance.now() < this.bar.holdUntil) return false;
    // Files dragged over the window are dropped on this page's view, which stays until they leave.
    if (store.fileDragOver) return false;
    return !this.parts.dropRunning() && !this.parts.dropNeedsFrames();
  },

  // The shape folds or peeks while the window draws the bar: the window moves it from where it
  // draws it now, as this page would have. This page's shape goes straight to where it ends, and the
  // back end hears of it there once the window has the move.
  moveBarShape() {
    for (const t of Object.values(this.geo)) t.jump(t.target);
    this.applyGeometry(false);
    this.handBarOver(SHAPE_MOTION[this.geoKind]);
    this.applyGeometry(true, true);
  },

  // Hands the bar to the window, or sends it the bar anew when it changed since; `motion`: how its
  // shape moves there.
  handBarOver(motion = null) {
    const scene = this.barScene();
    const text = JSON.stringify(scene);
    if (motion) scene.motion = motion;
    else if (this.bar.native && text === this.bar.sent) return;
    if (!this.bar.native) {
      this.bar.native = true;
      this.bar.turn += 1;
      // The window draws from now on: the page's idle frames stop, and the window's pet goes on
      // from where this one is.
      clearTimeout(this.idleTimer);
      this.idleTimer = null;
      this.settleMinis();
      if (scene.pet && this.pet && typeof this.pet.pose === "function") scene.pet.pose = this.pet.pose();
    }
    this.bar.sent = text;
    const turn = this.bar.turn;
    bridge
      .handBarOver(scene, turn)
      .then((taken) => {
        if (taken !== true) this.barRefused(turn);
      })
      .catch(() => this.barRefused(turn));
  },

  // A part's reaction to the store's changes. While the window draws the bar this page is hidden,
  // and only the bar's own pills are followed (followBar); the rest catch up once, when the page
  // takes the bar back.
  followStore(fn) {
    store.subscribe(() => {
      if (this.bar.native) this.bar.waiting.add(fn);
      else fn();
    });
  },

  // What of the page the window's bar shows: its mini pets, one per side pill.
  followBar() {
    this.syncMinis();
  },

  // The window cannot draw the bar: the page keeps drawing it.
  barRefused(turn) {
    if (this.bar.turn !== turn) return;
    this.bar.supported = false;
    this.bar.native = false;
    this.catchUp();
    this.kick();
  },

  // The page is drawn again: what waited for it follows the store now.
  catchUp() {
    this.dirty = true;
    const waiting = [...this.bar.waiting];
    this.bar.waiting.clear();
    for (const fn of waiting) fn();
  },

  // The shape where the window left it, moving on from there to where this page's shape goes.
  adoptShape(shape) {
    for (const key of ["width", "height", "radius"]) {
      const value = shape[key];
      const speed = shape[key + "Speed"];
      if (!Number.isFinite(value)) continue;
      this.geo[key].spring.value = value;
      this.geo[key].spring.velocity = Number.isFinite(speed) ? speed : 0;
    }
    this.animateGeometry(this.geoKind);
  },

  // Takes the bar back before the page draws anything new.
  takeBarBack() {
    if (!this.bar.native) return;
    this.bar.native = false;
    this.bar.turn += 1;
    this.bar.sent = "";
    const turn = this.bar.turn;
    this.catchUp();
    // The window draws on, this page still hidden, until the page has drawn its pet where the
    // window's is; then the page is shown, and two animation frames later the web process draws
    // its frames again: the window's own bar goes once the view paints the island where the bar
    // has it, its shape following this page's meanwhile.
    bridge
      .takeBarBack(turn)
      .catch(() => null)
      .then((taken) => {
        if (this.bar.turn !== turn) return;
        const pose = taken && taken.pose;
        if (pose && this.pet && typeof this.pet.adoptPose === "function") this.pet.adoptPose(pose);
        if (taken && taken.shape) {
          // The window's cut is the shape it drew last; the page's own grows from there once drawn.
          this.adoptShape(taken.shape);
          this.applyGeometry(true, true);
        }
        // The page's first frame is the window's last one: nothing has moved on it yet, or the
        // pet would grow by a whole step between the two.
        this.lastFrame = performance.now();
        this.frameNow();
        bridge.showBarPage(turn);
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            if (this.bar.turn === turn) bridge.barPageDrew(turn);
          }),
        );
      });
  },

  // A page that has followed coding sessions keeps the memory their events took in its web process
  // after they end (WebKit's heaps do not shrink back). Once they have ended and the island rests
  // folded behind the window's bar, the page asks the window to start it again in a fresh process:
  // nothing shows meanwhile, and the new page gets back from here what the back end cannot give it.
  scheduleRenewal() {
    clearTimeout(this.renewTimer);
    this.renewTimer = setTimeout(() => this.renewIfResting(), Timing.renewMs);
  },

  renewIfResting() {
    this.renewTimer = null;
    if (!this.hadSessions || !this.restsForRenewal()) return;
    bridge
      .renewPage(this.bar.turn, eventsReceived(), this.carriedOn())
      .then((renewed) => {
        // Refused while an event was on its way here, or the bar was taken back: later, if still so.
        if (renewed !== true && this.restsForRenewal()) this.scheduleRenewal();
      })
      .catch(() => null);
  },

  // Folded to the strip behind the window's bar, with nothing the user is in the middle of.
  restsForRenewal() {
    if (store.mode !== "hidden" || !this.collapsedSent || !this.bar.native || !this.bar.supported) return false;
    if (store.pendingApproval || store.fileDragOver || store.droppedFile || store.wardrobePreview) return false;
    if (this.parts.chatBusy() || this.parts.dropRunning() || this.agent.removals.size > 0) return false;
    return store.tasks.every((t) => t.state === "idle" && t.steps.length === 0);
  },

  // What of this page the next one shows as it was (island.js restores the pause); the rest it reads
  // from the back end as at a start.
  carriedOn() {
    return {
      barTurn: this.bar.turn,
      chatHistory: store.chatHistory,
      planUsage: store.planUsage,
      codexPlanUsage: store.codexPlanUsage,
      paused: Boolean(store.paused),
    };
  },

  // A page started afresh behind the window's bar: it rests folded as the page before it did, and
  // hands the bar over at the next turn, so that the window's bar goes on as it is.
  resumeFolded(carried) {
    if (Number.isInteger(carried.barTurn) && carried.barTurn > 0) this.bar.turn = carried.barTurn;
    if (Array.isArray(carried.chatHistory)) store.chatHistory = carried.chatHistory;
    if (carried.planUsage !== undefined) store.planUsage = carried.planUsage;
    if (carried.codexPlanUsage !== undefined) store.codexPlanUsage = carried.codexPlanUsage;
    this.collapsedSent = true;
    document.body.dataset.mode = "hidden";
    this.animateGeometry("jump");
    store.notify();
    this.frameNow();
  },
};
