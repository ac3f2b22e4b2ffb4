// The pet window.
import { bridge, insideShell } from "./bridge.js";
import { soundPlayer } from "./sound.js";
import { PET_BOX } from "./desktop-logic.js";

const canvas = document.getElementById("pudlet");
canvas.width = Math.round(PET_BOX * Math.min(2, window.devicePixelRatio || 1));
canvas.height = canvas.width;
soundPlayer.preload();
if (insideShell) bridge.desktopInfo();
