// The Voice page: the speech engine's download, the wake-word switch, the microphone meter with the
// last phrase heard, and speech output. The microphone's debug feed runs only while the section is
// on screen in a visible window.
import { bridge, onEvent } from "../bridge.js";
import { markKey, tr } from "../i18n.js";
import { el } from "../shortcuts.js";
import { button, fill, hint, menu, row, section, switchControl } from "./controls.js";
import { isRecord, saveWorkingSettings, state, stripErrorPrefix } from "./state.js";

export const Timing = {
  switchRedrawMs: 400,
  downloadRedrawMs: 500,
};

// What `voice_status` reports as the download's size when it reports none.
export const DOWNLOAD_BYTES = 234_584_820;

const VOICE_MODELS = [
  ["haiku", markKey("Fastest")],
  ["sonnet", markKey("Fast")],
  ["opus", markKey("Smartest")],
  ["", markKey("Same as chat")],
];

// Where a level from the microphone sits on the meter: log10 spread over four decades, 0 to 1.
export function meterPosition(value) {
  const v = Number(value);
  const f = (Math.log10(Math.max(Number.isFinite(v) ? v : 0, 0.00001)) + 5) / 4;
  return Math.min(1, Math.max(0, f));
}

// Whole megabytes of the download, "235 MB" when no size is known.
export function downloadSize(bytes) {
  const size = typeof bytes === "number" && Number.isFinite(bytes) ? bytes : DOWNLOAD_BYTES;
  return `${Math.round(size / 1_000_000)} MB`;
}

export function downloadPercent(progress) {
  const done = Number(progress?.done) || 0;
  const total = Number(progress?.total) || 0;
  return total === 0 ? 0 : Math.min(100, Math.round((done / total) * 100));
}

// The page's one section and what its events reach; the listeners are added once and follow the
// section drawn last.
const live = {
  redraw: null,
  meter: null, // {fill, line}
  heard: null,
  percent: null, // while a download this page started runs
  primary: null,
  monitoring: null,
  visible: false, // the section is on screen
  failure: null, // the last download's error text, shown until the next try
};
let listening = false;

function listenOnce() {
  if (listening) return;
  listening = true;
  onEvent("voice-state", () => live.redraw?.());
  onEvent("voice-debug", (d) => {
    if (!live.meter || !isRecord(d)) return;
    live.meter.fill.style.width = `${meterPosition(d.level) * 100}%`;
    live.meter.fill.classList.toggle("speech", d.speaking === true);
    live.meter.line.style.insetInlineStart = `${meterPosition(d.threshold) * 100}%`;
  });
  onEvent("voice-debug-heard", (d) => {
    if (!live.heard || !isRecord(d)) return;
    const text = String(d.text ?? "").trim() || "…";
    const wake = d.wake === true;
    live.heard.textContent = `${wake ? "✓" : "✗"} “${text}” · ${wake ? tr("Wake words heard") : tr("Not the wake words")}`;
    live.heard.className = "voice-last " + (wake ? "heard-ok" : "heard-no");
  });
  onEvent("voice-download", (p) => {
    live.percent = downloadPercent(p);
    if (live.primary) live.primary.textContent = tr("Downloading… {0}%", { 0: live.percent });
  });
  // The section stays where it was while the window is hidden, so the observer reports nothing when
  // it shows again: the feed follows the window's visibility here.
  document.addEventListener("visibilitychange", () => setMonitor(live.visible && !document.hidden));
}

let monitorOn = null;
function setMonitor(on) {
  monitorOn = on;
  bridge.voiceMonitor(on);
}

// Calls voice_monitor whenever the section comes into view or leaves it.
function watchVisibility(node) {
  live.monitoring?.stop();
  live.visible = false;
  const observer = new IntersectionObserver((entries) => {
    const now = entries.some((e) => e.isIntersecting);
    if (now === live.visible && monitorOn !== null) return;
    live.visible = now;
    setMonitor(live.visible && !document.hidden);
  });
  observer.observe(node);
  live.monitoring = { stop: () => observer.disconnect() };
}

