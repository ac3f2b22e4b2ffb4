// What the island shell takes from the shared model (shortcuts.js) and the pet engine
// (desktop-logic.js), each behind a small stand-in for when the other module does not offer it:
// the island then still opens, folds, reports its geometry and draws its shell.
//
// Names taken from the shared model: el, clear, icon, islandStore (or store), islandKeyCommand,
// stepSelection, cycle, byNumber, shouldDance, catalogEntry.
// Names taken from the pet engine: TweenValue, PetEngine, clamp.
import * as model from "../shortcuts.js";
import * as engine from "../desktop-logic.js";
import { tr } from "../i18n.js";

const pick = (mod, ...names) => {
  for (const name of names) if (typeof mod[name] !== "undefined") return mod[name];
  return undefined;
};

export const clamp = pick(engine, "clamp") || ((v, lo, hi) => Math.min(hi, Math.max(lo, v)));

// ---- DOM helpers -----------------------------------------------------------------------------------

function fallbackEl(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === false || value === undefined) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = tr(String(value));
    else if (key === "style") node.style.cssText = String(value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2).toLowerCase(), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === false || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function fallbackClear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

function fallbackIcon(_name, size = 14) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  const dot = document.createElementNS("http://www.w3.org/2000/svg", "circle");
  dot.setAttribute("cx", "12");
  dot.setAttribute("cy", "12");
  dot.setAttribute("r", "4");
  dot.setAttribute("fill", "currentColor");
  svg.append(dot);
  return svg;
}

export const el = pick(model, "el") || fallbackEl;
export const clear = pick(model, "clear") || fallbackClear;
export const icon = pick(model, "icon") || fallbackIcon;

// ---- keys and lists ---------------------------------------------------------------------------------

function fallbackIslandKeyCommand(e, { view, inTextField }) {
  if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return null;
  const key = e.key;
  if (key === "ArrowRight" || key === "ArrowLeft") return inTextField ? null : { kind: "cycle", delta: key === "ArrowRight" ? 1 : -1 };
  if (key === "ArrowDown" || key === "ArrowUp") return inTextField ? null : { kind: "list", delta: key === "ArrowDown" ? 1 : -1 };
  const digit = /^Digit([1-9])$/.exec(e.code || "");
  if (digit) return { kind: "pill", number: Number(digit[1]) };
  const letter = /^[a-z]$/i.test(key) ? key.toLowerCase() : /^Key([A-Z])$/.exec(e.code || "")?.[1]?.toLowerCase();
  if (letter === "k") return view === "prompt" ? { kind: "newChat" } : null;
  if (letter === "p") return { kind: "pin" };
  if (letter === "o") return { kind: "openSelection" };
  if (letter === "e") return view === "overview" ? { kind: "diff" } : null;
  if (key === "," || e.code === "Comma") return { kind: "settings" };
  return null;
}

export const islandKeyCommand = pick(model, "islandKeyCommand") || fallbackIslandKeyCommand;

export const stepSelection =
  pick(model, "stepSelection") ||
  ((current, delta, count) => {
    if (count <= 0) return null;
    if (current === null || current === undefined) return delta > 0 ? 0 : count - 1;
    return clamp(current + delta, 0, count - 1);
  });

export const cycle =
  pick(model, "cycle") ||
  ((list, current, delta) => {
    if (!list.length) return null;
    const at = Math.max(0, list.indexOf(current));
    return list[(((at + delta) % list.length) + list.length) % list.length];
  });

export const byNumber = pick(model, "byNumber") || ((list, n) => (n >= 1 && n <= list.length ? list[n - 1] : null));

export const shouldDance = pick(model, "shouldDance") || (() => false);
export const catalogEntry = pick(model, "catalogEntry") || (() => null);

// ---- the island store -------------------------------------------------------------------------------

const FALLBACK_SETTINGS = {
  soundEnabled: true,
  soundVolume: 0.12,
  autoCloseInterval: 15,
  openOnHover: true,
  keepOpen: false,
  keepNotch: false,
  mainPill: "integration_claude",
  activeIntegrations: [],
  language: "",
};

