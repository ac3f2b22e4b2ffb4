// The General page: how the island opens, sounds, the display it lives on, start at login, the
// weekly recap and the language.
import { bridge } from "../bridge.js";
import { LANGUAGES, resolveLanguage, setLanguage, systemLanguages, tr } from "../i18n.js";
import { el } from "../shortcuts.js";
import { SOUND_NAMES } from "../sound.js";
import { button, folderButton, hint, isEditing, menu, row, section, setSwitch, switchControl } from "./controls.js";
import { saveWorkingSettings, state } from "./state.js";

export const Timing = { recountMs: 300, clearedMs: 2400 };

// The stored auto-close value for what the user typed: 0 or not a number is 15, then 5 to 120.
export function autoCloseValue(typed) {
  const n = Number(typed);
  const value = !Number.isFinite(n) || n === 0 ? 15 : n;
  return Math.min(120, Math.max(5, value));
}

// The menu item that stands for the stored `screen` among the displays' keys.
export function chosenScreen(screen, keys) {
  const all = ["primary", "cursor", ...keys];
  if (all.includes(screen)) return screen;
  const text = String(screen ?? "");
  if (text.startsWith("at:")) {
    const head = text.split("|")[0];
    const found = keys.find((k) => k.split("|")[0] === head);
    if (found !== undefined) return found;
  }
  const parts = text.split("|");
  if (parts.length >= 2 && parts[1] !== "") {
    const found = keys.find((k) => k.split("|")[1] === parts[1]);
    if (found !== undefined) return found;
  }
  return all.includes(text) ? text : "primary";
}

function set(key, value) {
  state.working[key] = value;
  saveWorkingSettings();
}

// Keeps a control showing the record's current value when it changes elsewhere.
function follow(redraw) {
  state.recordRedraws.push(redraw);
}

// A switch for one boolean field of the record.
function fieldSwitch(key) {
  const node = switchControl(state.working[key] === true, (on) => set(key, on));
  follow(() => setSwitch(node, state.working[key] === true));
  return node;
}

function soundRows() {
  const range = el("input", { type: "range", min: "0", max: "0.2", step: "0.005", "aria-label": tr("Sound") });
  range.value = String(state.working.soundVolume);
  range.addEventListener("input", () => set("soundVolume", Number(range.value)));
  follow(() => {
    if (!isEditing(range)) range.value = String(state.working.soundVolume);
  });
  const count = el("span", { class: "hint count" });
  const recount = async () => {
    const names = await bridge.customSounds([...SOUND_NAMES]);
    count.textContent = Array.isArray(names) && names.length > 0 ? tr("{0} custom", { 0: names.length }) : "";
  };
  recount();
  const sounds = folderButton(tr("Open sounds folder"), () => bridge.revealSoundsFolder());
  return [
    row(tr("Sound"), fieldSwitch("soundEnabled"), range),
    el(
      "div",
      { class: "row buttons" },
      sounds.button,
      button(tr("Reload sounds"), async () => {
        await bridge.reloadSounds();
        setTimeout(recount, Timing.recountMs);
      }),
      count,
    ),
    sounds.messages,
    hint(tr("Drop a file named like one of Pudlet's sounds (finish.wav, approval.mp3, greet.m4a…) in the sounds folder to replace it, then Reload.")),
  ];
}

function autoCloseRow() {
  const field = el("input", { type: "number", min: "5", max: "120", step: "1", class: "number", dir: "ltr" });
  const show = () => (field.value = String(Math.round(state.working.autoCloseInterval)));
  show();
  follow(() => {
    if (!isEditing(field)) show();
  });
  field.addEventListener("change", () => {
    const value = autoCloseValue(field.value === "" ? NaN : field.value);
    field.value = String(value);
    set("autoCloseInterval", value);
  });
  return row(tr("Auto-close"), field, el("span", { class: "unit", text: tr("seconds after you leave the island") }));
}

function screenRow() {
  const w = state.working;
  const fixed = [
    ["primary", tr("Main display")],
    ["cursor", tr("Display under the cursor")],
  ];
  const pick = (value) => set("screen", value);
  const holder = el("span", {});
  let shown = [];
  const draw = (monitors) => {
    shown = monitors;
    const items = [...fixed, ...monitors.map((m) => [m.key, m.label])];
    const chosen = monitors.length || ["primary", "cursor"].includes(w.screen) ? chosenScreen(w.screen, monitors.map((m) => m.key)) : null;
    holder.replaceChildren(menu(items, chosen, pick));
  };
  draw([]);
  follow(() => {
    if (!isEditing(holder.firstChild)) draw(shown);
  });
  bridge.listMonitors().then((list) => {
    if (!Array.isArray(list)) return;
    // Displays come as {key, label}; older answers named the key `id`.
    draw(list.filter((m) => m && typeof m === "object").map((m) => ({ key: String(m.key ?? m.id ?? ""), label: String(m.label ?? m.key ?? m.id ?? "") })));
  });
  return row(tr("Island lives on"), holder);
}

function recapRows() {
  const toggle = switchControl(true, (on) => bridge.recapSetEnabled(on));
  bridge.recapPrefs().then((prefs) => {
    if (prefs && typeof prefs.enabled === "boolean") {
      toggle.classList.toggle("on", prefs.enabled);
      toggle.setAttribute("aria-pressed", String(prefs.enabled));
    }
  });
  const status = el("span", { class: "hint" });
  const clearButton = button(
    tr("Clear history"),
    async () => {
      clearButton.disabled = true;
      await bridge.recapClear();
      status.textContent = tr("History cleared.");
      setTimeout(() => {
        clearButton.disabled = false;
        status.textContent = "";
      }, Timing.clearedMs);
    },
    "danger",
  );
  return [
    row(tr("Weekly recap"), toggle),
    hint(tr("Keep a history of my coding sessions")),
    el("div", { class: "row buttons" }, clearButton, status),
    hint(tr("Counts and project names only — never commands, files or prompts. Kept on this computer for 12 weeks.")),
  ];
}

function languageRow() {
  const codes = LANGUAGES.map((l) => l.code);
  const items = [["", tr("System")], ...LANGUAGES.map((l) => [l.code, l.name, l.code])];
  const chosen = () => (codes.includes(state.working.language) ? state.working.language : "");
  const node = menu(items, chosen(), (value) => {
    state.working.language = value;
    saveWorkingSettings();
    setLanguage(resolveLanguage(value, systemLanguages()));
  });
  follow(() => (node.value = chosen()));
  return row(tr("Language"), node);
}

export function generalPage() {
  return [
    section(
      tr("General"),
      ...soundRows(),
      row(tr("Open on hover"), fieldSwitch("openOnHover")),
      hint(tr("Hovering the island opens it; it folds again shortly after the pointer leaves. Click inside to keep it open.")),
      row(tr("Always show the island"), fieldSwitch("keepNotch")),
      hint(tr("The folded island stays on screen all the time and never hides. It opens only when you hover or click it.")),
      row(tr("Always open"), fieldSwitch("keepOpen")),
      hint(tr("The island stays open: it never folds or hides by itself. Click its ⌃ or press Esc to close it.")),
      autoCloseRow(),
      screenRow(),
      row(tr("Launch at startup"), fieldSwitch("autostart")),
      ...recapRows(),
      languageRow(),
    ),
  ];
}
