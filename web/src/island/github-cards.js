// The GitHub pulse card and its pages: "My PRs", "To review", "Default branch CI" (rows chosen with
// Ctrl+Down/Up and opened with Ctrl+O) and the activity page with its contribution grid. Only
// addresses on GitHub's web host are ever opened. Texts from GitHub are set as text, never markup.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { getLanguage, markKey, tr, trCount } from "../i18n.js";
import { dot, el, icon, store } from "../shortcuts.js";

export const CI_COLORS = Object.freeze({ failure: "#F4505E", pending: "#F5A524", success: "#22C55E", unknown: "#6B7079" });
const GITHUB_RED = "#F4505E";
const REVIEW_BLUE = "#8AB4F8";
const GREY = "#6B7079";
const STAR = "#F5A524";
const GITHUB_WEB = "https://github.com/";
const GITHUB = "GitHub"; // a name, the same in every language
// The activity grid: as many 7-point columns with 1.5-point gaps as fit in 202 points.
export const GRID = Object.freeze({ width: 202, cell: 7, gap: 1.5 });
export const GRID_WEEKS = Math.floor((GRID.width + GRID.gap) / (GRID.cell + GRID.gap));
const LEVEL_COLORS = ["rgba(255, 255, 255, 0.06)", "#0E4429", "#006D32", "#26A641", "#39D353"];

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const list = (value) => (Array.isArray(value) ? value.filter(isRecord) : []);
const text = (value) => (typeof value === "string" ? value : "");
const ciOf = (item) => (Object.hasOwn(CI_COLORS, item.ci) ? item.ci : "unknown");

export const ciColor = (ci) => CI_COLORS[ci] ?? CI_COLORS.unknown;

// Any failure, else any pending, else any success, else unknown.
export function combinedCi(items) {
  const states = items.map(ciOf);
  for (const s of ["failure", "pending", "success"]) if (states.includes(s)) return s;
  return "unknown";
}

export function starText(count) {
  const n = Number(count) || 0;
  return n >= 1000 ? (n / 1000).toFixed(1) + "k" : String(n);
}

// An address on GitHub's web host, http or https; anything else is never opened.
export function isGithubWebUrl(address) {
  try {
    const url = new URL(address);
    return (url.protocol === "https:" || url.protocol === "http:") && url.hostname === "github.com" && url.username === "" && url.password === "";
  } catch {
    return false;
  }
}

export function openGithub(address) {
  if (typeof address === "string" && isGithubWebUrl(address)) bridge.openUrl(address);
}

export function actionsUrl(repoUrl) {
  const base = text(repoUrl);
  return (base.endsWith("/") ? base : base + "/") + "actions";
}

// The grid's columns: the last `weeks` weeks, each seven cells by weekday (null for a missing day).
export function activityColumns(weeks, count = GRID_WEEKS) {
  return (Array.isArray(weeks) ? weeks : []).slice(-count).map((week) => {
    const cells = [null, null, null, null, null, null, null];
    for (const day of list(week)) if (Number.isInteger(day.weekday) && day.weekday >= 0 && day.weekday < 7) cells[day.weekday] = day;
    return cells;
  });
}

export function contributionText(day) {
  const date = new Date(text(day.date) + "T00:00:00");
  const when = Number.isFinite(date.getTime()) ? new Intl.DateTimeFormat(getLanguage(), { month: "short", day: "numeric" }).format(date) : text(day.date);
  const n = Number(day.count) || 0;
  const what = n === 0 ? tr("No contributions") : trCount("1 contribution", "{count} contributions", n);
  return when + " · " + what;
}

const PAGES = {
  mine: { title: markKey("My PRs"), section: "pulse" },
  review: { title: markKey("To review"), section: "pulse" },
  main: { title: markKey("Default branch CI"), section: "pulse" },
  activity: { title: markKey("Activity"), section: "activity" },
};

// A card's button; its click stays inside the card.
export function button(className, label, onClick) {
  const node = el("button", { class: className, text: label });
  node.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return node;
}

export class GithubCards {
  constructor(refresh) {
    this.refresh = refresh; // redraws the card
    this.page = null; // null: the pulse card; else a key of PAGES
    this.rows = []; // the open page's rows: {node, open}
    this.pinned = null; // the activity cell whose text is pinned
    this.shownSelection = null;
  }

