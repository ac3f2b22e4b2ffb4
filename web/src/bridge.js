// The one door from the pages to the back end.
//
// Every page, and the sound player, reaches the back end only through this module: one method per
// back-end command, a listener for events, a sender for page-to-page events and a follower for
// files dragged over the window. Underneath sits the small interface that the desktop shell injects
// into every page before any module runs, `globalThis.__PIMU__` (see web/README.md):
//
//   invoke(command, args)        -> Promise of the JSON answer (an ArrayBuffer for raw bytes);
//                                   rejects with the back end's error text
//   listen(event, callback)      -> Promise of a listener id; callback({event, id, payload})
//   unlisten(event, id)          -> Promise
//   emitTo(label, event, payload) -> Promise; to the pages of the window `label`
//   deferListening(), listening()   the window's events wait until the page says it listens
//
// Files dragged over the window arrive as the four events named in DRAG_EVENTS.
//
// A payload is data: nothing here, nor in the pages, ever writes one into the document as HTML.

// The command list (see `bridge` below) is not a source file: the build supplies it (web/build.mjs).
import COMMAND_LIST from "./commands.json" with { type: "json" };

installModulePreloadFallback();

// Web views without module-preload support still get the declared preloads fetched at once, with the
// link's integrity, referrer policy and credentials mode; links added later are followed too.
function installModulePreloadFallback() {
  if (typeof document === "undefined") return;
  const probe = document.createElement("link").relList;
  if (probe && probe.supports && probe.supports("modulepreload")) return;
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.tagName === "LINK" && node.rel === "modulepreload") preload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });

  function preload(link) {
    if (link.ep) return;
    link.ep = true;
    const init = {};
    if (link.integrity) init.integrity = link.integrity;
    if (link.referrerPolicy) init.referrerPolicy = link.referrerPolicy;
    if (link.crossOrigin === "use-credentials") init.credentials = "include";
    else if (link.crossOrigin === "anonymous") init.credentials = "omit";
    else init.credentials = "same-origin";
    fetch(link.href, init).catch(() => {});
  }
}

function shell() {
  const s = globalThis.__PIMU__;
  return s !== null && typeof s === "object" ? s : null;
}

// True when the page runs in a window of the desktop shell; false in a plain browser.
export const insideShell = shell() !== null;

const NOT_INSIDE = "not running inside Pimu";

async function softCall(command, args) {
  if (!insideShell) return null;
  try {
    return await shell().invoke(command, args);
  } catch (error) {
    console.error("[nimbar] " + command + " failed", error);
    return null;
  }
}

// The shell's answer as it is; a shell that throws instead of rejecting still gives a rejection.
async function strictCall(command, args) {
  if (!insideShell) throw new Error(NOT_INSIDE);
  return shell().invoke(command, args);
}

// The only argument changes the methods make: each receives the positional values and returns them.
const ADJUST = {
  recapHistory: ([since]) => [Math.floor(since)],
  spotifyControl: ([action, value]) => [action, value === undefined ? null : value],
  videoControl: ([action, value]) => [action, value === undefined ? null : value],
  chatSend: ([query, context, voice]) => [query, context, voice === undefined ? false : voice],
  desktopFlyOut: ([anywhere]) => [anywhere === undefined ? false : anywhere],
};

function method(command, keys, strict, adjust) {
  const call = strict ? strictCall : softCall;
  return (...values) => {
    const given = adjust ? adjust(values) : values;
    const args = {};
    keys.forEach((key, i) => {
      args[key] = given[i];
    });
    return call(command, args);
  };
}

// One method per command of the back end: the list is written by the build from the C++ command table
// (src/app/command_table.cpp), so a command is added there and nowhere else. Each record holds the
// method's name, the command, its argument keys in order and how it is called: soft calls swallow
// failures (null and one console line); strict calls hand the back end's error text to the caller.
export const bridge = {};
for (const { method: name, command, keys, call } of COMMAND_LIST) {
  bridge[name] = method(command, keys, call === "strict", ADJUST[name]);
}

// Follows one event to this window, from the back end or from another page; resolves to a function
// that stops following. The handler receives the payload only.
export async function onEvent(event, handler) {
  if (!insideShell) return () => {};
  const s = shell();
  const id = await s.listen(event, (record) => handler(record ? record.payload : undefined));
  return () => {
    s.unlisten(event, id);
  };
}

// The settings window's own save: the same command, called strictly, so that a record the back end
// could not write reaches the page as an error (the soft `saveSettings` would answer null).
bridge.saveSettingsChecked = (settings) => strictCall("save_settings", { settings });

// "account-expired" carries no payload; the handler is called with nothing.
bridge.onAccountExpired = (handler) => onEvent("account-expired", () => handler());

// The shell holds this window's events until the page listens: by default once the page has
// loaded. A page whose listeners are set only after its first answers from the back end calls
// deferListening() while its scripts first run, and listening() once they are set.
export function deferListening() {
  const s = shell();
  if (s && typeof s.deferListening === "function") s.deferListening();
}

export function listening() {
  const s = shell();
  if (s && typeof s.listening === "function") s.listening();
}

// How many events the shell has delivered to this page (0 outside it).
export function eventsReceived() {
  const s = shell();
  return s && typeof s.received === "function" ? s.received() : 0;
}

// Sends a page-to-page event to the window with the given label. A failure is only written to the
// console; the caller is not told.
export async function emitToWindow(label, event, payload) {
  if (!insideShell) return;
  try {
    await shell().emitTo(label, event, payload);
  } catch (error) {
    console.error("[nimbar] emit " + event + " failed", error);
  }
}

// The shell's four drag-and-drop events of this web view. Positions are physical pixels.
export const DRAG_EVENTS = {
  enter: "pimu:drag-enter",
  over: "pimu:drag-over",
  drop: "pimu:drag-drop",
  leave: "pimu:drag-leave",
};

function dragRecord(type, payload) {
  const p = payload && typeof payload === "object" ? payload : {};
  const position = p.position ? { x: p.position.x, y: p.position.y } : undefined;
  const paths = Array.isArray(p.paths) ? p.paths.slice() : [];
  switch (type) {
    case "enter":
    case "drop":
      return { type, paths, position };
    case "over":
      return { type, position };
    default:
      return { type: "leave" };
  }
}

// Follows files dragged over this window; resolves to a function that stops all four listeners.
export async function onFileDrag(handler) {
  if (!insideShell) return () => {};
  const stops = await Promise.all(
    Object.entries(DRAG_EVENTS).map(([type, event]) => onEvent(event, (payload) => handler(dragRecord(type, payload)))),
  );
  return () => {
    for (const stop of stops) stop();
  };
}
