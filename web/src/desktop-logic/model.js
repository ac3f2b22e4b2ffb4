// What the pet looks like in each state, the eyes of its emotes, the events between the island and
// the pet window, and the small rules the pet window applies to the pointer.

// Side of the pet's square box, in points.
export const PET_BOX = 120;

// Fonts for text painted on canvases, after the system font.
export const CANVAS_FONTS = 'system-ui, -apple-system, "Cantarell", "Noto Sans", "DejaVu Sans", "Helvetica Neue", Arial, sans-serif';

const row = (color, tint, eye, badge, extra = {}) =>
  Object.freeze({
    color: Object.freeze(color),
    tint,
    eye,
    badge,
    bounces: false,
    scans: false,
    breathes: false,
    zz: false,
    sweat: false,
    look: null,
    tilt: 0,
    ...extra,
  });

export const PET_STATES = Object.freeze({
  idle: row([0.902, 0.914, 0.933], 0, "pill", "none"),
  working: row([0.231, 0.62, 1], 0.72, "pill", "dots"),
  thinking: row([0.545, 0.361, 0.965], 0.72, "pill", "dots", { look: Object.freeze([0.55, 0.55]) }),
  searching: row([0.388, 0.396, 0.949], 0.72, "pill", "dots", { scans: true }),
  approval: row([0.961, 0.647, 0.141], 0.78, "wide", "bang", { bounces: true }),
  question: row([0.133, 0.827, 0.933], 0.75, "pill", "question", { tilt: 0.17 }),
  error: row([0.957, 0.314, 0.369], 0.78, "flat", "dot"),
  finished: row([0.204, 0.831, 0.6], 0.35, "happy", "dot"),
  ratelimit: row([0.984, 0.573, 0.235], 0.72, "tired", "dot", { sweat: true }),
  sleeping: row([0.58, 0.635, 0.722], 0.32, "closed", "none", { breathes: true, zz: true }),
  dizzy: row([0.957, 0.447, 0.714], 0.7, "spiral", "none"),
});

export const EMOTE_EYES = Object.freeze({
  love: "heart",
  surprised: "dot",
  proud: "star",
  wink: "wink",
  yawn: "tired",
  happy: "happy",
  annoyed: "line",
});

export const PET_EVENTS = Object.freeze({
  state: "desktop-pudlet-state",
  emote: "desktop-pudlet-emote",
  ready: "desktop-pudlet-ready",
  home: "desktop-pudlet-home",
  wardrobe: "desktop-pudlet-wardrobe",
  dizzy: "desktop-pudlet-dizzy",
  dropped: "desktop-pudlet-dropped",
  cursor: "desktop-cursor",
  visible: "desktop-visible",
  flight: "desktop-flight",
});

// "#RRGGBB" to [r, g, b] in 0..1; null for anything else.
export function hexToRgb(text) {
  const m = /^#([0-9a-fA-F]{6})$/.exec(typeof text === "string" ? text.trim() : "");
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

// Something is going on: the pet is neither idle nor asleep.
export function isActiveState(state) {
  return state !== "idle" && state !== "sleeping";
}

// The island needs the user: an approval waits, or a pill asks a question.
export function isAlertActive(store) {
  if (!store) return false;
  if (store.pendingApproval) return true;
  return Array.isArray(store.tasks) && store.tasks.some((t) => t && t.state === "question");
}

// The pet window's pointer rules (window points; the pet sits at the centre of its 120-point box).
export const POKE_DELAY_MS = 300;
export const DRAG_THRESHOLD = 3;
export const HIT_RADIUS = 0.24 * PET_BOX;
export const SLEEP_AFTER_MS = 120000;
export const SLEEP_DISTANCE = 150;
export const LOOK_FRESH_MS = 1500;
export const SLEEP_FRESH_MS = 4000;

export function hitsPet(x, y) {
  const dx = x - PET_BOX / 2;
  const dy = y - PET_BOX / 2;
  return dx * dx + dy * dy <= HIT_RADIUS * HIT_RADIUS;
}

// How far the pointer is from the pet: measured in mode "poll" (the back end reports the pointer
// wherever it is), otherwise 0 while the pointer was seen over the window in the last 4 s.
export function pointerDistance(mode, cursor, sinceSeenMs) {
  if (mode === "poll") {
    if (!cursor) return Infinity;
    return Math.hypot(cursor.x - PET_BOX / 2, cursor.y - PET_BOX / 2);
  }
  return sinceSeenMs <= SLEEP_FRESH_MS ? 0 : Infinity;
}

export function shouldSleep({ dragging = false, paused = false, idleMs = 0, distance = Infinity }) {
  if (dragging) return false;
  return paused || (idleMs > SLEEP_AFTER_MS && distance >= SLEEP_DISTANCE);
}

// Where the eyes look for a pointer at (x, y), or straight ahead without a fresh one.
export function lookAt(cursor, mode, sinceSeenMs) {
  if (!cursor || (mode !== "poll" && !(sinceSeenMs <= LOOK_FRESH_MS))) return { x: 0, y: 0 };
  return { x: Math.tanh((cursor.x - PET_BOX / 2) / 260), y: -Math.tanh((cursor.y - PET_BOX / 2) / 200) };
}

// A press becomes a drag once the pointer moved more than the threshold.
export function movedBeyondThreshold(press, point) {
  return Math.hypot(point.x - press.x, point.y - press.y) > DRAG_THRESHOLD;
}

// The window's top-left while the page itself drags: the start position moved by the pointer's way.
export function dragPosition(origin, pressScreen, pointerScreen) {
  return { x: origin[0] + (pointerScreen.x - pressScreen.x), y: origin[1] + (pointerScreen.y - pressScreen.y) };
}
