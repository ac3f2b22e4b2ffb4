// Files dropped on the island: the drag is followed (the pet opens its mouth and the drop sequence
// runs), the first dropped path is swallowed and handed to the back end's intake (`ingest_file`),
// and the views "upload", "uploading" and "choose" show what happens to it. The intake's answer
// only counts while the same file is still the dropped one.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { markKey, msg, tr } from "../i18n.js";
import { clear, defaultView, el, icon, store } from "./deps.js";
import { BUTTONS, paintDrop } from "./drop-drawing.js";
import { DROP, DropSequence } from "./drop-sequence.js";
import { PAGE_WIDTH } from "./geometry.js";
import { errorText } from "./model-picker.js";

export const Timing = {
  // How long an intake error shows before the default view returns.
  errorMs: 2400,
};

const VIEWS = new Set(["upload", "uploading", "choose"]);
const TAGS = [markKey("PDF"), markKey("Images"), markKey("Code"), markKey("Docs")];

// The last part of a path (either separator), or "file".
export function fileName(path) {
  const parts = String(path ?? "").split(/[\\/]/);
  return parts.filter(Boolean).pop() || "file";
}

const seconds = () => performance.now() / 1000;

export class FileDrop {
  constructor(controller) {
    this.controller = controller;
    this.dragging = false;
    this.errorTimer = null;
    this.sequence = new DropSequence({ duration: store.uploadDuration, on: (name, value) => this.onMark(name, value) });
    this.canvas = el("canvas", { class: "drop-canvas", width: DROP.canvas.width * 2, height: DROP.canvas.height * 2 });
    this.ctx = this.canvas.getContext("2d");
    this.canvas.addEventListener("click", (e) => this.onCanvasClick(e));
    controller.island.append(this.canvas);
    this.buildViews();

    const parts = controller.parts;
    parts.stopDropSequence = () => this.stop();
    parts.dropRunning = () => this.running();
    parts.dropNeedsFrames = () => this.running() && this.sequence.moving();
    parts.drawDrop = () => this.draw();
    parts.feedDrop = (x, y) => this.feed(x, y);
    controller.followStore(() => this.sync());
  }

  running() {
    return this.sequence.active && store.mode === "expanded" && VIEWS.has(store.view);
  }

  // ---- drag events -----------------------------------------------------------------------------------

  onDrag(record) {
    if (!record || typeof record.type !== "string") return;
    const paths = Array.isArray(record.paths) ? record.paths.filter((p) => typeof p === "string" && p !== "") : [];
    if (record.type !== "over") bridge.log("drag " + record.type + " " + paths.length + " file(s)");
    if (store.paused) return;
    const at = this.islandPoint(record.position);
    switch (record.type) {
      case "enter":
      case "over":
        if (!this.dragging) this.begin(at);
        // The drag is where the pointer is, and comes with the drag's own moves: the island that
        // opened for it does not wait on the cursor reports to know the pointer is over it (it
        // would fold away from under the drop meanwhile).
        if (at) this.controller.onPointer(at.x + this.controller.currentRect().x, at.y);
        break;
      case "leave":
        this.dragging = false;
        store.fileDragOver = false;
        this.mouth(0);
        if (store.mouse) this.controller.onPointer(store.mouse.x, store.mouse.y);
        store.notify();
        break;
      case "drop":
        this.dragging = false;
        store.fileDragOver = false;
        if (paths.length === 0) {
          this.mouth(0);
          this.controller.setView(defaultView());
          store.notify();
        } else this.swallow(paths[0], at);
        break;
    }
  }

  // A position in physical pixels of the web view, in island points.
  islandPoint(position) {
    if (!position || !Number.isFinite(position.x) || !Number.isFinite(position.y)) return null;
    const scale = window.devicePixelRatio || 1;
    const pageX = position.x / scale - (window.innerWidth - PAGE_WIDTH) / 2;
    return { x: pageX - this.controller.currentRect().x, y: position.y / scale };
  }

  begin(at) {
    this.dragging = true;
    store.fileDragOver = true;
    this.mouth(1);
    const p = at || { x: DROP.rest.x, y: DROP.rest.y };
    this.clearError();
    // Opened first: opening a folded island shows its default view, which stops any sequence.
    this.controller.alert("upload");
    this.sequence.start(p.x, p.y, seconds());
    store.notify();
  }

  mouth(target) {
    const pet = this.controller.pet;
    if (pet && typeof pet.animateMorph === "function") pet.animateMorph(target);
  }

  swallow(path, at) {
    if (!this.sequence.active) this.begin(at);
    const name = fileName(path);
    store.droppedFile = { name, path };
    store.chatHistory = [];
    this.controller.parts.clearChat();
    bridge.chatReset();
    this.sequence.drop(seconds());
    const pet = this.controller.pet;
    if (pet && typeof pet.gulp === "function") pet.gulp();
    soundPlayer.play("approve");
    this.controller.emote("happy");
    this.mouth(0);
    store.uploadProgress = 0;
    this.controller.setView("uploading");
    store.notify();
    this.ingest(path);
  }

