// The voice capsule (view "voice") and its controller: what the voice back end heard, the question
// run through the quick intents and then the chat, and the answer spoken sentence by sentence while
// it streams in. The capsule opens on a wake word, a listening window, heard text or a nudge, stays
// pinned while open and closes on its timers, on Close, when voice mode ends or for the chat.
//
// Heard text and answers are outside text: they reach the page as text nodes and through the
// Markdown renderer only.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { markKey, msg, onLanguageChange, tr } from "../i18n.js";
import { clear, el, icon, store } from "../shortcuts.js";
import { AssistantPill } from "./assistant-pill.js";
import { bubble, unsavedNotice } from "./chat-view.js";
import { renderMarkdown } from "./markdown.js";
import { errorText } from "./model-picker.js";
import { splitSentences } from "./sentences.js";
import { defaultView } from "./deps.js";

export const Timing = {
  watchdogMs: 15_000,
  missedCloseMs: 1800,
  doneCloseMs: 6000,
  nudgeCloseMs: 9000,
  releaseMinMs: 2500,
  unpinCloseMs: 6000,
  repeatGuardMs: 20_000,
  wordStepMs: 40,
};

export const PHASES = Object.freeze({
  listening: { label: markKey("Listening…"), override: "searching", pill: "searching" },
  thinking: { label: markKey("Thinking…"), override: "thinking", pill: "thinking" },
  working: { label: markKey("Working…"), override: "working", pill: "thinking" },
  speaking: { label: markKey("Speaking…"), override: "finished", pill: "finished" },
  done: { label: markKey("Done"), override: "finished", pill: "finished" },
  missed: { label: markKey("I didn't catch that."), override: null, pill: "idle" },
});

export const BARS = 14;
const MAX_WORD_STEPS = 24;
const LONG_HEARD = 48;
const FOLLOW_PX = 6;
const MIC = "M12 2A3.5 3.5 0 0 1 15.5 5.5V11.5A3.5 3.5 0 0 1 8.5 11.5V5.5A3.5 3.5 0 0 1 12 2ZM5 10.5H7A5 5 0 0 0 17 10.5H19A7 7 0 0 1 13 17.4V21H11V17.4A7 7 0 0 1 5 10.5Z";
const MIC_OFF = "M3.7 2.3L21.7 20.3L20.3 21.7L15.4 16.8A7 7 0 0 1 13 17.4V21H11V17.4A7 7 0 0 1 5 10.5H7A5 5 0 0 0 13.9 15.3L12.6 14A3.5 3.5 0 0 1 8.5 11.5V9.9L2.3 3.7ZM12 2A3.5 3.5 0 0 1 15.5 5.5V11.1L8.6 4.2A3.5 3.5 0 0 1 12 2ZM17 10.5H19A7 7 0 0 1 18.3 13.5L16.7 11.9A5 5 0 0 0 17 10.5Z";

// A level rises by 0.6 of the gap and falls by 0.25 of it, so the wave jumps up and settles slowly.
export function smoothLevel(previous, level) {
  const v = Math.min(1, Math.max(0, Number(level) || 0));
  return previous + (v - previous) * (v > previous ? 0.6 : 0.25);
}

// The middle bars move most: w(i) = 0.28 + 0.72 exp(-2.2 n²), n running evenly from -1 to 1.
export function barWeight(i) {
  const n = -1 + (2 * i) / (BARS - 1);
  return 0.28 + 0.72 * Math.exp(-2.2 * n * n);
}

// A bar's height from 0 to 1, with a random factor from 0.65 to 1 (`random` in 0..1).
export function barHeight(level, i, random) {
  return 0.08 + level * barWeight(i) * (0.65 + 0.35 * random);
}

// The gentle movement after the last envelope frame while the answer is still being spoken.
export function wobble(seconds) {
  return 0.12 + 0.1 * Math.abs(Math.sin(5.5 * seconds)) + 0.05 * Math.abs(Math.sin(9.1 * seconds));
}

