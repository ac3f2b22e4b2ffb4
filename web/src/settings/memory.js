// The Memory page: importing what another assistant knows about the user through a fixed prompt,
// and the list of what Pimu remembers, to search, copy and prune.
import { bridge } from "../bridge.js";
import { markKey, tr, trCount } from "../i18n.js";
import { copyText } from "../island/markdown.js";
import { el } from "../shortcuts.js";
import { button, fill, hint, input, menu, notice, row, section } from "./controls.js";
import { stripErrorPrefix } from "./state.js";

const CATEGORIES = ["Instructions", "Identity", "Career", "Projects", "Preferences", "Notes"];
const CATEGORY_NAMES = {
  Instructions: markKey("Instructions"),
  Identity: markKey("Identity"),
  Career: markKey("Career"),
  Projects: markKey("Projects"),
  Preferences: markKey("Preferences"),
  Notes: markKey("Notes"),
};
const COPIED_MS = 1800;

// The new-chat pages of the three services the prompt is meant for.
const SERVICES = [
  ["ChatGPT", "https://chatgpt.com/"],
  ["Claude", "https://claude.ai/new"],
  ["Gemini", "https://gemini.google.com/app"],
];

// Pasted into another assistant, which answers in the layout the import reads back. English on
// purpose: its five categories are the memory's own.
export const EXPORT_PROMPT = [
  "Export all of my stored memories and any context you've learned about me from past conversations. Preserve my words verbatim where possible, especially for instructions and preferences.",
  "## Categories (output in this order):",
  '1. **Instructions**: Rules I\'ve explicitly asked you to follow going forward — tone, format, style, "always do X", "never do Y", and corrections to your behavior. Only include rules from stored memories, not from conversations.',
  "2. **Identity**: Name, age, location, education, family, relationships, languages, and personal interests.",
  "3. **Career**: Current and past roles, companies, and general skill areas.",
  "4. **Projects**: Projects I meaningfully built or committed to. Ideally ONE entry per project. Include what it does, current status, and any key decisions. Use the project name or a short descriptor as the first words of the entry.",
  "5. **Preferences**: Opinions, tastes, and working-style preferences that apply broadly.",
  "## Format:",
  "Use section headers for each category. Within each category, list one entry per line, sorted by oldest date first. Format each line as:",
  "[YYYY-MM-DD] - Entry content here.",
  "If no date is known, use [unknown] instead.",
  "## Output:\n- Wrap the entire export in a single code block for easy copying.\n- After the code block, state whether this is the complete set or if more remain.",
].join("\n\n");

const asList = (value) => (Array.isArray(value) ? value : []);
const categoryName = (category) => tr(CATEGORY_NAMES[category] ?? category);

// Copies the text and shows "Copied" on the button for a moment; a refused copy does nothing. A
// second copy meanwhile starts the moment again, and the button's own words always come back.
const copiedTimers = new WeakMap();
async function copyWithFeedback(node, text) {
  if (!(await copyText(text))) return;
  if (!copiedTimers.has(node)) node.dataset.label = node.textContent;
  clearTimeout(copiedTimers.get(node));
  node.textContent = tr("Copied");
  copiedTimers.set(
    node,
    setTimeout(() => {
      copiedTimers.delete(node);
      node.textContent = node.dataset.label;
    }, COPIED_MS),
  );
}

const sameEntry = (a, b) => a && b && a.text === b.text && a.category === b.category && a.date === b.date && a.source === b.source;

// Forgets the entry the user clicked. The back end deletes by position, and the list may have
// changed since it was drawn (the chat remembers meanwhile, another entry was forgotten): the
// position is looked up again in the current list, and an entry no longer there is left alone.
async function forgetEntry(entry) {
  const index = asList(await bridge.memoryList()).findIndex((e) => sameEntry(e, entry));
  if (index < 0) return;
  await bridge.memoryDelete(index);
}

// "Found 3 memories: 2 identity, 1 projects." in the order of each category's first entry.
function foundText(entries) {
  const counts = new Map();
  for (const e of entries) counts.set(e.category, (counts.get(e.category) ?? 0) + 1);
  const parts = [...counts].map(([category, n]) => n + " " + categoryName(category).toLowerCase());
  return trCount("Found {0} memory: {1}.", "Found {0} memories: {1}.", entries.length, { 0: entries.length, 1: parts.join(", ") });
}

function sourceText(source) {
  if (source === "you") return tr("Told to Pimu");
  if (source === "model") return tr("Saved by Pimu AI");
  if (source === "import") return tr("Imported");
  return source.charAt(0).toUpperCase() + source.slice(1);
}

