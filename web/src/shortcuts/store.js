// The island store: the island page's one observable state. Methods change it and then notify
// every listener synchronously; a listener may therefore run several times for one user action.
import { catalogEntry, availablePills, sessionBase, newPill, normalizePillSelection, orderPills, PLATFORM, togglePill } from "./catalog.js";
import { pillColor } from "./colors.js";
import { defaultSettings } from "./defaults.js";
import { emptyMediaState, musicPlaying } from "./media.js";

export const Timing = {
  // A pill's file diffs are dropped this long after its last one arrived.
  sessionDiffClearMs: 3_600_000,
};

export const MAX_STEPS = 20;
export const MAX_SESSION_DIFFS = 50;

export class IslandStore {
  constructor(platform = PLATFORM) {
    this.mode = "hidden";
    this.view = "overview";
    this.tasks = [];
    this.focusId = null;
    this.stateOverride = null;
    this.mouse = { x: 0, y: 0 };
    this.mouseInIsland = { x: 0, y: 0 };
    this.isPinned = false;
    this.paused = false;
    this.uploadProgress = 0;
    this.uploadDuration = 2.4;
    this.fileDragOver = false;
    this.droppedFile = null;
    this.noteMessage = null;
    this.chatHistory = [];
    this.pendingApproval = null;
    this.focusBeforeApproval = null;
    // Maps keyed by pill id (ids come from outside: a Map keeps "__proto__" a plain key).
    this.integrations = new Map();
    this.planUsage = null;
    this.codexPlanUsage = null;
    this.showingPlanDetail = false;
    this.planDetailIsCodex = false;
    this.sessionDiffs = new Map();
    this.sessionDiffTimers = new Map();
    this.nextDiffId = 0;
    this.cardSelection = null;
    this.cardItemCount = 0;
    this.pudletOnDesktop = false;
    this.wardrobePreview = null;
    // The media player's state and the last cover it sent ({artUrl, dataUrl} or null).
    this.spotify = emptyMediaState();
    this.spotifyArtwork = null;
    this.settings = defaultSettings();
    this.os = platform;
    this.listeners = [];
  }

  subscribe(listener) {
    this.listeners.push(listener);
    return () => {
      const at = this.listeners.indexOf(listener);
      if (at >= 0) this.listeners.splice(at, 1);
    };
  }

  notify() {
    for (const listener of [...this.listeners]) listener(this);
  }

  // ---- Reading (focusTask, effectiveState, spotifyPlaying, otherTasks and mainPillId are read-only
  // properties) ----

  task(id) {
    return this.tasks.find((t) => t.id === id) ?? null;
  }

  get focusTask() {
    return this.task(this.focusId) ?? this.tasks[0] ?? null;
  }

  get effectiveState() {
    return this.stateOverride ?? this.task(this.focusId)?.state ?? "idle";
  }

  get selection() {
    return normalizePillSelection(this.settings, this.os);
  }

  get spotifyPlaying() {
    return musicPlaying(this.spotify, this.selection.activeIntegrations);
  }

  get otherTasks() {
    return this.tasks.filter((t) => t.id !== this.focusId);
  }

  get mainPillId() {
    return this.selection.mainPill;
  }

  isKept(id) {
    const { mainPill, activeIntegrations } = this.selection;
    return id === mainPill || activeIntegrations.includes(id);
  }

  // The view to show when nothing asks for another one.
  defaultView() {
    const approval = this.pendingApproval;
    if (approval && Array.isArray(approval.questions) && approval.questions.length > 0) return "question";
    if (approval) return "approval";
    if (this.tasks.length === 0) return "empty";
    return "overview";
  }

  // ---- Focus and approvals ----

  setFocus(id) {
    const pill = this.task(id);
    if (!pill) return;
    this.focusId = id;
    this.showingPlanDetail = false;
    pill.pillBadge = null;
    this.notify();
  }

  beginApproval(approval) {
    this.pendingApproval = approval;
    this.isPinned = true;
    if (this.focusBeforeApproval === null) this.focusBeforeApproval = this.focusId;
    if (this.task(approval?.pillId)) this.focusId = approval.pillId;
    this.notify();
  }

  endApproval() {
    const approval = this.pendingApproval;
    if (!approval) return;
    this.pendingApproval = null;
    this.isPinned = false;
    const pill = this.task(approval.pillId);
    if (pill) {
      pill.state = "working";
      pill.pillBadge = null;
    }
    const back = this.focusBeforeApproval;
    if (this.focusId === approval.pillId && back !== null && this.task(back)) this.focusId = back;
    this.focusBeforeApproval = null;
    this.notify();
  }

  // ---- Pills ----

  updateTask(id, state) {
    const pill = this.task(id);
    if (!pill) return;
    pill.state = state;
    this.notify();
  }

  setPillBadge(id, badge) {
    const pill = this.task(id);
    if (!pill) return;
    pill.pillBadge = badge;
    this.notify();
  }

  appendStep(id, line) {
    const pill = this.task(id);
    if (!pill) return;
    const before = pill.steps.length;
    pill.steps.push(line);
    while (pill.steps.length > MAX_STEPS) pill.steps.shift();
    pill.stepIndex = pill.steps.length - 1;
    pill.stepSeq = (pill.stepSeq ?? before - 1) + 1;
    this.notify();
  }