// Heard text compared for the repeat guard: lower case, every run of other characters than letters
// and digits one blank.
export function normaliseHeard(text) {
  return String(text ?? "")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .trim();
}

// The content height before the first measurement, from the rows the capsule shows.
export function estimateContent(state, hintShown) {
  const rows = [20];
  if (hintShown) rows.push(18);
  const heard = state.heard.trim();
  if (heard) {
    const chars = heard.length;
    const long = chars > LONG_HEARD;
    if (state.answer) rows.push(19);
    else rows.push(Math.min(2, Math.ceil(chars / (long ? 46 : 36))) * (long ? 19 : 22));
  }
  if (state.steps.length) rows.push(22);
  if (state.answer) {
    const breaks = (state.answer.match(/\n/g) || []).length;
    rows.push(Math.min(12, Math.floor(state.answer.length / 56) + breaks) * 17);
  }
  return rows.reduce((a, b) => a + b, 0) + 7 * (rows.length - 1);
}

const stripMark = (line) => String(line).replace(/^\s*[✓✗✕]\s*/u, "");

export class VoiceCapsule {
  constructor(
    controller,
    {
      pill = new AssistantPill(),
      later = (fn, ms) => setTimeout(fn, ms),
      cancel = (id) => clearTimeout(id),
      frame = (fn) => requestAnimationFrame(fn),
      unframe = (id) => cancelAnimationFrame(id),
      now = () => performance.now(),
      random = Math.random,
    } = {},
  ) {
    this.controller = controller;
    this.pill = pill;
    this.later = later;
    this.cancel = cancel;
    this.frame = frame;
    this.unframe = unframe;
    this.now = now;
    this.random = random;
    this.state = { phase: "listening", heard: "", answer: "", steps: [], muted: false, pinned: false, contentHeight: null };
    this.open = false;
    this.busy = false;
    this.generation = 0;
    this.lastHeard = null; // {text, at}
    this.woke = false;
    this.spokenUpTo = 0;
    this.speechStarted = false;
    this.closeTimer = null;
    this.closeDelay = 0;
    this.held = false;
    this.watchdog = null;
    this.level = 0;
    this.animation = null; // the envelope's animation frame
    this.voiceOn = false;
    this.build(controller.views.get("voice"));
    // The label, the pin chip and the microphone's tooltip are set here, not by the element helper.
    onLanguageChange(() => this.render());
    Object.defineProperty(controller.extra, "voiceContentHeight", {
      get: () => this.state.contentHeight ?? estimateContent(this.state, this.hintShown()),
      enumerable: true,
      configurable: true,
    });
  }

  // ---- the elements -------------------------------------------------------------------------------

