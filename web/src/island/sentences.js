// The sentence splitter the spoken answer is cut with: complete sentences from a start index of a
// growing answer, so that speech can begin before the answer is finished.

// Words after which a full stop does not end the sentence (lower case, without the stop).
export const ABBREVIATIONS = Object.freeze(
  new Set(["mr", "mrs", "ms", "dr", "st", "sr", "jr", "vs", "etc", "eg", "ie", "e.g", "i.e", "no", "fig", "approx", "inc", "ltd", "co"]),
);

const ENDS = new Set([".", "!", "?", "…", "।"]);
const MIN_CHARS = 12;
const LEADING_MARKS = /^[([{"'“‘«]+/u;

const isSpace = (c) => c !== undefined && /\s/u.test(c);
const length = (s) => [...s].length;
const words = (s) => s.split(/\s+/u).filter(Boolean).length;

// Whether the full stop at `dot` follows a single letter or an abbreviation.
function abbreviationBefore(text, dot) {
  let from = dot;
  while (from > 0 && !isSpace(text[from - 1])) from--;
  const word = text.slice(from, dot).replace(LEADING_MARKS, "").toLowerCase();
  return length(word) === 1 || ABBREVIATIONS.has(word);
}

// The end of the next sentence at or after `from`: {end (index after the piece), next (index after
// its terminator), lineBreak}, or null when the text holds no complete sentence there.
function nextEnd(text, from) {
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === "\n") return { end: i, next: i + 1, lineBreak: true };
    if (!ENDS.has(c) || !isSpace(text[i + 1])) continue;
    if (c === "." && abbreviationBefore(text, i)) continue;
    return { end: i + 1, next: i + 1, lineBreak: false };
  }
  return null;
}

// The complete sentences of `text` after `start`, and the index the next call starts from. A
// piece is taken when it has at least 12 characters, or when it is the answer's first sentence,
// ends with its punctuation and has at least two words; a shorter piece stays joined to what follows.
export function splitSentences(text, start = 0) {
  const s = String(text ?? "");
  const sentences = [];
  let begin = start;
  let scan = start;
  for (;;) {
    const found = nextEnd(s, scan);
    if (found === null) break;
    const piece = s.slice(begin, found.end).trim();
    const first = s.slice(0, begin).trim() === "";
    if (piece === "") {
      begin = found.next;
    } else if (length(piece) >= MIN_CHARS || (!found.lineBreak && first && words(piece) >= 2)) {
      sentences.push(piece);
      begin = found.next;
    }
    scan = found.next;
  }
  while (begin < s.length && isSpace(s[begin])) begin++;
  return { sentences, next: begin };
}
