// The island page's controller: the machine's reactions, the display modes and views, the operations
// the other island parts call, settings and pause, and the greeting. Its other jobs live beside it,
// each adding its methods to the class: the elements (elements.js), tray, shortcuts and keys
// (keys.js), the pointer (pointer.js), the pet's stage (pet-stage.js), and the animated geometry
// with the one animation-frame loop that runs only while something moves (frame-loop.js).
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { onLanguageChange } from "../i18n.js";
import { DrawGuard, TweenValue, defaultView, focusTask, store } from "./deps.js";
import { IslandFsm } from "./fsm.js";
import { Bars, MODE_ORDER, RectReporter, petPlace, targetSize, viewHeight } from "./geometry.js";
import { AgentCards } from "./agent-cards.js";
import { AgentView } from "./agent-view.js";
import { IntegrationRecords } from "./integration-events.js";
import { SERVICE_PAGES, ServiceCards } from "./service-cards.js";
import { SpotifyCard } from "./spotify-card.js";
import { PlanUsage } from "./plan-usage.js";
import { SidePills } from "./side-pills.js";
import { compactBarMethods } from "./compact-bar.js";
import { elementMethods } from "./elements.js";
import { frameLoopMethods } from "./frame-loop.js";
import { keyMethods } from "./keys.js";
import { petStageMethods } from "./pet-stage.js";
import { pointerMethods } from "./pointer.js";
import { Timing } from "./timing.js";
import { errorText } from "./model-picker.js";
import { DrawingWarmUp } from "./warm-up.js";

export { Timing };

const UPLOAD_VIEWS = new Set(["upload", "uploading", "choose"]);

const clock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  now: () => performance.now(),
};

export class IslandController {
  constructor(root) {
    this.root = root;
    this.bars = new Bars();
    this.extra = {};
    this.fsm = new IslandFsm({
      clock,
      onTransition: (from, to, info) => this.onTransition(from, to, info),
      onFoldScheduled: () => this.kick(),
    });
    this.reporter = new RectReporter(
      (x, y, width, height, radius) => bridge.setIslandRect(x, y, width, height, radius),
      (fn) => this.nextFrame(fn),
    );
    const start = targetSize("hidden", "overview", this.bars);
    this.geo = { width: new TweenValue(start.width), height: new TweenValue(start.height), radius: new TweenValue(start.radius) };
    this.geoKind = "jump"; // how the shape last set off (frame-loop.js SHAPE_MOTION)
    for (const t of Object.values(this.geo)) t.jump(t.value);
    const place = petPlace("hidden", "overview", this.bars, 0);
    this.place = { x: new TweenValue(place.x), y: new TweenValue(place.y), size: new TweenValue(place.size) };
    for (const t of Object.values(this.place)) t.jump(t.value);

    this.pointerOver = false;
    this.cursorPoll = true;
    this.collapseTimer = null;
    this.collapsedSent = false;
    // Coding sessions have been followed since this page started; the page's fresh start once they end.
    this.hadSessions = false;
    this.renewTimer = null;
    this.raf = null;
    this.frameWatch = null;
    this.idleTimer = null;
    this.idleWake = false;
    this.idleStep = false;
    this.lastFrame = 0;
    // A frame's drawing steps run through it: one that throws never stops the loop.
    this.drawGuard = new DrawGuard();
    this.dirty = true;
    this.greeting = null; // {start, completeTimer}
    this.countdownTimer = null;
    this.planTimer = null;
    this.dizzy = null; // {timer, returnTo, state}
    this.petHover = null; // {x, y, timer}
    this.lastLove = -Infinity;
    this.press = null;
    this.shownView = null;
    this.promptTimer = null;
    // The compact bar handed to the window (compact-bar.js): whether the window can draw it,
    // whether the window draws it now, the count of hand-overs and take-backs, the bar last sent,
    // until when the page keeps it whatever happens (a drag coming), and the parts that wait to
    // follow the store until the page is shown again.
    this.bar = { supported: true, native: false, turn: 0, sent: "", holdUntil: 0, waiting: new Set() };
    this.miniIds = "";
    this.minis = [];
    this.miniFade = null; // the bar's mini pets fading (pet-stage.js)
    this.glowLevel = 0; // the pet's glow, from none to whole
    this.contentLevel = 0; // the panel's content, from hidden to whole (elements.js)
    // Filled by the other parts of the island (agent view, chat, cards, recap, pet host, file drop).
    this.parts = {
      onWake: () => {},
      onLeaveGreeting: () => {},
      stopDropSequence: () => {},
      dropRunning: () => false,
      dropNeedsFrames: () => false,
      drawDrop: () => {},
      feedDrop: () => {},
      pickUpPet: () => {},
      canDragOut: () => false,
      carryMove: () => {},
      carryEnd: () => {},
      toggleWardrobe: () => this.setView(store.view === "wardrobe" ? defaultView() : "wardrobe"),
      wardrobeAnywhere: () => this.alert("wardrobe"),
      openRecap: () => this.alert("recap"),
      canLeaveIsland: () => false,
      flyOutOrHome: () => {},
      viewCommand: () => {},
      viewTick: () => false,
      viewEscape: () => false,
      refreshConfigured: () => {},
      clearChat: () => {},
      chatBusy: () => false,
      focusPrompt: () => {},
      recapCheck: () => {},
    };
    // The coding agents' sessions and approvals (hook events, answers from the cards).
    this.agent = new AgentView(this);
    // The open island's drawing painted once under the still greeting (warm-up.js).
    this.warmUp = new DrawingWarmUp({ root: this.root, log: (line) => bridge.log(line) });
    this.build();
    this.cards = new AgentCards(this);
    // The services' records and their cards in the overview's left card.
    this.records = new IntegrationRecords(this);
    this.serviceCards = new ServiceCards(this, this.records);
    // The plan usage pills in the header and the plan card they open.
    this.plans = new PlanUsage(this);
    // The other pills in the overview's right card.
    this.sidePills = new SidePills(this, { extras: (task) => this.spotify.pillButtons(task), extrasKey: () => store.spotifyPlaying });
    this.parts.refreshConfigured = () => this.records.refreshConfigured();
    // What Spotify plays, its pill and card.
    this.spotify = new SpotifyCard(this);
    store.subscribe(() => this.spotify.onChange());
    store.subscribe(() => {
      this.dirty = true;
      this.kick();
    });
    onLanguageChange(() => store.notify());
  }

