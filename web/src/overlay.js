// The agent overlay page: the edge glow, the pointer that glides to what the agent is about to use,
// the ring around it, the ripple of a click, and the status pill with its Stop button. It follows
// the back end's four agent events, asks for the settings once for their language (and follows
// their changes) and sends one command.
import { bridge, onEvent } from "./bridge.js";
import { resolveLanguage, setLanguage, systemLanguages, tr } from "./i18n.js";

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

// The status the back end sent last; until then the pill says what the overlay is for.
let sentStatus = null;

function showStatus() {
  status.textContent = sentStatus ?? tr("Pimu is using your computer");
}

function showLabel(text) {
  label.textContent = text;
  label.classList.toggle("empty", text === "");
  sentStatus = text;
  showStatus();
}

// The pill's texts in the language the settings choose (the system's when they choose none).
function applyLanguage(settings) {
  const requested = settings && typeof settings.language === "string" ? settings.language : "";
  setLanguage(resolveLanguage(requested, systemLanguages()));
  stop.textContent = tr("Stop Pimu");
  showStatus();
}

function onSession(payload) {
  const on = Boolean(payload && payload.on);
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
  sentStatus = typeof text === "string" ? text : "";
  showStatus();
});
onEvent("settings-changed", applyLanguage);

applyLanguage(null);
label.classList.add("empty");
bridge.boot().then((info) => applyLanguage(info && info.settings), () => {});
