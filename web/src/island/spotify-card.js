// The Spotify pill and its card: the player's state as the back end sends it ("spotify",
// "spotify-artwork"), the pill's short title, the silent reveal when music starts, and the
// now-playing card whose controls change the local state first and then tell the back end.
// Texts from the player are always set as text, never as markup.
import { bridge } from "../bridge.js";
import { markKey, msg, tr } from "../i18n.js";
import {
  SPOTIFY_ACCENT,
  SPOTIFY_PILL_ID,
  artworkFor,
  catalogEntry,
  clockText,
  el,
  emptyMediaState,
  isAd,
  playbackPosition,
  shortTitle,
  store,
  volumeLevel,
  withPlaying,
} from "../shortcuts.js";

export const Timing = {
  // The newest volume goes to the back end at most this often while the bar is dragged.
  volumeSendMs: 120,
  // The elapsed and remaining times are redrawn this often while music plays on the card.
  timeRefreshMs: 500,
};

const GREEN = "#22C55E";
const RED = "#F4505E";

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const text = (value) => (typeof value === "string" ? value : "");
const finite = (value, fallback = 0) => (Number.isFinite(Number(value)) && value !== null ? Number(value) : fallback);

// The state as the island keeps it, whatever the event held.
export function mediaStateOf(payload) {
  const base = emptyMediaState();
  if (!isRecord(payload)) return base;
  const t = isRecord(payload.track) ? payload.track : null;
  return {
    running: payload.running === true,
    installed: payload.installed === true,
    track: t && {
      id: text(t.id),
      title: text(t.title),
      artist: text(t.artist),
      album: text(t.album),
      duration: finite(t.duration),
      artUrl: typeof t.artUrl === "string" ? t.artUrl : null,
    },
    playing: payload.playing === true,
    position: finite(payload.position),
    positionAt: finite(payload.positionAt),
    shuffle: payload.shuffle === true,
    repeat: payload.repeat === true,
    volume: finite(payload.volume, 50),
    source: text(payload.source),
  };
}

// The name of the Spotify pill: "Advertisement", the track's short title, or the catalog's name.
export function pillName(state) {
  const track = state?.track;
  if (track && isAd(track)) return tr("Advertisement");
  if (track && track.title) return shortTitle(track.title);
  return catalogEntry(SPOTIFY_PILL_ID)?.name ?? "Spotify";
}

function button(className, label, onClick, content = null) {
  const node = el("button", { class: className, title: label, "aria-label": label });
  if (content) node.append(content);
  node.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return node;
}

// A bar the pointer scrubs: a press of the left button captures the pointer and reports the
// fraction under it while it moves; releasing (or a cancel) commits. The fill follows the drag.
export function scrubBar(className, fraction, { disabled = false, onMove = () => {}, onCommit = () => {}, label = "" } = {}) {
  const fill = el("i", { class: "sp-fill" });
  const knob = el("i", { class: "sp-knob" });
  const bar = el("div", { class: "sp-scrub " + className + (disabled ? " disabled" : ""), title: label }, fill, knob);
  const show = (f) => {
    const pct = Math.max(0, Math.min(1, f)) * 100 + "%";
    fill.style.width = pct;
    knob.style.left = pct;
  };
  show(fraction);
  bar.setFraction = (f) => {
    if (!bar.classList.contains("dragging")) show(f);
  };
  if (disabled) return bar;
  const at = (e) => {
    const box = bar.getBoundingClientRect();
    return box.width > 0 ? Math.max(0, Math.min(1, (e.clientX - box.left) / box.width)) : 0;
  };
  let last = fraction;
  bar.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    bar.setPointerCapture?.(e.pointerId);
    bar.classList.add("dragging");
    last = at(e);
    show(last);
    onMove(last);
  });
  bar.addEventListener("pointermove", (e) => {
    if (!bar.classList.contains("dragging")) return;
    last = at(e);
    show(last);
    onMove(last);
  });
  const end = () => {
    if (!bar.classList.contains("dragging")) return;
    bar.classList.remove("dragging");
    onCommit(last);
  };
  bar.addEventListener("pointerup", end);
  bar.addEventListener("pointercancel", end);
  bar.addEventListener("lostpointercapture", end);
  return bar;
}

export class SpotifyCard {
  constructor(controller) {
    this.controller = controller;
    this.onOverview = false; // the expanded overview with the Spotify pill in front
    this.timeTimer = null;
    this.lastVolumeSent = -Infinity;
    this.volumeTimer = null;
    this.node = null; // the card on show, with its time parts
  }

  // ---- from the back end -----------------------------------------------------------------------

