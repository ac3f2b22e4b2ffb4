// The step ticker: the last two steps of a coding-agent session, one above the other, with each
// new step sliding in from below. Steps that arrive faster than they can slide wait in a short
// queue; the slide runs from the island's frame loop, so a still ticker asks for no frames.
import { cubicBezier } from "../desktop-logic.js";
import { el, icon } from "../shortcuts.js";
import { parseDiffStep, stepLabel } from "./agent-text.js";

export const Timing = {
  slideMs: 380,
};

export const ROW_GAP = 22;
export const QUEUE_LIMIT = 4;
// The row that moves up shrinks from the 13-point text to 11.5 points.
const TOP_SCALE = 11.5 / 13;
const ease = cubicBezier(0.4, 0, 0.2, 1);

// The ticker's bookkeeping without the DOM: which two steps show, what waits, and the slide.
export class TickerModel {
  constructor() {
    this.reset();
  }

  reset() {
    this.pillId = null;
    this.seq = null;
    this.rows = [null, null];
    // Waiting lines, oldest first; each an object so the sliding one keeps its identity.
    this.queue = [];
    this.slide = null; // {entry, start}
  }

  // Reads the pill's steps. Answers true when the rows were replaced (not slid).
  sync(pill) {
    const steps = Array.isArray(pill.steps) ? pill.steps : [];
    const seq = Number.isInteger(pill.stepSeq) ? pill.stepSeq : steps.length - 1;
    if (this.pillId !== pill.id || this.seq === null || seq < this.seq) {
      this.pillId = pill.id;
      this.seq = seq;
      this.queue = [];
      this.slide = null;
      this.rows = [steps.at(-2) ?? null, steps.at(-1) ?? null];
      return true;
    }
    const arrived = Math.min(seq - this.seq, steps.length);
    this.seq = seq;
    if (arrived <= 0) return false;
    for (const line of steps.slice(steps.length - arrived)) this.queue.push({ line });
    if (this.queue.length > QUEUE_LIMIT) {
      const kept = this.queue.slice(-QUEUE_LIMIT);
      // A line in the middle of its slide finishes it even when newer lines push it out.
      if (this.slide && !kept.includes(this.slide.entry)) kept.unshift(this.slide.entry);
      this.queue = kept;
    }
    return false;
  }

  // Shows everything that waits at once (a still ticker does not slide).
  flush() {
    if (this.slide) this.finishSlide();
    while (this.queue.length) this.rows = [this.rows[1], this.queue.shift().line];
  }

  // One frame: starts the next slide when idle, answers the slide's eased progress (null when
  // nothing slides) and ends the slide at 1.
  advance(now) {
    if (!this.slide && this.queue.length) this.slide = { entry: this.queue[0], start: now };
    if (!this.slide) return null;
    const t = Math.min(1, Math.max(0, (now - this.slide.start) / Timing.slideMs));
    return ease(t);
  }

  get incoming() {
    return this.slide ? this.slide.entry.line : null;
  }

  finishSlide() {
    const { entry } = this.slide;
    this.slide = null;
    const at = this.queue.indexOf(entry);
    if (at >= 0) this.queue.splice(at, 1);
    this.rows = [this.rows[1], entry.line];
  }

  get busy() {
    return this.slide !== null || this.queue.length > 0;
  }
}

// The three rows on the page. `onOpenDiff(diffId)` is called for a click on a visible diff row.
export class StepTicker {
  constructor({ onOpenDiff }) {
    this.model = new TickerModel();
    this.onOpenDiff = onOpenDiff;
    this.still = false;
    this.rowNodes = [0, 1, 2].map((i) => this.buildRow(i));
    this.node = el("div", { class: "ticker" }, this.rowNodes.map((r) => r.node));
    this.drawn = [undefined, undefined, undefined];
    this.place(0);
  }

  buildRow(index) {
    const chevron = el("span", { class: "tick-icon chevron" }, icon("chevronRight", 11));
    const check = el("span", { class: "tick-icon check" }, icon("check", 11));
    const text = el("span", { class: "tick-text" });
    const counts = el("span", { class: "tick-counts" });
    const node = el("div", { class: "tick-row", "data-row": String(index) }, el("span", { class: "tick-icons" }, chevron, check), text, counts);
    const row = { node, chevron, check, text, counts, diffId: null };
    node.addEventListener("click", () => {
      // Only the two rows in view take clicks; the third is still below the edge.
      if (index < 2 && row.diffId !== null) this.onOpenDiff(row.diffId);
    });
    return row;
  }

  // Writes one row's content (only when its step changed).
  fill(index, line) {
    if (this.drawn[index] === line) return;
    this.drawn[index] = line;
    const row = this.rowNodes[index];
    row.counts.replaceChildren();
    const diff = line === null ? null : parseDiffStep(line);
    row.diffId = diff ? diff.id : null;
    row.node.classList.toggle("diff", Boolean(diff));
    row.node.classList.toggle("empty", line === null && index !== 1);
    row.text.textContent = line === null ? (index === 1 ? "…" : "") : stepLabel(line);
    if (diff) {
      if (diff.added > 0) row.counts.append(el("span", { class: "added", text: "+" + diff.added }));
      if (diff.removed > 0) row.counts.append(el("span", { class: "removed", text: "\u2212" + diff.removed }));
    }
  }

  // Puts the rows where a slide at eased progress `e` has them.
  place(e) {
    const [top, middle, low] = this.rowNodes;
    // `checked`: how far the icon has turned into a check; `dim`: how far the text has faded.
    const style = (row, y, scale, opacity, checked, dim) => {
      const s = row.node.style;
      s.transform = `translateY(${y}px) scale(${scale})`;
      s.opacity = String(Math.max(0, Math.min(1, opacity)));
      row.check.style.opacity = String(checked);
      row.chevron.style.opacity = String(1 - checked);
      row.text.style.opacity = String(1 - 0.45 * dim);
    };
    // A still ticker shows checks only; its newest line keeps its full colour.
    const still = this.still ? 1 : 0;
    style(top, -ROW_GAP * e, TOP_SCALE, 1 - 1.35 * e, 1, 1);
    style(middle, ROW_GAP - ROW_GAP * e, 1 - (1 - TOP_SCALE) * e, 1, Math.max(still, e), e);
    style(low, 2 * ROW_GAP - ROW_GAP * e, 1, e, still, 0);
    // The line that fades out is done; the one on its way up stops shimmering at once.
    middle.node.classList.toggle("active", !this.still && e === 0);
    low.node.classList.toggle("active", !this.still);
  }

  // Follows the pill; `still` when its session gave its final line.
  sync(pill, still) {
    const replaced = this.model.sync(pill);
    const stillChanged = still !== this.still;
    this.still = still;
    if (still) this.model.flush();
    if (replaced || still || stillChanged) this.render(0);
  }

  render(e) {
    this.fill(0, this.model.rows[0]);
    this.fill(1, this.model.rows[1]);
    this.fill(2, this.model.incoming);
    this.place(e);
  }

  // One frame; answers whether the ticker needs more.
  tick(now) {
    const e = this.model.advance(now);
    if (e === null) return false;
    if (e >= 1) {
      this.model.finishSlide();
      this.render(0);
      return this.model.busy;
    }
    this.render(e);
    return true;
  }

  // Forgets the pill (the next sync shows its last two steps without sliding).
  forget() {
    this.model.reset();
  }
}
