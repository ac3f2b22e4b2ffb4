// The answer text renderer: the small Markdown subset the assistant's answers use (code fences,
// headings, rules, quotes, bullet and numbered lists, paragraphs; inline code, strong, emphasis and
// links). Answers are outside text: they become text nodes and checked attribute values only, never
// HTML, and a link opens only when its address is http or https.
import { icon } from "../shortcuts.js";
import { msg } from "../i18n.js";

export const Timing = {
  // How long a code block's copy button shows its check.
  copiedMs: 1500,
};

const FENCE = "```";
const WORD = /[\p{L}\p{N}_]/u;

// ---- blocks ---------------------------------------------------------------------------------------

// The blocks of a text: {type: "code", lang, text} | {type: "heading", level, text} | {type: "rule"}
// | {type: "quote", text} | {type: "item", bullet, indent, text} | {type: "paragraph", text}.
export function parseBlocks(source) {
  const lines = String(source ?? "")
    .replace(/\r\n?/g, "\n")
    .split("\n");
  const blocks = [];
  let paragraph = null;
  const endParagraph = () => {
    if (paragraph !== null) blocks.push({ type: "paragraph", text: paragraph.join("\n") });
    paragraph = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith(FENCE)) {
      endParagraph();
      const lang = line.slice(FENCE.length).trim();
      const body = [];
      for (i++; i < lines.length && !lines[i].startsWith(FENCE); i++) body.push(lines[i]);
      blocks.push({ type: "code", lang, text: body.join("\n") });
      continue;
    }
    const block = lineBlock(line);
    if (block === undefined) {
      if (line.trim() === "") endParagraph();
      else (paragraph ??= []).push(line);
      continue;
    }
    endParagraph();
    if (block !== null) blocks.push(block);
  }
  endParagraph();
  return blocks;
}

