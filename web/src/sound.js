// The interface sounds of the island and the pet window.
import { bridge } from "./bridge.js";

export const SOUND_NAMES = [
  "peek", "open", "close", "hover", "blip", "slap", "annoyed", "dizzy", "greet", "work",
  "finish", "error", "approval", "question", "approve", "gulp", "tick", "send", "love", "pop",
  "proud", "wink", "yawn", "attach", "think", "search", "rate", "sleep", "greeting",
];

// The player of this page. Until it decodes the sounds it plays nothing; the user's replacement
// sounds are asked for through the bridge.
export const soundPlayer = {
  enabled: true,
  volume: 0.12,
  preload() {
    return Promise.resolve();
  },
  customNames() {
    return bridge.customSounds(SOUND_NAMES);
  },
  play() {},
  fadeOut() {},
  setVolume(level) {
    this.volume = Math.min(0.2, Math.max(0, Number(level) || 0));
  },
  setEnabled(on) {
    this.enabled = Boolean(on);
  },
  resume() {},
  idle() {},
};
