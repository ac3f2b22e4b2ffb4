// The island's elements: made once when the controller starts (the shape, its header and views, the
// pet's canvases, the wake strip, and the listeners the pointer and keys need), and brought up to
// date with the store in the frame after each change. Methods of IslandController (see controller.js).
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { msg } from "../i18n.js";
import { PetEngine, clear, el, focusTask, icon, store } from "./deps.js";
import { VIEW_NAMES } from "./geometry.js";
import { HEIGHT as GREETING_H, WIDTH as GREETING_W } from "./greeting.js";
import { FADE_S, PARTICLE_OVERHANG } from "./pet-stage.js";
import { Timing } from "./timing.js";

// Listeners are added here, never through element attributes: the policy refuses inline handlers.
function onClick(node, handler) {
  node.addEventListener("click", handler);
  return node;
}

export const elementMethods = {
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
      el("div", { class: "greeting-box" }, this.greetingCanvas),
      this.content,
      el("div", { class: "pet-stage" }, this.petGlow, this.petCanvas),
      this.miniGrid,
      this.countdown,
    );
    this.root.append(this.island, this.wake);

    this.island.addEventListener("mousedown", (e) => this.onMouseDown(e));
    this.island.addEventListener("contextmenu", (e) => {
      if (this.onPet(e.clientX, e.clientY)) e.preventDefault();
    });
    document.addEventListener("mousemove", (e) => this.onMouseMove(e));
    document.addEventListener("mouseup", (e) => {
      this.press = null;
      const { x, y } = this.pagePoint(e);
      this.parts.carryEnd(x, y);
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
  },

  buildHeader() {
    // Texts are messages: the element helper shows them again in each language the page switches to.
    const tab = (view, iconName, title) =>
      onClick(el("button", { class: "tab", "data-tab": view, title }, icon(iconName, 15)), () => this.onTab(view));
    this.tabs = [tab("overview", "house", msg("Overview")), tab("prompt", "bubble", msg("Ask")), tab("upload", "plus", msg("Drop"))];
    this.planPills = el("div", { class: "plan-pills" });
    this.settingsButton = onClick(el("button", { class: "tool settings", title: msg("Settings") }), () => this.onTab("settings"));
    this.muteButton = onClick(el("button", { class: "tool mute", title: msg("Mute") }), () => this.toggleSound());
    // On the overview: opens what the focused pill stands for (its session, app or service page).
    this.jumpButton = onClick(el("button", { class: "tool jump", type: "button" }, icon("arrowUpRight", 12), el("span", { text: msg("Open") })), () => this.openTarget());
    return el(
      "header",
      { class: "island-header" },
      el("div", { class: "tabs" }, this.tabs),
      el("div", { class: "tools" }, this.jumpButton, this.planPills, this.settingsButton, this.muteButton),
    );
  },

  buildView(name) {
    const view = el("section", { class: "view view-" + name, "data-view": name });
    if (name === "overview") {
      view.append(el("div", { class: "card left-card" }), el("div", { class: "card right-card" }));
    } else if (name === "empty") {
      view.append(
        el(
          "div",
          { class: "card empty-card" },
          el("div", { class: "title", text: msg("Nothing running right now.") }),
          el("div", { class: "subtitle", text: msg("Drop a file or window, or ask me anything.") }),
          onClick(el("button", { class: "primary", text: msg("Ask Pimu") }), () => this.setView("prompt")),
        ),
      );
    } else if (name === "confused") {
      view.append(
        el(
          "div",
          { class: "card wash-pink confused-card" },
          el("div", { class: "title", text: msg("Too many hits at once.") }),
          el("div", { class: "subtitle", text: msg("Give me a sec — back to work in three seconds.") }),
        ),
      );
    } else if (name === "note") {
      this.noteTitle = el("div", { class: "title" });
      view.append(el("div", { class: "card note-card" }, this.noteTitle));
    }
    return view;
  },

  // The panel's content fades in and out with the island's own frames (over FADE_S), as the mini
  // pets and the pet's glow do. A fade the page's compositor ran by itself gave the content a layer
  // of its own, which a busy machine may show as it was a frame before: laid out for the larger
  // island, and reaching outside the shrinking one. Answers whether it still fades.
  fadeContent(dt) {
    const target = this.content.classList.contains("on") ? 1 : 0;
    if (this.contentLevel === target) return false;
    const step = dt / FADE_S;
    this.contentLevel =
      target > this.contentLevel ? Math.min(target, this.contentLevel + step) : Math.max(target, this.contentLevel - step);
    this.content.style.opacity = this.contentLevel === target ? "" : String(this.contentLevel);
    return this.contentLevel !== target;
  },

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
      // The chat view knows its own input: the view also holds the history's search field.
      this.promptTimer = setTimeout(() => this.parts.focusPrompt(), Timing.promptFocusMs);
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
    this.plans.sync(this.planPills);
    this.cards.sync();
    this.serviceCards.sync(this.cards.showsLeftCard());
    this.jumpButton.hidden = view !== "overview" || !focusTask() || Boolean(store.showingPlanDetail) || this.cards.showsDiff() || this.serviceCards.detail !== null;
    this.syncMinis();
    this.sidePills.sync();
  },
};