  build(view) {
    this.orb = el(
      "div",
      { class: "voice-orb" },
      el("span", { class: "orb-glow" }),
      el("span", { class: "orb-halo" }),
      el("span", { class: "orb-ring r1" }),
      el("span", { class: "orb-ring r2" }),
      el("span", { class: "orb-ring r3" }),
      el("span", { class: "orb-track" }),
      el("span", { class: "orb-sheen" }),
    );
    this.label = el("span", { class: "voice-label" });
    this.bars = Array.from({ length: BARS }, () => el("span", { class: "voice-bar" }));
    this.wave = el("div", { class: "voice-wave" }, this.bars);
    this.pinChip = el("button", { class: "voice-chip pin", onclick: () => this.togglePin() });
    this.chatChip = el("button", { class: "voice-chip chat", onclick: () => this.openInChat() }, msg("Open in chat"));
    this.chips = el("div", { class: "voice-chips" }, this.pinChip, this.chatChip);
    this.hint = el("div", { class: "voice-hint" }, msg("Ask me anything. I answer when you pause."));
    this.heardNode = el("div", { class: "voice-heard", dir: "auto" });
    this.stepsNode = el("div", { class: "voice-steps" });
    this.skeleton = el("div", { class: "voice-skeleton" }, el("span"), el("span"), el("span"));
    this.answerNode = el("div", { class: "voice-answer", dir: "auto" });
    this.answerNode.addEventListener("scroll", () => {
      const a = this.answerNode;
      this.following = a.scrollHeight - a.scrollTop - a.clientHeight <= FOLLOW_PX;
    });
    this.following = true;
    for (const [name, on] of [
      ["pointerenter", true],
      ["pointerleave", false],
    ])
      this.answerNode.addEventListener(name, () => this.hold(on));
    this.answerNode.addEventListener("wheel", () => this.hold(true), { passive: true });
    this.micButton = el("button", { class: "voice-mic", onclick: () => this.micAction() });
    this.closeButton = el("button", { class: "voice-close", title: msg("Close"), onclick: () => this.close() }, icon("xmark", 14));
    this.body = el(
      "div",
      { class: "voice-body" },
      el("div", { class: "voice-top" }, this.label, this.wave),
      this.hint,
      this.heardNode,
      this.stepsNode,
      this.skeleton,
      this.answerNode,
      this.chips,
    );
    this.card = el("div", { class: "card voice-card" }, this.orb, this.body, el("div", { class: "voice-buttons" }, this.micButton, this.closeButton));
    view.append(this.card);
    // The body fills the card, so its rows are watched one by one (a new font, a new width); what
    // the capsule itself changes is measured as it renders.
    this.measure = new ResizeObserver(() => this.measureContent());
    for (const row of this.body.children) this.measure.observe(row);
    this.zeroLevel();
    this.render();
  }

  hintShown() {
    return this.state.phase === "listening" && !this.state.heard && !this.state.muted;
  }

  // The content's height for the island's size, and where the orb is for the pet. Nothing is
  // measured while the view is not laid out: the estimate stands until then.
  measureContent() {
    if (this.body.getClientRects().length === 0) return;
    const orb = this.orb.getBoundingClientRect();
    const island = this.controller.island.getBoundingClientRect();
    this.controller.extra.voiceOrb = { x: orb.left + orb.width / 2 - island.left, y: orb.top + orb.height / 2 - island.top };
    let total = 0;
    let rows = 0;
    for (const node of this.body.children) {
      if (node.hidden || node.getClientRects().length === 0) continue;
      const rect = node.getBoundingClientRect();
      const height = node === this.answerNode ? node.scrollHeight : rect.height;
      if (height <= 0) continue;
      total += height;
      rows++;
    }
    // The answer's edges fade only while part of it is out of view.
    this.answerNode.classList.toggle("scrolls", this.answerNode.scrollHeight > this.answerNode.clientHeight + 1);
    const content = total + 7 * Math.max(0, rows - 1);
    const before = this.state.contentHeight;
    if (before !== null && Math.abs(content - before) <= 2) return;
    this.state.contentHeight = content;
    if (this.open && store.view === "voice") this.controller.animateGeometry("ease");
  }

  render() {
    const s = this.state;
    this.label.textContent = s.muted ? tr("Muted") : tr(PHASES[s.phase].label);
    this.card.dataset.phase = s.phase;
    this.card.classList.toggle("muted", s.muted);
    this.card.classList.toggle("answered", Boolean(s.answer));
    this.hint.hidden = !this.hintShown();
    this.renderHeard();
    clear(this.stepsNode);
    for (const step of s.steps.slice(-2)) this.stepsNode.append(el("div", { class: "voice-step " + step.state, dir: "auto" }, stripMark(step.text)));
    this.stepsNode.hidden = s.steps.length === 0;
    const working = s.phase === "thinking" || s.phase === "working";
    this.skeleton.hidden = !(working && !s.answer);
    this.answerNode.hidden = !s.answer;
    this.chips.hidden = !s.answer || working;
    this.pinChip.textContent = s.pinned ? tr("Kept open") : tr("Keep open");
    this.pinChip.classList.toggle("on", s.pinned);
    const busyPhase = working || s.phase === "speaking";
    this.micButton.dataset.kind = busyPhase ? "stop" : s.muted ? "off" : s.phase === "listening" ? "live" : "idle";
    this.micButton.title = s.phase === "speaking" ? tr("Stop talking") : working ? tr("Stop the command") : s.muted ? tr("Unmute") : tr("Mute");
    clear(this.micButton);
    this.micButton.append(icon(busyPhase ? "stop" : s.muted ? MIC_OFF : MIC, 16));
    // The newest words stay in view when the heard text runs past its lines.
    this.heardNode.scrollTop = this.heardNode.scrollHeight;
    this.measureContent();
  }

