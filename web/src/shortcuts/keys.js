// Keyboard shortcuts: the global actions, the island's own keys, and the accelerator text
// ("Ctrl+Alt+N") that the settings record and the back end share.
import { markKey } from "../i18n.js";
import { deepFreeze } from "./freeze.js";

// prettier-ignore
export const SHORTCUT_ACTIONS = deepFreeze([
  ["toggleIsland", "Ctrl+Alt+N", false, true, markKey("Open or close the island")],
  ["openChat", "Ctrl+Alt+Space", true, true, markKey("Open the chat")],
  ["goToAlert", "Ctrl+Alt+A", true, true, markKey("Go to the waiting permission or question")],
  ["jumpToTerminal", "Ctrl+Alt+T", true, true, markKey("Open the terminal")],
  ["attachFrontWindow", "Ctrl+Alt+F", true, false, markKey("Attach the front window to the chat")],
  ["nextPill", "Ctrl+Alt+Right", true, true, markKey("Next pill")],
  ["prevPill", "Ctrl+Alt+Left", true, true, markKey("Previous pill")],
  ["muteToggle", "Ctrl+Alt+S", true, true, markKey("Mute or unmute Pudlet")],
  ["desktopToggle", "Ctrl+Alt+D", true, true, markKey("Send Pudlet to the desktop")],
  ["wardrobeToggle", "Ctrl+Alt+G", true, true, markKey("Open the wardrobe")],
].map(([id, keys, enabled, supported, label]) => ({ id, keys, enabled, supported, label })));

// The keys the island answers while it is open, as the settings window lists them.
export const ISLAND_KEYS = deepFreeze([
  ["Ctrl+→ / Ctrl+←", markKey("Next or previous pill")],
  ["Ctrl+1 – Ctrl+9", markKey("Go to pill 1 to 9")],
  ["Ctrl+↓ / Ctrl+↑", markKey("Navigate list items")],
  ["Ctrl+O", markKey("Open selected item")],
  ["Ctrl+E", markKey("Open / close current diff")],
  ["Ctrl+Enter", markKey("Send the message")],
  ["Ctrl+K", markKey("Start a new chat")],
  ["Ctrl+,", markKey("Open Settings")],
  ["Ctrl+P", markKey("Keep the island open")],
  ["Esc", markKey("Close the island")],
].map(([keys, description]) => ({ keys, description })));

// Punctuation keys by name, with the character each one types.
export const PUNCTUATION = deepFreeze({
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Quote: "'",
  Backquote: "`",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Minus: "-",
  Equal: "=",
});

