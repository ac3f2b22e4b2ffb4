// The island's weekly recap (view "recap"): once a week, on Monday morning when the island is quiet,
// it opens on its own with last week's numbers; the tray opens it any time. Its card offers a share
// panel that saves the portrait image through the back end or copies it to the clipboard.
import { bridge } from "../bridge.js";
import { msg, onLanguageChange, tr } from "../i18n.js";
import { PetEngine } from "../desktop-logic.js";
import { SeasonCache, clear, el, store } from "../shortcuts.js";
import { DEFAULT_PREFS, dayText, formatCount, formatMinutes, isDue, lastWeekStart, summarizeWeek, weekKey, weekRange } from "./recap-summary.js";
import { drawShareImage } from "./recap-image.js";

export const Timing = {
  // The pause between a due check and the recap opening, so it never jumps at a waking user.
  showDelayMs: 1500,
};

// Views the recap may replace: the island is at rest in them.
const QUIET_VIEWS = new Set(["overview", "empty", "settings", "greeting"]);
const THUMB = { width: 64, height: 114 };

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function button(cls, text, handler) {
  const node = el("button", { class: cls, type: "button", text });
  node.addEventListener("click", handler);
  return node;
}

// The file name at the end of a saved path.
const baseName = (path) => String(path ?? "").split("/").pop();
// Errors reach the page as texts; a thrown Error's prefix is not part of the message.
const errorText = (error) => String(error instanceof Error ? error.message : error).replace(/^Error: /, "");

export class RecapView {
  // `deps`: `now()` (ms since the epoch) and `later(fn, ms)` replace the page's clock and timers.
  constructor(controller, deps = {}) {
    this.controller = controller;
    this.now = deps.now || (() => Date.now());
    this.later = deps.later || ((fn, ms) => setTimeout(fn, ms));
    this.keeper = { summary: null, prefs: { ...DEFAULT_PREFS }, version: 0, checking: false };
    this.shownVersion = -1;
    this.panel = "card"; // or "share"
    this.share = { saving: false, status: null, savedPath: null };
    this.image = null; // the full-size canvas of the share image
    this.seasons = new SeasonCache();
    this.root = controller.views.get("recap");

    const parts = controller.parts;
    parts.recapCheck = () => this.check();
    parts.openRecap = () => this.open();
    const wake = parts.onWake;
    parts.onWake = () => {
      wake();
      this.check();
    };
    const greeted = parts.onLeaveGreeting;
    parts.onLeaveGreeting = () => {
      greeted();
      this.check();
    };
    controller.followStore(() => this.sync());
    onLanguageChange(() => this.rebuild());
    this.sync();
  }

  quiet() {
    if (store.paused || store.pendingApproval) return false;
    return store.mode !== "expanded" || QUIET_VIEWS.has(store.view);
  }

  // Opens the recap on its own when it is due, enabled and there was activity last week.
  async check() {
    const k = this.keeper;
    const now = new Date(this.now());
    if (k.checking || !isDue(now, "") || !this.quiet()) return;
    k.checking = true;
    try {
      const prefs = await bridge.recapPrefs();
      if (!isRecord(prefs)) return;
      Object.assign(k.prefs, prefs);
      if (k.prefs.enabled === false || !isDue(now, k.prefs.lastShownWeek)) return;
      if (!(await this.load(now))) return;
      await new Promise((resolve) => this.later(resolve, Timing.showDelayMs));
      if (!this.quiet()) return;
      this.controller.alert("recap");
      const week = weekKey(now);
      bridge.recapMarkShown(week);
      k.prefs.lastShownWeek = week;
    } finally {
      k.checking = false;
    }
  }

  // The tray's way in: shown with or without activity.
  async open() {
    await this.load(new Date(this.now()));
    this.controller.alert("recap");
  }

