// What an approval card shows of the text it approves: all of it, with every character that would
// not show as itself made visible (line breaks, tabs, escapes, bidi overrides, zero-width and odd
// spaces), and the notes the back end read from it (chained commands, interpreters, an address
// hiding its host) as translated warning lines. Nothing here is cut.
import { tr } from "../i18n.js";
import { el } from "../shortcuts.js";

// Characters that do not show as themselves: controls, format characters (bidi controls,
// zero-width ones), line and paragraph separators, spaces other than the plain one, surrogates,
// private use and unassigned code points.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}\p{Cs}\p{Co}\p{Cn}]/u;

function codePoint(c) {
  return "U+" + c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
}

// The mark that stands for a hidden character.
export function markOf(c) {
  if (c === "\n") return "⏎";
  if (c === "\t") return "⇥";
  const n = c.codePointAt(0);
  if (n < 0x20) return String.fromCodePoint(0x2400 + n); // ␀ … ␛ …
  if (n === 0x7f) return "␡";
  return "⟨" + codePoint(c) + "⟩";
}

// The text as runs: {text} shown as written, {mark, of} for a hidden character. A line break
// keeps its mark and then breaks the line.
export function visibleRuns(text) {
  const runs = [];
  let plain = "";
  for (const c of String(text ?? "")) {
    if (c === " " || !HIDDEN.test(c)) {
      plain += c;
      continue;
    }
    if (plain) runs.push({ text: plain });
    plain = "";
    runs.push({ mark: markOf(c), of: codePoint(c) });
    if (c === "\n") runs.push({ text: "\n" });
  }
  if (plain) runs.push({ text: plain });
  return runs;
}

// The same as one plain text, for copies that carry no styling (the phone's card).
export function visibleText(text) {
  return visibleRuns(text)
    .map((r) => (r.mark ? r.mark : r.text))
    .join("");
}

// The characters a row of the code box holds at the island's open width.
export const CODE_COLUMNS = 58;

// Roughly how many rows the code box needs at `columns` characters a row.
export function visibleRows(text, columns) {
  let rows = 0;
  for (const line of visibleText(text).split("\n")) rows += Math.max(1, Math.ceil(Array.from(line).length / columns));
  return rows;
}

// The warning line of each note the back end sends: {kind, detail}.
const NOTE_TEXTS = {
  chain: () => tr("Runs more than one command, one after another."),
  pipe: () => tr("Hands one program's output to another."),
  substitution: () => tr("Runs commands inside the command, in $( ) or backticks."),
  interpreter: (detail) => tr("Hands text to {programs} to run as code.", { programs: detail }),
  lines: () => tr("Spans several lines: every line runs."),
  keys: () => tr("Each line break presses Enter."),
  userinfo: (detail) => tr("The text before “@” is not the site: this opens {host}.", { host: detail }),
  unreadable: () => tr("This address is not written the usual way: check where it leads."),
  truncated: () => tr("Too long to show here in full: answer it in the terminal."),
};

export function noteTexts(notes) {
  if (!Array.isArray(notes)) return [];
  const texts = [];
  for (const note of notes) {
    const text = note && NOTE_TEXTS[note.kind];
    if (typeof text !== "function") continue;
    texts.push(text(visibleText(typeof note.detail === "string" ? note.detail : "")));
  }
  return texts;
}

// The code box: the whole text, wrapped, scrolling when long.
export function codeBox(text, danger) {
  const body = el("div", { class: "code-text", dir: "ltr" });
  for (const run of visibleRuns(text)) {
    body.append(run.mark ? el("span", { class: "mark", title: run.of, text: run.mark }) : document.createTextNode(run.text));
  }
  return el("div", { class: "code-box" + (danger ? " danger" : ""), tabindex: "0" }, body);
}

export function notesList(notes) {
  const texts = noteTexts(notes);
  if (!texts.length) return null;
  return el(
    "ul",
    { class: "card-notes" },
    texts.map((text) => el("li", { text })),
  );
}