  reset() {
    this.page = null;
    this.rows = [];
    this.pinned = null;
    store.cardItemCount = 0;
  }

  open(page) {
    soundPlayer.play("blip");
    this.page = page;
    this.pinned = null;
    store.cardSelection = null;
    if (page) bridge.githubRefresh(PAGES[page].section);
    this.refresh();
  }

  // Ctrl+O on a page: opens the selected row.
  openSelection() {
    const row = this.rows[store.cardSelection];
    if (row) row.open();
  }

  // What the card's cache key must hold beside the record.
  key() {
    return [this.page, this.page && this.page !== "activity" ? store.cardSelection : null, this.pinned];
  }

  build(data) {
    this.rows = [];
    store.cardItemCount = 0;
    const pulse = data.pulse;
    if (this.page === "activity") return this.activityPage(data);
    if (this.page) return this.listPage(pulse);
    return this.pulseCard(data, pulse);
  }

  // Keeps the selected row in view when the selection moved since the last draw.
  afterDraw() {
    const selected = store.cardSelection;
    if (selected !== this.shownSelection) {
      this.shownSelection = selected;
      const row = this.rows[selected];
      if (row) row.node.scrollIntoView({ block: "nearest" });
    }
  }

  pulseCard(data, pulse) {
    const mine = list(pulse.myPRs);
    const review = list(pulse.toReview);
    const main = list(pulse.mainCI);
    const stars = data.totalStars;
    const knowsStars = stars !== undefined && stars !== null;
    const activity = isRecord(data.activity) ? data.activity : null;
    const head = [dot(GITHUB_RED, 8), el("span", { class: "svc-name", text: GITHUB })];
    if (knowsStars || activity) {
      const strip = el("span", { class: "gh-strip" });
      const lastDays = (activity ? activityColumns(activity.weeks, 2).flat().filter(Boolean) : []).slice(-7);
      for (const day of lastDays) strip.append(this.cell(day, false));
      const open = el("button", { class: "gh-stars" }, el("span", { text: "★ " + starText(stars) }), strip);
      open.addEventListener("click", (e) => {
        e.stopPropagation();
        this.open("activity");
      });
      head.push(open);
    } else {
      head.push(el("span", { class: "svc-sub", text: tr("Overview") }));
    }

    const mineCi = combinedCi(mine);
    const failing = mine.filter((p) => ciOf(p) === "failure").length;
    const running = mine.some((p) => ciOf(p) === "pending");
    let mineValue = String(mine.length);
    if (failing) mineValue += " · " + tr("{n} failing", { n: failing });
    else if (running) mineValue += " · " + tr("running");

    const mainCi = combinedCi(main);
    const mainFailing = main.filter((b) => ciOf(b) === "failure").length;
    const mainValue = { failure: tr("{n} failing", { n: mainFailing }), pending: tr("running"), success: tr("all green") }[mainCi] ?? (main.length === 0 ? tr("no repos") : tr("unknown"));
    const mainIcon = icon(mainCi === "failure" ? "octagonX" : "seal", 12, { fill: ciColor(mainCi) });

    const row = (page, color, label, value, ...extra) => {
      const node = el("div", { class: "svc-row gh-row" }, dot(color, 7), el("span", { class: "svc-main", text: label }), ...extra, el("span", { class: "svc-value", text: value }));
      node.addEventListener("click", () => this.open(page));
      return node;
    };
    return [
      el("div", { class: "svc-head" }, ...head),
      el(
        "div",
        { class: "svc-rows" },
        row("mine", ciColor(mineCi), tr("My PRs"), mineValue),
        row("review", review.length ? REVIEW_BLUE : GREY, tr("To review"), String(review.length)),
        row("main", ciColor(mainCi), tr("Default branch CI"), mainValue, mainIcon),
      ),
    ];
  }

  back(title, ...extra) {
    return el("div", { class: "svc-head" }, button("svc-back", "‹", () => this.open(null)), el("span", { class: "svc-name", text: tr(title) }), ...extra);
  }

