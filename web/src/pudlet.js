// The pet window's page: boots the controller (./pudlet/page.js) with the real bridge, sound player,
// pet engine and clock, and hands it the page's pointer events.
import { bridge, emitToWindow, onEvent } from "./bridge.js";
import { soundPlayer } from "./sound.js";
import { PetEngine } from "./desktop-logic.js";
import { PudletPage } from "./pudlet/page.js";

const canvas = document.getElementById("pudlet");
const page = new PudletPage({
  bridge,
  onEvent,
  emit: (label, event) => emitToWindow(label, event, null),
  sound: soundPlayer,
  makeEngine: (later) => new PetEngine({ later }),
  canvas,
  pixelRatio: window.devicePixelRatio,
  clock: {
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    requestAnimationFrame: (fn) => requestAnimationFrame(fn),
    cancelAnimationFrame: (id) => cancelAnimationFrame(id),
  },
});

document.addEventListener("pointerdown", (e) => page.onPress(e));
document.addEventListener("pointermove", (e) => page.onMove(e));
document.addEventListener("pointerup", () => page.onRelease());
document.addEventListener("dblclick", (e) => page.onDoubleClick(e));
document.addEventListener("contextmenu", (e) => page.onContextMenu(e));
document.documentElement.addEventListener("mouseleave", () => page.onLeave());
window.addEventListener("resize", () => page.onResize(window.innerWidth));
page.start();
