// The island's state machine: hidden, petit (the peeking bar), home (the open panel) and nimbar
// (the launch greeting), with the three one-shot timers that move it on their own.
//
// The machine only decides; the controller reacts to each transition through `onTransition(old,
// new, info)`. Timers come from `clock` ({setTimeout, clearTimeout, now}) so the page's own timers
// can be driven by a test clock.

export const Timing = {
  petitToHiddenMs: 60_000,
  greetAutoCollapseMs: 600,
  greetHoverCollapseMs: 10_000,
  hoverCloseMs: 600,
  defaultHomeToPetitMs: 15_000,
};

export const STATE_MODE = Object.freeze({ hidden: "hidden", petit: "compact", home: "expanded", nimbar: "expanded" });

const defaultClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  now: () => performance.now(),
};

export class IslandFsm {
  constructor({ onTransition = () => {}, onFoldScheduled = () => {}, clock = defaultClock } = {}) {
    this.state = "hidden";
    this.homeToPetitDelay = Timing.defaultHomeToPetitMs / 1000;
    this.pinned = false;
    this.keepOpen = false;
    this.keepNotch = false;
    this.openOnHover = true;
    this.pointerInside = false;
    this.byHover = false;
    this.homeCollapseDueAt = null;
    this.onTransition = onTransition;
    this.onFoldScheduled = onFoldScheduled;
    this.clock = clock;
    this.timers = { petitHide: null, homeFold: null, greeting: null };
  }

  get held() {
    return this.pinned || this.keepOpen;
  }

  get restingState() {
    return this.keepOpen ? "home" : "petit";
  }

  get foldScheduled() {
    return this.timers.homeFold !== null;
  }

  // ---- timers ------------------------------------------------------------------------------------

  startTimer(kind, ms, fire) {
    this.stopTimer(kind);
    this.timers[kind] = this.clock.setTimeout(() => {
      this.timers[kind] = null;
      if (kind === "homeFold") this.homeCollapseDueAt = null;
      fire();
    }, ms);
  }

  stopTimer(kind) {
    if (this.timers[kind] === null) return;
    this.clock.clearTimeout(this.timers[kind]);
    this.timers[kind] = null;
    if (kind === "homeFold") this.homeCollapseDueAt = null;
  }

  cancelTimers() {
    for (const kind of Object.keys(this.timers)) this.stopTimer(kind);
  }

  schedulePetitHide() {
    if (this.held || this.keepNotch) return;
    this.startTimer("petitHide", Timing.petitToHiddenMs, () => {
      if (this.state === "petit" && !this.held && !this.keepNotch) this.go("hidden");
    });
  }

  scheduleFold() {
    if (this.held) return;
    const ms = this.byHover ? Timing.hoverCloseMs : this.homeToPetitDelay * 1000;
    this.startTimer("homeFold", ms, () => {
      if (this.state !== "home" || this.held) return;
      this.byHover = false;
      this.go("petit");
    });
    this.homeCollapseDueAt = this.clock.now() + ms;
    this.onFoldScheduled();
  }

  scheduleGreetingEnd(ms) {
    this.startTimer("greeting", ms, () => {
      if (this.state === "nimbar") this.go(this.restingState);
    });
  }

  // ---- transitions -------------------------------------------------------------------------------

  go(next, info = {}) {
    if (next === this.state) return;
    const old = this.state;
    this.state = next;
    this.onTransition(old, next, info);
  }

  launch() {
    this.cancelTimers();
    this.go("nimbar");
  }

  pointerEntered() {
    this.pointerInside = true;
    switch (this.state) {
      case "hidden":
      case "petit":
        if ((this.openOnHover || this.keepOpen) && !this.pinned) {
          this.cancelTimers();
          this.byHover = true;
          this.go("home");
        } else if (this.state === "hidden") {
          this.cancelTimers();
          this.go("petit");
        } else {
          this.stopTimer("petitHide");
        }
        break;
      case "home":
        this.stopTimer("homeFold");
        break;
      case "nimbar":
        this.scheduleGreetingEnd(Timing.greetHoverCollapseMs);
        break;
    }
  }

  pointerLeft() {
    this.pointerInside = false;
    switch (this.state) {
      case "petit":
        this.schedulePetitHide();
        break;
      case "home":
        this.scheduleFold();
        break;
      case "nimbar":
        this.stopTimer("greeting");
        this.go(this.restingState);
        break;
    }
  }

  click() {
    if (this.state !== "petit") return;
    this.byHover = false;
    this.cancelTimers();
    this.go("home");
  }

  greetingCompleted() {
    if (this.state === "nimbar" && this.timers.greeting === null) this.scheduleGreetingEnd(Timing.greetAutoCollapseMs);
  }

  reveal(silent = false) {
    if (this.state !== "hidden") return;
    this.cancelTimers();
    this.go(this.restingState, { silent });
    if (this.state === "petit") this.schedulePetitHide();
  }

  // A press in an island that the pointer opened means the user is using it: from now on it folds
  // only after the full delay. (A press comes with the pointer over the island, so there is usually
  // no fold scheduled yet; the mark is cleared all the same.)
  userInteraction() {
    if (this.state !== "home" || !this.byHover) return;
    this.byHover = false;
    if (this.foldScheduled) this.scheduleFold();
  }

  // A key typed into the open island's fields: a fold scheduled while the pointer is elsewhere
  // (the chat opened by its shortcut) waits the full delay again from this key, so that the
  // island does not fold, and give the keyboard away, under a question still being typed.
  typed() {
    if (this.state !== "home") return;
    this.byHover = false;
    if (this.foldScheduled) this.scheduleFold();
  }

  force(state) {
    this.byHover = false;
    this.cancelTimers();
    this.go(state);
  }

  setPinned(on) {
    this.pinned = Boolean(on);
    if (this.pinned) this.cancelTimers();
    else if (this.state === "home" && !this.pointerInside && !this.foldScheduled) this.scheduleFold();
  }

  // A non-finite, negative or unchanged delay is ignored; a change reschedules a pending fold.
  setHomeToPetitDelay(seconds) {
    if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return;
    if (seconds === this.homeToPetitDelay) return;
    this.homeToPetitDelay = seconds;
    if (this.foldScheduled) this.scheduleFold();
  }
}