  // Last week's summary; answers whether there is one.
  async load(now) {
    const k = this.keeper;
    const monday = lastWeekStart(now);
    const history = await bridge.recapHistory(monday.getTime() / 1000);
    // The history carries the preferences as they are now.
    k.prefs = { ...DEFAULT_PREFS, ...(isRecord(history) && isRecord(history.prefs) ? history.prefs : {}) };
    k.summary = isRecord(history) ? summarizeWeek(history, monday) : null;
    k.version++;
    // New numbers open on the card, whichever panel showed the old ones.
    this.panel = "card";
    this.image = null;
    this.rebuild();
    return k.summary !== null;
  }

  sync() {
    if (this.shownVersion !== this.keeper.version) this.rebuild();
  }

  rebuild() {
    this.shownVersion = this.keeper.version;
    clear(this.root);
    const s = this.keeper.summary;
    if (!s) this.root.append(this.emptyCard());
    else if (this.panel === "share") this.root.append(this.sharePanel(s));
    else this.root.append(this.card(s));
  }

  // ---- the card --------------------------------------------------------------------------------------

  emptyCard() {
    return el(
      "div",
      { class: "card wash-indigo recap-card recap-empty" },
      el("div", { class: "title", text: msg("No activity last week") }),
      el("div", { class: "subtitle", text: msg("Nimbar counts your agent sessions as they happen — check back next Monday.") }),
      el("div", { class: "recap-buttons" }, button("primary", tr("OK"), () => this.controller.collapse())),
    );
  }

  card(s) {
    const chip = (value, label) => el("div", { class: "recap-chip" }, el("b", { text: value }), el("span", { text: label }));
    const chips = [
      chip(formatMinutes(s.totalMinutes), tr("coding")),
      chip(formatCount(s.sessionCount), s.sessionCount === 1 ? tr("session") : tr("sessions")),
      chip(formatCount(s.filesChanged), s.filesChanged === 1 ? tr("file") : tr("files")),
    ];
    if (s.linesAdded > 0 || s.linesRemoved > 0) {
      const value = el("b", {}, el("span", { class: "added", text: "+" + formatCount(s.linesAdded) }), el("span", { class: "removed", text: " / −" + formatCount(s.linesRemoved) }));
      chips.push(el("div", { class: "recap-chip" }, value, el("span", { text: tr("lines") })));
    }
    if (s.commandsRun > 0) chips.push(chip(formatCount(s.commandsRun), tr("commands")));

    const fact = (label, value) => el("span", { class: "recap-fact" }, label + " ", el("b", { text: value }));
    const joined = (facts) => facts.flatMap((f, i) => (i ? [el("span", { class: "sep", text: " · " }), f] : [f]));
    const top = [];
    if (s.topAgent) top.push(fact(tr("Top agent"), s.topAgent));
    if (s.topProject) top.push(fact(tr("Top project"), s.topProject));
    if (s.busiestDay) top.push(fact(tr("Busiest day"), dayText(s.busiestDay)));
    const more = [];
    if (s.longestSessionMinutes > 1) more.push(fact(tr("Longest session"), formatMinutes(s.longestSessionMinutes)));
    if (s.permissionsAllowed + s.permissionsDenied > 0)
      more.push(fact(tr("Permissions"), tr("{allowed} allowed, {denied} denied", { allowed: formatCount(s.permissionsAllowed), denied: formatCount(s.permissionsDenied) })));
    if (s.questions > 0) more.push(fact(tr("Questions"), formatCount(s.questions)));

    return el(
      "div",
      { class: "card wash-indigo recap-card" },
      el(
        "div",
        { class: "recap-head" },
        el("span", { class: "title", text: tr("Weekly recap") }),
        el("span", { class: "recap-range", text: weekRange(s) }),
        el(
          "div",
          { class: "recap-buttons" },
          button("primary", tr("Share image"), () => this.showShare()),
          button("", tr("OK"), () => this.controller.collapse()),
        ),
      ),
      el("div", { class: "recap-chips" }, chips),
      top.length ? el("div", { class: "recap-line recap-top" }, joined(top)) : null,
      more.length ? el("div", { class: "recap-line recap-more" }, joined(more)) : null,
    );
  }

  // ---- the share panel --------------------------------------------------------------------------------

