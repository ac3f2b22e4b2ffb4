// The island's wardrobe (view "wardrobe"): the pet's thirteen outfits as small pictures drawn by the
// pet engine. Hovering one dresses the island's pet and the pet window's in it for as long as the
// pointer stays; a click keeps it.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { onLanguageChange, tr } from "../i18n.js";
import { drawWardrobeThumb } from "../desktop-logic.js";
import { OUTFITS, OUTFIT_LABELS, WARDROBE_TEXTS, clear, el, effectiveOutfit, seasonOutfit, store, validOutfit, wardrobeNote } from "../shortcuts.js";
import { defaultView } from "./deps.js";

// Points per side of a picture; the canvas holds twice as many pixels.
export const THUMB_SIZE = 28;
const SCALE = 2;

export class WardrobeView {
  // `now()` (ms since the epoch) replaces the page's clock (tests).
  constructor(controller, { now = () => Date.now() } = {}) {
    this.controller = controller;
    this.now = now;
    this.hovered = null;
    this.drawnAuto = null; // the season outfit and language the "auto" picture shows
    this.cells = new Map();
    this.build(controller.views.get("wardrobe"));

    const parts = controller.parts;
    parts.toggleWardrobe = () => this.toggle();
    parts.wardrobeAnywhere = () => this.anywhere();
    controller.followStore(() => this.sync());
    onLanguageChange(() => {
      this.drawnAuto = null;
      this.sync();
    });
    this.sync();
  }

  build(root) {
    clear(root);
    this.note = el("div", { class: "wardrobe-note" });
    this.grid = el("div", { class: "wardrobe-grid" });
    for (const outfit of OUTFITS) {
      const canvas = el("canvas", { width: THUMB_SIZE * SCALE, height: THUMB_SIZE * SCALE });
      const cell = el("button", { class: "outfit", type: "button", "data-outfit": outfit }, canvas);
      cell.addEventListener("mouseenter", () => this.preview(outfit));
      cell.addEventListener("mouseleave", () => this.preview(null));
      cell.addEventListener("click", () => this.choose(outfit));
      this.cells.set(outfit, { cell, canvas });
      if (outfit !== "auto") this.paint(outfit);
      this.grid.append(cell);
    }
    this.title = el("div", { class: "title" });
    root.append(el("div", { class: "card wardrobe-card" }, el("div", { class: "wardrobe-head" }, this.title, this.note), this.grid));
  }

  paint(outfit, season = "none") {
    const { canvas } = this.cells.get(outfit);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(SCALE, 0, 0, SCALE, 0, 0);
    drawWardrobeThumb(ctx, THUMB_SIZE, outfit, season, tr(WARDROBE_TEXTS.badge));
  }

  chosen() {
    return validOutfit(store.settings.pudletOutfit);
  }

  sync() {
    const date = new Date(this.now());
    const season = seasonOutfit(date);
    const key = season + "|" + tr(WARDROBE_TEXTS.badge);
    if (this.drawnAuto !== key) {
      this.drawnAuto = key;
      this.paint("auto", season);
    }
    if (store.view !== "wardrobe" && this.hovered !== null) this.hovered = null;
    this.title.textContent = tr(WARDROBE_TEXTS.title);
    this.note.textContent = wardrobeNote(this.hovered, this.chosen(), date);
    const chosen = this.chosen();
    for (const [outfit, { cell }] of this.cells) {
      cell.classList.toggle("chosen", outfit === chosen);
      cell.title = tr(OUTFIT_LABELS[outfit]);
    }
  }

  // Dresses both pets in the hovered outfit; null takes it off again.
  preview(outfit) {
    this.hovered = outfit;
    const shown = outfit === null ? null : effectiveOutfit(outfit, new Date(this.now()));
    if (store.wardrobePreview === shown) {
      this.sync();
      return;
    }
    store.wardrobePreview = shown;
    store.notify();
  }

  choose(outfit) {
    if (outfit === this.chosen()) return;
    store.settings.pudletOutfit = outfit;
    bridge.saveSettings(store.settings);
    soundPlayer.play("pop");
    this.controller.emote("proud");
    store.notify();
  }

  // The right click on the pet.
  toggle() {
    const c = this.controller;
    if (store.paused || store.mode === "hidden" || store.view === "greeting" || c.parts.dropRunning()) return;
    c.setView(store.view === "wardrobe" ? defaultView() : "wardrobe");
  }

  // The shortcut and the pet window's request.
  anywhere() {
    const c = this.controller;
    if (store.mode === "expanded" && store.view === "wardrobe") c.setView(defaultView());
    else if (!store.paused) c.alert("wardrobe");
  }
}
