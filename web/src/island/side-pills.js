// The overview's right card: the side list as pills, each with its mini pet, its name and, while it
// has one, its corner badge (a green check for "finished", a red cross for "error"). Hovering tints
// a pill in its colour; the assistant's pill reads "Ask Pimu" then and opens the chat, any other
// pill takes the focus (the Spotify pill also shows its player's buttons then).
import { msg } from "../i18n.js";
import { el, icon, store } from "./deps.js";
import { drawMinis, followPill, makeMini } from "./mini-pets.js";
import { PILL_ID as ASSISTANT_ID } from "./assistant-pill.js";

// A side pill's mini pet, in points.
const MINI_SIZE = 24;
const BADGES = {
  finished: { color: "#22C55E", icon: "check" },
  error: { color: "#F4505E", icon: "xmark" },
};

// "#RRGGBB" mixed with white by the fraction; the colour itself when it is not of that form.
export function lighten(hex, fraction) {
  const m = /^#([0-9a-f]{6})$/i.exec(hex || "");
  if (!m) return hex;
  const n = parseInt(m[1], 16);
  const part = (shift) => Math.round(((n >> shift) & 255) + (255 - ((n >> shift) & 255)) * fraction);
  return "#" + [16, 8, 0].map((s) => part(s).toString(16).padStart(2, "0")).join("");
}

export const pillLabel = (task) => (task.id === "integration_claude" ? "VS Code" : String(task.name ?? ""));

// The hover tint: background, border and glow in the pill's colour at fixed alphas, the label
// lightened by 30 %.
function tint(node, color) {
  if (!/^#[0-9a-f]{6}$/i.test(color || "")) return;
  node.style.setProperty("--pill-bg", color + "2E");
  node.style.setProperty("--pill-border", color + "8C");
  node.style.setProperty("--pill-glow", color + "59");
  node.style.setProperty("--pill-label", lighten(color, 0.3));
}

export class SidePills {
  // `extras(task)` may add controls of its own to a pill (none by default); the pills are rebuilt
  // when `extrasKey()` changes.
  constructor(controller, { extras = () => [], extrasKey = () => null } = {}) {
    this.controller = controller;
    this.extras = extras;
    this.extrasKey = extrasKey;
    this.key = null;
    this.minis = [];
    this.box = el("div", { class: "side-pills" });
    controller.views.get("overview").querySelector(".right-card").append(this.box);
  }

  shown() {
    return store.mode === "expanded" && store.view === "overview";
  }

  // Rebuilt when the list, a name, a colour, a state or a badge changed; the mini pets follow
  // their pills on every sync.
  sync() {
    const list = this.shown() ? this.controller.sideList() : [];
    const key = JSON.stringify([list.map((t) => [t.id, t.name, t.color, t.state, t.pillBadge ?? null]), this.extrasKey()]);
    if (key !== this.key) {
      this.key = key;
      const ids = this.minis.map((m) => m.task.id).join("|");
      if (ids !== list.map((t) => t.id).join("|")) this.minis = list.map((task) => makeMini(task, MINI_SIZE));
      this.box.replaceChildren(...list.map((task, i) => this.pill(task, this.minis[i])));
    }
    const music = Boolean(store.spotifyPlaying);
    for (const m of this.minis) followPill(m, music && m.task.id === "integration_spotify");
  }

  // The open island redraws nothing at rest: the side pills' mini pets keep still between their
  // pills' changes.
  draw(dt) {
    return this.shown() ? drawMinis(this.minis, dt, { idleLife: false }) : "still";
  }

  pill(task, mini) {
    const assistant = task.id === ASSISTANT_ID;
    const name = el("span", { class: "side-name" }, el("span", { class: "rest", text: pillLabel(task) }));
    if (assistant) name.append(el("span", { class: "hover", text: msg("Ask Pimu") }));
    const node = el("button", { class: assistant ? "side-pill asks" : "side-pill", "data-pill": task.id }, el("span", { class: "side-mini" }, mini.canvas), name);
    if (assistant) node.append(el("i", { class: "mic-dot" }));
    node.append(...this.extras(task));
    const badge = BADGES[task.pillBadge];
    if (badge) {
      node.append(el("span", { class: "pill-badge", "data-badge": task.pillBadge, style: "background: " + badge.color }, icon(badge.icon, 8)));
    }
    tint(node, task.color);
    node.addEventListener("click", (e) => {
      e.stopPropagation();
      if (assistant) this.controller.setView("prompt");
      else this.controller.setFocus(task.id);
    });
    return node;
  }
}
