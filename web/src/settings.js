// The settings window.
import { bridge, insideShell } from "./bridge.js";
import { tr } from "./i18n.js";
import { el } from "./shortcuts.js";
import { SOUND_NAMES } from "./sound.js";

document.title = tr("Settings — Pimu");
const root = document.getElementById("settings-root");
root.dataset.sounds = String(SOUND_NAMES.length);
if (!root.firstChild) root.append(el("p", { text: "Loading…" }));
if (insideShell) bridge.boot();
