// The interface sounds of the island and the pet window.
//
// Each page has one player. It decodes the 29 sounds once, takes the user's own file for a sound
// when the data folder's "sounds" folder holds one (read through the back end), plays any number of
// overlapping copies through one master level, fades sounds out, and lets go of the audio output
// once the page has been quiet for a moment. It never reports a failure: a sound that cannot be
// loaded stays silent, or keeps the buffer it had.
//
// Letting go means closing the audio context, not suspending it: in WebKitGTK a suspended context
// keeps its GStreamer output pipeline (paused, the device still open), and a context that is never
// suspended keeps two threads feeding silence to the device. The next sound opens a new context
// (about 40 ms until it runs) and plays the same decoded buffers, which are decoded once by an
// offline context at the output's rate and belong to no live context.
//
// WebKitGTK hands the sound server nothing while an output renders silence, so an open output is
// fed a level far below hearing from its start. And a new output starts late on a busy machine:
// its first audio reaches GStreamer's sink after the sink's clock has run on, and the sink drops
// it as late until the two agree again, which has been seen to take more than a second of the
// output's audio, longer than most sounds. So no sound begins in a new output until the output's
// own clock has kept pace with the wall clock for a few steps: a clock that stands still has not
// started, one that runs ahead is being dropped. A sound played meanwhile waits, and starts once
// the output runs in step, or once the output has played MAX_WAIT_SECONDS whatever its pace. The
// steps are told by the output itself (a silent source ending each step) and timed by the events'
// own time stamps, so they need no page timer and no page clock.
import { bridge } from "./bridge.js";

export const SOUND_NAMES = Object.freeze([
  "peek", "open", "close", "hover", "blip", "slap", "annoyed", "dizzy", "greet", "work",
  "finish", "error", "approval", "question", "approve", "gulp", "tick", "send", "love", "pop",
  "proud", "wink", "yawn", "attach", "think", "search", "rate", "sleep", "greeting",
]);

export const MAX_VOLUME = 0.2;
export const DEFAULT_VOLUME = 0.12;

// How long the page stays quiet before the audio output is closed, and how long an output that has
// not started yet is waited for while its sounds are due.
export const Timing = { idleMs: 1500, startMs: 30000 };

// The level that keeps an open output fed (-100 dB of full scale, a constant: nothing to hear).
export const FEED_LEVEL = 1e-5;

// A new output is looked at each STEP_SECONDS of its own audio. It runs in step once its clock has
// moved with the wall clock STEADY_STEPS looks in a row, each time within PACE_SHARE of the wall
// clock's step or within SLACK_SECONDS (an output's clock moves by its blocks of audio, not
// smoothly).
export const STEP_SECONDS = 0.04;
export const STEADY_STEPS = 2;
export const PACE_SHARE = 0.3;
export const SLACK_SECONDS = 0.025;
export const MAX_WAIT_SECONDS = 3;

// Raw bytes as an ArrayBuffer of their own (decoding takes the buffer over).
function bytesOf(data) {
  if (data instanceof ArrayBuffer) return data;
  if (ArrayBuffer.isView(data)) return data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
  return null;
}

class SoundPlayer {
  constructor() {
    this.enabled = true;
    this.volume = DEFAULT_VOLUME;
    this.Context = null; // the web view's audio context class, when it has one
    this.ctx = null; // the open context, or null while the output is closed
    this.master = null;
    this.decoder = null; // decodes the sounds; never plays
    this.rate = 0; // the output's sample rate, the buffers' rate
    this.buffers = new Map();
    this.loading = null;
    this.idleTimer = null;
    this.playing = new Map();
    this.lastPlay = -Infinity; // performance.now() of the last sound started
    // The open output's start: whether it runs in step, the copies waiting for that (since the
    // output's time `waitingSince`), its clock at the last look and the looks in step so far.
    this.steady = false;
    this.waiting = new Set();
    this.waitingSince = 0;
    this.lastLook = null;
    this.pacedLooks = 0;
  }

