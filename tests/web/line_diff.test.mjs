// The island's line diff: counts against GNU diff on many random texts, the size limits and their
// rough count, the edit script's order, hunks and their context, and the diffs of the edit tools.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { Limits, lineDiff, newFileDiff, splitLines, toolDiff } from "../../web/src/island/line-diff.js";

function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// What GNU diff counts as removed ("<") and added (">") lines of a minimal diff.
async function gnuCounts(dir, oldLines, newLines) {
  const a = path.join(dir, "a");
  const b = path.join(dir, "b");
  const write = (file, lines) => fs.promises.writeFile(file, lines.length ? lines.join("\n") + "\n" : "");
  await fs.promises.mkdir(dir, { recursive: true });
  await write(a, oldLines);
  await write(b, newLines);
  const output = await new Promise((resolve, reject) => {
    execFile("diff", ["--minimal", a, b], { encoding: "utf8" }, (error, stdout, stderr) => {
      if (error && error.code !== 1) reject(new Error(stderr || String(error)));
      else resolve(stdout);
    });
  });
  let added = 0;
  let removed = 0;
  for (const line of output.split("\n")) {
    if (line.startsWith("<")) removed++;
    else if (line.startsWith(">")) added++;
  }
  return { added, removed };
}

// A text with these lines, written in one of the forms the diff must read alike (an empty last
// line needs the final newline to be a line at all).
function render(lines, form) {
  if (lines.length === 0) return "";
  const eol = form & 1 ? "\r\n" : "\n";
  return lines.join(eol) + (form & 2 || lines[lines.length - 1] === "" ? eol : "");
}

// Checks what must hold for any edit script: it rebuilds both texts, each gap lists removed lines
// before added ones, and the hunks show every change with at most `context` lines around it.
function checkScript(diff, oldLines, newLines) {
  const lines = diff.hunks.flatMap((h) => h.lines);
  const changes = lines.filter((l) => l.kind !== "context");
  assert.equal(changes.filter((l) => l.kind === "added").length, diff.added);
  assert.equal(changes.filter((l) => l.kind === "removed").length, diff.removed);
  for (const l of lines) {
    if (l.kind !== "added") assert.equal(oldLines[l.origLine - 1], l.text);
    if (l.kind !== "removed") assert.equal(newLines[l.newLine - 1], l.text);
    if (l.kind === "added") assert.equal(l.origLine, -1);
    if (l.kind === "removed") assert.equal(l.newLine, -1);
  }
  for (const h of diff.hunks) {
    let seenAdded = false;
    let lastOld = null;
    let lastNew = null;
    for (const l of h.lines) {
      if (l.kind === "context") seenAdded = false;
      if (l.kind === "added") seenAdded = true;
      if (l.kind === "removed") assert.ok(!seenAdded, "a removed line follows an added one in the same gap");
      if (l.origLine !== -1) {
        if (lastOld !== null) assert.equal(l.origLine, lastOld + 1);
        lastOld = l.origLine;
      }
      if (l.newLine !== -1) {
        if (lastNew !== null) assert.equal(l.newLine, lastNew + 1);
        lastNew = l.newLine;
      }
    }
    const first = h.lines.findIndex((l) => l.kind !== "context");
    const last = h.lines.length - 1 - [...h.lines].reverse().findIndex((l) => l.kind !== "context");
    assert.ok(first >= 0 && first <= Limits.context && h.lines.length - 1 - last <= Limits.context);
  }
}

