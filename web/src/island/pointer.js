// The pointer over the island: the cursor positions the back end sends (or the page's own mouse
// events when it does not poll), entering and leaving the shape, the wake strip, and presses.
// Methods of IslandController (see controller.js).
import { soundPlayer } from "../sound.js";
import { store } from "./deps.js";
import { PAGE_WIDTH, islandRect, overIsland } from "./geometry.js";

// How long a drag over the window's bar keeps the bar with the page before the drag reaches it.
const BAR_HOLD_MS = 1000;

export const pointerMethods = {
  currentRect() {
    return islandRect(this.geo.width.value, this.geo.height.value);
  },

  // While the island grows or folds, the pointer over where it is drawn or over where it is going
  // is over it: a fold must not start under a pointer the growing shape is about to cover, nor
  // the drop the user lets go there fall through to the window below.
  pointerOverIsland(x, y) {
    const to = islandRect(this.geo.width.target, this.geo.height.target);
    return overIsland(this.currentRect(), x, y) || overIsland(to, x, y);
  },

  onCursor(payload) {
    if (!this.cursorPoll || !payload) return;
    const x = Number(payload.x);
    const y = Number(payload.y);
    if (Number.isFinite(x) && Number.isFinite(y)) this.onPointer(x, y);
  },

  onMouseMove(e) {
    const { x, y } = this.pagePoint(e);
    if (!this.cursorPoll) this.onPointer(x, y);
    this.parts.carryMove(x, y);
    if (this.press && e.buttons & 1 && Math.hypot(x - this.press.x, y - this.press.y) > 3) {
      const press = this.press;
      this.press = null;
      if (this.parts.canDragOut()) this.parts.pickUpPet(press);
    }
  },

  // Page coordinates of a mouse event: the page is laid out 720 points wide and centred in the
  // window, whatever the window's width.
  pagePoint(e) {
    return { x: e.clientX - (window.innerWidth - PAGE_WIDTH) / 2, y: e.clientY };
  },

  onPointer(x, y) {
    const rect = this.currentRect();
    store.mouse = { x, y };
    store.mouseInIsland = { x: x - rect.x, y: y - rect.y };
    this.parts.feedDrop(x, y);
    // Files dragged over the window are over the island until the drag leaves the window: a
    // cursor report taken before the drag came may reach the page after it.
    const over = Boolean(store.fileDragOver) || this.pointerOverIsland(x, y);
    if (over !== this.pointerOver) {
      this.pointerOver = over;
      if (over) {
        if (!(store.paused && this.fsm.state === "hidden")) this.fsm.pointerEntered();
      } else this.fsm.pointerLeft();
    }
    this.updatePetHover(x, y);
    // The pet looks towards the pointer.
    if (store.mode !== "hidden" && this.pet) this.kick();
  },

  // The shape grew under a pointer that has not moved since (the back end reports the pointer only
  // when it moves): a pointer it now covers is over the island.
  pointerCoveredByShape() {
    if (this.pointerOver || !store.mouse) return;
    if (!this.pointerOverIsland(store.mouse.x, store.mouse.y)) return;
    this.pointerOver = true;
    if (!(store.paused && this.fsm.state === "hidden")) this.fsm.pointerEntered();
  },

  // The pointer over the bar while the window draws it and this page is hidden (compact-bar.js):
  // the window passes on what the page's own elements would have heard. Entering the folded
  // window is entering its wake strip (the window is no larger then); a press opens the bar as a
  // press on it does; files dragged over it bring the page back for them.
  onBarPointer(p) {
    if (!p || typeof p !== "object") return;
    if (p.kind === "enter") {
      const strip = this.wake.getBoundingClientRect();
      const root = this.root.getBoundingClientRect();
      const x = Number(p.x);
      const y = Number(p.y);
      // Without the back end's cursor reports, the window's word is the page's only news of the
      // pointer while its bar rests: the pointer entering the peeking bar opens it as on its page.
      if (!this.cursorPoll) this.onPointer(x, y);
      if (x >= strip.left - root.left && x <= strip.right - root.left && y <= strip.bottom - root.top) this.onWakeStrip();
    } else if (p.kind === "drag") {
      // Files dragged over the bar: the window showed this page for them, and the page holds the
      // bar a moment for the drag to reach it.
      this.bar.holdUntil = performance.now() + BAR_HOLD_MS;
      this.takeBarBack();
      this.kick();
      setTimeout(() => this.kick(), BAR_HOLD_MS + 1);
    } else if (p.kind === "press") {
      soundPlayer.resume();
      this.fsm.userInteraction();
      if (store.mode !== "expanded") this.fsm.click();
    }
  },

  onWakeStrip() {
    soundPlayer.resume();
    if (store.mode !== "hidden" || store.paused) return;
    this.pointerOver = true;
    this.fsm.pointerEntered();
  },

  onMouseDown(e) {
    soundPlayer.resume();
    this.fsm.userInteraction();
    const onPet = this.onPet(e.clientX, e.clientY);
    if (onPet && e.button === 0) this.press = this.pagePoint(e);
    if (onPet && e.button === 2) {
      this.toggleWardrobe();
      return;
    }
    if (store.mode !== "expanded") this.fsm.click();
    else if (onPet && e.button === 0 && this.pet && typeof this.pet.slap === "function") {
      this.pet.slap();
      this.kick();
    }
  },
};