  listPage(pulse) {
    const page = this.page;
    const items = list(page === "mine" ? pulse.myPRs : page === "review" ? pulse.toReview : pulse.mainCI);
    const rows = items.map((item) => (page === "main" ? this.branchRow(item) : this.prRow(item, page === "mine")));
    this.rows = rows;
    store.cardItemCount = rows.length;
    const selected = store.cardSelection;
    rows.forEach((r, i) => r.node.classList.toggle("selected", i === selected));
    const body = rows.length ? el("div", { class: "svc-rows gh-list" + (rows.length > 3 ? " fade" : "") }, rows.map((r) => r.node)) : el("div", { class: "svc-empty", text: tr("Nothing here") });
    return [this.back(PAGES[page].title), body];
  }

  prRow(pr, withCi) {
    const repo = text(pr.repo);
    const name = repo.split("/").pop();
    const ci = ciOf(pr);
    const cells = [];
    if (withCi) {
      const d = dot(ciColor(ci), 7);
      if (ci === "unknown") d.style.visibility = "hidden";
      cells.push(d);
    }
    cells.push(el("span", { class: "gh-repo", text: name + " #" + String(pr.number ?? "") }), el("span", { class: "svc-main", dir: "auto", text: text(pr.title) }));
    if (pr.isDraft === true) cells.push(el("span", { class: "gh-draft", text: tr("Draft") }));
    const node = el("div", { class: "svc-row gh-item" }, ...cells);
    const open = () => openGithub(pr.url);
    node.addEventListener("click", open);
    return { node, open };
  }

  branchRow(branch) {
    const ci = ciOf(branch);
    const word = { failure: tr("failing"), pending: tr("running"), success: tr("passing") }[ci] ?? "";
    const node = el("div", { class: "svc-row gh-item" }, dot(ciColor(ci), 7), el("span", { class: "svc-main", text: text(branch.repo) }), el("span", { class: "gh-branch", text: text(branch.branch) }), el("span", { class: "svc-value", text: word }));
    const open = () => openGithub(actionsUrl(branch.url));
    node.addEventListener("click", open);
    return { node, open };
  }

  activityPage(data) {
    const activity = isRecord(data.activity) ? data.activity : null;
    const extra = [];
    if (activity) {
      let summary = tr("{total} past year", { total: new Intl.NumberFormat(getLanguage()).format(Number(activity.total) || 0) });
      const repos = data.totalRepos;
      if (Number.isInteger(repos)) summary += " · " + trCount("1 repo", "{count} repos", repos);
      const login = isRecord(data.pulse) ? text(data.pulse.login) : "";
      extra.push(button("gh-profile", summary, () => openGithub(GITHUB_WEB + encodeURIComponent(login))));
    } else {
      extra.push(el("span", { class: "svc-sub", text: tr("Loading…") }));
    }
    const parts = [this.back(PAGES.activity.title, ...extra)];
    if (!activity) return parts;
    this.label = el("div", { class: "gh-day", text: this.pinned ? contributionText(this.pinned) : "" });
    const grid = el("div", { class: "gh-grid" });
    for (const column of activityColumns(activity.weeks)) {
      const col = el("div", { class: "gh-col" });
      for (const day of column) col.append(this.cell(day, true));
      grid.append(col);
    }
    parts.push(grid, this.label);
    return parts;
  }

  // One contribution cell; on the activity page hovering shows its text and a click pins it.
  cell(day, interactive) {
    const node = el("i", { class: "gh-cell" });
    node.style.background = day ? LEVEL_COLORS[day.level] ?? LEVEL_COLORS[0] : "transparent";
    if (!day || !interactive) return node;
    node.dataset.date = text(day.date);
    node.addEventListener("mouseenter", () => {
      if (this.label) this.label.textContent = contributionText(day);
    });
    node.addEventListener("mouseleave", () => {
      if (this.label) this.label.textContent = this.pinned ? contributionText(this.pinned) : "";
    });
    node.addEventListener("click", (e) => {
      e.stopPropagation();
      this.pinned = this.pinned && this.pinned.date === day.date ? null : day;
      if (this.label) this.label.textContent = this.pinned ? contributionText(this.pinned) : "";
    });
    return node;
  }
}
