// The small controls every settings page uses.
import { tr } from "../i18n.js";
import { el } from "../shortcuts.js";
import { stripErrorPrefix } from "./state.js";

export const DOT_OK = "#22c55e";
export const DOT_BAD = "#f4505e";
export const DOT_FAILED = "#f5a524";
// Nothing to report: the thing is not in use.
export const DOT_IDLE = "#8b8f98";

// A switch button; a click flips it and hands the new value to `onChange`.
export function switchControl(on, onChange, label) {
  const node = el("button", { class: on ? "switch on" : "switch", type: "button", "aria-pressed": String(Boolean(on)), "aria-label": label || null });
  node.append(el("span", { class: "knob" }));
  node.addEventListener("click", () => {
    if (node.disabled) return;
    const next = !node.classList.contains("on");
    node.classList.toggle("on", next);
    node.setAttribute("aria-pressed", String(next));
    onChange(next);
  });
  return node;
}

// Shows a switch as on or off without calling its handler: for a value that changed elsewhere.
export function setSwitch(node, on) {
  node.classList.toggle("on", on);
  node.setAttribute("aria-pressed", String(on));
}

// True while the user works in `node`: a value arriving from elsewhere must not overwrite it.
export function isEditing(node) {
  return document.hasFocus() && document.activeElement === node;
}

const FOCUSABLE = "button, select, input, textarea, [tabindex]";

// Draws `box` again with `draw` and gives the focus back to the same control in the new drawing
// (found by the row's data-pill or data-action and its place in that row): a redraw that replaced
// the focused button would otherwise drop a keyboard user back to the page body.
export function redrawKeepingFocus(box, draw) {
  const active = document.activeElement;
  const place = active && active !== box && box.contains(active) ? focusPlace(box, active) : null;
  draw();
  if (!place) return;
  const owner = place.owner === null ? box : box.querySelector(`[${place.owner.name}="${CSS.escape(place.owner.value)}"]`);
  const target = owner ? owner.querySelectorAll(FOCUSABLE)[place.index] : null;
  target?.focus();
}

function focusPlace(box, node) {
  // From the parent: a colour dot carries its pill's id too.
  const row = node.parentElement?.closest("[data-pill], [data-action]");
  const inside = row && box.contains(row) && row !== box;
  const name = inside ? (row.hasAttribute("data-pill") ? "data-pill" : "data-action") : null;
  const scope = inside ? row : box;
  return { owner: inside ? { name, value: row.getAttribute(name) } : null, index: [...scope.querySelectorAll(FOCUSABLE)].indexOf(node) };
}

// A round status dot, green when ok, else red.
export function statusDot(ok) {
  const node = el("span", { class: "dot status" });
  paintDot(node, ok ? DOT_OK : DOT_BAD);
  return node;
}

export function paintDot(node, color) {
  node.style.background = color;
  node.dataset.color = color;
}

// The lines of a unified diff, each marked as an addition, a removal or context.
export function diffView(text) {
  const box = el("div", { class: "diff", dir: "ltr" });
  for (const line of String(text ?? "").split("\n")) {
    const kind = line.startsWith("+") ? "add" : line.startsWith("-") ? "del" : "ctx";
    box.append(el("div", { class: kind, text: line }));
  }
  return box;
}

// Replaces the node's children, leaving out the null and false ones (the DOM would show "null").
export function fill(node, ...children) {
  node.replaceChildren(...children.filter((c) => c !== null && c !== false && c !== undefined));
  return node;
}

// A notice: kind "ok", "err" or "warn".
export function notice(kind, text) {
  return el("div", { class: "notice " + kind, text });
}

export function hint(text) {
  return el("p", { class: "hint", text });
}

// A settings row: a label and the controls after it.
export function row(label, ...controls) {
  return el("div", { class: "row" }, el("label", { text: label }), ...controls);
}

export function section(title, ...children) {
  return el("section", { class: "card" }, title === null ? null : el("h2", { text: title }), ...children);
}

export function button(text, onClick, kind = "") {
  return el("button", { type: "button", class: kind ? "btn " + kind : "btn", text, onclick: onClick });
}

// A button that opens a folder on the desktop, and the place under it where a failure shows: when no
// file manager answered, the page says so (with the folder) instead of doing nothing.
export function folderButton(text, open) {
  const messages = el("div", { class: "messages" });
  const node = button(text, async () => {
    messages.replaceChildren();
    try {
      await open();
    } catch (error) {
      messages.replaceChildren(notice("err", stripErrorPrefix(error)));
    }
  });
  return { button: node, messages };
}

// A menu of [value, text] items with the chosen value selected.
export function menu(items, chosen, onChange) {
  const node = el("select", {});
  for (const [value, text, lang] of items) {
    const option = el("option", { value, text, lang: lang || null });
    if (value === chosen) option.selected = true;
    node.append(option);
  }
  node.addEventListener("change", () => onChange(node.value));
  return node;
}

// Eight bullets and "(stored)" when a secret exists, else the field's own placeholder.
export function storedPlaceholder(present, otherwise, bullets = 8) {
  return present ? "•".repeat(bullets) + "  " + tr("(stored)") : otherwise;
}

// An input that stays left to right in mirrored layouts (addresses, keys, paths).
export function input(type, placeholder, value = "") {
  const node = el("input", { type, placeholder, dir: "ltr", spellcheck: "false", autocomplete: "off" });
  node.value = value;
  return node;
}