  // Gives the diff its id, keeps the pill's newest 50 and (re)starts the pill's clearing timer.
  // Answers the id; does not notify.
  appendSessionDiff(pillId, diff) {
    const id = this.nextDiffId++;
    const list = this.sessionDiffs.get(pillId) ?? [];
    list.push({ ...diff, id });
    while (list.length > MAX_SESSION_DIFFS) list.shift();
    this.sessionDiffs.set(pillId, list);
    clearTimeout(this.sessionDiffTimers.get(pillId));
    this.sessionDiffTimers.set(
      pillId,
      setTimeout(() => {
        this.sessionDiffTimers.delete(pillId);
        this.sessionDiffs.delete(pillId);
        this.notify();
      }, Timing.sessionDiffClearMs),
    );
    return id;
  }

  findDiff(pillId, id) {
    return (this.sessionDiffs.get(pillId) ?? []).find((d) => d.id === id) ?? null;
  }

  #dropDiffs(pillId) {
    clearTimeout(this.sessionDiffTimers.get(pillId));
    this.sessionDiffTimers.delete(pillId);
    this.sessionDiffs.delete(pillId);
  }

  clearSessionDiffs(pillId) {
    this.#dropDiffs(pillId);
    this.notify();
  }

  // Brings the pills in line with the selection in the settings: adds kept pills that are missing,
  // drops pills no longer kept unless they are busy, recolours, orders and focuses.
  loadIntegrationTasks() {
    const selection = this.selection;
    this.settings.mainPill = selection.mainPill;
    this.settings.activeIntegrations = [...selection.activeIntegrations];
    const colors = this.settings.pillColors;
    for (const entry of availablePills(this.os)) {
      const kept = entry.id === selection.mainPill || selection.activeIntegrations.includes(entry.id);
      const at = this.tasks.findIndex((t) => t.id === entry.id);
      if (kept && at < 0) this.tasks.push(newPill(entry, colors));
      else if (!kept && at >= 0 && this.tasks[at].state === "idle" && this.tasks[at].steps.length === 0) this.tasks.splice(at, 1);
    }
    for (const pill of this.tasks) {
      const entry = catalogEntry(sessionBase(pill.id));
      if (entry) pill.color = pillColor(entry.id, entry.color, colors);
    }
    this.tasks = orderPills(this.tasks, selection.mainPill);
    if (!this.task(this.focusId)) this.focusId = selection.mainPill;
    this.notify();
  }

  removeTask(id) {
    const pill = this.task(id);
    if (this.isKept(id)) {
      if (pill) {
        pill.state = "idle";
        pill.steps = [];
        pill.stepIndex = 0;
        delete pill.stepSeq;
        pill.pillBadge = null;
        pill.finalLine = null;
        const entry = catalogEntry(id);
        if (entry) pill.name = entry.name;
      }
      this.#dropDiffs(id);
    } else {
      this.tasks = this.tasks.filter((t) => t.id !== id);
      this.#dropDiffs(id);
      if (this.focusId === id) this.focusId = this.tasks[0]?.id ?? this.mainPillId;
    }
    this.notify();
  }

  upsertExternalAgent(id, name, color) {
    if (this.task(id)) return;
    const entry = catalogEntry(sessionBase(id));
    this.insertAfterMain({
      id,
      name,
      color: entry ? pillColor(entry.id, entry.color, this.settings.pillColors) : color,
      state: "idle",
      steps: [],
      stepIndex: 0,
      source: "agent",
      isIntegration: false,
      pillBadge: null,
      finalLine: null,
    });
  }

  // The pill of a coding-agent session, made from the catalog when missing; null for an id the
  // catalog lacks. A further session's pill ("integration_claude#2") looks like its catalog pill
  // but is no catalog pill: nobody keeps it, and it goes when its session ends. Does not notify.
  upsertWorkspacePill(id, name, cwd) {
    let pill = this.task(id);
    if (!pill) {
      const entry = catalogEntry(sessionBase(id));
      if (!entry) return null;
      pill = { ...newPill(entry, this.settings.pillColors), id };
      if (id !== entry.id) pill.isIntegration = false;
      this.#insertAfterMain(pill);
    }
    pill.name = name;
    if (cwd) pill.sessionCwd = cwd;
    return pill;
  }

  #insertAfterMain(pill) {
    const main = this.tasks.findIndex((t) => t.id === this.mainPillId);
    this.tasks.splice(main + 1, 0, pill);
    if (this.focusId === null) this.focusId = pill.id;
  }

  insertAfterMain(pill) {
    this.#insertAfterMain(pill);
    this.notify();
  }

  toggleIntegration(id) {
    const selection = this.selection;
    const list = togglePill(selection, id, this.os);
    if (list !== null) {
      const removed = selection.activeIntegrations.includes(id);
      this.settings.activeIntegrations = list;
      if (removed && this.focusId === id) this.focusId = selection.mainPill;
    }
    this.loadIntegrationTasks();
  }
}

// The island page's store.
export const store = new IslandStore();
