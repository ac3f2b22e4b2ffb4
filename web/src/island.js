// The island page.
import { bridge, insideShell, onEvent } from "./bridge.js";
import { soundPlayer } from "./sound.js";
import { getLanguage, onLanguageChange, resolveLanguage, setLanguage, systemLanguages } from "./i18n.js";
import { clear } from "./shortcuts.js";
import { PET_BOX } from "./desktop-logic.js";

const root = document.getElementById("root");
clear(root);
root.dataset.lang = getLanguage();
onLanguageChange((code) => {
  root.dataset.lang = code;
});
root.style.setProperty("--pet-box", PET_BOX + "px");
soundPlayer.preload();

// The UI language and the sound settings, from the settings record.
function applySettings(settings) {
  if (settings === null || typeof settings !== "object") return;
  setLanguage(resolveLanguage(settings.language, systemLanguages()));
  soundPlayer.setEnabled(settings.soundEnabled ?? true);
  soundPlayer.setVolume(settings.soundVolume ?? 0.12);
}

if (insideShell) {
  bridge.boot().then((info) => {
    applySettings(info && info.settings);
    bridge.setSystemLanguages(systemLanguages());
  });
  onEvent("settings-changed", applySettings);
  onEvent("sounds-changed", async () => {
    await soundPlayer.reload();
    soundPlayer.play("pop");
  });
}
