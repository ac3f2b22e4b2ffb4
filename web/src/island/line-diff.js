// The line diff the island shows for an agent's file edits. It runs in the page on every edit, so
// large texts get only a rough count of the changed lines.
export const Limits = {
  // UTF-8 bytes of both texts together.
  bytes: 204_800,
  // Lines of both texts together, and their product (the cells of the table).
  lines: 4_000,
  product: 1_000_000,
  // Unchanged lines shown around each change.
  context: 3,
};

function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// Lines of a text: CR LF reads as LF, and the empty piece after a final newline is no line. An
// empty text has no lines (so inserting into nothing removes nothing).
export function splitLines(text) {
  if (text === "") return [];
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines;
}

function roughCount(oldLines, newLines) {
  const oldSet = new Set(oldLines);
  const newSet = new Set(newLines);
  let added = 0;
  let removed = 0;
  for (const line of newLines) if (line !== "" && !oldSet.has(line)) added++;
  for (const line of oldLines) if (line !== "" && !newSet.has(line)) removed++;
  return { added, removed, hunks: [], tooLarge: true, isNewFile: false };
}

// The edit script of a longest common subsequence, in text order: between two matched lines the
// removed old lines, then the added new lines, then the match.
function editScript(a, b) {
  const n = a.length;
  const m = b.length;
  // Lines as small numbers, so the table compares integers.
  const ids = new Map();
  const idOf = (line) => {
    let id = ids.get(line);
    if (id === undefined) ids.set(line, (id = ids.size));
    return id;
  };
  const x = Int32Array.from(a, idOf);
  const y = Int32Array.from(b, idOf);
  const w = m + 1;
  const table = new Uint16Array((n + 1) * w);
  for (let i = 1; i <= n; i++) {
    const row = i * w;
    const up = row - w;
    const xi = x[i - 1];
    for (let j = 1; j <= m; j++) {
      if (xi === y[j - 1]) table[row + j] = table[up + j - 1] + 1;
      else {
        const above = table[up + j];
        const left = table[row + j - 1];
        table[row + j] = above >= left ? above : left;
      }
    }
  }
  // Walk back from the ends; each gap collects its removed and added lines, then its match.
  const reversed = [];
  let removed = [];
  let added = [];
  const flush = () => {
    // Both were collected from the end backwards, as `reversed` wants them.
    for (const line of added) reversed.push(line);
    for (const line of removed) reversed.push(line);
    removed = [];
    added = [];
  };
  let i = n;
  let j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && x[i - 1] === y[j - 1]) {
      flush();
      reversed.push({ kind: "context", text: a[i - 1], origLine: i, newLine: j });
      i--;
      j--;
    } else if (i > 0 && (j === 0 || table[(i - 1) * w + j] >= table[i * w + j - 1])) {
      removed.push({ kind: "removed", text: a[i - 1], origLine: i, newLine: -1 });
      i--;
    } else {
      added.push({ kind: "added", text: b[j - 1], origLine: -1, newLine: j });
      j--;
    }
  }
  flush();
  return reversed.reverse();
}

// Each change claims the lines `context` before and after it; claims that overlap or touch merge.
function hunksOf(script, context) {
  const ranges = [];
  for (let k = 0; k < script.length; k++) {
    if (script[k].kind === "context") continue;
    const start = Math.max(0, k - context);
    const end = Math.min(script.length - 1, k + context);
    const last = ranges[ranges.length - 1];
    if (last && start <= last.end + 1) last.end = Math.max(last.end, end);
    else ranges.push({ start, end });
  }
  return ranges.map(({ start, end }) => {
    const lines = script.slice(start, end + 1);
    const orig = lines.find((l) => l.origLine !== -1);
    const next = lines.find((l) => l.newLine !== -1);
    return { origStart: orig ? orig.origLine : 1, newStart: next ? next.newLine : 1, lines };
  });
}

export function lineDiff(oldText, newText) {
  const before = typeof oldText === "string" ? oldText : "";
  const after = typeof newText === "string" ? newText : "";
  const a = splitLines(before);
  const b = splitLines(after);
  if (utf8Length(before) + utf8Length(after) > Limits.bytes) return roughCount(a, b);
  if (a.length + b.length > Limits.lines || a.length * b.length > Limits.product) return roughCount(a, b);
  const script = editScript(a, b);
  let added = 0;
  let removed = 0;
  for (const line of script) {
    if (line.kind === "added") added++;
    else if (line.kind === "removed") removed++;
  }
  return { added, removed, hunks: hunksOf(script, Limits.context), tooLarge: false, isNewFile: false };
}

export function newFileDiff(text) {
  const content = typeof text === "string" ? text : "";
  const lines = splitLines(content);
  if (utf8Length(content) > Limits.bytes || lines.length > Limits.lines) {
    return { added: lines.length, removed: 0, hunks: [], tooLarge: true, isNewFile: true };
  }
  const hunkLines = lines.map((line, k) => ({ kind: "added", text: line, origLine: -1, newLine: k + 1 }));
  return {
    added: lines.length,
    removed: 0,
    hunks: hunkLines.length ? [{ origStart: 0, newStart: 1, lines: hunkLines }] : [],
    tooLarge: false,
    isNewFile: true,
  };
}

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The diff one file-editing tool call made, with the file's `path`; null when the call edits no
// file or changes no line.
export function toolDiff(toolName, toolInput) {
  if (!isRecord(toolInput) || typeof toolInput.file_path !== "string") return null;
  const input = toolInput;
  let diff = null;
  if (toolName === "Edit") {
    if (typeof input.old_string !== "string" || typeof input.new_string !== "string") return null;
    if (input.old_string === "" && input.new_string === "") return null;
    diff = lineDiff(input.old_string, input.new_string);
  } else if (toolName === "MultiEdit") {
    if (!Array.isArray(input.edits) || input.edits.length === 0) return null;
    diff = { added: 0, removed: 0, hunks: [], tooLarge: false, isNewFile: false };
    for (const edit of input.edits) {
      if (!isRecord(edit) || typeof edit.old_string !== "string" || typeof edit.new_string !== "string") continue;
      const one = lineDiff(edit.old_string, edit.new_string);
      diff.added += one.added;
      diff.removed += one.removed;
      diff.hunks.push(...one.hunks);
      diff.tooLarge = diff.tooLarge || one.tooLarge;
    }
  } else if (toolName === "Write") {
    if (typeof input.content !== "string" || input.content === "") return null;
    diff = newFileDiff(input.content);
  } else return null;
  if (diff.added === 0 && diff.removed === 0) return null;
  return { ...diff, path: input.file_path };
}