// The block a single line starts: a block, null for one that is dropped (an empty heading), or
// undefined for paragraph text and blank lines.
function lineBlock(line) {
  const heading = /^(#+)(?:[ \t](.*))?$/.exec(line);
  if (heading) {
    const text = (heading[2] ?? "").trim();
    return text === "" ? null : { type: "heading", level: Math.min(6, heading[1].length), text };
  }
  const trimmed = line.trim();
  if (trimmed === "---" || trimmed === "***" || trimmed === "___") return { type: "rule" };
  if (trimmed === ">" || trimmed.startsWith("> ")) return { type: "quote", text: trimmed.slice(2).trim() };
  const item = /^([ \t]*)(?:([-*+])[ \t]|(\d+)\.[ \t])(.*)$/.exec(line);
  if (item) {
    const bullet = item[2] ? "•" : item[3] + ".";
    return { type: "item", bullet, indent: Math.floor(item[1].length / 2), text: item[4].trim() };
  }
  return undefined;
}

// ---- inline ---------------------------------------------------------------------------------------

// The inline pieces of a text, left to right: {type: "text", text} | {type: "code", text} |
// {type: "strong" | "em", children} | {type: "link", href, children} (href null when the address
// is not http or https: the link shows as its text).
export function parseInline(text) {
  const out = [];
  let plain = "";
  const flush = () => {
    if (plain !== "") out.push({ type: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const found = inlineAt(text, i);
    if (found === null) {
      plain += text[i];
      i++;
      continue;
    }
    flush();
    out.push(found.node);
    i = found.end;
  }
  flush();
  return out;
}

function inlineAt(s, i) {
  const c = s[i];
  if (c === "`") {
    const close = s.indexOf("`", i + 1);
    if (close > i + 1 && !s.slice(i + 1, close).includes("\n")) return { node: { type: "code", text: s.slice(i + 1, close) }, end: close + 1 };
    return null;
  }
  if ((c === "*" || c === "_") && s[i + 1] === c) {
    const close = s.indexOf(c + c, i + 2);
    if (close > i + 2) return { node: { type: "strong", children: parseInline(s.slice(i + 2, close)) }, end: close + 2 };
  }
  if (c === "*") return emphasis(s, i, "*");
  if (c === "_" && !(i > 0 && WORD.test(s[i - 1]))) return emphasis(s, i, "_");
  if (c === "[") return link(s, i);
  return null;
}

// Emphasis: the content does not start with a blank; an underscore's closing mark is not followed
// by a word character (so snake_case_names stay as they are). Doubled marks are skipped over.
function emphasis(s, i, mark) {
  if (i + 1 >= s.length || /\s/.test(s[i + 1])) return null;
  for (let j = i + 1; j < s.length; j++) {
    if (s[j] !== mark) continue;
    if (s[j + 1] === mark) {
      j++;
      continue;
    }
    if (mark === "_" && j + 1 < s.length && WORD.test(s[j + 1])) continue;
    if (j === i + 1) return null;
    return { node: { type: "em", children: parseInline(s.slice(i + 1, j)) }, end: j + 1 };
  }
  return null;
}

function link(s, i) {
  const close = s.indexOf("]", i + 1);
  if (close < 0 || s[close + 1] !== "(") return null;
  const end = s.indexOf(")", close + 2);
  if (end < 0) return null;
  const href = webAddress(s.slice(close + 2, end).trim());
  return { node: { type: "link", href, children: parseInline(s.slice(i + 1, close)) }, end: end + 1 };
}

// The address when it is an http or https URL, else null.
export function webAddress(text) {
  if (!/^https?:\/\//i.test(text)) return null;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

// The host a link opens, as the browser reads its address (an international name in its ASCII
// form, so that look-alike letters show), or null when the link's text is that host already.
export function linkHost(href, children) {
  let host;
  try {
    host = new URL(href).hostname;
  } catch {
    return null;
  }
  const text = plainText(children).trim().toLowerCase();
  return text === host || text === "www." + host || "www." + text === host ? null : host;
}

function plainText(pieces) {
  return pieces.map((p) => (p.type === "text" || p.type === "code" ? p.text : plainText(p.children || []))).join("");
}

// ---- the DOM --------------------------------------------------------------------------------------

function node(tag, className, ...children) {
  const n = document.createElement(tag);
  if (className) n.className = className;
  for (const c of children) n.append(c);
  return n;
}

function inlineNodes(pieces, actions) {
  return pieces.map((p) => {
    switch (p.type) {
      case "text":
        return document.createTextNode(p.text);
      case "code":
        return node("code", "md-code", p.text);
      case "strong":
        return node("strong", null, ...inlineNodes(p.children, actions));
      case "em":
        return node("em", null, ...inlineNodes(p.children, actions));
      default: {
        const inner = inlineNodes(p.children, actions);
        if (p.href === null) return node("span", "md-link-text", ...inner);
        // The host the link really opens stands beside its text, so that no click opens a
        // target the text hides ("[bank](https://bank.example@evil.example)").
        const host = linkHost(p.href, p.children);
        const a = node("a", "md-link", ...inner, ...(host ? [node("span", "md-link-host", host)] : []));
        a.href = p.href;
        a.title = p.href;
        a.addEventListener("click", (e) => {
          e.preventDefault();
          actions.openUrl(p.href);
        });
        return a;
      }
    }
  });
}

// Copies the text to the system clipboard, falling back to a hidden text field and the copy
// command when the clipboard interface is missing or refuses. Answers whether it worked.
export async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused (no focus, no permission): the copy command below usually still works.
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.className = "clipboard-field";
  field.style.position = "fixed";
  field.style.left = "-9999px";
  field.style.opacity = "0";
  document.body.append(field);
  field.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  field.remove();
  return ok;
}

// A copy button that shows a check (and `doneLabel`) for `ms` after a successful copy.
export function copyButton(getText, { label, doneLabel, ms, copy = copyText, later = setTimeout }) {
  const button = node("button", "copy-button");
  const show = (done) => {
    button.replaceChildren(icon(done ? "check" : "copyLine", 12), node("span", null, String(done ? doneLabel : label)));
    button.classList.toggle("done", done);
  };
  show(false);
  let timer = null;
  button.addEventListener("click", async (e) => {
    e.stopPropagation();
    if (!(await copy(getText()))) return;
    show(true);
    clearTimeout(timer);
    timer = later(() => show(false), ms);
  });
  return button;
}

function blockNode(block, actions) {
  switch (block.type) {
    case "code": {
      const code = node("code", null, block.text);
      const head = node("div", "md-pre-head", node("span", "md-lang", block.lang));
      head.append(copyButton(() => block.text, { label: msg("Copy"), doneLabel: msg("Copied"), ms: Timing.copiedMs, copy: actions.copy }));
      return node("div", "md-pre", head, node("pre", null, code));
    }
    case "heading":
      return node("div", "md-h md-h" + block.level, ...inlineNodes(parseInline(block.text), actions));
    case "rule":
      return node("hr", "md-rule");
    case "quote":
      return node("blockquote", "md-quote", ...inlineNodes(parseInline(block.text), actions));
    case "item": {
      const item = node("div", "md-item", node("span", "md-bullet", block.bullet), node("span", "md-item-text", ...inlineNodes(parseInline(block.text), actions)));
      item.style.marginInlineStart = 12 * block.indent + "px";
      return item;
    }
    default:
      return node("p", "md-p", ...inlineNodes(parseInline(block.text), actions));
  }
}

const blockKey = (b) => JSON.stringify(b);

// Renders answer text into `into` (replacing its children). `actions.openUrl(href)` opens a link,
// `actions.copy(text)` copies (copyText by default). Blocks whose source did not change since the
// last render into the same element keep their nodes, so a streamed answer re-renders only its tail.
export function renderMarkdown(into, text, actions = {}) {
  const acts = { openUrl: actions.openUrl || (() => {}), copy: actions.copy || copyText };
  const blocks = parseBlocks(text);
  const before = into.__mdBlocks || [];
  const kept = [];
  let same = 0;
  while (same < blocks.length && same < before.length && before[same].node.parentNode === into && before[same].key === blockKey(blocks[same])) {
    kept.push(before[same]);
    same++;
  }
  for (const old of before.slice(same)) old.node.remove();
  for (const b of blocks.slice(same)) {
    const rendered = { key: blockKey(b), node: blockNode(b, acts) };
    into.append(rendered.node);
    kept.push(rendered);
  }
  into.__mdBlocks = kept;
  return into;
}

// A fresh element holding the rendered answer.
export function markdownElement(text, actions) {
  return renderMarkdown(node("div", "md"), text, actions);
}
