// The 29 interface sounds, synthesised from a few voices each. Everything is computed from fixed
// numbers and a seeded noise source, so every build writes the same bytes.
//
// Format: RIFF WAVE, PCM 16 bits, two channels, 48,000 samples per second, a 16-byte "fmt " chunk
// and one "data" chunk; the greeting carries a short "LIST"/"INFO" chunk before its data.

export const RATE = 48000;
export const CHANNELS = 2;

// Name, length in seconds, and the voices that make it. A voice is a tone
// {at, len, from, to, wave, gain, attack, curve, vibrato, pan} or a noise burst
// {noise: true, at, len, gain, attack, curve, bright, pan}; times in seconds, pitches in hertz.
const DEFS = [
  // The island peeks out of hiding: a soft rising glide.
  ["peek", 0.446, [{ at: 0, len: 0.42, from: 520, to: 880, wave: "sine", gain: 0.55, curve: 3 }]],
  // The island opens: two rising notes.
  ["open", 0.503, [
    { at: 0, len: 0.22, from: 660, to: 700, wave: "tri", gain: 0.5, curve: 4 },
    { at: 0.12, len: 0.38, from: 988, to: 1046, wave: "tri", gain: 0.5, curve: 3 },
  ]],
  // The island closes: the same notes falling.
  ["close", 0.429, [
    { at: 0, len: 0.2, from: 988, to: 940, wave: "tri", gain: 0.45, curve: 4 },
    { at: 0.11, len: 0.31, from: 700, to: 620, wave: "tri", gain: 0.45, curve: 3 },
  ]],
  // The pointer touches the pet: a tiny high blip.
  ["hover", 0.084, [{ at: 0, len: 0.084, from: 1800, to: 2100, wave: "sine", gain: 0.35, curve: 6 }]],
  // Focus or view change: a short neutral blip.
  ["blip", 0.102, [{ at: 0, len: 0.1, from: 1320, to: 1320, wave: "sine", gain: 0.45, curve: 5 }]],
  // The pet is slapped: a noise smack over a thump.
  ["slap", 0.602, [
    { noise: true, at: 0, len: 0.18, gain: 0.9, curve: 10, bright: 0.9 },
    { at: 0, len: 0.45, from: 180, to: 70, wave: "sine", gain: 0.7, curve: 6 },
  ]],
  // Annoyed: a low grumble that sinks.
  ["annoyed", 0.592, [
    { at: 0, len: 0.28, from: 300, to: 260, wave: "saw", gain: 0.28, curve: 2, vibrato: [18, 0.03] },
    { at: 0.26, len: 0.33, from: 250, to: 190, wave: "saw", gain: 0.28, curve: 3, vibrato: [18, 0.03] },
  ]],
  // Dizzy: a wobbling swirl winding down.
  ["dizzy", 0.982, [
    { at: 0, len: 0.98, from: 1100, to: 420, wave: "sine", gain: 0.45, curve: 2, vibrato: [9, 0.12], pan: -0.4 },
    { at: 0.05, len: 0.93, from: 1150, to: 440, wave: "sine", gain: 0.3, curve: 2, vibrato: [7, 0.1], pan: 0.4 },
  ]],
  // A friendly hello: up a fifth.
  ["greet", 0.751, [
    { at: 0, len: 0.3, from: 587, to: 587, wave: "tri", gain: 0.45, curve: 3 },
    { at: 0.2, len: 0.55, from: 880, to: 880, wave: "tri", gain: 0.45, curve: 3, vibrato: [5, 0.01] },
  ]],
  // An agent starts working: two soft mechanical taps.
  ["work", 0.376, [
    { noise: true, at: 0, len: 0.06, gain: 0.45, curve: 12, bright: 0.4 },
    { at: 0, len: 0.12, from: 440, to: 420, wave: "square", gain: 0.18, curve: 8 },
    { noise: true, at: 0.16, len: 0.06, gain: 0.45, curve: 12, bright: 0.5 },
    { at: 0.16, len: 0.2, from: 554, to: 540, wave: "square", gain: 0.18, curve: 8 },
  ]],
  // Done: a bright major arpeggio that rings out.
  ["finish", 1.159, [
    { at: 0, len: 0.6, from: 784, to: 784, wave: "sine", gain: 0.4, curve: 3, pan: -0.2 },
    { at: 0.1, len: 0.7, from: 988, to: 988, wave: "sine", gain: 0.4, curve: 3 },
    { at: 0.2, len: 0.95, from: 1175, to: 1175, wave: "sine", gain: 0.4, curve: 2.5, pan: 0.2 },
    { at: 0.2, len: 0.95, from: 2350, to: 2350, wave: "sine", gain: 0.1, curve: 3.5, pan: 0.2 },
  ]],
  // Failure: two low falling notes, a minor step apart.
  ["error", 0.838, [
    { at: 0, len: 0.34, from: 392, to: 380, wave: "square", gain: 0.22, curve: 3 },
    { at: 0.3, len: 0.53, from: 330, to: 300, wave: "square", gain: 0.22, curve: 2.5 },
  ]],
  // Needs the user: a two-tone bell, asked twice.
  ["approval", 0.877, [
    { at: 0, len: 0.4, from: 1046, to: 1046, wave: "sine", gain: 0.42, curve: 3 },
    { at: 0, len: 0.4, from: 2092, to: 2092, wave: "sine", gain: 0.12, curve: 5 },
    { at: 0.42, len: 0.45, from: 1318, to: 1318, wave: "sine", gain: 0.42, curve: 3 },
    { at: 0.42, len: 0.45, from: 2636, to: 2636, wave: "sine", gain: 0.12, curve: 5 },
  ]],
  // A question: a rising inflection at the end.
  ["question", 0.704, [
    { at: 0, len: 0.26, from: 660, to: 660, wave: "tri", gain: 0.42, curve: 3 },
    { at: 0.24, len: 0.46, from: 700, to: 1040, wave: "tri", gain: 0.42, curve: 2.5 },
  ]],
  // Allowed or answered: an upward ding.
  ["approve", 0.596, [
    { at: 0, len: 0.16, from: 880, to: 880, wave: "sine", gain: 0.4, curve: 4 },
    { at: 0.1, len: 0.49, from: 1318, to: 1318, wave: "sine", gain: 0.45, curve: 3 },
  ]],
  // Swallowing: a bubble that drops in pitch.
  ["gulp", 0.749, [
    { at: 0.05, len: 0.3, from: 420, to: 160, wave: "sine", gain: 0.6, curve: 3 },
    { at: 0.38, len: 0.34, from: 300, to: 120, wave: "sine", gain: 0.45, curve: 3 },
  ]],
  // A tenth of an upload: a very short click.
  ["tick", 0.072, [
    { at: 0, len: 0.03, from: 2400, to: 2200, wave: "sine", gain: 0.4, curve: 9 },
    { noise: true, at: 0, len: 0.015, gain: 0.25, curve: 12, bright: 0.8 },
  ]],
  // A question leaves: an upward whoosh.
  ["send", 0.479, [
    { noise: true, at: 0, len: 0.46, gain: 0.35, attack: 0.2, curve: 2, bright: 0.6 },
    { at: 0, len: 0.46, from: 500, to: 1500, wave: "sine", gain: 0.25, attack: 0.1, curve: 2 },
  ]],
  // Affection: a warm third with a slow vibrato.
  ["love", 0.791, [
    { at: 0, len: 0.78, from: 660, to: 660, wave: "sine", gain: 0.36, attack: 0.04, curve: 2, vibrato: [6, 0.015], pan: -0.3 },
    { at: 0.06, len: 0.72, from: 830, to: 830, wave: "sine", gain: 0.32, attack: 0.04, curve: 2, vibrato: [6, 0.015], pan: 0.3 },
  ]],
  // A bubble pops: a fast upward sweep.
  ["pop", 0.38, [
    { at: 0, len: 0.09, from: 300, to: 1400, wave: "sine", gain: 0.6, curve: 4 },
    { noise: true, at: 0.01, len: 0.04, gain: 0.2, curve: 10, bright: 0.7 },
  ]],
  // Proud: a short fanfare triad.
  ["proud", 0.864, [
    { at: 0, len: 0.2, from: 523, to: 523, wave: "saw", gain: 0.2, curve: 3 },
    { at: 0.16, len: 0.2, from: 659, to: 659, wave: "saw", gain: 0.2, curve: 3 },
    { at: 0.32, len: 0.54, from: 784, to: 784, wave: "saw", gain: 0.22, curve: 2.5, vibrato: [5, 0.01] },
  ]],
  // A wink: a quick high chirp.
  ["wink", 0.213, [{ at: 0, len: 0.2, from: 1500, to: 2600, wave: "sine", gain: 0.4, curve: 4 }]],
  // A yawn: a slow glide up and down.
  ["yawn", 0.73, [
    { at: 0, len: 0.35, from: 300, to: 420, wave: "tri", gain: 0.35, attack: 0.1, curve: 1 },
    { at: 0.33, len: 0.4, from: 420, to: 220, wave: "tri", gain: 0.35, curve: 2 },
  ]],
  // A file is attached: a clip snap, then a rising note.
  ["attach", 0.903, [
    { noise: true, at: 0, len: 0.05, gain: 0.5, curve: 12, bright: 0.9 },
    { at: 0.08, len: 0.3, from: 700, to: 700, wave: "tri", gain: 0.35, curve: 3 },
    { at: 0.3, len: 0.6, from: 1050, to: 1050, wave: "tri", gain: 0.35, curve: 3 },
  ]],
  // Thinking: two soft alternating hums.
  ["think", 0.44, [
    { at: 0, len: 0.2, from: 520, to: 520, wave: "sine", gain: 0.3, attack: 0.05, curve: 2 },
    { at: 0.2, len: 0.24, from: 620, to: 620, wave: "sine", gain: 0.3, attack: 0.05, curve: 2 },
  ]],
  // Searching: a sonar ping sweeping across.
  ["search", 0.457, [
    { at: 0, len: 0.45, from: 1200, to: 1600, wave: "sine", gain: 0.4, curve: 3, pan: -0.5 },
    { at: 0.12, len: 0.33, from: 1200, to: 1600, wave: "sine", gain: 0.2, curve: 3, pan: 0.5 },
  ]],
  // A rate limit: three falling steps, slowing down.
  ["rate", 0.674, [
    { at: 0, len: 0.16, from: 880, to: 880, wave: "tri", gain: 0.38, curve: 4 },
    { at: 0.18, len: 0.2, from: 740, to: 740, wave: "tri", gain: 0.38, curve: 4 },
    { at: 0.4, len: 0.27, from: 587, to: 560, wave: "tri", gain: 0.38, curve: 3 },
  ]],
  // Falling asleep: a slow low descent.
  ["sleep", 0.453, [
    { at: 0, len: 0.45, from: 440, to: 260, wave: "sine", gain: 0.38, attack: 0.08, curve: 2 },
  ]],
  // The launch greeting: a rising arpeggio over a soft pad, ending on a bright chord.
  ["greeting", 4.173, [
    { at: 0, len: 4.1, from: 262, to: 262, wave: "tri", gain: 0.12, attack: 1.2, curve: 1.5, pan: -0.3 },
    { at: 0, len: 4.1, from: 392, to: 392, wave: "tri", gain: 0.1, attack: 1.2, curve: 1.5, pan: 0.3 },
    { at: 0.3, len: 0.6, from: 523, to: 523, wave: "sine", gain: 0.35, curve: 3 },
    { at: 0.7, len: 0.6, from: 659, to: 659, wave: "sine", gain: 0.35, curve: 3, pan: 0.2 },
    { at: 1.1, len: 0.6, from: 784, to: 784, wave: "sine", gain: 0.35, curve: 3, pan: -0.2 },
    { at: 1.5, len: 0.8, from: 1046, to: 1046, wave: "sine", gain: 0.35, curve: 3 },
    { noise: true, at: 1.3, len: 1.2, gain: 0.12, attack: 0.6, curve: 2, bright: 0.5 },
    { at: 2.3, len: 1.85, from: 1046, to: 1046, wave: "sine", gain: 0.3, curve: 2, vibrato: [5, 0.006], pan: -0.3 },
    { at: 2.3, len: 1.85, from: 1318, to: 1318, wave: "sine", gain: 0.26, curve: 2, vibrato: [5, 0.006], pan: 0.3 },
    { at: 2.3, len: 1.85, from: 1568, to: 1568, wave: "sine", gain: 0.22, curve: 2, vibrato: [5, 0.006] },
  ]],
];

