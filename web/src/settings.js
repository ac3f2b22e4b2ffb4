// The settings window.
import { bridge, insideShell, onEvent } from "./bridge.js";
import { isRtl, msg, onLanguageChange, resolveLanguage, setLanguage, systemLanguages, tr } from "./i18n.js";
import { el } from "./shortcuts.js";
import { SOUND_NAMES } from "./sound.js";

const root = document.getElementById("settings-root");
root.dataset.sounds = String(SOUND_NAMES.length);
if (!root.firstChild) root.append(el("p", { text: msg("Loading…") }));

// Direction and title follow the UI language.
function applyLanguage() {
  document.documentElement.dir = isRtl() ? "rtl" : "ltr";
  document.title = tr("Settings — Nimbar");
}
applyLanguage();
onLanguageChange(applyLanguage);

function followLanguage(settings) {
  if (settings === null || typeof settings !== "object") return;
  setLanguage(resolveLanguage(settings.language, systemLanguages()));
}

if (insideShell) {
  bridge.boot().then((info) => followLanguage(info && info.settings));
  onEvent("settings-changed", followLanguage);
}