  onState(payload) {
    if (!isRecord(payload)) return;
    const wasPlaying = store.spotifyPlaying;
    store.spotify = mediaStateOf(payload);
    const pill = store.task(SPOTIFY_PILL_ID);
    if (pill) pill.name = pillName(store.spotify);
    if (!wasPlaying && store.spotifyPlaying && store.mode === "hidden" && !store.paused) this.controller.revealSilently();
    store.notify();
  }

  onArtwork(payload) {
    if (!isRecord(payload) || typeof payload.artUrl !== "string" || typeof payload.dataUrl !== "string") return;
    if (!payload.dataUrl.startsWith("data:image/")) return;
    store.spotifyArtwork = { artUrl: payload.artUrl, dataUrl: payload.dataUrl };
    store.notify();
  }

  // At boot, when the Spotify pill is active: the state at once.
  async boot() {
    if (!store.task(SPOTIFY_PILL_ID)) return;
    const state = await bridge.spotifyRefresh();
    if (state) this.onState(state);
  }

  // Each change of the island: ask again when the expanded overview starts showing the pill, and
  // keep the time running while music plays there.
  onChange() {
    const shows = store.mode === "expanded" && store.view === "overview" && store.focusId === SPOTIFY_PILL_ID;
    if (shows && !this.onOverview) bridge.spotifyRefresh().then((state) => state && this.onState(state));
    this.onOverview = shows;
    const ticking = shows && store.spotify.playing && store.spotify.track !== null;
    if (ticking && this.timeTimer === null) this.timeTimer = setInterval(() => this.updateTime(), Timing.timeRefreshMs);
    else if (!ticking && this.timeTimer !== null) {
      clearInterval(this.timeTimer);
      this.timeTimer = null;
    }
  }

  // ---- controls: the local state first, then the back end, only while Spotify runs ----------------

  send(action, value) {
    if (value === undefined) bridge.spotifyControl(action);
    else bridge.spotifyControl(action, value);
  }

  playPause() {
    const s = store.spotify;
    if (!s.running) return;
    store.spotify = withPlaying(s, !s.playing, Date.now());
    store.notify();
    this.send("playPause");
  }

  seek(fraction) {
    const s = store.spotify;
    const duration = finite(s.track?.duration);
    if (!s.running || !s.track || isAd(s.track) || !(duration > 0)) return;
    const seconds = Math.max(0, Math.min(duration - 1, fraction * duration));
    store.spotify = { ...s, position: seconds, positionAt: Date.now() };
    store.notify();
    this.send("seek", seconds);
  }

  flip(flag) {
    const s = store.spotify;
    if (!s.running) return;
    const on = !s[flag];
    store.spotify = { ...s, [flag]: on };
    store.notify();
    this.send(flag, on ? 1 : 0);
  }

  skip(action) {
    if (store.spotify.running) this.send(action);
  }

  volume(value) {
    const s = store.spotify;
    if (!s.running) return;
    const v = Math.round(Math.max(0, Math.min(100, Number(value) || 0)));
    store.spotify = { ...s, volume: v };
    this.updateVolume();
    const wait = this.lastVolumeSent + Timing.volumeSendMs - Date.now();
    if (wait <= 0) {
      clearTimeout(this.volumeTimer);
      this.volumeTimer = null;
      this.lastVolumeSent = Date.now();
      this.send("volume", v);
    } else if (this.volumeTimer === null) {
      this.volumeTimer = setTimeout(() => {
        this.volumeTimer = null;
        this.lastVolumeSent = Date.now();
        this.send("volume", store.spotify.volume); // the newest value
      }, wait);
    }
  }

  // ---- the pill in the side list ---------------------------------------------------------------------

  // Play or pause and next on the Spotify pill, shown while the pointer is over it. They are not
  // buttons of their own (the pill is one); a press works the player and leaves the focus alone.
  pillButtons(task) {
    if (task.id !== SPOTIFY_PILL_ID) return [];
    const control = (className, label, glyph, onPress) => {
      const node = el("span", { class: "side-media-btn " + className, role: "button", title: label, "aria-label": label, text: glyph });
      node.addEventListener("click", (e) => {
        e.stopPropagation();
        onPress();
      });
      return node;
    };
    const playing = store.spotify.playing;
    return [
      el(
        "span",
        { class: "side-media" },
        control("sp-pill-play", playing ? tr("Pause") : tr("Play"), playing ? "⏸" : "▶", () => this.playPause()),
        control("sp-pill-next", tr("Next"), "⏭", () => this.skip("next")),
      ),
    ];
  }

  // ---- the card --------------------------------------------------------------------------------------

  // What the card shows apart from the running time: it is rebuilt only when this changes.
  key() {
    const s = store.spotify;
    return JSON.stringify([s.running, s.installed, s.track, s.playing, s.shuffle, s.repeat, s.source, artworkFor(s, store.spotifyArtwork) !== null]);
  }