// Only the fields and operations the shell itself reads.
class FallbackStore {
  constructor() {
    Object.assign(this, {
      mode: "hidden",
      view: "overview",
      tasks: [],
      focusId: null,
      stateOverride: null,
      mouse: { x: 0, y: 0 },
      mouseInIsland: { x: 0, y: 0 },
      isPinned: false,
      paused: false,
      noteMessage: null,
      chatHistory: [],
      droppedFile: null,
      pendingApproval: null,
      focusBeforeApproval: null,
      integrations: new Map(),
      showingPlanDetail: false,
      cardSelection: null,
      cardItemCount: 0,
      pudletOnDesktop: false,
      wardrobePreview: null,
      settings: structuredClone(FALLBACK_SETTINGS),
    });
    this.listeners = [];
  }
  subscribe(listener) {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }
  notify() {
    for (const l of [...this.listeners]) l();
  }
  get focusTask() {
    return this.tasks.find((t) => t.id === this.focusId) || this.tasks[0] || null;
  }
  get effectiveState() {
    return this.stateOverride || this.focusTask?.state || "idle";
  }
  get mainPillId() {
    return this.settings.mainPill;
  }
  get otherTasks() {
    const f = this.focusTask;
    return this.tasks.filter((t) => t !== f);
  }
  setFocus(id) {
    const task = this.tasks.find((t) => t.id === id);
    if (!task) return;
    this.focusId = id;
    this.showingPlanDetail = false;
    task.pillBadge = null;
    this.notify();
  }
  endApproval() {
    if (!this.pendingApproval) return;
    this.pendingApproval = null;
    this.isPinned = false;
    this.notify();
  }
  loadIntegrationTasks() {}
  get defaultView() {
    const a = this.pendingApproval;
    if (a) return a.questions && a.questions.length ? "question" : "approval";
    return this.tasks.length ? "overview" : "empty";
  }
}

export const store = pick(model, "islandStore", "store") || new FallbackStore();

// The view to show when nothing else is asked for; the store's rule, as a method or a getter.
export function defaultView() {
  const v = typeof store.defaultView === "function" ? store.defaultView() : store.defaultView;
  return typeof v === "string" ? v : "overview";
}

export function effectiveState() {
  const v = typeof store.effectiveState === "function" ? store.effectiveState() : store.effectiveState;
  return typeof v === "string" ? v : "idle";
}

export function spotifyPlaying() {
  const v = typeof store.spotifyPlaying === "function" ? store.spotifyPlaying() : store.spotifyPlaying;
  return Boolean(v);
}

export function focusTask() {
  const v = typeof store.focusTask === "function" ? store.focusTask() : store.focusTask;
  return v || null;
}

// ---- animation values ------------------------------------------------------------------------------

function bezier(x1, y1, x2, y2) {
  const c = (u, a, b) => 3 * (1 - u) * (1 - u) * u * a + 3 * (1 - u) * u * u * b + u * u * u;
  return (x) => {
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 12; i++) {
      const mid = (lo + hi) / 2;
      if (c(mid, x1, x2) < x) lo = mid;
      else hi = mid;
    }
    return c((lo + hi) / 2, y1, y2);
  };
}
const standardCurve = bezier(0.45, 0, 0.2, 1);

// A damped spring that can also run a timed curve: growing geometry springs, shrinking eases.
class FallbackTweenValue {
  constructor(value = 0) {
    this.value = value;
    this.target = value;
    this.velocity = 0;
    this.omega = (2 * Math.PI) / 0.5;
    this.zeta = 0.72;
    this.mode = "idle";
  }
  get animating() {
    return this.mode !== "idle";
  }
  jump(v) {
    this.value = this.target = v;
    this.velocity = 0;
    this.mode = "idle";
  }
  springTo(target, period = 0.5, zeta = 0.72) {
    this.omega = (2 * Math.PI) / period;
    this.zeta = zeta;
    this.target = target;
    this.mode = "spring";
  }
  curveTowards(target, duration = 340, now = performance.now()) {
    this.from = this.value;
    this.to = target;
    this.start = now;
    this.duration = duration;
    this.target = target;
    this.velocity = 0;
    this.mode = "curve";
  }
  step(dt, now = performance.now()) {
    if (this.mode === "spring") {
      const n = Math.max(1, Math.ceil(dt * 240));
      const h = dt / n;
      for (let i = 0; i < n; i++) {
        const a = this.omega * this.omega * (this.target - this.value) - 2 * this.zeta * this.omega * this.velocity;
        this.velocity += a * h;
        this.value += this.velocity * h;
      }
      if (Math.abs(this.target - this.value) < 0.01 && Math.abs(this.velocity) < 0.05) this.jump(this.target);
    } else if (this.mode === "curve") {
      const t = clamp((now - this.start) / this.duration, 0, 1);
      this.value = this.from + (this.to - this.from) * standardCurve(t);
      if (t >= 1) this.jump(this.to);
    }
  }
}

export const TweenValue = pick(engine, "TweenValue") || FallbackTweenValue;
export const PetEngine = pick(engine, "PetEngine") || null;
