// The island page's controller: the machine's reactions, the display modes and views, the animated
// geometry and what the back end is told about it, the pointer, keys, header, greeting, shortcut
// and tray actions, pause, and the one animation-frame loop that runs only while something moves.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { BRAND_COLOR, onLanguageChange, tr } from "../i18n.js";
import {
  PetEngine,
  TweenValue,
  byNumber,
  catalogEntry,
  clamp,
  clear,
  cycle,
  defaultView,
  effectiveState,
  el,
  focusTask,
  icon,
  islandKeyCommand,
  shouldDance,
  spotifyPlaying,
  stepSelection,
  store,
} from "./deps.js";
import { IslandFsm, STATE_MODE } from "./fsm.js";
import {
  Bars,
  MODE_ORDER,
  PAGE_WIDTH,
  RectReporter,
  VIEW_NAMES,
  islandRect,
  overIsland,
  petPlace,
  targetSize,
  viewHeight,
} from "./geometry.js";
import { AgentCards } from "./agent-cards.js";
import { COMPLETE_S as GREETING_COMPLETE_S, HEIGHT as GREETING_H, WIDTH as GREETING_W, drawGreeting } from "./greeting.js";
import { AgentView } from "./agent-view.js";

export const Timing = {
  collapseMs: 420,
  dizzyMs: 3300,
  loveMs: 1900,
  loveCooldownMs: 6000,
  promptFocusMs: 120,
  planRefreshMs: 30_000,
  greetingCompleteMs: GREETING_COMPLETE_S * 1000,
  lateFrameMs: 100,
};

const MAX_STEP_S = 0.05;
// Room below the pet's body for its particles, in points.
const PARTICLE_OVERHANG = 40;
const UPLOAD_VIEWS = new Set(["upload", "uploading", "choose"]);
const GLOW = {
  working: "#3B9EFF",
  thinking: "#A78BFA",
  searching: "#6366F1",
  approval: "#F5A524",
  error: "#F4505E",
  finished: "#34D399",
  ratelimit: "#F59E0B",
};

const SERVICE_PAGES = {
  integration_resend: "https://resend.com/emails",
  integration_vercel: "https://vercel.com/dashboard",
  integration_github: "https://github.com/pulls",
  integration_stripe: "https://dashboard.stripe.com/payments",
  integration_notion: "https://www.notion.so/",
  integration_calcom: "https://app.cal.com/bookings",
};

const clock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  now: () => performance.now(),
};

// Listeners are added here, never through element attributes: the policy refuses inline handlers.
function onClick(node, handler) {
  node.addEventListener("click", handler);
  return node;
}

function isTextField(node) {
  if (!node || node.nodeType !== 1) return false;
  if (node.isContentEditable) return true;
  if (node.tagName === "TEXTAREA") return true;
  return node.tagName === "INPUT" && !["button", "checkbox", "radio", "range", "submit"].includes(node.type);
}