function downloadBlock(status) {
  const running = live.percent !== null || status.downloading === true;
  const text = running ? tr("Downloading… {0}%", { 0: live.percent ?? 0 }) : tr("Download the speech engine ({0})", { 0: downloadSize(status.downloadSize) });
  const primary = button(text, async () => {
    live.percent = 0;
    live.failure = null;
    live.redraw?.();
    // A failed download leaves voice off and shows the back end's reason.
    try {
      await bridge.voiceDownload();
    } catch (error) {
      live.percent = null;
      live.failure = stripErrorPrefix(error);
      live.redraw?.();
      return;
    }
    state.working.voiceEnabled = true;
    await saveWorkingSettings();
    setTimeout(() => {
      live.percent = null;
      live.redraw?.();
    }, Timing.downloadRedrawMs);
  }, "primary");
  primary.disabled = running;
  live.primary = primary;
  return [
    primary,
    live.failure === null ? null : el("div", { class: "notice err", role: "alert", dir: "auto", text: live.failure }),
    hint(tr("On Linux the speech engine is whisper.cpp: install your distribution's package, or build it and put whisper-cli and whisper-server on your PATH. The models then download once from Hugging Face, each checked before use, and it works without the internet.")),
  ];
}

function readyBlock(status) {
  const w = state.working;
  const listeningNow = status.listening === true;
  const wake = switchControl(w.voiceEnabled === true, async (on) => {
    w.voiceEnabled = on;
    await saveWorkingSettings();
    setTimeout(() => live.redraw?.(), Timing.switchRedrawMs);
  }, tr("“Hey Pimu”"));
  const parts = [row(tr("“Hey Pimu”"), wake), hint(listeningNow ? tr("Listening for “Hey Pimu”.") : tr("The speech engine is on this computer."))];
  live.meter = null;
  live.heard = null;
  if (listeningNow) {
    const fillBar = el("span", { class: "meter-fill" });
    const line = el("span", { class: "meter-line" });
    live.meter = { fill: fillBar, line };
    live.heard = el("span", { class: "voice-last", text: tr("Nothing heard yet.") });
    parts.push(
      row(tr("Microphone"), el("div", { class: "voice-meter" }, fillBar, line)),
      row(tr("Last heard"), live.heard),
      hint(tr("Say “Hey Pimu” and watch the meter: the bar should pass the line while you talk.")),
    );
  }
  const speak = switchControl(w.speakAnswers !== false, async (on) => {
    w.speakAnswers = on;
    await saveWorkingSettings();
  }, tr("Speak answers"));
  const models = menu(
    VOICE_MODELS.map(([value, text]) => [value, tr(text)]),
    typeof w.voiceModel === "string" ? w.voiceModel : "haiku",
    async (value) => {
      w.voiceModel = value;
      await saveWorkingSettings();
    },
  );
  parts.push(
    row(tr("Speak answers"), speak),
    row(tr("Voice model"), models),
    hint(tr("Fastest answers in a moment and is best for voice. Smartest thinks much longer before it speaks. Used with your Claude plan.")),
    hint(tr("Signed in (Settings → Account), Pimu speaks with its cloud voice, Pimu voice.") + " " + tr("Signed out or offline, it uses this computer's voice. What you say is always heard on this computer.")),
  );
  return parts;
}

function voiceSection() {
  const body = el("div", { class: "voice-rows" });
  const node = section(tr("“Hey Pimu”"), body);
  async function redraw() {
    const answer = await bridge.voiceStatus();
    const status = isRecord(answer) ? answer : {};
    const intro = hint(tr("Say “Hey Pimu”, then what you want: Pimu opens and answers, or does it for you. Silence is never sent, and no audio is saved."));
    live.primary = null;
    if (status.supported === false) {
      live.meter = null;
      fill(body, intro, el("div", { class: "notice warn", text: tr("Voice works on Windows and macOS only for now.") }));
    } else if (status.ready !== true) {
      live.meter = null;
      fill(body, intro, ...downloadBlock(status));
    } else {
      fill(body, intro, ...readyBlock(status));
    }
  }
  live.redraw = redraw;
  listenOnce();
  watchVisibility(node);
  redraw();
  return node;
}

export function voicePage() {
  return [voiceSection()];
}