export const SOUND_LENGTHS = Object.fromEntries(DEFS.map(([name, seconds]) => [name, seconds]));

// A small seeded generator (mulberry32) for the noise bursts.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function waveform(kind, phase) {
  const p = phase - Math.floor(phase);
  switch (kind) {
    case "tri":
      return 4 * Math.abs(p - 0.5) - 1;
    case "square":
      return p < 0.5 ? 0.8 : -0.8;
    case "saw":
      return 2 * p - 1;
    default:
      return Math.sin(2 * Math.PI * p);
  }
}

// Attack ramp, then an exponential-like decay whose steepness is `curve`.
function envelope(t, len, attack, curve) {
  if (t < 0 || t >= len) return 0;
  const a = attack ?? 0.005;
  const rise = t < a ? t / a : 1;
  const x = (t - Math.min(t, a)) / Math.max(len - a, 1e-6);
  const fall = Math.exp(-curve * x) * (1 - x);
  return rise * fall;
}

function render(voices, frames, seed) {
  const left = new Float64Array(frames);
  const right = new Float64Array(frames);
  const rnd = random(seed);
  for (const v of voices) {
    const start = Math.round(v.at * RATE);
    const count = Math.min(frames - start, Math.round(v.len * RATE));
    const pan = v.pan ?? 0;
    const gl = Math.cos(((pan + 1) * Math.PI) / 4) * Math.SQRT2;
    const gr = Math.sin(((pan + 1) * Math.PI) / 4) * Math.SQRT2;
    let phase = 0;
    let low = 0;
    for (let i = 0; i < count; i++) {
      const t = i / RATE;
      const env = envelope(t, v.len, v.attack, v.curve ?? 3) * v.gain;
      let s;
      if (v.noise) {
        // One-pole low-pass: brightness 0..1 sets how much of the white noise passes.
        low += (v.bright ?? 0.5) * (rnd() * 2 - 1 - low);
        s = low;
      } else {
        const k = t / v.len;
        let f = v.from * Math.pow(v.to / v.from, k);
        if (v.vibrato) f *= 1 + v.vibrato[1] * Math.sin(2 * Math.PI * v.vibrato[0] * t);
        phase += f / RATE;
        s = waveform(v.wave, phase);
      }
      left[start + i] += s * env * gl;
      right[start + i] += s * env * gr;
    }
  }
  return [left, right];
}

