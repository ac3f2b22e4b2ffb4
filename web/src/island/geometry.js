// The island's sizes: the expanded views with their panel heights and pet places, the hidden and
// compact bars (with or without a camera housing), and the rectangle the back end is told about.

export const PAGE_WIDTH = 720;
export const HEADER_HEIGHT = 42;
export const EXPANDED_WIDTH = 640;
export const COMPACT_EXTRA = 104;
export const HOVER_MARGIN = 14;
export const RADIUS = { expanded: 22, other: 14 };
export const MODE_ORDER = { hidden: 0, compact: 1, expanded: 2 };

// Panel height and the pet's place (centre x, centre y or "mid", body diameter) of each view.
export const VIEWS = Object.freeze({
  overview: { height: 160, pet: [68, "mid", 58] },
  empty: { height: 160, pet: [70, "mid", 62] },
  approval: { height: 160, pet: [62, "mid", 56] },
  question: { height: 160, pet: [62, "mid", 56] },
  error: { height: 160, pet: [62, "mid", 58] },
  finished: { height: 160, pet: [62, "mid", 58] },
  confused: { height: 160, pet: [76, "mid", 66] },
  upload: { height: 176, pet: [140, 104, 62] },
  uploading: { height: 176, pet: [36, 103, 20] },
  choose: { height: 176, pet: [60, 101, 52] },
  prompt: { height: 240, pet: [52, "mid", 44] },
  note: { height: 160, pet: [60, "mid", 50] },
  settings: { height: 160, pet: [54, "mid", 46] },
  greeting: { height: 150, pet: [320, 90, 0] },
  recap: { height: 184, pet: [62, "mid", 58] },
  wardrobe: { height: 160, pet: [68, "mid", 58] },
  // On the capsule's orb: where the capsule measured it, else where its style puts it.
  voice: { height: 168, pet: [70, 96, 66] },
});

export const VIEW_NAMES = Object.freeze(Object.keys(VIEWS));

// The sizes of the two small bars; a measured camera housing replaces the defaults.
export class Bars {
  constructor() {
    this.notch = null; // {width, height}
  }
  setNotch(width, height) {
    this.notch = { width: Math.round(width), height: Math.round(height) };
  }
  get hidden() {
    return this.notch ? { width: this.notch.width, height: this.notch.height } : { width: 184, height: 0 };
  }
  get compact() {
    return this.notch
      ? { width: this.notch.width + COMPACT_EXTRA, height: this.notch.height + 1 }
      : { width: 184 + COMPACT_EXTRA, height: 32 };
  }
}

// `extra` carries what other parts of the island report: the prompt's bubble count and whether the
// model picker is open, the voice capsule's measured content height, and whether the quick
// settings show the tray's items.
export function viewHeight(view, extra = {}) {
  if (view === "prompt") {
    const h = Math.min(300, 240 + 40 * (extra.chatBubbles || 0));
    return extra.modelPickerOpen ? Math.max(420, h) : h;
  }
  if (view === "question") return extra.approvalHasQuestions ? 200 : 160;
  // The quick settings carry the tray's items in a row of their own where no tray shows them.
  if (view === "settings") return extra.trayItems ? 192 : VIEWS.settings.height;
  if (view === "approval") return approvalHeight(extra.approvalRows);
  if (view === "voice") {
    const c = extra.voiceContentHeight;
    return typeof c === "number" ? Math.min(400, Math.max(168, Math.round(52 + 32 + c))) : VIEWS.voice.height;
  }
  return (VIEWS[view] || VIEWS.overview).height;
}

// The permission view: one row of code fits the resting height; each further row of code (up to
// the box's largest height, past which it scrolls) adds its height, and the warnings their lines
// and the gap above them.
export const APPROVAL = Object.freeze({ codeRow: 17, noteRow: 16, notesGap: 5, maxCodeRows: 12, maxHeight: 420 });

export function approvalHeight(rows) {
  const code = Math.min(APPROVAL.maxCodeRows, Math.max(1, rows?.code || 1));
  const notes = Math.max(0, rows?.notes || 0);
  const warnings = notes ? APPROVAL.notesGap + notes * APPROVAL.noteRow : 0;
  return Math.min(APPROVAL.maxHeight, VIEWS.approval.height + (code - 1) * APPROVAL.codeRow + warnings);
}