const NAMED_KEYS = ["Space", "Enter", "Tab", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right"];

// Every key name an accelerator may end with.
export const KEY_NAMES = Object.freeze([
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ",
  ..."0123456789",
  ...Array.from({ length: 24 }, (_, i) => "F" + (i + 1)),
  ...NAMED_KEYS,
  ...Object.keys(PUNCTUATION),
]);

const keyByUpper = new Map(KEY_NAMES.map((name) => [name.toUpperCase(), name]));

const MODIFIERS = {
  CTRL: "ctrl",
  CONTROL: "ctrl",
  COMMANDORCONTROL: "ctrl",
  CMDORCTRL: "ctrl",
  ALT: "alt",
  OPTION: "alt",
  SHIFT: "shift",
  SUPER: "meta",
  META: "meta",
  WIN: "meta",
  CMD: "meta",
  COMMAND: "meta",
};

const ALIASES = new Map([
  ["ARROWUP", "Up"],
  ["ARROWDOWN", "Down"],
  ["ARROWLEFT", "Left"],
  ["ARROWRIGHT", "Right"],
  ["RETURN", "Enter"],
  ["ESC", "Escape"],
  ["DEL", "Delete"],
  [" ", "Space"],
  ...Object.entries(PUNCTUATION).map(([name, char]) => [char, name]),
]);

function keyName(part) {
  const alias = ALIASES.get(part) ?? ALIASES.get(part.toUpperCase());
  if (alias !== undefined) return alias;
  const upper = part.toUpperCase();
  let m = /^KEY([A-Z])$/.exec(upper);
  if (m) return m[1];
  m = /^DIGIT([0-9])$/.exec(upper);
  if (m) return m[1];
  return keyByUpper.get(upper) ?? null;
}

// {ctrl, alt, shift, meta, key} for a valid accelerator text, else null.
export function parseAccelerator(text) {
  if (typeof text !== "string" || text.trim() === "") return null;
  const parts = text.split("+").map((part) => part.trim());
  if (parts.some((part) => part === "")) return null;
  const parsed = { ctrl: false, alt: false, shift: false, meta: false, key: "" };
  for (const part of parts.slice(0, -1)) {
    const modifier = MODIFIERS[part.toUpperCase()];
    if (!Object.hasOwn(MODIFIERS, part.toUpperCase())) return null;
    parsed[modifier] = true;
  }
  const last = parts[parts.length - 1];
  if (Object.hasOwn(MODIFIERS, last.toUpperCase())) return null;
  const key = keyName(last);
  if (key === null || key === "Escape") return null;
  parsed.key = key;
  if (!parsed.ctrl && !parsed.alt && !parsed.meta) return null;
  return parsed;
}

export function canonicalAccelerator(parsed) {
  const parts = [];
  if (parsed.ctrl) parts.push("Ctrl");
  if (parsed.alt) parts.push("Alt");
  if (parsed.shift) parts.push("Shift");
  if (parsed.meta) parts.push("Super");
  parts.push(parsed.key);
  return parts.join("+");
}

export function normalizeAccelerator(text) {
  const parsed = parseAccelerator(text);
  return parsed ? canonicalAccelerator(parsed) : null;
}

const ARROWS = { Up: "↑", Down: "↓", Left: "←", Right: "→" };

// The accelerator as the user reads it ("Ctrl+Alt+→", "Win+,"). `metaName` names the fourth
// modifier where the system calls it something else (the settings window says "Super" on Linux).
export function displayAccelerator(text, { metaName = "Win" } = {}) {
  const parsed = parseAccelerator(text);
  if (!parsed) return typeof text === "string" && text.trim() !== "" ? text : "—";
  const parts = [];
  if (parsed.ctrl) parts.push("Ctrl");
  if (parsed.alt) parts.push("Alt");
  if (parsed.shift) parts.push("Shift");
  if (parsed.meta) parts.push(metaName);
  parts.push(ARROWS[parsed.key] ?? PUNCTUATION[parsed.key] ?? parsed.key);
  return parts.join("+");
}

const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta", "AltGraph", "OS", "Super", "Hyper"]);
const ASCII_LETTER = /^[A-Za-z]$/;

// The key name of a pressed key: an ASCII letter by what it types, everything else by where it is.
function pressedKeyName(event) {
  if (typeof event.key === "string" && ASCII_LETTER.test(event.key)) return event.key.toUpperCase();
  const code = String(event.code ?? "");
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Arrow(Up|Down|Left|Right)$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  if (NAMED_KEYS.includes(code) || Object.hasOwn(PUNCTUATION, code)) return code;
  if (code === "NumpadEnter") return "Enter";
  return null;
}

// What a key press means while the settings window records a shortcut.
export function captureKey(event) {
  const key = String(event.key ?? "");
  if (MODIFIER_KEYS.has(key)) return { kind: "pending" };
  const anyModifier = event.ctrlKey || event.altKey || event.shiftKey || event.metaKey;
  if (!anyModifier && key === "Escape") return { kind: "cancel" };
  if (!anyModifier && (key === "Backspace" || key === "Delete")) return { kind: "clear" };
  const name = pressedKeyName(event);
  if (name === null) return { kind: "unsupported" };
  if (!event.ctrlKey && !event.altKey && !event.metaKey) return { kind: "needsModifier" };
  const keys = canonicalAccelerator({ ctrl: !!event.ctrlKey, alt: !!event.altKey, shift: !!event.shiftKey, meta: !!event.metaKey, key: name });
  if (event.ctrlKey && event.altKey && !event.metaKey) {
    // Ctrl+Alt is AltGr on many layouts: such a combination types a character instead.
    if (key === "Dead") return { kind: "typesCharacter", typed: "´", keys };
    if ([...key].length === 1 && !/[\p{L}\p{N}\s]/u.test(key)) return { kind: "typesCharacter", typed: key, keys };
  }
  return { kind: "keys", keys };
}

// The stored binding of an action ({keys, enabled}), else its defaults.
export function bindingFor(action, stored) {
  const row = typeof action === "string" ? SHORTCUT_ACTIONS.find((a) => a.id === action) : action;
  const id = typeof action === "string" ? action : row?.id;
  const own = stored && typeof stored === "object" && Object.hasOwn(stored, id) ? stored[id] : null;
  if (own && typeof own === "object") return { keys: typeof own.keys === "string" ? own.keys : "", enabled: Boolean(own.enabled) };
  return { keys: row?.keys ?? "", enabled: row?.enabled ?? false };
}

// The ids of the actions whose accelerator equals another's ([[id, keys], ...] in).
export function duplicateBindings(pairs) {
  const owners = new Map();
  for (const [id, keys] of pairs) {
    const normal = normalizeAccelerator(keys);
    if (normal === null) continue;
    if (!owners.has(normal)) owners.set(normal, []);
    owners.get(normal).push(id);
  }
  const out = new Set();
  for (const ids of owners.values()) if (ids.length > 1) ids.forEach((id) => out.add(id));
  return out;
}

// The bindings that are on, as [id, keys] pairs in table order (supported actions only).
export function activeBindings(stored) {
  const out = [];
  for (const action of SHORTCUT_ACTIONS) {
    if (!action.supported) continue;
    const binding = bindingFor(action, stored);
    if (binding.enabled && binding.keys) out.push([action.id, binding.keys]);
  }
  return out;
}

// A letter pressed with Ctrl: by what the key types, or by where it is when it types no letter.
function isLetter(event, letter) {
  const key = String(event.key ?? "");
  if (ASCII_LETTER.test(key)) return key.toLowerCase() === letter;
  return event.code === "Key" + letter.toUpperCase();
}

// The island's command for a key press, or null.
export function islandKeyCommand(event, { view, inTextField } = {}) {
  if (!event.ctrlKey || event.altKey || event.shiftKey || event.metaKey) return null;
  const key = String(event.key ?? "");
  if (key === "ArrowRight" || key === "ArrowLeft") return inTextField ? null : { kind: "cycle", delta: key === "ArrowRight" ? 1 : -1 };
  if (key === "ArrowDown" || key === "ArrowUp") return inTextField ? null : { kind: "list", delta: key === "ArrowDown" ? 1 : -1 };
  const digit = /^Digit([1-9])$/.exec(String(event.code ?? ""));
  if (digit) return { kind: "pill", number: Number(digit[1]) };
  if (isLetter(event, "k")) return view === "prompt" ? { kind: "newChat" } : null;
  if (isLetter(event, "p")) return { kind: "pin" };
  if (isLetter(event, "o")) return { kind: "openSelection" };
  if (isLetter(event, "e")) return view === "overview" ? { kind: "diff" } : null;
  if (key === "," || event.code === "Comma") return { kind: "settings" };
  return null;
}

// The index after moving by `delta` within `count` rows, or null when there are none.
export function stepSelection(current, delta, count) {
  if (!(count > 0)) return null;
  if (current === null || current === undefined) return delta >= 0 ? 0 : count - 1;
  return Math.min(count - 1, Math.max(0, current + delta));
}

// The id `delta` places from the current one, wrapping around; null for an empty list.
export function cycle(list, current, delta) {
  if (!Array.isArray(list) || list.length === 0) return null;
  const at = Math.max(0, list.indexOf(current));
  const n = list.length;
  return list[(((at + delta) % n) + n) % n];
}

// The n-th element (from 1), or null.
export function byNumber(list, n) {
  if (!Array.isArray(list) || !Number.isInteger(n) || n < 1 || n > list.length) return null;
  return list[n - 1];
}