function entryRow(entry, redraw) {
  const dated = entry.date === "unknown" ? "" : entry.date + " · ";
  const forget = el("button", { type: "button", class: "btn icon forget", text: "×", title: tr("Forget this") });
  forget.addEventListener("click", async () => {
    try {
      await forgetEntry(entry);
    } catch {
      // The list is drawn again from the back end either way.
    }
    redraw();
  });
  return el("div", { class: "row memory-entry" }, el("div", { class: "memory-text" }, el("span", { text: entry.text, dir: "auto" }), hint(dated + sourceText(String(entry.source)))), forget);
}

// The window keeps its page while hidden, and the chat may have remembered something meanwhile:
// the list of the page as last built is drawn again each time the window shows.
let redrawShownList = null;
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && redrawShownList) redrawShownList();
});

function listSection() {
  const search = input("search", tr("Search memories"));
  search.setAttribute("dir", "auto");
  const list = el("div", { class: "memory-list" });
  let drawn = 0;
  const redraw = async () => {
    const mine = ++drawn;
    const entries = asList(await bridge.memoryList());
    if (mine !== drawn) return; // a newer redraw is on its way
    const wanted = search.value.trim().toLowerCase();
    if (!entries.length) {
      fill(list, hint(tr("Nothing yet. Tell Pimu “remember that…”, or import from another AI above.")));
      return;
    }
    const blocks = [];
    for (const category of CATEGORIES) {
      const matches = entries.filter((e) => e.category === category && String(e.text).toLowerCase().includes(wanted));
      if (!matches.length) continue;
      blocks.push(el("h3", { text: categoryName(category) + " · " + matches.length }));
      for (const e of matches) blocks.push(entryRow(e, redraw));
    }
    fill(list, ...blocks);
  };
  search.addEventListener("input", redraw);
  redrawShownList = redraw;
  const copyAll = button(tr("Copy all"), async () => copyWithFeedback(copyAll, (await bridge.memoryExport()) ?? ""));
  const forgetAll = button(
    tr("Forget everything"),
    async () => {
      if (!window.confirm(tr("Forget everything Pimu remembers about you? This can't be undone."))) return;
      try {
        await bridge.memoryClear();
      } catch {
        // Drawn again from what the back end holds.
      }
      redraw();
    },
    "danger",
  );
  redraw();
  return {
    redraw,
    node: section(tr("What Pimu remembers"), hint(tr("Kept only on this computer. Instructions are rules Pimu always follows; the rest helps it know you.")), el("div", { class: "row memory-tools" }, search, copyAll, forgetAll), list),
  };
}

function importSection(redrawList) {
  let source = "chatgpt";
  const sources = [
    ["chatgpt", "ChatGPT"],
    ["claude", "Claude"],
    ["gemini", "Gemini"],
    ["import", tr("Other")],
  ];
  const area = el("textarea", { rows: "8", placeholder: tr("Paste the answer here…"), class: "memory-paste", dir: "auto" });
  const found = hint("");
  found.classList.add("memory-found");
  const messages = el("div", { class: "messages" });
  const add = button(tr("Add to Pimu's memory"), async () => {
    fill(messages);
    try {
      const added = await bridge.memoryImport(area.value, source);
      fill(messages, notice("ok", trCount("Added {0} new memory.", "Added {0} new memories.", added, { 0: added })));
      area.value = "";
      found.textContent = "";
      add.disabled = true;
      redrawList();
    } catch (error) {
      fill(messages, notice("err", stripErrorPrefix(error)));
    }
  }, "primary");
  add.disabled = true;
  let previewed = 0;
  const preview = async () => {
    const mine = ++previewed;
    if (!area.value.trim()) {
      found.textContent = "";
      add.disabled = true;
      return;
    }
    const entries = asList(await bridge.memoryImportPreview(area.value, source));
    if (mine !== previewed) return;
    add.disabled = entries.length === 0;
    found.textContent = entries.length ? foundText(entries) : tr("Nothing found yet: paste the whole answer, with its section headers.");
  };
  area.addEventListener("input", preview);
  const copyPrompt = button(tr("Copy prompt"), () => copyWithFeedback(copyPrompt, EXPORT_PROMPT), "primary");
  const ask = SERVICES.map(([name, url]) => button(name, () => bridge.openUrl(url)));
  return section(
    tr("Import from another AI"),
    hint(tr("Bring what ChatGPT, Claude or Gemini know about you. Copy the prompt, paste it into a chat there, then paste its answer below. Everything stays on this computer.")),
    row(tr("1. Copy the prompt"), copyPrompt),
    row(tr("2. Ask it there"), ...ask),
    row(
      tr("3. Paste the answer from"),
      menu(sources, source, (value) => {
        source = value;
        preview();
      }),
    ),
    area,
    found,
    el("div", { class: "row buttons" }, add),
    messages,
  );
}

export function memoryPage() {
  const list = listSection();
  return [importSection(list.redraw), list.node];
}
