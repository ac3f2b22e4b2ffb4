// The pet's outline as runs of drawn points, row by row, for the window to be cut to where no
// compositor runs: a point counts as drawn when the canvas pixel at its centre is at least half
// opaque, so the cut keeps the pet's body and drops its faint glow, whose pixels would show as
// black around it.
export const DRAWN_ALPHA = 128;

// `pixels` is the canvas's RGBA bytes, `width` its pixels per row, `ratio` its pixels per point and
// `box` the points per side. Answers [x, y, width, ...] in points.
export function outlineRuns(pixels, width, ratio, box) {
  const runs = [];
  const half = Math.floor(ratio / 2);
  for (let y = 0; y < box; y++) {
    const row = (Math.floor(y * ratio) + half) * width;
    let start = -1;
    for (let x = 0; x <= box; x++) {
      const drawn = x < box && pixels[(row + Math.floor(x * ratio) + half) * 4 + 3] >= DRAWN_ALPHA;
      if (drawn && start < 0) start = x;
      else if (!drawn && start >= 0) {
        runs.push(start, y, x - start);
        start = -1;
      }
    }
  }
  return runs;
}

export function sameRuns(a, b) {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
