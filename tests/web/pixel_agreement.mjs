// Pixel agreement between the page's canvas drawing and the back end's cairo painters: a reader for
// the PNG files both sides write, a driver for the native painter programs (scenes as JSON on stdin,
// one PNG per scene in a folder) and the measure that says whether two pictures agree.
//
// The measure works on premultiplied colour, so a fully transparent pixel counts as zero whatever
// its colour bytes say, and looks at two things:
// - the mean absolute difference per channel over the pixels either picture covers (and over the
//   whole picture), which a wrong colour or a shifted gradient raises;
// - stray pixels: ones that differ by more than `far` levels in some channel from every pixel
//   within `reach` pixels of the same place in the other picture. Anti-aliasing that differs between
//   the two rasterisers moves an edge by a fraction of a pixel and finds its match next door; a
//   misplaced eye, a missing stroke or a piece in another colour does not.
import { spawn } from "node:child_process";
import fs from "node:fs";
import zlib from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes an 8-bit RGB or RGBA PNG without interlacing (what cairo and Chromium's canvas write) into
// { width, height, data } with data as unpremultiplied RGBA bytes.
export function decodePng(bytes) {
  if (!bytes.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG file");
  let width = 0;
  let height = 0;
  let channels = 0;
  const parts = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || (colour !== 6 && colour !== 2) || interlace !== 0) {
        throw new Error(`unsupported PNG: depth ${depth}, colour type ${colour}, interlace ${interlace}`);
      }
      channels = colour === 6 ? 4 : 3;
    } else if (type === "IDAT") parts.push(body);
    else if (type === "IEND") break;
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(parts));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = y * stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? rows[out + i - channels] : 0;
      const b = y > 0 ? rows[out - stride + i] : 0;
      const c = i >= channels && y > 0 ? rows[out - stride + i - channels] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      if (predictor === undefined) throw new Error(`PNG filter ${filter}`);
      rows[out + i] = (line[i] + predictor) & 0xff;
    }
  }
  if (channels === 4) return { width, height, data: new Uint8Array(rows) };
  const data = new Uint8Array(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    data.set(rows.subarray(p * 3, p * 3 + 3), p * 4);
    data[p * 4 + 3] = 255;
  }
  return { width, height, data };
}

export function readPng(file) {
  return decodePng(fs.readFileSync(file));
}

// A PNG from a canvas's toDataURL().
export function pngFromDataUrl(url) {
  return Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
}

// Runs a painter program: `program dir < scenes.json`. Resolves once it has exited 0; rejects with
// what it wrote on stderr otherwise. The program is ended if the test gives up on it.
export function runPainter(program, dir, scenes, { signal } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [dir], { stdio: ["pipe", "pipe", "pipe"], signal });
    let out = "";
    let err = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (err += c));
    child.once("error", reject);
    child.once("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`${program} exited ${code}: ${err}`))));
    child.stdin.end(JSON.stringify(scenes));
  });
}

function premultiplied(data) {
  const out = new Float64Array(data.length);
  for (let i = 0; i < data.length; i += 4) {
    const a = data[i + 3] / 255;
    out[i] = data[i] * a;
    out[i + 1] = data[i + 1] * a;
    out[i + 2] = data[i + 2] * a;
    out[i + 3] = data[i + 3];
  }
  return out;
}

// Whether pixel (x, y) of `p` lies, channel by channel, within the range of `q`'s pixels within
// `reach` (widened by `margin`): an edge pixel that one rasteriser covered a little more than the
// other is a mix of its neighbours on the other side too.
function blended(p, q, width, height, x, y, reach, margin) {
  const i = (y * width + x) * 4;
  for (let c = 0; c < 4; c++) {
    let low = Infinity;
    let high = -Infinity;
    for (let dy = -reach; dy <= reach; dy++) {
      for (let dx = -reach; dx <= reach; dx++) {
        const u = x + dx;
        const v = y + dy;
        if (u < 0 || v < 0 || u >= width || v >= height) continue;
        const value = q[(v * width + u) * 4 + c];
        low = Math.min(low, value);
        high = Math.max(high, value);
      }
    }
    if (p[i + c] < low - margin || p[i + c] > high + margin) return false;
  }
  return true;
}

// Whether pixel (x, y) of `p` has a counterpart within `reach` pixels in `q`.
function matched(p, q, width, height, x, y, reach, far, blends) {
  const i = (y * width + x) * 4;
  if (blends && blended(p, q, width, height, x, y, reach, far / 4)) return true;
  for (let dy = -reach; dy <= reach; dy++) {
    for (let dx = -reach; dx <= reach; dx++) {
      const u = x + dx;
      const v = y + dy;
      if (u < 0 || v < 0 || u >= width || v >= height) continue;
      const j = (v * width + u) * 4;
      let worst = 0;
      for (let c = 0; c < 4; c++) worst = Math.max(worst, Math.abs(p[i + c] - q[j + c]));
      if (worst <= far) return true;
    }
  }
  return false;
}

// Compares two decoded pictures of the same size. Returns the figures:
//   covered  pixels either picture covers (alpha above 0)
//   mean     mean absolute difference per channel over the covered pixels (levels)
//   meanAll  the same over every pixel
//   max      the largest difference in any channel
//   stray    pixels without a counterpart within `reach` in the other picture, both ways
//   strayAt  the first few of them, as [x, y]
//   opaqueMean  the mean difference over the pixels both pictures cover fully (a wrong colour shows
//            here even in a small picture that is mostly edge)
// With `blends`, a pixel that lies within the range of the other picture's pixels around it (an
// anti-aliased edge a fraction of a pixel further on) is not stray either.
export function comparePictures(a, b, { reach = 1, far = 48, blends = false } = {}) {
  if (a.width !== b.width || a.height !== b.height) {
    throw new Error(`sizes differ: ${a.width}x${a.height} and ${b.width}x${b.height}`);
  }
  const { width, height } = a;
  const p = premultiplied(a.data);
  const q = premultiplied(b.data);
  let covered = 0;
  let sum = 0;
  let max = 0;
  let stray = 0;
  let opaque = 0;
  let opaqueSum = 0;
  const strayAt = [];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      if (p[i + 3] === 0 && q[i + 3] === 0) continue;
      covered++;
      let worst = 0;
      const full = p[i + 3] === 255 && q[i + 3] === 255;
      if (full) opaque++;
      for (let c = 0; c < 4; c++) {
        const d = Math.abs(p[i + c] - q[i + c]);
        sum += d;
        if (full) opaqueSum += d;
        worst = Math.max(worst, d);
      }
      max = Math.max(max, worst);
      if (worst <= far) continue;
      if (matched(p, q, width, height, x, y, reach, far, blends) && matched(q, p, width, height, x, y, reach, far, blends)) continue;
      stray++;
      if (strayAt.length < 8) strayAt.push([x, y]);
    }
  }
  const round = (v) => Math.round(v * 100) / 100;
  return {
    covered,
    mean: round(covered ? sum / (4 * covered) : 0),
    meanAll: round(sum / (4 * width * height)),
    max: Math.round(max),
    stray,
    strayAt,
    opaqueMean: round(opaque ? opaqueSum / (4 * opaque) : 0),
  };
}
