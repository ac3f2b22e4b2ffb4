// The island page: the black shape hanging from the top edge of the screen. This file boots it; the
// controller and its helpers live in ./island/.
import { bridge, deferListening, listening, onEvent, onFileDrag } from "./bridge.js";
import { soundPlayer } from "./sound.js";
import { resolveLanguage, setLanguage, systemLanguages } from "./i18n.js";
import { IslandController } from "./island/controller.js";
import { listenAgentEvents } from "./island/agent-view.js";
import { ChatView, listenChatEvents } from "./island/chat-view.js";
import { VoiceCapsule, listenVoiceEvents } from "./island/voice-capsule.js";
import { FileDrop } from "./island/file-drop.js";
import { PetHost } from "./island/pet-host.js";
import { QuickSettings } from "./island/quick-settings.js";
import { RecapView } from "./island/recap-view.js";
import { WardrobeView } from "./island/wardrobe-view.js";
import { PhonePublisher, startPhonePublishing } from "./island/phone-publish.js";
import { store } from "./island/deps.js";

function reportErrors() {
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason;
    const name = reason instanceof Error ? reason.name : typeof reason;
    bridge.log("ui: unhandled rejection (" + name + ")");
  });
  window.addEventListener("error", (e) => bridge.log(errorLine(e)));
}

// The last part of a script's path or address, "?" when there is none.
function fileName(url) {
  return typeof url === "string" && url ? url.split(/[\\/]/).pop() || "?" : "?";
}

// A script error as one log line: where it was thrown (file, line and column of the bundled
// script), what was thrown, and the first frames of its stack with their places, so that a log from
// a user's machine says what failed. WebKit writes frames as "name@url:line:col", Chromium as
// "    at name (url:line:col)"; both come out as "name@file:line:col".
function errorLine(e) {
  const thrown = e.error;
  let what;
  if (thrown instanceof Error) what = thrown.name + ": " + thrown.message;
  else if (thrown !== undefined && thrown !== null) what = typeof thrown + ": " + String(thrown);
  else what = String(e.message || "unknown error");
  let line = "ui: error at " + fileName(e.filename) + ":" + (e.lineno || 0) + ":" + (e.colno || 0) + " " + what;
  const stack = thrown instanceof Error && typeof thrown.stack === "string" ? thrown.stack.split("\n") : [];
  const frames = [];
  for (const text of stack) {
    const place = /([^\s()@]*):(\d+):(\d+)\)?\s*$/.exec(text);
    if (!place || !(/^\s+at\s/.test(text) || text.includes("@"))) continue;
    const name = text.slice(0, place.index).trim().replace(/^at\s+/, "").replace(/@$/, "").replace(/\s*\(.*$/, "");
    frames.push((name || "?") + "@" + fileName(place[1]) + ":" + place[2] + ":" + place[3]);
    if (frames.length === 3) break;
  }
  if (frames.length) line += " | " + frames.join(" < ");
  return line.replace(/\s+/g, " ").slice(0, 600);
}

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function setUiLanguage() {
  const system = systemLanguages();
  setLanguage(resolveLanguage(store.settings.language, system));
  return system;
}

function loadPills() {
  if (typeof store.loadIntegrationTasks === "function") store.loadIntegrationTasks();
}

async function boot() {
  reportErrors();
  const root = document.getElementById("root");
  if (!root) return;
  soundPlayer.preload();
  const island = new IslandController(root);
  bridge.notchInfo().then((answer) => island.measureNotch(answer));

  const info = await bridge.boot();
  if (isRecord(info) && isRecord(info.settings)) Object.assign(store.settings, info.settings);
  // A page started afresh behind the folded island's bar goes on from the page before it (a
  // paused island stays hidden whatever the settings say); a page the program starts greets.
  const carried = await bridge.carriedOver();
  if (isRecord(carried) && carried.paused === true) store.paused = true;

  bridge.setSystemLanguages(setUiLanguage());
  island.applySettings();
  loadPills();
  island.parts.refreshConfigured();
  if (isRecord(info) && info.cursorPoll === false) island.cursorPoll = false;

  onEvent("cursor", (p) => island.onCursor(p));
  onEvent("bar-pointer", (p) => island.onBarPointer(p));
  onEvent("tray", (command) => island.onTray(command));
  onEvent("screen-changed", () => bridge.reposition());
  onEvent("sounds-changed", async () => {
    await soundPlayer.reload();
    soundPlayer.play("pop");
  });
  onEvent("settings-changed", (record) => {
    if (!isRecord(record)) return;
    const mainBefore = store.settings.mainPill;
    Object.assign(store.settings, record);
    setUiLanguage();
    island.applySettings();
    loadPills();
    if (store.settings.mainPill !== mainBefore && typeof store.setFocus === "function") store.setFocus(store.settings.mainPill);
    island.parts.refreshConfigured();
  });
  onEvent("integration", (update) => island.records.onUpdate(update));
  onEvent("spotify", (state) => island.spotify.onState(state));
  onEvent("spotify-artwork", (artwork) => island.spotify.onArtwork(artwork));
  island.spotify.boot();
  onEvent("github-alerts", (alerts) => island.records.onGithubAlerts(alerts));
  onEvent("shortcut", (action) => island.onShortcut(action));
  onEvent("open-wardrobe", () => island.onOpenWardrobe());
  listenAgentEvents(island.agent, onEvent);
  // After the hook wiring: what the phones see follows the store from here on.
  // A phone's decision closes the card the way the island's own answer does.
  startPhonePublishing(onEvent, new PhonePublisher({ endApproval: () => island.agent.endApproval() }));
  listenChatEvents(new ChatView(island), onEvent);
  listenVoiceEvents(new VoiceCapsule(island), onEvent);
  const drop = new FileDrop(island);
  onFileDrag((record) => drop.onDrag(record));
  new PetHost(island).start();
  new RecapView(island);
  new WardrobeView(island);
  new QuickSettings(island);

  if (isRecord(carried)) island.resumeFolded(carried);
  else island.fsm.launch();
}

// The listeners are set only after the settings have come: until then the shell holds the
// window's events (a question spoken while the page starts is asked, not dropped). A boot that
// fails still lets them through.
deferListening();
boot().finally(listening);
