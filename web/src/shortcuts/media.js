// The media player state (what Spotify plays) and the small rules built on it.

export const SPOTIFY_PILL_ID = "integration_spotify";
export const SPOTIFY_ACCENT = "#1DB954";

// The state before the player has said anything. `track` is null or {id, title, artist, album,
// duration (seconds), artUrl}; `positionAt` is the epoch millisecond `position` was measured at.
export function emptyMediaState() {
  return {
    running: false,
    installed: false,
    track: null,
    playing: false,
    position: 0,
    positionAt: 0,
    shuffle: false,
    repeat: false,
    volume: 50,
    source: "",
  };
}

// The cover's data URL when the artwork kept ({artUrl, dataUrl} or null) belongs to the track.
export function artworkFor(state, artwork = state?.artwork) {
  const track = state?.track;
  if (!track || !artwork || !track.artUrl || artwork.artUrl !== track.artUrl) return null;
  return artwork.dataUrl ?? null;
}

function durationOf(state) {
  const duration = Number(state?.track?.duration);
  return Number.isFinite(duration) ? duration : 0;
}

// The playing position in seconds at `now` (epoch milliseconds).
export function playbackPosition(state, now) {
  let position = Number(state?.position) || 0;
  if (state?.playing) position += (now - (Number(state.positionAt) || 0)) / 1000;
  const duration = durationOf(state);
  return duration > 0 ? Math.min(position, duration) : position;
}

// The state with `playing` changed, its position frozen at `now`.
export function withPlaying(state, playing, now) {
  if (Boolean(state.playing) === Boolean(playing)) return state;
  return { ...state, position: playbackPosition(state, now), positionAt: now, playing: Boolean(playing) };
}

// The text cut to `max` characters (code points) with an ellipsis.
export function shortTitle(text, max = 24) {
  const trimmed = String(text ?? "").trim();
  const points = [...trimmed];
  if (points.length <= max) return trimmed;
  return points.slice(0, Math.max(0, max - 1)).join("").trimEnd() + "…";
}

export function isAd(track) {
  return typeof track?.id === "string" && track.id.startsWith("spotify:ad:");
}

const two = (n) => String(n).padStart(2, "0");

// "1:02:03" from an hour on, else "2:03".
export function clockText(seconds) {
  let s = Math.floor(Number(seconds));
  if (!Number.isFinite(s) || s < 0) s = 0;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(rest)}` : `${minutes}:${two(rest)}`;
}

// The volume icon's level, 0 to 3, for a volume of 0-100.
export function volumeLevel(v) {
  if (!(v > 0)) return 0;
  if (v < 34) return 1;
  if (v < 67) return 2;
  return 3;
}

export function musicPlaying(state, active) {
  return Boolean(state?.playing && state.track && Array.isArray(active) && active.includes(SPOTIFY_PILL_ID));
}

const DANCE_STATES = new Set(["idle", "working", "thinking", "searching", "finished"]);

// Whether the island's pet dances to the music.
export function shouldDance({ music, state, mode, view, focusId }) {
  if (!danceState(music, state)) return false;
  if (mode === "compact") return true;
  return mode === "expanded" && view === "overview" && focusId === SPOTIFY_PILL_ID;
}

// Whether the pet window's pet dances.
export function danceState(music, state) {
  return Boolean(music) && DANCE_STATES.has(state);
}
