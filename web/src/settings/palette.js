// The colour dot of a pill row and the palette it opens.
import { tr } from "../i18n.js";
import { PILL_PALETTE, el, normalizeColor, pillColor, setPillColor } from "../shortcuts.js";
import { saveWorkingSettings, state } from "./state.js";

let open = null; // {palette, dot, close}

export function closePalette(focusDot = false) {
  if (!open) return;
  const { palette, dot, stop } = open;
  open = null;
  stop();
  palette.remove();
  if (focusDot) dot.focus();
}

// Where the palette goes: under the dot, kept 8 points inside the window.
export function palettePlace(dotRect, paletteWidth, windowWidth) {
  return {
    left: Math.max(8, Math.min(dotRect.left - 10, windowWidth - paletteWidth - 8)),
    top: dotRect.bottom + 8,
  };
}

function openPalette(entry, dot, repaint) {
  closePalette();
  const current = pillColor(entry.id, entry.color, state.working.pillColors);
  const palette = el("div", { class: "palette", role: "group", "aria-label": tr("Color") });
  const choose = (color) => {
    state.working.pillColors = setPillColor(state.working.pillColors, entry.id, color, entry.color);
    saveWorkingSettings();
    repaint();
    closePalette(true);
  };
  let focusTarget = null;
  for (const color of PILL_PALETTE) {
    const swatch = el("button", { type: "button", class: color === normalizeColor(current) ? "swatch on" : "swatch", "aria-label": color, "data-color": color });
    swatch.style.background = color;
    swatch.addEventListener("click", () => choose(color));
    if (swatch.classList.contains("on")) focusTarget = swatch;
    palette.append(swatch);
  }
  if (normalizeColor(current) !== normalizeColor(entry.color)) {
    palette.append(el("button", { type: "button", class: "btn small default", text: tr("Default"), onclick: () => choose(null) }));
  }
  document.body.append(palette);
  const place = palettePlace(dot.getBoundingClientRect(), palette.offsetWidth, window.innerWidth);
  palette.style.left = place.left + "px";
  palette.style.top = place.top + "px";
  (focusTarget ?? palette.querySelector(".swatch")).focus();

  const onPress = (e) => {
    if (!palette.contains(e.target) && !dot.contains(e.target)) closePalette();
  };
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      closePalette(true);
    }
  };
  const onResize = () => closePalette();
  document.addEventListener("mousedown", onPress, true);
  document.addEventListener("keydown", onKey, true);
  window.addEventListener("resize", onResize);
  open = {
    palette,
    dot,
    stop: () => {
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", onResize);
    },
  };
}

export function colorDot(entry) {
  const dot = el("button", { type: "button", class: "color-dot", title: tr("Color"), "aria-label": entry.name + " · " + tr("Color"), "data-pill": entry.id });
  const repaint = () => {
    dot.style.background = pillColor(entry.id, entry.color, state.working.pillColors);
  };
  repaint();
  const toggle = () => {
    if (open && open.dot === dot) closePalette();
    else openPalette(entry, dot, repaint);
  };
  dot.addEventListener("click", toggle);
  dot.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      toggle();
    }
  });
  return dot;
}