  renderHeard() {
    const text = this.state.heard.trim();
    if (this.shownHeard === text) return;
    const previous = this.shownHeard || "";
    this.shownHeard = text;
    clear(this.heardNode);
    this.heardNode.hidden = !text;
    this.heardNode.classList.toggle("long", text.length > LONG_HEARD);
    // Words already shown stay; the new ones fade in one after the other.
    const known = previous && text.startsWith(previous) ? previous.split(/\s+/).length : 0;
    text.split(/\s+/).forEach((word, i) => {
      const step = Math.min(MAX_WORD_STEPS, Math.max(0, i - known));
      const span = el("span", { class: i < known ? "word" : "word fresh" }, word + " ");
      span.style.animationDelay = `${step * Timing.wordStepMs}ms`;
      this.heardNode.append(span);
    });
  }

  renderAnswer(previous) {
    const text = this.state.answer;
    // An answer that does not continue the one shown starts at the top.
    if (!previous || !text.startsWith(previous)) this.following = false;
    renderMarkdown(this.answerNode, text, { openUrl: (url) => bridge.openUrl(url) });
    if (!previous || !text.startsWith(previous)) this.answerNode.scrollTop = 0;
    else if (this.following) this.answerNode.scrollTop = this.answerNode.scrollHeight;
    if (!previous) this.following = true;
  }

  setAnswer(text) {
    const previous = this.state.answer;
    this.state.answer = text;
    if (text) this.renderAnswer(previous);
    else clear(this.answerNode);
  }

  // ---- phases, level and the wave -------------------------------------------------------------------

  setPhase(phase) {
    this.state.phase = phase;
    const p = PHASES[phase];
    store.stateOverride = p.override;
    this.pill.set(p.pill);
    this.render();
    store.notify();
  }

  setLevel(value) {
    this.level = smoothLevel(this.level, value);
    this.bars.forEach((bar, i) => {
      bar.style.transform = `scaleY(${barHeight(this.level, i, this.random()).toFixed(4)})`;
    });
  }

  zeroLevel() {
    this.level = 0;
    for (const bar of this.bars) bar.style.transform = `scaleY(${(0.08).toFixed(4)})`;
  }

  stopAnimation() {
    if (this.animation !== null) this.unframe(this.animation);
    this.animation = null;
  }

  // Frame i of the envelope at i × frameMs; afterwards a wobble while speech goes on, else silence.
  animateEnvelope(frames, frameMs) {
    this.stopAnimation();
    const start = this.now();
    const step = () => {
      const t = this.now() - start;
      const i = Math.floor(t / frameMs);
      if (i < frames.length) this.setLevel(Number(frames[i]) * 0.9);
      else if (this.speechStarted) this.setLevel(wobble(t / 1000));
      else {
        this.animation = null;
        this.zeroLevel();
        return;
      }
      this.animation = this.frame(step);
    };
    this.animation = this.frame(step);
  }

  // ---- timers ---------------------------------------------------------------------------------------

  stopCloseTimer() {
    if (this.closeTimer !== null) this.cancel(this.closeTimer);
    this.closeTimer = null;
  }

  scheduleClose(ms) {
    this.stopCloseTimer();
    this.closeDelay = ms;
    if (this.held || this.state.pinned) return;
    this.closeTimer = this.later(() => {
      this.closeTimer = null;
      this.close();
    }, ms);
  }

  hold(on) {
    if (this.held === on) return;
    this.held = on;
    if (on) this.stopCloseTimer();
    else if (this.open && this.closeDelay > 0) this.scheduleClose(Math.max(this.closeDelay, Timing.releaseMinMs));
  }

