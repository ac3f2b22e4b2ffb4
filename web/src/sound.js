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
// WebKitGTK hands the sound server nothing while an output renders silence, and places the first
// sound it then gets by a clock that a busy machine has let drift: a short sound that is the first
// thing a new output plays can be dropped whole as already late. So an open output is fed a level
// far below hearing from its start, and no sound begins in its first moment, whatever opened it:
// the sound itself, or a press or the island's fold readying the output just before.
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

// The level that keeps an open output fed (-100 dB of full scale, a constant: nothing to hear), and
// how far into an output's life (its own clock, which starts at zero) its first sound begins.
export const FEED_LEVEL = 1e-5;
export const LEAD_SECONDS = 0.25;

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
    return true;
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
    source.onended = () => {
      copies.delete(copy);
      if (copies.size === 0 && this.playing.get(name) === copies) this.playing.delete(name);
      gain.disconnect();
    };
    // A start time the output's clock has passed begins the sound at once.
    source.start(LEAD_SECONDS);
  }

  // Fades every playing copy of the sound to silence over `seconds` and stops it there.
  fadeOut(name, seconds) {
    const copies = this.playing.get(name);
    if (!copies || !this.ctx) return;
    const t = this.ctx.currentTime;
    const end = t + Math.max(0, Number(seconds) || 0);
    for (const { source, gain } of copies) {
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
    ctx.close().catch(() => {});
  }

  cancelIdle() {
    if (this.idleTimer === null) return;
    clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }
}

export const soundPlayer = new SoundPlayer();
