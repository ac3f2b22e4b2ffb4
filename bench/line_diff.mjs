// Times the island's line diff (web/src/island/line-diff.js) at its limits, in Node's V8 (the
// engine of the page's web view family): the largest table it builds (1,000 x 1,000 lines), the
// most lines it takes (4,000 together), the rough count at 200 KiB, and a new file of 4,000 lines.
//   node bench/line_diff.mjs [rounds]
import { lineDiff, newFileDiff, toolDiff } from "../web/src/island/line-diff.js";

const rounds = Number(process.argv[2] || 30);
const lines = (n, tag, width = 40) => Array.from({ length: n }, (_, k) => (tag + k + " ").padEnd(width, "x"));
const edit = (list, every) => list.map((l, k) => (k % every === 0 ? l + " changed" : l));

const a1000 = lines(1000, "line ");
const scenarios = [
  ["table at the product limit: 1,000 x 1,000 lines, every 10th changed", a1000.join("\n"), edit(a1000, 10).join("\n")],
  ["table at the product limit: 1,000 x 1,000 lines, all different", a1000.join("\n"), lines(1000, "other ").join("\n")],
  ["4,000 lines together: 250 x 3,750 (937,500 cells)", lines(250, "l ").join("\n"), lines(3750, "l ").join("\n")],
  ["rough count: 2 x 100 KiB (2,500 lines each)", lines(2500, "r ", 41).join("\n"), edit(lines(2500, "r ", 41), 7).join("\n")],
  ["over the line limit: 2 x 2,100 short lines", lines(2100, "s", 8).join("\n"), edit(lines(2100, "s", 8), 3).join("\n")],
];

const pct = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const rows = [];
for (const [name, before, after] of scenarios) {
  lineDiff(before, after);
  const times = [];
  let result = null;
  for (let r = 0; r < rounds; r++) {
    const t0 = process.hrtime.bigint();
    result = lineDiff(before, after);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((x, y) => x - y);
  rows.push({ name, min: times[0], median: pct(times, 0.5), p95: pct(times, 0.95), kind: result.tooLarge ? "rough" : `${result.hunks.length} hunks`, counts: `+${result.added} -${result.removed}` });
}
{
  const content = lines(4000, "n ").join("\n");
  const times = [];
  for (let r = 0; r < rounds; r++) {
    const t0 = process.hrtime.bigint();
    toolDiff("Write", { file_path: "/p/f", content });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((x, y) => x - y);
  rows.push({ name: "new file of 4,000 lines", min: times[0], median: pct(times, 0.5), p95: pct(times, 0.95), kind: `${newFileDiff(content).hunks.length} hunk`, counts: "+4000" });
}

console.log(`| scenario | min ms | median ms | p95 ms | result |`);
console.log(`|---|---|---|---|---|`);
for (const r of rows) console.log(`| ${r.name} | ${r.min.toFixed(2)} | ${r.median.toFixed(2)} | ${r.p95.toFixed(2)} | ${r.kind}, ${r.counts} |`);
console.log(`\nrounds ${rounds}`);