  togglePin() {
    this.state.pinned = !this.state.pinned;
    if (this.state.pinned) this.stopCloseTimer();
    else this.scheduleClose(Timing.unpinCloseMs);
    this.render();
  }

  startWatchdog() {
    this.stopWatchdog();
    this.watchdog = this.later(() => {
      this.watchdog = null;
      if (this.speechStarted && this.open) this.setPhase("speaking");
    }, Timing.watchdogMs);
  }

  stopWatchdog() {
    if (this.watchdog !== null) this.cancel(this.watchdog);
    this.watchdog = null;
  }

  // ---- open and close -------------------------------------------------------------------------------

  openCapsule() {
    this.stopCloseTimer();
    this.closeDelay = 0;
    if (!this.open) {
      this.state.heard = "";
      this.state.steps = [];
      this.setAnswer("");
      this.state.contentHeight = null;
    }
    this.open = true;
    // Over the launch greeting the island is open but still greeting: its end would fold the
    // capsule away, and nothing would fold the island after the capsule closed.
    if (this.controller.fsm.state === "nimbar") this.controller.fsm.force("home");
    this.controller.setPinned(true);
    if (store.view !== "voice" || store.mode !== "expanded") this.controller.expand("voice");
  }

  close() {
    this.stopCloseTimer();
    this.stopWatchdog();
    this.stopAnimation();
    this.state.pinned = false;
    this.generation++;
    this.busy = false;
    this.open = false;
    this.speechStarted = false;
    if (this.state.muted) {
      this.state.muted = false;
      bridge.voiceMute(false);
    }
    this.controller.setPinned(false);
    store.stateOverride = null;
    bridge.voiceStopSpeaking();
    this.render();
    if (store.view === "voice") this.controller.setView(defaultView());
    store.notify();
  }

  // ---- speech ---------------------------------------------------------------------------------------

  speechAllowed() {
    return store.settings.speakAnswers !== false && !this.state.muted;
  }

  markSpeechStarted() {
    if (this.speechStarted) return;
    this.speechStarted = true;
    this.startWatchdog();
  }

  // Sends the complete sentences after what was spoken; the final text also sends its rest, the
  // last piece marked as the end of the answer.
  speakIncrementally(text, final) {
    const { sentences, next } = splitSentences(text, this.spokenUpTo);
    this.spokenUpTo = next;
    const pieces = [...sentences];
    if (final) {
      const rest = text.slice(next).trim();
      if (rest) pieces.push(rest);
      this.spokenUpTo = text.length;
    }
    if (!pieces.length && !final) return;
    this.markSpeechStarted();
    if (!pieces.length) {
      bridge.voiceSpeakAppend("", true);
      return;
    }
    pieces.forEach((piece, i) => bridge.voiceSpeakAppend(piece, final && i === pieces.length - 1));
  }

  // A whole text (a nudge, a repeated answer): the watchdog starts anew.
  speakWhole(text) {
    this.speechStarted = true;
    this.startWatchdog();
    bridge.voiceSpeak(text);
  }

  // ---- the back end's events ------------------------------------------------------------------------

  onWake() {
    if (this.busy || this.state.muted) return;
    bridge.chatPrewarmVoice();
    this.woke = true;
    this.openCapsule();
    this.setPhase("listening");
    soundPlayer.play("peek");
  }

  onListening() {
    if (this.busy) return;
    this.openCapsule();
    this.setPhase("listening");
  }

  onPartial(text) {
    if (!this.open || this.busy || this.state.muted) return;
    this.state.heard = String(text ?? "");
    this.setPhase("listening");
  }

  onThinking() {
    if (!this.open || this.busy || this.state.muted) return;
    this.zeroLevel();
    this.setPhase("thinking");
  }

  onLevel(value) {
    if (!this.open || this.state.phase !== "listening" || this.animation !== null) return;
    this.setLevel(value);
  }