function chunk(id, body) {
  const head = Buffer.alloc(8);
  head.write(id, 0, "ascii");
  head.writeUInt32LE(body.length, 4);
  const pad = body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0);
  return Buffer.concat([head, body, pad]);
}

function infoList(entries) {
  const parts = [Buffer.from("INFO", "ascii")];
  for (const [id, text] of entries) {
    const body = Buffer.from(text + "\0", "ascii");
    parts.push(chunk(id, body));
  }
  return chunk("LIST", Buffer.concat(parts));
}

// Every sound peaks at the same level, so none stands out from the others or clips.
const PEAK = 0.7;

export function wavFile(left, right, extraChunks = []) {
  const frames = left.length;
  const data = Buffer.alloc(frames * 4);
  let peak = 0;
  for (let i = 0; i < frames; i++) peak = Math.max(peak, Math.abs(left[i]), Math.abs(right[i]));
  const gain = peak > 0 ? PEAK / peak : 0;
  for (let i = 0; i < frames; i++) {
    // A 2 ms fade at each end keeps the edges free of clicks.
    const edge = Math.min(1, i / 96, (frames - 1 - i) / 96);
    const l = Math.max(-1, Math.min(1, left[i] * edge * gain));
    const r = Math.max(-1, Math.min(1, right[i] * edge * gain));
    data.writeInt16LE(Math.round(l * 32767), i * 4);
    data.writeInt16LE(Math.round(r * 32767), i * 4 + 2);
  }
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0); // PCM
  fmt.writeUInt16LE(CHANNELS, 2);
  fmt.writeUInt32LE(RATE, 4);
  fmt.writeUInt32LE(RATE * CHANNELS * 2, 8);
  fmt.writeUInt16LE(CHANNELS * 2, 12);
  fmt.writeUInt16LE(16, 14);
  const body = Buffer.concat([Buffer.from("WAVE", "ascii"), chunk("fmt ", fmt), ...extraChunks, chunk("data", data)]);
  return Buffer.concat([Buffer.from("RIFF", "ascii"), (() => {
    const n = Buffer.alloc(4);
    n.writeUInt32LE(body.length, 0);
    return n;
  })(), body]);
}

// Every sound as name -> WAV bytes, in the fixed name order.
export function makeSounds() {
  const out = new Map();
  DEFS.forEach(([name, seconds, voices], index) => {
    const frames = Math.round(seconds * RATE);
    const [left, right] = render(voices, frames, 0x5eed + index);
    const extra = name === "greeting" ? [infoList([["INAM", "Pimu greeting"], ["ISFT", "Pimu sound build"]])] : [];
    out.set(name, wavFile(left, right, extra));
  });
  return out;
}