function hexToUnit(hex) {
  const m = /^#([0-9a-f]{6})$/i.exec(hex || "");
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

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
    this.reporter = new RectReporter((x, y, width, height, radius) => bridge.setIslandRect(x, y, width, height, radius));
    const start = targetSize("hidden", "overview", this.bars);
    this.geo = { width: new TweenValue(start.width), height: new TweenValue(start.height), radius: new TweenValue(start.radius) };
    for (const t of Object.values(this.geo)) t.jump(t.value);
    const place = petPlace("hidden", "overview", this.bars, 0);
    this.place = { x: new TweenValue(place.x), y: new TweenValue(place.y), size: new TweenValue(place.size) };
    for (const t of Object.values(this.place)) t.jump(t.value);

    this.pointerOver = false;
    this.cursorPoll = true;
    this.collapseTimer = null;
    this.collapsedSent = false;
    this.raf = null;
    this.frameWatch = null;
    this.lastFrame = 0;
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
    this.miniIds = "";
    this.minis = [];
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
      recapCheck: () => {},
    };
    // The coding agents' sessions and approvals (hook events, answers from the cards).
    this.agent = new AgentView(this);
    this.build();
    this.cards = new AgentCards(this);
    store.subscribe(() => {
      this.dirty = true;
      this.kick();
    });
    onLanguageChange(() => store.notify());
  }

  // ---- DOM ---------------------------------------------------------------------------------------

  build() {
    clear(this.root);
    this.wake = el("div", { class: "wake-strip" });
    this.wake.addEventListener("mouseenter", () => this.onWakeStrip());
    this.petGlow = el("div", { class: "pet-glow" });
    this.petCanvas = el("canvas", { class: "pet" });
    this.petCtx = this.petCanvas.getContext("2d");
    this.greetingCanvas = el("canvas", { class: "greeting", width: GREETING_W * 2, height: GREETING_H * 2 });
    this.greetingCtx = this.greetingCanvas.getContext("2d");
    this.header = this.buildHeader();
    this.views = new Map(VIEW_NAMES.map((name) => [name, this.buildView(name)]));
    this.content = el("div", { class: "content" }, this.header, el("div", { class: "views" }, [...this.views.values()]));
    this.miniGrid = el("div", { class: "mini-grid" });
    this.countdown = el("div", { class: "countdown" });
    this.island = el(
      "div",
      { class: "island" },
      el("div", { class: "ear left" }),
      el("div", { class: "ear right" }),
      this.petGlow,
      el("div", { class: "greeting-box" }, this.greetingCanvas),
      this.content,
      this.petCanvas,
      this.miniGrid,
      this.countdown,
    );
    this.root.append(this.island, this.wake);

    this.island.addEventListener("mousedown", (e) => this.onMouseDown(e));
    this.island.addEventListener("contextmenu", (e) => {
      if (this.onPet(e.clientX, e.clientY)) e.preventDefault();
    });
    document.addEventListener("mousemove", (e) => this.onMouseMove(e));
    document.addEventListener("mouseup", () => {
      this.press = null;
    });
    document.documentElement.addEventListener("mouseleave", () => {
      if (!this.cursorPoll) this.onPointer(-1e4, -1e4);
    });
    window.addEventListener("keydown", (e) => this.onKey(e), true);

    this.pet = PetEngine ? new PetEngine() : null;
    if (this.pet) {
      this.pet.particleOverhang = PARTICLE_OVERHANG;
      this.pet.onDizzy = () => this.handleDizzy();
    }
    document.body.dataset.mode = store.mode;
    this.applyGeometry();
  }

  buildHeader() {
    const tab = (view, iconName, title) =>
      onClick(el("button", { class: "tab", "data-tab": view, title: tr(title) }, icon(iconName, 15)), () => this.onTab(view));
    this.tabs = [tab("overview", "house", "Overview"), tab("prompt", "bubble", "Ask"), tab("upload", "plus", "Drop")];
    this.planPills = el("div", { class: "plan-pills" });
    this.settingsButton = onClick(el("button", { class: "tool settings", title: tr("Settings") }), () => this.onTab("settings"));
    this.muteButton = onClick(el("button", { class: "tool mute", title: tr("Mute") }), () => this.toggleSound());
    return el(
      "header",
      { class: "island-header" },
      el("div", { class: "tabs" }, this.tabs),
      el("div", { class: "tools" }, this.planPills, this.settingsButton, this.muteButton),
    );
  }

  buildView(name) {
    const view = el("section", { class: "view view-" + name, "data-view": name });
    if (name === "overview") {
      view.append(el("div", { class: "card left-card" }), el("div", { class: "card right-card" }));
    } else if (name === "empty") {
      view.append(
        el(
          "div",
          { class: "card empty-card" },
          el("div", { class: "title", text: "Nothing running right now." }),
          el("div", { class: "subtitle", text: "Drop a file or window, or ask me anything." }),
          onClick(el("button", { class: "primary", text: "Ask Pimu" }), () => this.setView("prompt")),
        ),
      );
    } else if (name === "confused") {
      view.append(
        el(
          "div",
          { class: "card wash-pink confused-card" },
          el("div", { class: "title", text: "Too many hits at once." }),
          el("div", { class: "subtitle", text: "Give me a sec — back to work in three seconds." }),
        ),
      );
    } else if (name === "note") {
      this.noteTitle = el("div", { class: "title" });
      view.append(el("div", { class: "card note-card" }, this.noteTitle));
    }
    return view;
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
        }
      }, Timing.collapseMs);
      return;
    }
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

  // Focuses a pill as the shortcut and the keys do, and shows the overview.
  focusPill(id) {
    if (!id) return;
    if (typeof store.setFocus === "function") store.setFocus(id);
    store.cardSelection = null;
    soundPlayer.play("blip");
    this.alert("overview");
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
    else if (task.id === "integration_claude" || task.sessionId) bridge.openSession(task.sessionId ?? null, task.sessionCwd ?? null);
    else if (task.id === "integration_n8n") bridge.openN8n();
    else if (task.id === "integration_spotify") bridge.spotifyOpen();
    else if (SERVICE_PAGES[task.id]) bridge.openUrl(SERVICE_PAGES[task.id]);
  }

  openTerminal() {
    const task = focusTask();
    if (!task) return;
    if (task.id === "agent_claude-desktop") bridge.openClaudeDesktop();
    else bridge.openSession(task.sessionId ?? null, task.sessionCwd ?? null);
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

  // ---- events ---------------------------------------------------------------------------------------

  onTray(command) {
    switch (command) {
      case "settings":
        this.unpause();
        this.alert("settings");
        break;
      case "open":
        this.unpause();
        this.alert(defaultView());
        break;
      case "recap":
        this.unpause();
        this.parts.openRecap();
        break;
      case "wardrobe":
        this.unpause();
        this.alert("wardrobe");
        break;
      case "pause":
        this.setPaused(!store.paused);
        break;
    }
  }

  onShortcut(action) {
    const ids = store.tasks.map((t) => t.id);
    switch (action) {
      case "toggleIsland":
        if (store.mode === "expanded") this.collapse();
        else {
          this.unpause();
          this.alert(defaultView());
          this.takeKeyboard();
        }
        break;
      case "openChat":
        this.unpause();
        this.alert("prompt");
        break;
      case "goToAlert": {
        const approval = store.pendingApproval;
        const asking = store.tasks.find((t) => t.state === "question");
        if (approval) {
          this.unpause();
          if (typeof store.setFocus === "function") store.setFocus(approval.pillId);
          this.alert(approval.questions && approval.questions.length ? "question" : "approval");
          this.takeKeyboard();
        } else if (asking) {
          this.unpause();
          if (typeof store.setFocus === "function") store.setFocus(asking.id);
          this.alert("question");
          this.takeKeyboard();
        } else {
          this.emote("annoyed");
          soundPlayer.play("error");
        }
        break;
      }
      case "jumpToTerminal":
        this.openTerminal();
        if (store.mode === "expanded") this.collapse();
        break;
      case "nextPill":
      case "prevPill":
        this.unpause();
        this.focusPill(cycle(ids, focusTask()?.id ?? null, action === "nextPill" ? 1 : -1));
        break;
      case "muteToggle": {
        const on = this.toggleSound();
        this.emote(on ? "happy" : "annoyed");
        break;
      }
      case "desktopToggle":
        if (!this.canLeaveIsland()) {
          this.emote("annoyed");
          soundPlayer.play("error");
        } else {
          if (!store.pudletOnDesktop) this.unpause();
          this.flyOutOrHome();
        }
        break;
    }
  }

  onOpenWardrobe() {
    this.unpause();
    this.wardrobeAnywhere();
  }

  onTab(view) {
    soundPlayer.play("blip");
    this.setView(view);
  }

  onKey(e) {
    if (store.mode !== "expanded") return;
    if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      // A view's own Escape (an open diff closes) comes before the island's.
      if (this.parts.viewEscape()) {
        e.preventDefault();
        e.stopImmediatePropagation();
        return;
      }
      if (store.pendingApproval) this.foldApproval();
      else if (!store.isPinned) this.collapse();
      else return;
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    const command = islandKeyCommand(e, { view: store.view, inTextField: isTextField(document.activeElement) });
    if (!command) return;
    const ids = store.tasks.map((t) => t.id);
    let handled = true;
    switch (command.kind) {
      case "cycle":
        this.focusPill(cycle(ids, focusTask()?.id ?? null, command.delta));
        break;
      case "pill":
        this.focusPill(byNumber(ids, command.number));
        break;
      case "list":
        if (store.view === "overview" && store.cardItemCount > 0) {
          store.cardSelection = stepSelection(store.cardSelection, command.delta, store.cardItemCount);
          store.notify();
        } else handled = false;
        break;
      case "openSelection":
        if (store.cardSelection !== null && store.cardSelection !== undefined) this.viewCommand("openSelection");
        else handled = false;
        break;
      case "diff":
        this.viewCommand("toggleDiff");
        break;
      case "newChat":
        if (this.parts.chatBusy()) handled = false;
        else {
          store.chatHistory = [];
          store.droppedFile = null;
          this.parts.clearChat();
          bridge.chatReset();
          soundPlayer.play("blip");
          this.setView("prompt");
        }
        break;
      case "settings":
        bridge.openSettingsWindow();
        break;
      case "pin":
        if (store.pendingApproval) handled = false;
        else this.setPinned(!store.isPinned);
        break;
      default:
        handled = false;
    }
    if (handled) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }

  // ---- pointer --------------------------------------------------------------------------------------

  currentRect() {
    return islandRect(this.geo.width.value, this.geo.height.value);
  }

  onCursor(payload) {
    if (!this.cursorPoll || !payload) return;
    const x = Number(payload.x);
    const y = Number(payload.y);
    if (Number.isFinite(x) && Number.isFinite(y)) this.onPointer(x, y);
  }

  onMouseMove(e) {
    const { x, y } = this.pagePoint(e);
    if (!this.cursorPoll) this.onPointer(x, y);
    if (this.press && e.buttons & 1 && Math.hypot(x - this.press.x, y - this.press.y) > 3) {
      const press = this.press;
      this.press = null;
      if (this.parts.canDragOut()) this.parts.pickUpPet(press);
    }
  }

  // Page coordinates of a mouse event: the page is laid out 720 points wide and centred in the
  // window, whatever the window's width.
  pagePoint(e) {
    return { x: e.clientX - (window.innerWidth - PAGE_WIDTH) / 2, y: e.clientY };
  }

  onPointer(x, y) {
    const rect = this.currentRect();
    store.mouse = { x, y };
    store.mouseInIsland = { x: x - rect.x, y: y - rect.y };
    this.parts.feedDrop(x, y);
    const over = overIsland(rect, x, y);
    if (over !== this.pointerOver) {
      this.pointerOver = over;
      if (over) {
        if (!(store.paused && this.fsm.state === "hidden")) this.fsm.pointerEntered();
      } else this.fsm.pointerLeft();
    }
    this.updatePetHover(x, y);
    // The pet looks towards the pointer.
    if (store.mode !== "hidden" && this.pet) this.kick();
  }

  onWakeStrip() {
    soundPlayer.resume();
    if (store.mode !== "hidden" || store.paused) return;
    this.pointerOver = true;
    this.fsm.pointerEntered();
  }

  petCentre() {
    const rect = this.currentRect();
    return { x: rect.x + this.place.x.value, y: this.place.y.value, radius: this.place.size.value / 0.6 / 2 };
  }

  onPet(clientX, clientY) {
    if (store.mode !== "expanded" || !this.petVisible()) return false;
    const { x, y } = this.pagePoint({ clientX, clientY });
    const c = this.petCentre();
    return Math.hypot(x - c.x, y - c.y) <= c.radius;
  }

  updatePetHover(x, y) {
    const c = this.petCentre();
    const hovered =
      store.mode === "expanded" &&
      !store.stateOverride &&
      !store.pudletOnDesktop &&
      this.petVisible() &&
      Math.hypot(x - c.x, y - c.y) <= c.radius;
    if (!hovered) {
      if (this.petHover) {
        clearTimeout(this.petHover.timer);
        this.petHover = null;
        if (this.pet) this.pet.tgEs = 1;
      }
      return;
    }
    const now = performance.now();
    if (!this.petHover) {
      if (now - this.lastLove < Timing.loveCooldownMs) return;
      if (this.pet) {
        if (typeof this.pet.blink === "function") this.pet.blink();
        this.pet.tgEs = 1.08;
      }
      soundPlayer.play("hover");
      this.petHover = { x, y, timer: null };
      this.startLoveTimer();
    } else if (Math.hypot(x - this.petHover.x, y - this.petHover.y) > 40) {
      this.petHover.x = x;
      this.petHover.y = y;
      this.startLoveTimer();
    }
  }

  startLoveTimer() {
    clearTimeout(this.petHover.timer);
    this.petHover.timer = setTimeout(() => {
      if (!this.petHover || store.stateOverride || performance.now() - this.lastLove < Timing.loveCooldownMs) return;
      this.lastLove = performance.now();
      this.emote("love");
      soundPlayer.play("love");
    }, Timing.loveMs);
  }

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
  }

  // Three quick slaps: the pet gets dizzy and the island shows the pink card for a moment.
  handleDizzy() {
    if (this.dizzy) clearTimeout(this.dizzy.timer);
    else this.dizzy = { returnTo: store.view, state: null };
    store.stateOverride = "dizzy";
    if (this.pet && typeof this.pet.setState === "function") this.pet.setState("dizzy");
    soundPlayer.play("dizzy");
    this.alert("confused");
    this.dizzy.timer = setTimeout(() => {
      const back = this.dizzy.returnTo === "confused" ? defaultView() : this.dizzy.returnTo;
      this.dizzy = null;
      store.stateOverride = null;
      if (this.pet && typeof this.pet.setState === "function") this.pet.setState(effectiveState());
      if (store.view === "confused") this.setView(back);
      this.emote("happy");
      store.notify();
    }, Timing.dizzyMs);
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

  // ---- geometry and the frame loop ----------------------------------------------------------------

  measureNotch(answer) {
    if (!Array.isArray(answer) || answer.length < 2) return;
    const [w, h] = answer.map(Number);
    if (!Number.isFinite(w) || !Number.isFinite(h)) return;
    this.bars.setNotch(w, h);
    document.body.classList.add("has-notch");
    document.body.style.setProperty("--notch-h", Math.round(h) + "px");
    this.animateGeometry("jump");
  }

  animateGeometry(kind) {
    const t = targetSize(store.mode, store.view, this.bars, this.extra);
    const now = performance.now();
    for (const key of ["width", "height", "radius"]) {
      const tween = this.geo[key];
      if (kind === "jump") tween.jump(t[key]);
      else if (kind === "ease") tween.curveTowards(t[key], 340, now);
      else tween.springTo(t[key], 0.5, 0.72);
    }
    this.kick();
  }

  applyGeometry() {
    const w = this.geo.width.value;
    const h = this.geo.height.value;
    const r = Math.max(0, this.geo.radius.value);
    const s = this.island.style;
    s.width = w + "px";
    s.height = Math.max(0, h) + "px";
    s.left = (PAGE_WIDTH - w) / 2 + "px";
    s.borderBottomLeftRadius = s.borderBottomRightRadius = Math.min(r, Math.max(0, h)) + "px";
    this.reporter.report(islandRect(w, h), this.geo.radius.value, Boolean(this.bars.notch));
  }

  kick() {
    if (this.raf !== null) return;
    this.lastFrame = performance.now();
    this.raf = requestAnimationFrame(() => this.frame());
    // A web view that believes it is not shown may hold animation frames back; the island must
    // still reach its size (and tell the back end), so a late frame is run from a timer.
    this.frameWatch = setTimeout(() => {
      if (this.raf === null) return;
      cancelAnimationFrame(this.raf);
      this.frame();
    }, Timing.lateFrameMs);
  }

  petVisible() {
    if (store.mode === "hidden" || store.pudletOnDesktop || this.parts.dropRunning()) return false;
    return !(store.mode === "expanded" && store.view === "greeting");
  }

  frame() {
    this.raf = null;
    clearTimeout(this.frameWatch);
    const now = performance.now();
    const dt = Math.min(MAX_STEP_S, Math.max(0, (now - this.lastFrame) / 1000));
    this.lastFrame = now;

    for (const t of Object.values(this.geo)) t.step(dt, now);
    this.applyGeometry();
    if (this.dirty) {
      this.dirty = false;
      this.syncDom();
    }
    const geometryMoves = Object.values(this.geo).some((t) => t.animating);
    if (store.mode === "hidden") {
      this.drawPet(dt, false);
      if (geometryMoves) this.kick();
      else soundPlayer.idle();
      return;
    }

    const place = petPlace(store.mode, store.view, this.bars, this.geo.height.value);
    for (const key of ["x", "y", "size"]) {
      const tween = this.place[key];
      if (Math.abs(tween.target - place[key]) > 0.01) tween.springTo(place[key], 0.5, 0.72);
      tween.step(dt, now);
    }
    const placeMoves = Object.values(this.place).some((t) => t.animating);

    let greetingMoves = false;
    if (store.view === "greeting" && this.greeting) {
      const t = (now - this.greeting.start) / 1000;
      const ctx = this.greetingCtx;
      ctx.setTransform(2, 0, 0, 2, 0, 0);
      drawGreeting(ctx, t);
      greetingMoves = t < GREETING_COMPLETE_S;
    }
    const petMoves = this.drawPet(dt, true);
    if (this.parts.dropRunning()) this.parts.drawDrop(dt);
    const miniMoves = this.drawMinis(dt);
    const viewMoves = this.parts.viewTick(dt) === true;
    const countdownMoves = this.updateCountdown(now);

    if (geometryMoves || placeMoves || greetingMoves || petMoves || miniMoves || viewMoves || countdownMoves || this.parts.dropNeedsFrames()) {
      this.kick();
    } else {
      soundPlayer.idle();
    }
  }

  // Draws the island's pet; answers whether it needs more frames.
  drawPet(dt, shown) {
    const visible = shown && this.petVisible();
    this.petCanvas.classList.toggle("on", visible);
    this.petGlow.classList.toggle("on", visible && store.mode === "expanded" && store.view !== "uploading");
    if (!visible) return false;
    const size = this.place.size.value;
    const box = size / 0.6;
    // The engine puts the body's centre at half the box height plus half the overhang.
    const overhang = PARTICLE_OVERHANG;
    const rect = this.currentRect();
    const cs = this.petCanvas.style;
    cs.width = box + "px";
    cs.height = box + overhang + "px";
    cs.left = this.place.x.value - box / 2 + "px";
    cs.top = this.place.y.value - (box + overhang) / 2 - overhang / 2 + "px";
    const state = effectiveState();
    const glow = this.petGlow.style;
    glow.width = glow.height = 2.2 * size + "px";
    glow.left = this.place.x.value - 1.1 * size + "px";
    glow.top = this.place.y.value - 1.1 * size + "px";
    glow.setProperty("--glow", GLOW[state] || "#FFFFFF");
    glow.opacity = state === "dizzy" ? "0" : state === "idle" || state === "sleeping" ? "0.15" : "0.65";
    if (!this.pet) return false;

    const pet = this.pet;
    const voice = store.view === "voice";
    const focus = focusTask();
    const color = voice ? BRAND_COLOR : focus && focus.isIntegration && catalogEntry(focus.id) ? focus.color : null;
    pet.bodyColor = color ? hexToUnit(color) : null;
    if (voice) {
      pet.lookX = 0;
      pet.lookY = 0;
    } else {
      const px = rect.x + this.place.x.value;
      const py = this.place.y.value;
      pet.lookX = Math.tanh((store.mouse.x - px) / 260);
      pet.lookY = -Math.tanh((store.mouse.y - py) / 200);
    }
    if (typeof pet.setState === "function") pet.setState(state);
    if (typeof pet.setDancing === "function") {
      pet.setDancing(shouldDance({ music: spotifyPlaying(), state, mode: store.mode, view: store.view, focusId: store.focusId }));
    }
    pet.update(dt);
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const pw = Math.round(box * ratio);
    const ph = Math.round((box + overhang) * ratio);
    if (this.petCanvas.width !== pw) this.petCanvas.width = pw;
    if (this.petCanvas.height !== ph) this.petCanvas.height = ph;
    const ctx = this.petCtx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, pw, ph);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (typeof pet.applyDance === "function") pet.applyDance(ctx, box, box + overhang);
    pet.draw(ctx, box, box + overhang);
    return typeof pet.busy === "function" ? pet.busy() : false;
  }

  // The other pills at the right end of the compact bar, one mini pet each.
  sideList() {
    const focus = focusTask();
    const others = store.tasks.filter((t) => t !== focus);
    const list = [];
    const assistant = others.find((t) => t.id === "ai_pimu");
    if (assistant) list.push(assistant);
    const spotify = others.find((t) => t.id === "integration_spotify");
    const spotifyPlays = Boolean(spotify && spotifyPlaying());
    const room = 4 - list.length - (spotifyPlays ? 1 : 0);
    list.push(...others.filter((t) => t.id !== "ai_pimu" && !(spotifyPlays && t === spotify)).slice(0, Math.max(0, room)));
    if (spotifyPlays) list.push(spotify);
    return list.slice(0, 4);
  }

  syncMinis() {
    const list = store.mode === "compact" ? this.sideList() : [];
    const ids = list.map((t) => t.id).join("|");
    if (ids !== this.miniIds) {
      this.miniIds = ids;
      clear(this.miniGrid);
      this.minis = list.map((task) => {
        const canvas = el("canvas", { class: "mini" });
        this.miniGrid.append(canvas);
        const engine = PetEngine ? new PetEngine() : null;
        if (engine) engine.isMini = true;
        return { task, canvas, engine };
      });
    }
    for (const m of this.minis) {
      m.task = store.tasks.find((t) => t.id === m.task.id) || m.task;
      if (m.engine) {
        m.engine.bodyColor = hexToUnit(m.task.color);
        if (typeof m.engine.setState === "function") m.engine.setState(m.task.state || "idle");
      }
    }
    this.miniGrid.classList.toggle("on", store.mode === "compact" && this.minis.length > 0);
  }

  drawMinis(dt) {
    if (store.mode !== "compact") return false;
    let moves = false;
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    for (const m of this.minis) {
      if (!m.engine) continue;
      const box = 13 / 0.6;
      const px = Math.round(box * ratio);
      if (m.canvas.width !== px) m.canvas.width = m.canvas.height = px;
      m.engine.update(dt);
      const ctx = m.canvas.getContext("2d");
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, px, px);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      m.engine.draw(ctx, box, box);
      moves = moves || (typeof m.engine.busy === "function" && m.engine.busy());
    }
    return moves;
  }

  // The bar that shows the last seconds before the island folds. Answers whether it needs frames.
  updateCountdown(now) {
    let width = 0;
    const due = this.fsm.homeCollapseDueAt;
    if (store.mode === "expanded" && !this.fsm.pinned && !store.isPinned && due !== null) {
      const r = (due - now) / 1000;
      const w = Math.min(10, 0.6 * this.fsm.homeToPetitDelay);
      if (r < w) width = clamp(r / w, 0, 1) * 160;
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
    return width > 0;
  }

  syncDom() {
    const expanded = store.mode === "expanded";
    const view = store.view;
    document.body.dataset.view = view;
    const contentOn = expanded && view !== "greeting";
    this.content.classList.toggle("on", contentOn);
    this.content.classList.toggle("inert", contentOn && this.parts.dropRunning());
    this.header.classList.toggle("on", expanded && view !== "confused" && view !== "greeting");
    const showGreeting = view === "greeting";
    if (this.shownView === "greeting" && !showGreeting) soundPlayer.fadeOut("greeting", 0.2);
    this.greetingCanvas.classList.toggle("on", showGreeting && expanded);
    if (view !== "wardrobe" && store.wardrobePreview) store.wardrobePreview = null;

    for (const tab of this.tabs) {
      const t = tab.dataset.tab;
      const active = t === "overview" ? view === "overview" || view === "empty" : t === view;
      tab.classList.toggle("active", active);
    }
    clear(this.settingsButton).append(icon(view === "settings" ? "gearFill" : "gear", 15));
    this.settingsButton.classList.toggle("active", view === "settings");
    clear(this.muteButton).append(icon(store.settings.soundEnabled !== false ? "speakerOn" : "speakerOff", 15));
    for (const [name, node] of this.views) node.classList.toggle("on", name === view);
    if (this.noteTitle) this.noteTitle.textContent = store.noteMessage == null ? "" : String(store.noteMessage);

    const inPrompt = expanded && view === "prompt";
    if (inPrompt && this.shownView !== "prompt") {
      this.takeKeyboard();
      clearTimeout(this.promptTimer);
      this.promptTimer = setTimeout(() => {
        const input = this.views.get("prompt").querySelector("textarea, input");
        if (input) input.focus();
      }, Timing.promptFocusMs);
    } else if (!inPrompt && this.shownView === "prompt") {
      bridge.focusWindow(false);
    }
    this.shownView = expanded ? view : null;

    // The plan card's reset times stay current while it shows.
    if (expanded && store.showingPlanDetail) {
      if (this.planTimer === null) {
        this.planTimer = setInterval(() => {
          if (store.mode === "expanded" && store.showingPlanDetail) store.notify();
          else {
            clearInterval(this.planTimer);
            this.planTimer = null;
          }
        }, Timing.planRefreshMs);
      }
    }
    this.cards.sync();
    this.syncMinis();
  }
}