  onEnvelope(envelope) {
    if (!this.open) return;
    if (this.speechStarted) {
      this.stopWatchdog();
      if (this.state.phase !== "speaking") this.setPhase("speaking");
    }
    const frames = envelope && Array.isArray(envelope.frames) ? envelope.frames : [];
    const frameMs = envelope && Number(envelope.frameMs) > 0 ? Number(envelope.frameMs) : 33;
    this.animateEnvelope(frames, frameMs);
  }

  onNothing() {
    if (!this.open || this.busy || this.state.muted) return;
    this.zeroLevel();
    this.setPhase("missed");
    this.scheduleClose(Timing.missedCloseMs);
  }

  onDelta(text) {
    if (!this.open || !this.busy || typeof text !== "string") return;
    this.setAnswer(text);
    this.render();
    if (this.speechAllowed()) this.speakIncrementally(text, false);
  }

  onStep(line) {
    if (!this.open || !this.busy || typeof line !== "string") return;
    const steps = this.state.steps;
    if (line.endsWith("…")) {
      steps.push({ text: line, state: "busy" });
      if (!this.speechStarted) this.setPhase("working");
    } else {
      const failed = line.startsWith("✕") || line.startsWith("✗");
      const done = { text: line, state: failed ? "failed" : "ok" };
      const at = steps.findLastIndex((s) => s.state === "busy");
      if (at >= 0) steps[at] = done;
      else steps.push(done);
      if (!this.speechStarted) this.setPhase("thinking");
    }
    this.render();
  }

  onSpoken() {
    if (!this.open || this.busy || this.state.phase !== "speaking") return;
    this.speechStarted = false;
    this.stopWatchdog();
    this.stopAnimation();
    this.zeroLevel();
    this.setPhase("done");
    this.scheduleClose(Timing.doneCloseMs);
  }

  onControl(word) {
    if (!this.open) return;
    if (word === "stop") {
      if (this.busy) bridge.agentStop();
      else if (this.state.phase === "listening") this.close();
      else this.stop();
    } else if (word === "close") {
      this.close();
    } else if (word === "mute") {
      bridge.voiceStopSpeaking();
      this.mute(true);
      if (!this.busy) this.setPhase("done");
    } else if (word === "repeat" && this.state.answer && !this.busy) {
      this.stopCloseTimer();
      this.speakWhole(this.state.answer);
    }
  }

  onVoiceState(on) {
    this.voiceOn = on === true;
    document.body.classList.toggle("voice-on", this.voiceOn);
    if (!this.voiceOn && this.open) this.close();
  }

  onNudge(text) {
    if (this.open || this.busy || typeof text !== "string" || !text) return;
    this.openCapsule();
    this.state.heard = "";
    this.setAnswer(text);
    soundPlayer.play("peek");
    if (this.speechAllowed()) {
      this.setPhase("thinking");
      this.speakWhole(text);
    } else {
      this.setPhase("done");
    }
    this.scheduleClose(Timing.nudgeCloseMs);
  }

  // ---- the heard question -----------------------------------------------------------------------------