  async ingest(path) {
    try {
      const copy = await bridge.ingestFile(path);
      if (!store.droppedFile || store.droppedFile.path !== path) return;
      if (copy && typeof copy.path === "string" && typeof copy.name === "string") {
        store.droppedFile = { name: copy.name, path: copy.path };
        store.notify();
      }
    } catch (error) {
      if (!store.droppedFile || store.droppedFile.path !== path) return;
      this.sequence.stop();
      store.noteMessage = errorText(error);
      this.controller.setView("note");
      soundPlayer.play("error");
      this.clearError();
      this.errorTimer = setTimeout(() => {
        this.errorTimer = null;
        this.controller.setView(defaultView());
      }, Timing.errorMs);
    }
  }

  clearError() {
    clearTimeout(this.errorTimer);
    this.errorTimer = null;
  }

  // ---- the sequence ------------------------------------------------------------------------------------

  feed(x, y) {
    if (!this.sequence.active) return;
    this.sequence.feed(x - this.controller.currentRect().x, y, seconds());
  }

  stop() {
    this.sequence.stop();
    this.canvas.classList.remove("on");
  }

  onMark(name) {
    if (name === "tick") soundPlayer.play("tick");
    else if (name === "filled") {
      store.uploadProgress = 1;
      soundPlayer.play("approve");
      this.controller.emote("happy");
    } else if (name === "choose" && store.view === "uploading") this.controller.setView("choose");
  }

  draw() {
    this.sequence.advance(seconds());
    if (!this.running()) return;
    const s = this.sequence.state();
    if (s.dropped && !s.filled && Math.abs(store.uploadProgress - s.fill) > 0.001) store.uploadProgress = s.fill;
    this.canvas.classList.add("on");
    this.ctx.setTransform(2, 0, 0, 2, 0, 0);
    paintDrop(this.ctx, s, this.texts());
    this.buttonsLive = s.choose >= 0.5;
  }

  texts() {
    const name = store.droppedFile ? store.droppedFile.name : "";
    return {
      dropHere: tr("Drop your files here"),
      tags: TAGS.map((t) => tr(t)),
      uploading: tr("Uploading {name}", { name }),
      name,
      ready: tr("{name} is ready.", { name }),
      whatNext: tr("What do you want to do with it?"),
      ask: tr("Ask a question about it"),
      cancel: tr("Cancel"),
      over: store.fileDragOver,
    };
  }

  onCanvasClick(e) {
    if (!this.running() || !this.buttonsLive) return;
    const box = this.canvas.getBoundingClientRect();
    const x = ((e.clientX - box.left) / box.width) * DROP.canvas.width;
    const y = ((e.clientY - box.top) / box.height) * DROP.canvas.height;
    const hit = (b) => x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height;
    if (hit(BUTTONS.ask)) this.ask();
    else if (hit(BUTTONS.cancel)) this.cancel();
  }

  ask() {
    this.controller.setView("prompt");
  }

  cancel() {
    store.droppedFile = null;
    this.controller.setView(defaultView());
  }

  // ---- the views behind the sequence ------------------------------------------------------------------

  buildViews() {
    const views = this.controller.views;
    this.uploadCard = el(
      "div",
      { class: "card drop-card" },
      el("div", { class: "drop-title", text: msg("Drop your files here") }),
      el("div", { class: "drop-tags" }, TAGS.map((t) => el("span", { class: "drop-tag", text: msg(t) }))),
    );
    views.get("upload").append(this.uploadCard);

    this.uploadingLabel = el("div", { class: "uploading-label" });
    this.uploadingBar = el("div", { class: "uploading-fill" });
    views.get("uploading").append(el("div", { class: "card uploading-card" }, this.uploadingLabel, el("div", { class: "uploading-bar" }, this.uploadingBar)));

    this.readyLine = el("div", { class: "ready-line" });
    views.get("choose").append(
      el(
        "div",
        { class: "card choose-card" },
        this.readyLine,
        el("div", { class: "subtitle", text: msg("What do you want to do with it?") }),
        el(
          "div",
          { class: "choose-buttons" },
          el("button", { class: "primary choose-ask", text: msg("Ask a question"), onclick: () => this.ask() }),
          el("button", { class: "choose-cancel", text: msg("Cancel"), onclick: () => this.cancel() }),
        ),
      ),
    );
  }

  sync() {
    this.uploadCard.classList.toggle("over", Boolean(store.fileDragOver));
    const name = store.droppedFile ? store.droppedFile.name : "";
    const done = store.uploadProgress >= 1;
    const label = done ? [icon("check", 13), el("span", { text: name })] : [el("span", { text: tr("Uploading {name}", { name }) + "  " + Math.round(store.uploadProgress * 100) + " %" })];
    clear(this.uploadingLabel).append(...label);
    this.uploadingBar.style.width = 526 * Math.min(1, Math.max(0, store.uploadProgress)) + "px";
    // The name goes in bold where the translation puts it: a marker stands in for it first.
    const [before, after = ""] = tr("{name} is ready.", { name: "\uE000" }).split("\uE000");
    clear(this.readyLine).append(before, el("strong", { text: name }), after);
    if (!this.running()) this.canvas.classList.remove("on");
  }
}
