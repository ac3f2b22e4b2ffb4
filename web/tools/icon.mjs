// The product icon, drawn from shapes at any size: a dark rounded tile with the blue pet and its two
// eyes. Each pixel averages 4 by 4 samples, so edges are smooth; the bytes are the same on every build.
import zlib from "node:zlib";

const TILE = [11, 12, 14];
const TOP = [0x8e, 0xc5, 0xff];
const BOTTOM = [0x4f, 0x9b, 0xff];

// Signed distance to a rounded box centred at the origin (half sizes hx, hy, corner radius r).
function roundedBox(x, y, hx, hy, r) {
  const qx = Math.abs(x) - hx + r;
  const qy = Math.abs(y) - hy + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}

// Superellipse test for the pet's body: |x/a|^n + |y/b|^n <= 1.
function inBody(x, y) {
  const n = 2.7;
  return Math.pow(Math.abs(x / 0.34), n) + Math.pow(Math.abs((y - 0.06) / 0.27), n) <= 1;
}

// Colour and coverage of one sample, in unit coordinates (-0.5..0.5).
function sample(x, y) {
  if (roundedBox(x, y, 0.47, 0.47, 0.11) > 0) return null;
  if (inBody(x, y)) {
    const eye = [-0.11, 0.11].some((ex) => roundedBox(x - ex, y - 0.02, 0.035, 0.075, 0.035) <= 0);
    if (eye) return [250, 252, 255];
    const k = Math.min(1, Math.max(0, (y + 0.21) / 0.54));
    const shine = Math.max(0, 1 - Math.hypot(x + 0.14, y + 0.1) / 0.12) * 0.35;
    return TOP.map((c, i) => Math.round(c + (BOTTOM[i] - c) * k + (255 - c) * shine));
  }
  return TILE;
}

export function iconRgba(size) {
  const rgba = Buffer.alloc(size * size * 4);
  const grid = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let sy = 0; sy < grid; sy++) {
        for (let sx = 0; sx < grid; sx++) {
          const c = sample((px + (sx + 0.5) / grid) / size - 0.5, (py + (sy + 0.5) / grid) / size - 0.5);
          if (!c) continue;
          r += c[0];
          g += c[1];
          b += c[2];
          a += 1;
        }
      }
      const o = (py * size + px) * 4;
      if (a) {
        rgba[o] = Math.round(r / a);
        rgba[o + 1] = Math.round(g / a);
        rgba[o + 2] = Math.round(b / a);
        rgba[o + 3] = Math.round((a / (grid * grid)) * 255);
      }
    }
  }
  return rgba;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length, 0);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body) >>> 0, 0);
  return Buffer.concat([len, body, crc]);
}

// An 8-bit RGBA PNG of the icon at the given size.
export function iconPng(size) {
  const rgba = iconRgba(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0; // filter: none
    rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", zlib.deflateSync(rows, { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}