  async onHeard(text) {
    if (this.busy || typeof text !== "string" || !text.trim()) return;
    const normal = normaliseHeard(text);
    const now = this.now();
    if (this.lastHeard && this.lastHeard.text === normal && now - this.lastHeard.at < Timing.repeatGuardMs && !this.woke) {
      if (this.open) {
        this.setPhase("done");
        this.scheduleClose(Timing.missedCloseMs);
      }
      return;
    }
    this.lastHeard = { text: normal, at: now };
    this.woke = false;
    this.busy = true;
    const generation = ++this.generation;
    this.spokenUpTo = 0;
    this.speechStarted = false;
    this.stopWatchdog();
    this.openCapsule();
    this.zeroLevel();
    this.state.heard = text.trim();
    this.state.steps = [];
    this.setAnswer("");
    this.setPhase("thinking");
    store.chatHistory = [...store.chatHistory, bubble("user", text.trim())];
    store.notify();

    let result = "";
    try {
      let reply = await bridge.agentQuick(text);
      let notice = [];
      if (typeof reply !== "string" || !reply) {
        const answer = await bridge.chatSend(text, null, true);
        reply = answer && typeof answer.text === "string" ? answer.text : "";
        notice = unsavedNotice(answer);
      }
      if (generation !== this.generation) return;
      result = reply;
      store.chatHistory = [...store.chatHistory, bubble("assistant", reply), ...notice];
      soundPlayer.play("finish");
    } catch (error) {
      if (generation !== this.generation) return;
      result = errorText(error);
      soundPlayer.play("error");
    }
    this.busy = false;
    const streamed = this.state.answer.trim();
    const final = result.trim().length >= streamed.length ? result.trim() : streamed;
    store.notify();
    if (!this.open) return;
    this.setAnswer(final);
    this.render();
    if (this.speechAllowed() && final) {
      this.speakIncrementally(final, true);
    } else {
      this.setPhase("done");
      this.scheduleClose(Timing.doneCloseMs);
    }
  }

  // ---- the capsule's buttons ----------------------------------------------------------------------------

  stop() {
    bridge.voiceStopSpeaking();
    if (this.busy) bridge.agentStop();
    const phase = this.state.phase;
    if (phase === "thinking" || phase === "working" || (phase === "speaking" && this.busy)) {
      this.generation++;
      this.busy = false;
      this.speechStarted = false;
      this.stopWatchdog();
      this.setAnswer(tr("Stopped."));
      this.state.steps = this.state.steps.filter((s) => s.state !== "busy");
      this.zeroLevel();
      this.setPhase("done");
      this.scheduleClose(Timing.missedCloseMs);
    } else if (phase === "speaking") {
      this.speechStarted = false;
      this.stopWatchdog();
      this.stopAnimation();
      this.setPhase("done");
      this.scheduleClose(Timing.doneCloseMs);
    } else if (phase === "listening") {
      this.close();
    }
  }

  async again() {
    bridge.voiceStopSpeaking();
    this.state.heard = "";
    this.state.steps = [];
    this.setAnswer("");
    this.render();
    if ((await bridge.voiceListenAgain()) === true) {
      this.openCapsule();
      this.setPhase("listening");
    }
  }

  mute(on) {
    this.state.muted = on;
    bridge.voiceMute(on);
    if (on) {
      this.stopCloseTimer();
      this.zeroLevel();
    }
    this.render();
  }

  micAction() {
    const phase = this.state.phase;
    if (phase === "thinking" || phase === "working" || phase === "speaking") {
      this.stop();
      return;
    }
    if (!this.state.muted) {
      this.mute(true);
      return;
    }
    this.mute(false);
    if (!this.busy && phase !== "speaking") this.again();
  }

  openInChat() {
    this.close();
    this.controller.setView("prompt");
  }
}

// Hooks the capsule to the back end's events (`listen` is the bridge's onEvent) and reads whether
// voice mode runs.
export async function listenVoiceEvents(capsule, listen) {
  listen("voice-wake", () => capsule.onWake());
  listen("voice-listening", () => capsule.onListening());
  listen("voice-partial", (text) => capsule.onPartial(text));
  listen("voice-thinking", () => capsule.onThinking());
  listen("voice-level", (v) => capsule.onLevel(v));
  listen("voice-envelope", (e) => capsule.onEnvelope(e));
  listen("voice-nothing", () => capsule.onNothing());
  listen("voice-heard", (text) => capsule.onHeard(text));
  listen("voice-spoken", () => capsule.onSpoken());
  listen("voice-control", (word) => capsule.onControl(word));
  listen("voice-state", (on) => capsule.onVoiceState(on));
  listen("pimu-nudge", (text) => capsule.onNudge(text));
  listen("chat-delta", (text) => capsule.onDelta(text));
  listen("agent-step", (line) => capsule.onStep(line));
  const status = await bridge.voiceStatus();
  capsule.onVoiceState(Boolean(status && status.listening === true));
}