  showShare() {
    this.panel = "share";
    this.share = { saving: false, status: null, savedPath: null };
    this.rebuild();
  }

  // The image at full size, drawn again when the week or the hiding of projects changed.
  imageCanvas(s) {
    const hide = Boolean(this.keeper.prefs.hideProjects);
    if (this.image && this.image.summary === s && this.image.hide === hide) return this.image.canvas;
    const canvas = this.image?.canvas || document.createElement("canvas");
    const outfit = this.seasons.effective(store.settings.pudletOutfit);
    drawShareImage(canvas, s, { hideProjects: hide, drawPet: (ctx, size) => drawIdlePet(ctx, size, outfit) });
    this.image = { canvas, summary: s, hide };
    return canvas;
  }

  sharePanel(s) {
    const full = this.imageCanvas(s);
    const thumb = el("canvas", { class: "recap-thumb", width: THUMB.width * 2, height: THUMB.height * 2 });
    const tctx = thumb.getContext("2d");
    tctx.imageSmoothingQuality = "high";
    tctx.drawImage(full, 0, 0, thumb.width, thumb.height);

    const hide = el("input", { type: "checkbox", class: "recap-hide" });
    hide.checked = Boolean(this.keeper.prefs.hideProjects);
    hide.addEventListener("change", () => this.setHideProjects(hide.checked));

    const save = button("primary recap-save", this.share.saving ? tr("Saving…") : tr("Save image"), () => this.save(s));
    save.disabled = this.share.saving;
    const status = el("div", { class: "recap-status" });
    if (this.share.status) status.append(this.share.status);
    if (this.share.savedPath) status.append(" ", button("link recap-reveal", tr("Show in folder"), () => this.reveal()));

    return el(
      "div",
      { class: "card wash-indigo recap-card recap-share" },
      thumb,
      el(
        "div",
        { class: "recap-share-side" },
        el("div", { class: "title", text: tr("Share your week") }),
        el("label", { class: "recap-switch" }, hide, el("span", { text: tr("Hide project names") })),
        el("div", { class: "recap-buttons" }, save, button("recap-copy", tr("Copy"), () => this.copy(s)), button("recap-back", tr("Back"), () => this.back())),
        status,
      ),
    );
  }

  async reveal() {
    try {
      await bridge.recapRevealSaved();
    } catch (error) {
      this.share = { ...this.share, status: errorText(error) };
      if (this.panel === "share") this.rebuild();
    }
  }

  back() {
    this.panel = "card";
    this.rebuild();
  }

  setHideProjects(on) {
    this.keeper.prefs.hideProjects = on;
    bridge.recapSetHideProjects(on);
    this.rebuild();
  }

  async save(s) {
    if (this.share.saving) return;
    this.share = { saving: true, status: null, savedPath: null };
    this.rebuild();
    const data = this.imageCanvas(s).toDataURL("image/png");
    try {
      const path = await bridge.recapSavePng(data, weekKey(new Date(s.weekStart * 1000)));
      this.share = { saving: false, status: tr("Saved as {name}", { name: baseName(path) }), savedPath: String(path) };
    } catch (error) {
      this.share = { saving: false, status: errorText(error), savedPath: null };
    }
    if (this.panel === "share") this.rebuild();
  }

  // The card goes to the clipboard through the back end, which hands it to the desktop's
  // clipboard as an image.
  async copy(s) {
    let status;
    try {
      await bridge.recapCopyPng(this.imageCanvas(s).toDataURL("image/png"));
      status = tr("Copied — paste it anywhere.");
    } catch (error) {
      status = errorText(error);
    }
    this.share = { saving: false, status, savedPath: null };
    if (this.panel === "share") this.rebuild();
  }
}

// The pet in its idle pose, wearing `outfit`, in a square of `size`.
export function drawIdlePet(ctx, size, outfit) {
  if (!PetEngine) return;
  const pet = new PetEngine({ now: () => 0, later: () => 0, random: () => 0.5, play: () => {} });
  if (typeof pet.setOutfit === "function") pet.setOutfit(outfit || "none", false);
  pet.draw(ctx, size, size);
}
