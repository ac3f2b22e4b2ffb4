// Building the DOM from data. Text from outside (hook payloads, answers, service data) only ever
// becomes text nodes and attribute values; nothing here parses HTML.
import { Message, onLanguageChange } from "../i18n.js";
import { ICONS } from "./icons.js";

const SVG = "http://www.w3.org/2000/svg";

// Messages placed into the page, so a language change can render them again: {node (weak),
// where ("text" or an attribute name), message, shown}.
let records = [];
let recordedSinceSweep = 0;
const SWEEP_EVERY = 500;

function record(node, where, message, shown) {
  records.push({ ref: new WeakRef(node), where, message, shown });
  if (++recordedSinceSweep >= SWEEP_EVERY) {
    recordedSinceSweep = 0;
    records = records.filter((r) => r.ref.deref() !== undefined);
  }
}

function currentText(node, where) {
  return where === "text" ? node.textContent : node.getAttribute(where);
}

function retranslate() {
  records = records.filter((r) => {
    const node = r.ref.deref();
    // Gone, or rewritten by someone else since: that text is no longer ours to replace.
    if (node === undefined || currentText(node, r.where) !== r.shown) return false;
    const shown = String(r.message);
    if (r.where === "text") node.textContent = shown;
    else node.setAttribute(r.where, shown);
    r.shown = shown;
    return true;
  });
}
onLanguageChange(retranslate);

// How many messages are recorded for re-translation (for tests and diagnostics).
export function retranslationRecords() {
  return records.length;
}

function appendChild(node, child) {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) {
    for (const inner of child) appendChild(node, inner);
    return;
  }
  if (child instanceof Message) {
    const shown = String(child);
    const text = document.createTextNode(shown);
    node.append(text);
    record(text, "text", child, shown);
    return;
  }
  if (typeof Node !== "undefined" && child instanceof Node) node.append(child);
  else node.append(document.createTextNode(String(child)));
}

// An element `tag` with `attrs` and children. Attributes: null or false are left out; a message
// (i18n `msg`) is rendered and re-rendered when the language changes; `class`, `text` (the text
// content, as given) and `style` (through the CSSOM: the pages' policy refuses style attributes);
// "on<event>" with a function adds a listener; true gives an empty attribute; anything else is set
// as the attribute's text. An "on…" attribute whose value is not a function is never written: it
// would be script.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (value instanceof Message) {
      const shown = String(value);
      if (name === "text") node.textContent = shown;
      else if (name === "class") node.className = shown;
      else if (!/^on/i.test(name) && name.toLowerCase() !== "style") node.setAttribute(name, shown);
      else continue;
      if (name !== "class") record(node, name === "text" ? "text" : name, value, shown);
      continue;
    }
    if (name === "class") node.className = String(value);
    else if (name === "text") node.textContent = String(value);
    else if (/^on/i.test(name)) {
      if (typeof value === "function") node.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (name === "style") node.style.cssText = String(value);
    else if (value === true) node.setAttribute(name, "");
    else node.setAttribute(name, String(value));
  }
  for (const child of children) appendChild(node, child);
  return node;
}

// Removes every child of the node.
export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// A 24 by 24 icon: a name of the icon table or path data. Options: `stroke` (a width: drawn as a
// line), `fill` (a colour; the text colour by default), `evenOdd`.
export function icon(pathOrName, size = 14, options = {}) {
  const data = Object.hasOwn(ICONS, pathOrName) ? ICONS[pathOrName] : String(pathOrName ?? "");
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", data);
  const { stroke, fill, evenOdd } = options || {};
  if (stroke) {
    path.setAttribute("fill", "none");
    path.setAttribute("stroke", "currentColor");
    path.setAttribute("stroke-width", String(stroke));
    path.setAttribute("stroke-linecap", "round");
    path.setAttribute("stroke-linejoin", "round");
  } else {
    path.setAttribute("fill", fill ? String(fill) : "currentColor");
    if (evenOdd) path.setAttribute("fill-rule", "evenodd");
  }
  svg.append(path);
  return svg;
}

// A round coloured dot.
export function dot(color, size = 7) {
  const node = document.createElement("i");
  node.className = "dot";
  node.style.width = size + "px";
  node.style.height = size + "px";
  node.style.borderRadius = "50%";
  node.style.display = "inline-block";
  node.style.background = String(color);
  return node;
}