test("added and removed counts equal GNU diff's on random texts", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pimu-diff-"));
  try {
    const random = generator(20261212);
    const alphabet = ["a", "b", "c", "d", "", "a b"];
    const pick = (n) => Array.from({ length: n }, () => alphabet[Math.floor(random() * alphabet.length)]);
    const pairs = [];
    for (let round = 0; round < 300; round++) {
      const oldLines = pick(Math.floor(random() * 14));
      // Half the pairs are edits of the old text, so long common runs occur too.
      let newLines;
      if (random() < 0.5) newLines = pick(Math.floor(random() * 14));
      else {
        newLines = [...oldLines];
        for (let k = Math.floor(random() * 4); k >= 0; k--) {
          const at = Math.floor(random() * (newLines.length + 1));
          if (random() < 0.5) newLines.splice(at, 1);
          else newLines.splice(at, 0, ...pick(1 + Math.floor(random() * 2)));
        }
      }
      pairs.push({ oldLines, newLines, forms: [Math.floor(random() * 4), Math.floor(random() * 4)] });
    }
    // GNU diff runs a few at a time: starting a process is the slow part here.
    let next = 0;
    const worker = async (w) => {
      while (next < pairs.length) {
        const pair = pairs[next++];
        pair.want = await gnuCounts(path.join(dir, String(w)), pair.oldLines, pair.newLines);
      }
    };
    await Promise.all(Array.from({ length: 8 }, (_, w) => worker(w)));

    let changed = 0;
    for (const { oldLines, newLines, forms, want } of pairs) {
      const diff = lineDiff(render(oldLines, forms[0]), render(newLines, forms[1]));
      const label = JSON.stringify([oldLines, newLines]);
      assert.deepEqual({ added: diff.added, removed: diff.removed }, want, label);
      assert.equal(diff.tooLarge, false);
      assert.equal(diff.isNewFile, false);
      checkScript(diff, oldLines, newLines);
      if (want.added + want.removed > 0) changed++;
    }
    assert.ok(changed > 200);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const show = (diff) => diff.hunks.map((h) => ({ origStart: h.origStart, newStart: h.newStart, lines: h.lines.map((l) => ({ added: "+", removed: "-", context: " " })[l.kind] + l.text) }));
const numbered = (n) => Array.from({ length: n }, (_, k) => String(k + 1));

test("the edit script's order, its tie rule, and hunks with their context", () => {
  const replace = (lines, ...at) => lines.map((l, k) => (at.includes(k + 1) ? l + "'" : l));
  const base = numbered(30);
  const cases = [
    // Equal cells step back in the old text: the old "b" goes, the new "b" comes before the "a".
    ["tie rule", "a\nb", "b\na", [{ origStart: 1, newStart: 1, lines: ["+b", " a", "-b"] }]],
    ["gap order", "a\nx\nb", "a\ny\nz\nb", [{ origStart: 1, newStart: 1, lines: [" a", "-x", "+y", "+z", " b"] }]],
    ["insert into nothing", "", "a\nb", [{ origStart: 1, newStart: 1, lines: ["+a", "+b"] }]],
    ["remove all", "a\nb\n", "", [{ origStart: 1, newStart: 1, lines: ["-a", "-b"] }]],
    ["change at the top", numbered(10).join("\n"), replace(numbered(10), 1).join("\n"), [{ origStart: 1, newStart: 1, lines: ["-1", "+1'", " 2", " 3", " 4"] }]],
    ["change at the end", numbered(10).join("\n"), replace(numbered(10), 10).join("\n"), [{ origStart: 7, newStart: 7, lines: [" 7", " 8", " 9", "-10", "+10'"] }]],
    // Six unchanged lines between two changes: their claims touch and merge.
    ["six between", base.join("\n"), replace(base, 5, 12).join("\n"), [{ origStart: 2, newStart: 2, lines: [" 2", " 3", " 4", "-5", "+5'", " 6", " 7", " 8", " 9", " 10", " 11", "-12", "+12'", " 13", " 14", " 15"] }]],
    // Seven: one line lies between the claims, two hunks.
    ["seven between", base.join("\n"), replace(base, 5, 13).join("\n"), [
      { origStart: 2, newStart: 2, lines: [" 2", " 3", " 4", "-5", "+5'", " 6", " 7", " 8"] },
      { origStart: 10, newStart: 10, lines: [" 10", " 11", " 12", "-13", "+13'", " 14", " 15", " 16"] },
    ]],
    // Line numbers of a later hunk follow the lines added before it.
    ["shifted", base.join("\n"), ["0", ...replace(base, 20)].join("\n"), [
      { origStart: 1, newStart: 1, lines: ["+0", " 1", " 2", " 3"] },
      { origStart: 17, newStart: 18, lines: [" 17", " 18", " 19", "-20", "+20'", " 21", " 22", " 23"] },
    ]],
  ];
  for (const [name, before, after, want] of cases) assert.deepEqual(show(lineDiff(before, after)), want, name);
});

test("line ends: CR LF reads as LF, one final newline is no line", () => {
  const cases = [
    ["a\r\nb\r\n", "a\nb", 0, 0],
    ["a\nb\n", "a\nb", 0, 0],
    ["a\n", "a\n\n", 1, 0],
    ["a\rb", "a\nb", 2, 1],
    ["", "x", 1, 0],
    ["x", "", 0, 1],
    ["", "", 0, 0],
    ["\n", "", 0, 1],
  ];
  for (const [before, after, added, removed] of cases) {
    const d = lineDiff(before, after);
    assert.deepEqual([d.added, d.removed], [added, removed], JSON.stringify([before, after]));
  }
  assert.deepEqual(splitLines("a\r\nb\r\n\r\n"), ["a", "b", ""]);
  assert.deepEqual(splitLines(""), []);
});

test("large texts get the rough count, without hunks", () => {
  // 300 KB in total: distinct non-empty lines only count, repeats count each time.
  const line = (k) => "line number " + k + " " + "-".repeat(60);
  const oldLines = [];
  const newLines = [];
  for (let k = 0; k < 2000; k++) {
    oldLines.push(line(k), "");
    newLines.push(k % 10 === 0 ? line(k + 100_000) : line(k), "");
  }
  newLines.push(line(100_000), line(100_000), "", "   ");
  oldLines.push(line(5));
  const before = oldLines.join("\n");
  const after = newLines.join("\n");
  assert.ok(Buffer.byteLength(before) + Buffer.byteLength(after) > 300_000);
  const d = lineDiff(before, after);
  // 200 replaced lines, the repeated new one twice more, and the blank-looking "   " line.
  assert.deepEqual(d, { added: 203, removed: 200, hunks: [], tooLarge: true, isNewFile: false });

  // The byte limit counts UTF-8 bytes: "é" is two, an emoji four.
  const at = (a, b) => lineDiff(a, b).tooLarge;
  assert.equal(at("é".repeat(51_200), "é".repeat(51_199) + "xx"), false);
  assert.equal(at("é".repeat(51_200), "é".repeat(51_200) + "x"), true);
  assert.equal(at("\u{1F600}".repeat(25_600), "\u{1F600}".repeat(25_600)), false);
  assert.equal(at("\u{1F600}".repeat(25_600), "x" + "\u{1F600}".repeat(25_600)), true);
  // Line counts together and their product.
  assert.equal(at("x", numbered(3999).join("\n")), false);
  assert.equal(at("x", numbered(4000).join("\n")), true);
  assert.equal(at(numbered(1000).join("\n"), numbered(1000).join("\n")), false);
  assert.equal(at(numbered(1000).join("\n"), numbered(1001).join("\n")), true);
  // At the product limit the table still runs (and its 16-bit cells hold the longest match).
  const big = lineDiff(numbered(1000).join("\n"), [...numbered(1000).slice(1), "new"].join("\n"));
  assert.deepEqual([big.added, big.removed, big.hunks.length], [1, 1, 2]);
});

test("new files", () => {
  assert.deepEqual(newFileDiff("a\r\nb\n"), {
    added: 2,
    removed: 0,
    hunks: [{ origStart: 0, newStart: 1, lines: [{ kind: "added", text: "a", origLine: -1, newLine: 1 }, { kind: "added", text: "b", origLine: -1, newLine: 2 }] }],
    tooLarge: false,
    isNewFile: true,
  });
  assert.deepEqual(newFileDiff(numbered(4001).join("\n")), { added: 4001, removed: 0, hunks: [], tooLarge: true, isNewFile: true });
  const huge = ("y".repeat(99) + "\n").repeat(2049);
  assert.deepEqual(newFileDiff(huge), { added: 2049, removed: 0, hunks: [], tooLarge: true, isNewFile: true });
  assert.equal(newFileDiff(numbered(4000).join("\n")).tooLarge, false);
});

test("the diffs of the edit tools", () => {
  const big = "z".repeat(210_000);
  const counts = (d) => (d === null ? null : { path: d.path, added: d.added, removed: d.removed, hunks: d.hunks.length, tooLarge: d.tooLarge, isNewFile: d.isNewFile });
  const cases = [
    ["Edit", { file_path: "/p/a.js", old_string: "a\nb", new_string: "a\nc" }, { path: "/p/a.js", added: 1, removed: 1, hunks: 1, tooLarge: false, isNewFile: false }],
    ["Edit", { file_path: "/p/a.js", old_string: "", new_string: "x" }, { path: "/p/a.js", added: 1, removed: 0, hunks: 1, tooLarge: false, isNewFile: false }],
    ["Edit", { file_path: "/p/a.js", old_string: "", new_string: "" }, null],
    ["Edit", { file_path: "/p/a.js", old_string: "same", new_string: "same" }, null],
    ["Edit", { file_path: "/p/a.js", old_string: 1, new_string: "x" }, null],
    ["Edit", { old_string: "a", new_string: "b" }, null],
    ["MultiEdit", { file_path: "/p/m.js", edits: [{ old_string: "a", new_string: "b" }, { old_string: "c\nd", new_string: "c" }, { old_string: 5, new_string: "x" }, null] },
      { path: "/p/m.js", added: 1, removed: 2, hunks: 2, tooLarge: false, isNewFile: false }],
    ["MultiEdit", { file_path: "/p/m.js", edits: [{ old_string: "a", new_string: "b" }, { old_string: big, new_string: big + "\nq" }] },
      { path: "/p/m.js", added: 2, removed: 1, hunks: 1, tooLarge: true, isNewFile: false }],
    ["MultiEdit", { file_path: "/p/m.js", edits: [{ old_string: "a", new_string: "a" }, { old_string: "x\r\ny", new_string: "x\ny\n" }] }, null],
    ["MultiEdit", { file_path: "/p/m.js", edits: [] }, null],
    ["MultiEdit", { file_path: "/p/m.js", edits: "x" }, null],
    ["Write", { file_path: "/p/new.txt", content: "one\ntwo\n" }, { path: "/p/new.txt", added: 2, removed: 0, hunks: 1, tooLarge: false, isNewFile: true }],
    ["Write", { file_path: "/p/new.txt", content: "" }, null],
    ["Write", { file_path: "/p/new.txt" }, null],
    ["Read", { file_path: "/p/a.js" }, null],
    ["Edit", null, null],
  ];
  for (const [tool, input, want] of cases) assert.deepEqual(counts(toolDiff(tool, input)), want, `${tool} ${JSON.stringify(input)?.slice(0, 80)}`);
});