  // Prepares the player once; later callers get the same preparation.
  preload() {
    if (!this.loading) this.loading = this.prepare();
    return this.loading;
  }

  async prepare() {
    this.Context = globalThis.AudioContext || globalThis.webkitAudioContext || null;
    if (!this.open()) return;
    this.rate = this.ctx.sampleRate;
    const Offline = globalThis.OfflineAudioContext || globalThis.webkitOfflineAudioContext;
    try {
      if (Offline) this.decoder = new Offline(1, 1, this.rate);
    } catch {
      this.decoder = null;
    }
    await this.loadAll();
    // A page that plays nothing soon (the hidden pet window) does not keep the output open.
    this.idle();
  }

  // Opens the audio output with its master level; answers whether there is one.
  open() {
    if (this.ctx) return true;
    if (!this.Context) return false;
    try {
      this.ctx = new this.Context();
    } catch {
      this.ctx = null;
      return false;
    }
    this.master = this.ctx.createGain();
    this.master.gain.value = this.volume;
    this.master.connect(this.ctx.destination);
    this.feed(this.ctx);
    this.steady = false;
    this.lastLook = null;
    this.pacedLooks = 0;
    this.watch(this.ctx);
    return true;
  }

  // Looks at a new output's clock once it has played one step more, until it runs in step.
  watch(ctx) {
    try {
      const step = ctx.createConstantSource();
      step.offset.value = 0;
      step.connect(ctx.destination);
      step.onended = (event) => this.look(ctx, event.timeStamp / 1000);
      step.start();
      step.stop(ctx.currentTime + STEP_SECONDS);
    } catch {
      // Without constant sources the output is taken as it comes.
      this.settle();
    }
  }

  look(ctx, wall) {
    if (ctx !== this.ctx || this.steady) return;
    const now = { clock: ctx.currentTime, wall };
    const last = this.lastLook;
    this.lastLook = now;
    let paced = false;
    if (last) {
      const moved = now.clock - last.clock;
      const passed = now.wall - last.wall;
      paced = moved > 0 && Math.abs(moved - passed) <= Math.max(SLACK_SECONDS, passed * PACE_SHARE);
    }
    this.pacedLooks = paced ? this.pacedLooks + 1 : 0;
    const waitedOut = this.waiting.size > 0 && now.clock - this.waitingSince >= MAX_WAIT_SECONDS;
    if (this.pacedLooks >= STEADY_STEPS || waitedOut) this.settle();
    else this.watch(ctx);
  }

  // The output runs in step: the sounds waiting for it begin.
  settle() {
    this.steady = true;
    for (const { source } of this.waiting) source.start();
    this.waiting.clear();
  }

  // Feeds the output from its start, past the master level (a muted player keeps its output fed).
  feed(ctx) {
    try {
      const level = ctx.createConstantSource();
      level.offset.value = FEED_LEVEL;
      level.connect(ctx.destination);
      level.start();
    } catch {
      // Without constant sources the output plays as it would unfed.
    }
  }

  // Loads every sound again (after the user changed the sounds folder).
  async reload() {
    await this.preload();
    if (this.rate) await this.loadAll();
  }

  // Decodes with the offline context; without one, with an open output.
  decode(bytes) {
    if (this.decoder) return this.decoder.decodeAudioData(bytes);
    if (!this.open()) return Promise.reject(new Error("no audio"));
    const decoding = this.ctx.decodeAudioData(bytes);
    this.idle();
    return decoding;
  }

  async loadAll() {
    const listed = await bridge.customSounds([...SOUND_NAMES]);
    const custom = new Set(Array.isArray(listed) ? listed : []);
    await Promise.all(SOUND_NAMES.map((name) => this.loadOne(name, custom.has(name))));
  }

