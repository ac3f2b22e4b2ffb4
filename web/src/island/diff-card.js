// The file diff shown in the overview's left card: a head with the way back, the counts and the
// button that opens the file in the editor, and the changed lines of every hunk below it.
import { tr } from "../i18n.js";
import { el, icon } from "../shortcuts.js";
import { lastPathPart } from "./agent-text.js";

const SIGN = { added: "+", removed: "\u2212", context: " " };

// Builds the card for `diff`; `onBack` and `onOpen(path)` answer the two buttons.
export function buildDiffCard(diff, { onBack, onOpen }) {
  const back = el(
    "button",
    { class: "diff-back", title: tr("Back") },
    icon("chevronLeft", 12),
    el("span", { class: "diff-name", text: lastPathPart(diff.path) || String(diff.path ?? "") }),
  );
  back.addEventListener("click", onBack);
  const open = el("button", { class: "diff-open", title: tr("Open in VS Code") }, icon("arrowUpRight", 12));
  open.addEventListener("click", () => onOpen(diff.path));
  const counts = el(
    "span",
    { class: "diff-counts" },
    diff.added > 0 ? el("span", { class: "added", text: "+" + diff.added }) : null,
    diff.removed > 0 ? el("span", { class: "removed", text: SIGN.removed + diff.removed }) : null,
  );

  const body = el("div", { class: "diff-body" });
  const hunks = Array.isArray(diff.hunks) ? diff.hunks : [];
  const lineCount = hunks.reduce((n, h) => n + (Array.isArray(h.lines) ? h.lines.length : 0), 0);
  if (diff.tooLarge) body.append(el("div", { class: "diff-note", text: tr("Diff too large") }));
  else if (lineCount === 0) body.append(el("div", { class: "diff-note", text: tr("No changes") }));
  else {
    for (const hunk of hunks) {
      const lines = Array.isArray(hunk.lines) ? hunk.lines : [];
      if (!lines.length) continue;
      body.append(
        el(
          "div",
          { class: "diff-hunk" },
          lines.map((line) => {
            const kind = Object.hasOwn(SIGN, line.kind) ? line.kind : "context";
            return el(
              "div",
              { class: "diff-line " + kind },
              el("span", { class: "sign", text: SIGN[kind] }),
              el("span", { class: "code", text: String(line.text ?? "") }),
            );
          }),
        ),
      );
    }
  }
  return el("div", { class: "diff-card" }, el("div", { class: "diff-head" }, back, counts, open), body);
}