  build() {
    const s = store.spotify;
    this.node = null;
    if (!s.track) return this.emptyCard(s);
    const track = s.track;
    const ad = isAd(track);
    const source = s.source;
    const album = track.album;
    const tip = album ? (source ? tr("{0} — open {1}", { 0: album, 1: source }) : tr("{0} — open Spotify", { 0: album })) : source ? tr("Open {0}", { 0: source }) : tr("Open Spotify");
    const cover = artworkFor(s, store.spotifyArtwork);
    const art = button("sp-art", tip, () => bridge.spotifyOpen(), cover ? el("img", { src: cover, alt: "" }) : el("span", { class: "sp-note", text: "♪" }));
    const meta = el(
      "div",
      { class: "sp-meta" },
      el("div", { class: "sp-title", dir: ad ? null : "auto", text: ad ? tr("Advertisement") : track.title }),
      el("div", { class: "sp-sub", text: [track.artist, track.album].filter(Boolean).join(" · ") }),
    );
    const duration = finite(track.duration);
    const elapsed = el("span", { class: "sp-elapsed" });
    const remaining = el("span", { class: "sp-remaining" });
    const scrub = scrubBar("sp-seek", 0, { disabled: ad || !(duration > 0), onCommit: (f) => this.seek(f) });
    const volumeBar = scrubBar("sp-volume-bar", s.volume / 100, { onMove: (f) => this.volume(f * 100), onCommit: (f) => this.volume(f * 100) });
    const volumeIcon = el("span", { class: "sp-vol-icon" });
    const toggle = (flag, on, onLabel, offLabel, glyph) => {
      const node = button("sp-btn sp-" + flag, on ? tr(onLabel) : tr(offLabel), () => this.flip(flag), el("span", { text: glyph }));
      node.classList.toggle("on", on);
      if (on) node.style.color = SPOTIFY_ACCENT;
      return node;
    };
    const controls = el(
      "div",
      { class: "sp-buttons" },
      toggle("shuffle", s.shuffle, markKey("Shuffle on"), markKey("Shuffle off"), "⤮"),
      button("sp-btn sp-previous", tr("Previous"), () => this.skip("previous"), el("span", { text: "⏮" })),
      button("sp-btn sp-play", s.playing ? tr("Pause") : tr("Play"), () => this.playPause(), el("span", { text: s.playing ? "⏸" : "▶" })),
      button("sp-btn sp-next", tr("Next"), () => this.skip("next"), el("span", { text: "⏭" })),
      toggle("repeat", s.repeat, markKey("Repeat on"), markKey("Repeat off"), "↻"),
    );
    this.node = { elapsed, remaining, scrub, volumeBar, volumeIcon };
    this.updateTime();
    this.updateVolume();
    return [
      el(
        "div",
        { class: "sp-card" },
        el("div", { class: "sp-top" }, art, meta),
        el("div", { class: "sp-time" }, elapsed, scrub, remaining),
        el("div", { class: "sp-controls" }, controls, el("div", { class: "sp-volume" }, volumeIcon, volumeBar)),
      ),
    ];
  }

  emptyCard(s) {
    const known = s.installed || s.running;
    const source = s.source;
    const link = !known ? tr("Get Spotify") : source ? tr("Open {0}", { 0: source }) : tr("Open Spotify");
    return [
      el("div", { class: "svc-head" }, el("span", { class: "svc-name", text: msg("Spotify") })),
      el("div", { class: "svc-status" }, el("span", { class: "svc-status-text", text: known ? tr("Not playing") : tr("Spotify not installed"), style: "color: " + (known ? GREEN : RED) })),
      el("div", { class: "svc-actions" }, button("svc-action sp-open", link, () => bridge.spotifyOpen(), el("span", { text: link }))),
    ];
  }

  updateTime() {
    const n = this.node;
    const s = store.spotify;
    if (!n || !s.track) return;
    const duration = finite(s.track.duration);
    const at = playbackPosition(s, Date.now());
    n.elapsed.textContent = clockText(at);
    // Whole seconds on both sides, so that the two times always add up to the track's length.
    n.remaining.textContent = "-" + clockText(Math.max(0, Math.floor(duration) - Math.floor(at)));
    n.scrub.setFraction(duration > 0 ? at / duration : 0);
  }

  updateVolume() {
    const n = this.node;
    if (!n) return;
    const v = store.spotify.volume;
    n.volumeBar.setFraction(v / 100);
    n.volumeBar.title = tr("Volume {0}%", { 0: v });
    n.volumeIcon.textContent = ["🔇", "🔈", "🔉", "🔊"][volumeLevel(v)];
    n.volumeIcon.dataset.level = String(volumeLevel(v));
  }
}
