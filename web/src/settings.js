// The settings window. This file starts it; the frame and the pages live in ./settings/.
import { bridge } from "./bridge.js";
import { SOUND_NAMES } from "./sound.js";
import { bootSettingsPage } from "./settings/frame.js";

window.addEventListener("unhandledrejection", (e) => {
  const reason = e.reason;
  bridge.log("ui: unhandled rejection (" + (reason instanceof Error ? reason.name : typeof reason) + ")");
});
// The sound names are the custom-sound count's question; the page plays nothing itself.
document.getElementById("settings-root").dataset.sounds = String(SOUND_NAMES.length);
bootSettingsPage();