  // ---- the machine's reactions --------------------------------------------------------------------

  onTransition(from, to, info) {
    if (from === "nimbar") this.parts.onLeaveGreeting();
    if (to === "hidden") {
      this.setMode("hidden");
    } else if (to === "petit") {
      if (from === "nimbar") this.stopGreeting(0.25);
      if (from === "hidden" && !info.silent) soundPlayer.play("peek");
      this.setMode("compact");
      if (from === "nimbar") this.showView(defaultView());
      if (!this.pointerOver) this.fsm.pointerLeft();
    } else if (to === "home") {
      this.expand(defaultView());
      if (!this.pointerOver) this.fsm.pointerLeft();
      this.refreshHookStatus();
    } else if (to === "nimbar") {
      this.expand("greeting");
      this.startGreeting();
    }
    store.notify();
    if (from === "hidden") this.parts.onWake();
  }

  async refreshHookStatus() {
    const status = await bridge.agentHooksStatus();
    if (!status || typeof status !== "object") return;
    const map = store.integrations;
    if (!(map instanceof Map)) return;
    for (const [id, installed] of Object.entries(status)) {
      const record = map.get(id) || { data: null, error: null, loaded: false, configured: false };
      record.configured = Boolean(installed);
      map.set(id, record);
    }
    store.notify();
  }

  setMode(mode) {
    if (store.mode === mode) return;
    const old = store.mode;
    store.mode = mode;
    document.body.dataset.mode = mode;
    if (mode === "expanded") soundPlayer.play("open");
    if (old === "expanded") {
      soundPlayer.play("close");
      if (!store.pendingApproval) store.isPinned = false;
      bridge.focusWindow(false);
    }
    if (mode !== "expanded") {
      store.showingPlanDetail = false;
      if (this.pet && typeof this.pet.resetMorph === "function") this.pet.resetMorph();
      this.parts.stopDropSequence();
    }
    this.updateCollapse(mode);
    this.animateGeometry(MODE_ORDER[mode] < MODE_ORDER[old] ? "ease" : "spring");
  }