  async loadOne(name, hasUserFile) {
    if (hasUserFile) {
      try {
        const bytes = bytesOf(await bridge.customSound(name));
        if (bytes && bytes.byteLength > 0) {
          this.buffers.set(name, await this.decode(bytes));
          return;
        }
      } catch {
        // An unusable file: the built-in sound plays instead.
      }
    }
    try {
      const response = await fetch("/sounds/" + name + ".wav");
      if (!response.ok) return;
      this.buffers.set(name, await this.decode(await response.arrayBuffer()));
    } catch {
      // Keeps whatever buffer the name had.
    }
  }

  play(name) {
    if (!this.enabled) return;
    const buffer = this.buffers.get(name);
    if (!buffer) return;
    if (!this.open()) return;
    this.cancelIdle();
    if (this.ctx.state === "suspended") this.ctx.resume().catch(() => {});
    this.lastPlay = performance.now();
    const source = this.ctx.createBufferSource();
    source.buffer = buffer;
    const gain = this.ctx.createGain();
    source.connect(gain);
    gain.connect(this.master);
    const copy = { source, gain };
    let copies = this.playing.get(name);
    if (!copies) this.playing.set(name, (copies = new Set()));
    copies.add(copy);
    source.onended = () => this.forget(name, copies, copy);
    if (this.steady) {
      source.start();
      return;
    }
    if (this.waiting.size === 0) this.waitingSince = this.ctx.currentTime;
    this.waiting.add(copy);
  }

  // A copy that has ended, or that is let go before it began.
  forget(name, copies, copy) {
    copies.delete(copy);
    if (copies.size === 0 && this.playing.get(name) === copies) this.playing.delete(name);
    copy.gain.disconnect();
  }

  // Fades every playing copy of the sound to silence over `seconds` and stops it there.
  fadeOut(name, seconds) {
    const copies = this.playing.get(name);
    if (!copies || !this.ctx) return;
    const t = this.ctx.currentTime;
    const end = t + Math.max(0, Number(seconds) || 0);
    for (const copy of copies) {
      const { source, gain } = copy;
      // One that has not begun yet never will.
      if (this.waiting.delete(copy)) {
        this.forget(name, copies, copy);
        continue;
      }
      gain.gain.cancelScheduledValues(t);
      gain.gain.setValueAtTime(gain.gain.value, t);
      gain.gain.linearRampToValueAtTime(0, end);
      try {
        source.stop(end);
      } catch {
        // Already stopped.
      }
    }
  }

  setVolume(level) {
    this.volume = Math.min(MAX_VOLUME, Math.max(0, Number(level) || 0));
    if (this.master) this.master.gain.value = this.volume;
  }

  // Sounds already playing go on.
  setEnabled(on) {
    this.enabled = Boolean(on);
  }

  // Readies the output for a sound that is likely to come (a press, the pointer at the island). An
  // output opened here closes again when no sound follows.
  resume() {
    this.cancelIdle();
    if (this.ctx) {
      this.ctx.resume().catch(() => {});
    } else if (this.rate && this.open()) {
      this.idle();
    }
  }

  // Closes the audio output once the page has stayed quiet for a moment. Sounds still playing then
  // are let to end first.
  idle() {
    if (!this.ctx || this.idleTimer !== null) return;
    this.idleTimer = setTimeout(() => this.quiet(), Timing.idleMs);
  }

  quiet() {
    this.idleTimer = null;
    if (!this.ctx) return;
    // A new output can take seconds to start on a busy machine: closed then, its sounds would never
    // be heard. One the browser holds suspended for longer plays nothing: its copies never end.
    const state = this.ctx.state;
    const starting = state === "suspended" && performance.now() - this.lastPlay < Timing.startMs;
    if (this.playing.size > 0 && (state === "running" || starting)) {
      this.idleTimer = setTimeout(() => this.quiet(), Timing.idleMs);
      return;
    }
    const ctx = this.ctx;
    this.ctx = null;
    this.master = null;
    this.playing.clear();
    this.waiting.clear();
    ctx.close().catch(() => {});
  }

  cancelIdle() {
    if (this.idleTimer === null) return;
    clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }
}

export const soundPlayer = new SoundPlayer();
