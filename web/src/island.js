// The island page.
import { bridge, insideShell } from "./bridge.js";
import { soundPlayer } from "./sound.js";
import { getLanguage } from "./i18n.js";
import { clear } from "./shortcuts.js";
import { PET_BOX } from "./desktop-logic.js";

const root = document.getElementById("root");
clear(root);
root.dataset.lang = getLanguage();
root.style.setProperty("--pet-box", PET_BOX + "px");
soundPlayer.preload();
if (insideShell) bridge.boot();
