// The window's frame: the side bar with its search and page buttons, and the main area holding
// every page's body. Pages are {id, title, glyph, subtitle, sections()}.
import { APP_NAME, tr } from "../i18n.js";
import { el } from "../shortcuts.js";
import { glyph } from "./glyphs.js";
import { state } from "./state.js";

export const PAGE_KEY = "pimu.settings.page";

function storedPage(pages) {
  try {
    const id = localStorage.getItem(PAGE_KEY);
    if (pages.some((p) => p.id === id)) return id;
  } catch {
    // No local storage: the first page.
  }
  return pages[0].id;
}

function rememberPage(id) {
  try {
    localStorage.setItem(PAGE_KEY, id);
  } catch {
    // Not remembered this time.
  }
}

// Gives every row that starts with a label a text block holding the label and its hint: the hint
// right after the row, else one inside it.
export function groupRows(section) {
  for (const row of section.querySelectorAll(".row")) {
    const first = row.firstElementChild;
    if (!first || first.tagName !== "LABEL") continue;
    const block = el("div", { class: "row-text" });
    row.insertBefore(block, first);
    block.append(first);
    const next = row.nextElementSibling;
    const inner = row.querySelector(":scope > .hint");
    const hintNode = next && next.classList.contains("hint") ? next : inner;
    if (hintNode) block.append(hintNode);
  }
}

function watchRows(section) {
  groupRows(section);
  new MutationObserver(() => groupRows(section)).observe(section, { childList: true, subtree: true });
}

export function settingsShell(root, pages) {
  let current = storedPage(pages);
  const buttons = new Map();
  const bodies = new Map();
  const main = el("main", { class: "main" });
  const noResults = el("p", { class: "no-results hint", hidden: true });
  const search = el("input", { type: "search", class: "search", placeholder: tr("Search settings"), "aria-label": tr("Search settings") });

  // The version shows once in the side bar, under the name (the About page says it too).
  const versionText = state.version ? tr("Version {0}", { 0: state.version }) : null;
  const brand = el(
    "div",
    { class: "brand" },
    el("img", { src: "/pimu-icon.png", alt: "", width: "28", height: "28" }),
    el("div", {}, el("strong", { text: APP_NAME }), versionText ? el("small", { text: versionText }) : null),
  );
  const nav = el("nav", { class: "pages" });
  for (const page of pages) {
    const b = el("button", { type: "button", class: "page-button", "data-page": page.id }, glyph(page.glyph), el("span", { text: tr(page.title) }));
    b.addEventListener("click", () => {
      search.value = "";
      choose(page.id);
    });
    buttons.set(page.id, b);
    nav.append(b);
  }
  const sidebar = el(
    "aside",
    { class: "sidebar" },
    brand,
    el("label", { class: "search-box" }, glyph("search", 14), search),
    nav,
  );

  const inner = el("div", { class: "main-inner" });
  for (const page of pages) {
    const body = el("div", { class: "page-body", "data-page": page.id }, el("h1", { text: tr(page.title) }), el("p", { class: "subtitle", text: tr(page.subtitle) }));
    for (const section of page.sections()) {
      body.append(section);
      watchRows(section);
    }
    bodies.set(page.id, body);
    inner.append(body);
  }
  inner.append(noResults);
  main.append(inner);
  root.append(sidebar, main);

  function sectionsOf(id) {
    return [...bodies.get(id).querySelectorAll(":scope > section")];
  }

  function choose(id) {
    current = id;
    rememberPage(id);
    for (const [pid, b] of buttons) b.classList.toggle("on", pid === id);
    for (const [pid, body] of bodies) {
      body.hidden = pid !== id;
      for (const s of sectionsOf(pid)) s.hidden = false;
    }
    noResults.hidden = true;
    main.scrollTop = 0;
  }

  function filter() {
    const query = search.value.trim();
    const needle = query.toLowerCase();
    if (needle === "") {
      choose(current);
      return;
    }
    let any = false;
    for (const b of buttons.values()) b.classList.remove("on");
    for (const [pid, body] of bodies) {
      let shown = false;
      for (const s of sectionsOf(pid)) {
        const match = s.textContent.toLowerCase().includes(needle);
        s.hidden = !match;
        shown ||= match;
      }
      body.hidden = !shown;
      any ||= shown;
    }
    noResults.textContent = any ? "" : tr("No settings match “{0}”.", { 0: query });
    noResults.hidden = any;
  }
  search.addEventListener("input", filter);

  choose(current);
  return { main, choose, current: () => current };
}