  // The window shrinks to its strip only after the island stayed hidden for a moment.
  updateCollapse(mode) {
    if (mode === "hidden") {
      if (this.collapseTimer !== null) return;
      this.collapseTimer = setTimeout(() => {
        this.collapseTimer = null;
        if (store.mode === "hidden" && !this.collapsedSent) {
          this.collapsedSent = true;
          bridge.setCollapsed(true);
          this.scheduleRenewal();
        }
      }, Timing.collapseMs);
      return;
    }
    clearTimeout(this.renewTimer);
    this.renewTimer = null;
    if (this.collapseTimer !== null) {
      clearTimeout(this.collapseTimer);
      this.collapseTimer = null;
    }
    if (this.collapsedSent) {
      this.collapsedSent = false;
      bridge.setCollapsed(false);
    }
  }

  expand(view) {
    if (!UPLOAD_VIEWS.has(view)) this.parts.stopDropSequence();
    if (view !== "overview") store.showingPlanDetail = false;
    this.showView(view);
    if (store.mode !== "expanded") this.setMode("expanded");
    else this.animateGeometry("spring");
    store.notify();
  }

  showView(view) {
    store.view = view;
    document.body.dataset.view = view;
  }

  // ---- operations the other island parts call -------------------------------------------------------

  setView(view) {
    if (!UPLOAD_VIEWS.has(view)) this.parts.stopDropSequence();
    if (view !== "overview") store.showingPlanDetail = false;
    if (store.mode !== "expanded") {
      this.fsm.force("home");
      this.showView(view);
      this.animateGeometry("spring");
    } else {
      const smaller = viewHeight(view, this.extra) < viewHeight(store.view, this.extra);
      this.showView(view);
      this.animateGeometry(smaller ? "ease" : "spring");
    }
    store.notify();
  }

  alert(view) {
    this.fsm.pinned = Boolean(store.isPinned);
    this.fsm.force("home");
    this.setView(view);
  }

  reveal() {
    this.fsm.reveal(false);
  }

  revealSilently() {
    this.fsm.reveal(true);
  }

  collapse() {
    if (store.pendingApproval) {
      this.foldApproval();
      return;
    }
    store.isPinned = false;
    this.fsm.pinned = false;
    this.fsm.force("petit");
  }

  foldApproval() {
    if (!store.pendingApproval || store.mode !== "expanded") return;
    store.isPinned = true;
    this.fsm.pinned = true;
    this.fsm.force("petit");
  }

  closeApproval() {
    const approval = store.pendingApproval;
    if (typeof store.endApproval === "function") store.endApproval();
    this.fsm.setPinned(false);
    this.setView(approval && approval.pillId === "ai_pimu" ? "prompt" : defaultView());
  }

  dropPin() {
    this.fsm.pinned = false;
    if (!this.pointerOver) this.fsm.pointerLeft();
  }

  setPinned(on) {
    store.isPinned = Boolean(on);
    this.fsm.pinned = Boolean(on);
    if (on) this.fsm.cancelTimers();
    else if (this.fsm.state === "home" && !this.pointerOver) this.fsm.pointerLeft();
    store.notify();
  }

  takeKeyboard() {
    bridge.focusWindow(true);
  }

  emote(name) {
    if (this.pet && typeof this.pet.triggerEmote === "function") this.pet.triggerEmote(name);
    this.kick();
  }

  viewCommand(name) {
    this.parts.viewCommand(name);
  }

  toggleWardrobe() {
    this.parts.toggleWardrobe();
  }

  wardrobeAnywhere() {
    this.parts.wardrobeAnywhere();
  }

  canLeaveIsland() {
    return this.parts.canLeaveIsland();
  }

  flyOutOrHome() {
    this.parts.flyOutOrHome();
  }

  // Focuses a pill as the shortcuts and the island's keys do; answers whether there was one. The
  // caller then shows the overview: the shortcuts alert it (the island may be closed), the keys only
  // set it, since an alert would force home and cancel the fold the open island has scheduled.
  focusPill(id) {
    if (!id) return false;
    if (typeof store.setFocus === "function") store.setFocus(id);
    store.cardSelection = null;
    soundPlayer.play("blip");
    return true;
  }

  // The view context's "set focus": a pill with the waiting approval shows it instead.
  setFocus(id) {
    if (typeof store.setFocus === "function") store.setFocus(id);
    soundPlayer.play("blip");
    const approval = store.pendingApproval;
    if (approval && approval.pillId === id) this.setView(approval.questions && approval.questions.length ? "question" : "approval");
  }

