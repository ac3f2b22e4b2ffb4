// The interface sounds of the island and the pet window.
//
// Each page has one player. It decodes the 29 sounds once, takes the user's own file for a sound
// when the data folder's "sounds" folder holds one (read through the back end), plays any number of
// overlapping copies through one master level, fades sounds out, and suspends the audio output once
// the page has been quiet for a moment. It never reports a failure: a sound that cannot be loaded
// stays silent, or keeps the buffer it had.
import { bridge } from "./bridge.js";

export const SOUND_NAMES = Object.freeze([
  "peek", "open", "close", "hover", "blip", "slap", "annoyed", "dizzy", "greet", "work",
  "finish", "error", "approval", "question", "approve", "gulp", "tick", "send", "love", "pop",
  "proud", "wink", "yawn", "attach", "think", "search", "rate", "sleep", "greeting",
]);

export const MAX_VOLUME = 0.2;
export const DEFAULT_VOLUME = 0.12;

// How long the page stays quiet before the audio output is suspended.
export const Timing = { idleMs: 1500 };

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
    this.ctx = null;
    this.master = null;
    this.buffers = new Map();
    this.loading = null;
    this.idleTimer = null;
    this.playing = new Map();
  }

  // Prepares the player once; later callers get the same preparation.
  preload() {
    if (!this.loading) this.loading = this.prepare();
    return this.loading;
  }

  async prepare() {
    const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
    if (!Context) return;
    try {
      this.ctx = new Context();
    } catch {
      this.ctx = null;
      return;
    }
    this.master = this.ctx.createGain();
    this.master.gain.value = this.volume;
    this.master.connect(this.ctx.destination);
    await this.loadAll();
  }

  // Loads every sound again (after the user changed the sounds folder).
  async reload() {
    await this.preload();
    if (this.ctx) await this.loadAll();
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
          this.buffers.set(name, await this.ctx.decodeAudioData(bytes));
          return;
        }
      } catch {
        // An unusable file: the built-in sound plays instead.
      }
    }
    try {
      const response = await fetch("/sounds/" + name + ".wav");
      if (!response.ok) return;
      this.buffers.set(name, await this.ctx.decodeAudioData(await response.arrayBuffer()));
    } catch {
      // Keeps whatever buffer the name had.
    }
  }

  play(name) {
    if (!this.enabled || !this.ctx || !this.master) return;
    const buffer = this.buffers.get(name);
    if (!buffer) return;
    this.cancelIdle();
    if (this.ctx.state === "suspended") this.ctx.resume().catch(() => {});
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
    source.start();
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

  resume() {
    this.cancelIdle();
    if (this.ctx) this.ctx.resume().catch(() => {});
  }

  // Suspends the audio output once the page has stayed quiet for a moment.
  idle() {
    if (!this.ctx || this.ctx.state !== "running" || this.idleTimer !== null) return;
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      this.ctx.suspend().catch(() => {});
    }, Timing.idleMs);
  }

  cancelIdle() {
    if (this.idleTimer === null) return;
    clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }
}

export const soundPlayer = new SoundPlayer();
