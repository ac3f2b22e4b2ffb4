// The settings window's state: its copy of the settings record, what the build learnt, the redraw
// hooks the pages register, and saving.
import { bridge } from "../bridge.js";
import { tr } from "../i18n.js";
import { PLATFORM, availablePills, clear, defaultSettings, el } from "../shortcuts.js";

export const state = {
  // The page's copy of the settings record; every control reads and writes it.
  working: defaultSettings(),
  version: "",
  // Where the secret store keeps keys: "keyring" or "file" (from `secret_store`).
  secretStore: "keyring",
  // Redraws of what depends on the pill selection; emptied at each build.
  pillRedraws: [],
  // Redraws of the controls that show a field of the record, run when the record changed elsewhere
  // (the island's quick settings); emptied at each build.
  recordRedraws: [],
  localModelsRedraw: null,
  shortcutsView: null,
  // Filled by the build.
  hooks: null,
  agents: null,
  anthropicKey: false,
  shortcutReport: null,
  integrationKeys: {},
  pillReady: {},
  providerKeys: {},
  customKey: false,
};

// This platform's system has no Mac control page and names its own modifier keys.
export const isMac = PLATFORM === "mac";

export function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The words for where keys are kept, filled into messages as {store}.
export function storeName() {
  return state.secretStore === "file" ? tr("private secrets file (readable only by you)") : tr("login keyring");
}

export function runPillRedraws() {
  for (const redraw of [...state.pillRedraws]) redraw();
}

export function runRecordRedraws() {
  for (const redraw of [...state.recordRedraws]) redraw();
}

// The Pimu AI page's notifier: a key saved or removed there sets the readiness of its pills.
export function keyChanged(key, isPresent) {
  for (const entry of availablePills()) if (entry.connect.kind === "key" && entry.connect.secret === key) state.pillReady[entry.id] = isPresent;
  runPillRedraws();
}

// The error of a failed command as text, without a leading "Error:".
export function stripErrorPrefix(error) {
  const text = error instanceof Error ? error.message : String(error ?? "");
  return text.replace(/^Error:\s*/, "");
}

// Stores the whole working record. The page calls the checked save, so a record the back end could
// not write is reported here: one log line and a notice at the top of the visible page.
export async function saveWorkingSettings() {
  try {
    await bridge.saveSettingsChecked(state.working);
  } catch (error) {
    const text = stripErrorPrefix(error);
    bridge.log("settings: save failed: " + text);
    for (const old of document.querySelectorAll(".save-failed")) old.remove();
    const body = document.querySelector(".page-body:not([hidden])");
    if (body) body.prepend(el("div", { class: "notice err save-failed", role: "alert", text: tr("Couldn't save your settings: {0}", { 0: text }) }));
  }
}

export { clear };