  openUrl(url) {
    if (url) bridge.openUrl(url);
  }

  openTarget() {
    const task = focusTask();
    if (!task) return;
    if (task.id === "agent_claude-desktop") bridge.openClaudeDesktop();
    else if (task.id === "integration_claude" || task.sessionId) this.opened(bridge.openSession(task.sessionId ?? null, task.sessionCwd ?? null));
    else if (task.id === "integration_n8n") bridge.openN8n();
    else if (task.id === "integration_spotify") bridge.spotifyOpen();
    else if (SERVICE_PAGES[task.id]) bridge.openUrl(SERVICE_PAGES[task.id]);
  }

  openTerminal() {
    const task = focusTask();
    if (!task) return;
    if (task.id === "agent_claude-desktop") bridge.openClaudeDesktop();
    else this.opened(bridge.openSession(task.sessionId ?? null, task.sessionCwd ?? null));
  }

  // A button that opens a folder, editor or terminal: when nothing on the desktop answered, the
  // island says so instead of doing nothing.
  opened(promise) {
    promise.catch((error) => {
      store.noteMessage = errorText(error);
      this.setView("note");
      soundPlayer.play("error");
    });
  }

  toggleSound() {
    const on = !store.settings.soundEnabled;
    store.settings.soundEnabled = on;
    soundPlayer.setEnabled(on);
    bridge.saveSettings(store.settings);
    if (on) soundPlayer.play("tick");
    store.notify();
    return on;
  }

  // ---- settings and pause ----------------------------------------------------------------------------

  applySettings() {
    const s = store.settings;
    soundPlayer.setEnabled(s.soundEnabled !== false);
    soundPlayer.setVolume(typeof s.soundVolume === "number" ? s.soundVolume : 0.12);
    this.fsm.setHomeToPetitDelay(s.autoCloseInterval);
    this.fsm.openOnHover = s.openOnHover !== false;
    const keepOpen = Boolean(s.keepOpen);
    if (keepOpen && !this.fsm.keepOpen) {
      this.fsm.keepOpen = true;
      this.fsm.cancelTimers();
      if (store.mode !== "expanded") this.fsm.force("home");
    }
    this.fsm.keepOpen = keepOpen;
    const keepNotch = Boolean(s.keepNotch);
    this.fsm.keepNotch = keepNotch;
    if (keepNotch) {
      if (this.fsm.state === "hidden" && !store.paused) this.fsm.reveal(false);
      else if (this.fsm.state === "petit") this.fsm.cancelTimers();
    }
    store.notify();
  }

  unpause() {
    if (!store.paused) return;
    store.paused = false;
    bridge.setPaused(false);
  }

  setPaused(on) {
    store.paused = on;
    bridge.setPaused(on);
    if (on) this.fsm.force("hidden");
    else this.fsm.reveal(false);
    store.notify();
  }

  // ---- the greeting ---------------------------------------------------------------------------------

  startGreeting() {
    this.stopGreeting(null);
    soundPlayer.play("greeting");
    this.greeting = { start: performance.now(), done: false, timer: null };
    this.greeting.timer = setTimeout(() => {
      if (!this.greeting) return;
      this.greeting.done = true;
      this.fsm.greetingCompleted();
      // The greeting's last frame stands until the island folds: the open island's drawing is
      // prepared under it meanwhile.
      if (!Object.values(this.geo).some((t) => t.animating))
        this.warmUp.run(this.shownShape(), { content: this.content, glow: this.petGlow });
    }, Timing.greetingCompleteMs);
    this.kick();
  }

  stopGreeting(fadeSeconds) {
    if (this.greeting) {
      clearTimeout(this.greeting.timer);
      this.greeting = null;
    }
    if (fadeSeconds !== null) soundPlayer.fadeOut("greeting", fadeSeconds);
  }

}

// Adds each group's methods to the class as its own would be: not enumerable, and never two of one name.
function addMethods(target, ...groups) {
  for (const group of groups) {
    for (const [name, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(group))) {
      if (Object.hasOwn(target.prototype, name)) throw new Error(`IslandController.${name} is defined twice`);
      Object.defineProperty(target.prototype, name, { ...descriptor, enumerable: false });
    }
  }
}

addMethods(IslandController, elementMethods, keyMethods, pointerMethods, petStageMethods, frameLoopMethods, compactBarMethods);
