// The compact bar handed to the window while the island rests folded or peeking: the window draws
// the bar itself (the same shape, pet and mini pets) and hides this page, which then neither paints
// nor runs its refresh clock. The page takes the bar back as soon as anything is to move on it
// other than the pets (the island opening, a drop, the greeting): the window shows the page again
// and keeps its own bar under it until the page has drawn. Methods of IslandController (see
// controller.js).
import { bridge } from "../bridge.js";
import { store } from "./deps.js";

export const compactBarMethods = {
  // Whether the island rests where the window can draw it: folded or peeking, its shape and its
  // pet's place still, nothing of the page's own on it.
  barRests() {
    if (!this.bar.supported || !document.body) return false;
    if (store.mode !== "compact" && store.mode !== "hidden") return false;
    if (Object.values(this.geo).some((t) => t.animating)) return false;
    if (store.mode === "compact" && Object.values(this.place).some((t) => t.animating)) return false;
    if (this.greeting || this.dizzy || this.press || performance.now() < this.bar.holdUntil) return false;
    return !this.parts.dropRunning() && !this.parts.dropNeedsFrames();
  },

  // Hands the bar to the window, or sends it the bar anew when it changed since.
  handBarOver() {
    const scene = this.barScene();
    const text = JSON.stringify(scene);
    if (this.bar.native && text === this.bar.sent) return;
    if (!this.bar.native) {
      this.bar.native = true;
      this.bar.turn += 1;
      // The window draws from now on: the page's idle frames stop.
      clearTimeout(this.idleTimer);
      this.idleTimer = null;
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

  // The window cannot draw the bar: the page keeps drawing it.
  barRefused(turn) {
    if (this.bar.turn !== turn) return;
    this.bar.supported = false;
    this.bar.native = false;
    this.dirty = true;
    this.kick();
  },

  // Takes the bar back before the page draws anything new.
  takeBarBack() {
    if (!this.bar.native) return;
    this.bar.native = false;
    this.bar.turn += 1;
    this.bar.sent = "";
    const turn = this.bar.turn;
    this.dirty = true;
    bridge.takeBarBack(turn);
    // Two animation frames after the page is shown again its first frame has been drawn: the
    // window's own bar may go then.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (this.bar.turn === turn) bridge.barPageDrew(turn);
      }),
    );
  },
};