export function targetSize(mode, view, bars, extra) {
  if (mode === "expanded") return { width: EXPANDED_WIDTH, height: viewHeight(view, extra), radius: RADIUS.expanded };
  const bar = mode === "compact" ? bars.compact : bars.hidden;
  return { width: bar.width, height: bar.height, radius: RADIUS.other };
}

// Centre and diameter of the pet for the mode and view, in island coordinates.
export function petPlace(mode, view, bars, height, extra = {}) {
  if (mode === "hidden") return { x: 46, y: 16, size: 6, visible: false };
  if (mode === "compact") {
    if (bars.notch) return { x: 27, y: (bars.notch.height + 1) / 2, size: 21, visible: true };
    return { x: 40, y: 16, size: 20, visible: true };
  }
  const [x, y, size] = (VIEWS[view] || VIEWS.overview).pet;
  if (view === "voice" && extra.voiceOrb) return { x: extra.voiceOrb.x, y: extra.voiceOrb.y, size, visible: true };
  return { x, y: y === "mid" ? height / 2 + HEADER_HEIGHT / 2 : y, size, visible: view !== "greeting" };
}

export function islandRect(width, height) {
  return { x: Math.floor((PAGE_WIDTH - width) / 2), y: 0, width, height };
}

export function overIsland(rect, x, y) {
  return (
    x >= rect.x - HOVER_MARGIN &&
    x <= rect.x + rect.width + HOVER_MARGIN &&
    y >= rect.y - HOVER_MARGIN &&
    y <= rect.y + rect.height + HOVER_MARGIN
  );
}

// The part of the island every one of `boxes` covers (they share the top centre): the narrowest and
// lowest of them, with the roundest bottom corners.
function common(boxes) {
  const width = Math.min(...boxes.map((b) => b.width));
  const height = Math.min(...boxes.map((b) => b.height));
  // A camera housing's bars (radius -1) have no corners of their own.
  const radius = boxes.at(-1).radius < 0 ? -1 : Math.max(...boxes.map((b) => b.radius));
  return { ...islandRect(width, height), radius };
}

// Sends the island's rectangle to the back end only when it moved by more than half a point.
// Without a compositor the window is cut to it, and a frame reaches the screen a frame or two
// after the page drew it: a cut that grew with the page's frame would show the window's empty
// pixels, black, where the larger island is not yet on the screen. What goes is the part common to
// this frame's island and the two frames' before it (a shrink at once, a growth once it is drawn);
// once the island stops, `nextFrame` brings the frames that let the rest of it go. `drawn`: the
// island is on the screen as it is (the window itself draws it), nothing to wait for.
export class RectReporter {
  constructor(send, nextFrame = (fn) => fn()) {
    this.send = send;
    this.nextFrame = nextFrame;
    this.pushed = null;
    // The island of the last frames, newest last; at first nothing is drawn.
    this.recent = [{ ...islandRect(0, 0), radius: -1 }];
    this.frames = 0;
  }
  report(rect, radius, notched, { drawn = false } = {}) {
    const box = { ...rect, radius: notched ? -1 : radius };
    this.recent = drawn ? [box] : [...this.recent.slice(-2), box];
    this.frames += 1;
    return this.push();
  }
  push() {
    const box = common(this.recent);
    const last = this.recent.at(-1);
    if (box.width !== last.width || box.height !== last.height) {
      // Still on its way: the same island once more at the next frame, unless a frame of the
      // page's own comes first.
      const frames = this.frames;
      this.nextFrame(() => {
        if (this.frames !== frames) return;
        this.recent = [...this.recent.slice(-2), last];
        this.push();
      });
    }
    const p = this.pushed;
    const moved =
      !p ||
      Math.abs(p.x - box.x) > 0.5 ||
      Math.abs(p.width - box.width) > 0.5 ||
      Math.abs(p.height - box.height) > 0.5 ||
      Math.abs(p.radius - box.radius) > 0.5;
    if (!moved) return false;
    this.pushed = box;
    this.send(box.x, box.y, box.width, box.height, box.radius);
    return true;
  }
}
