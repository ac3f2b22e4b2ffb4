// The agent overlay page: the edge glow, the pointer that glides to what the agent is about to use,
// the ring around it, the ripple of a click, and the status pill with its Stop button. It only
// follows the back end's four events and sends one command.
import { bridge, onEvent } from "./bridge.js";
import { setLanguage, tr } from "./i18n.js";

const $ = (id) => document.getElementById(id);
const body = document.body;
const ring = $("ring");
const cursor = $("cursor");
const label = $("label");
const ripple = $("ripple");
const status = $("status");
const stop = $("stop");

// Whether the pointer already stands somewhere in this session: the first target of a session is
// jumped to, later ones glided to.
let placed = false;

// Takes `className` off and puts it back with a layout in between, so its animation starts over.
function restart(node, className) {
  node.classList.remove(className);
  void node.offsetWidth;
  node.classList.add(className);
}

function showLabel(text) {
  label.textContent = text;
  label.classList.toggle("empty", text === "");
  status.textContent = text;
}

// The page's own two texts, in the language the back end named with the session.
function showTexts() {
  stop.textContent = tr("Stop Pimu");
  status.textContent = tr("Pimu is using your computer");
}

function onSession(payload) {
  const on = Boolean(payload && payload.on);
  if (on && typeof payload.language === "string" && setLanguage(payload.language)) showTexts();
  body.classList.toggle("on", on);
  if (!on) {
    ring.classList.remove("show");
    placed = false;
  }
}

function onPointer(payload) {
  const p = payload || {};
  const x = Number(p.x) || 0;
  const y = Number(p.y) || 0;
  const w = Number(p.w) || 0;
  const h = Number(p.h) || 0;
  // The horizontal centre, and 14 points below the top of a tall element (its middle otherwise).
  const px = x + w / 2;
  const py = y + Math.min(h / 2, 14);
  if (!placed) {
    cursor.classList.add("still");
    cursor.style.transform = `translate(${px}px, ${py}px)`;
    void cursor.offsetWidth;
    cursor.classList.remove("still");
    placed = true;
  }
  cursor.style.transform = `translate(${px}px, ${py}px)`;
  cursor.classList.add("show");
  showLabel(typeof p.label === "string" ? p.label : "");
  ring.style.left = `${x - 4}px`;
  ring.style.top = `${y - 4}px`;
  ring.style.width = `${w + 8}px`;
  ring.style.height = `${h + 8}px`;
  restart(ring, "show");
}

stop.title = "Ctrl+Alt+Esc";
stop.addEventListener("click", () => {
  bridge.agentStop();
});

onEvent("agent-session", onSession);
onEvent("agent-pointer", onPointer);
onEvent("agent-click", () => restart(ripple, "go"));
onEvent("agent-status", (text) => {
  status.textContent = typeof text === "string" ? text : "";
});

label.classList.add("empty");
showTexts();
