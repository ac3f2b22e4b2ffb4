// The Claude and Codex plan usage: the pills in the island's header and the plan card that a pill
// opens in the overview's left card. The Claude record comes from the status line (read by the
// agent view) and survives a restart in local storage; the Codex record is asked of the back end.
import { bridge } from "../bridge.js";
import { getLanguage, tr } from "../i18n.js";
import { dot, el, icon, store } from "../shortcuts.js";

export const PLAN_STORAGE_KEY = "nimbar.claudePlanUsage";
export const CODEX_MIN_AGE_MS = 60_000;
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const FIVE_HOURS_MINS = 1440; // a window of at most a day counts as the five-hour window

export const PLAN_COLORS = Object.freeze({ unknown: "#6B7079", low: "#22C55E", mid: "#F59E0B", high: "#F4505E" });

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const finite = (v) => typeof v === "number" && Number.isFinite(v);

// A window's percentage as shown: 0 once its reset time has passed; null without the window.
export function effectivePct(window, now) {
  if (!isRecord(window)) return null;
  return window.resetsAt <= now ? 0 : window.usedPct;
}

// The larger of the record's windows; null when it has none.
export function planPct(record, now) {
  if (!isRecord(record)) return null;
  const values = [effectivePct(record.fiveHour, now), effectivePct(record.sevenDay, now)].filter((v) => v !== null);
  return values.length ? Math.max(...values) : null;
}

export function planColor(pct) {
  if (pct === null || pct === undefined || !Number.isFinite(pct)) return PLAN_COLORS.unknown;
  if (pct < 50) return PLAN_COLORS.low;
  if (pct < 80) return PLAN_COLORS.mid;
  return PLAN_COLORS.high;
}

// The Claude record kept in local storage, or null when it is not one.
export function storedClaudeUsage(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value) || !finite(value.updatedAt)) return null;
  const valid = (w) => w === undefined || (isRecord(w) && finite(w.usedPct) && w.usedPct >= 0 && w.usedPct <= 100 && finite(w.resetsAt));
  if (!valid(value.fiveHour) || !valid(value.sevenDay)) return null;
  const record = { updatedAt: value.updatedAt };
  if (value.fiveHour) record.fiveHour = { usedPct: value.fiveHour.usedPct, resetsAt: value.fiveHour.resetsAt };
  if (value.sevenDay) record.sevenDay = { usedPct: value.sevenDay.usedPct, resetsAt: value.sevenDay.resetsAt };
  return record;
}

// codex_plan_usage's answer as the Codex record; null without a window.
export function codexRecord(answer, now) {
  if (!isRecord(answer)) return null;
  const limits = isRecord(answer.rateLimits) ? answer.rateLimits : {};
  const record = { updatedAt: now };
  if (typeof limits.planType === "string" && limits.planType !== "") record.planType = limits.planType;
  for (const raw of [limits.primary, limits.secondary]) {
    if (!isRecord(raw) || !finite(raw.usedPercent) || !finite(raw.resetsAt)) continue;
    const window = { usedPct: Math.min(100, Math.max(0, raw.usedPercent)), resetsAt: raw.resetsAt * 1000 };
    const mins = raw.windowDurationMins;
    if (Number.isInteger(mins) && mins <= FIVE_HOURS_MINS) record.fiveHour = window;
    else record.sevenDay = window;
  }
  if (!record.fiveHour && !record.sevenDay) return null;
  const credits = isRecord(answer.rateLimitResetCredits) ? answer.rateLimitResetCredits : {};
  if (Number.isInteger(credits.availableCount)) record.resetCredits = credits.availableCount;
  const expiries = (Array.isArray(credits.credits) ? credits.credits : [])
    .filter((c) => isRecord(c) && c.status === "available" && finite(c.expiresAt))
    .map((c) => c.expiresAt * 1000);
  if (expiries.length) record.resetCreditExpiresAt = Math.min(...expiries);
  return record;
}

function ageText(updatedAt, now) {
  const age = Math.max(0, now - updatedAt);
  if (age < MINUTE) return tr("just now");
  if (age < HOUR) return tr("{n} min ago", { n: Math.floor(age / MINUTE) });
  return tr("{n} h ago", { n: Math.floor(age / HOUR) });
}

export function resetText(window, now, kind) {
  if (window.resetsAt <= now) return tr("Resetting…");
  if (kind === "fiveHour") {
    const left = window.resetsAt - now;
    const h = Math.floor(left / HOUR);
    const m = Math.floor((left % HOUR) / MINUTE);
    return h > 0 ? tr("in {h} h {m}", { h, m: String(m).padStart(2, "0") }) : tr("in {m} min", { m });
  }
  const at = new Date(window.resetsAt);
  const day = new Intl.DateTimeFormat(getLanguage(), { weekday: "short" }).format(at);
  return day + " " + at.getHours() + ":" + String(at.getMinutes()).padStart(2, "0");
}

export class PlanUsage {
  constructor(controller) {
    this.controller = controller;
    this.shown = null; // "claude" or "codex" while its card shows
    this.asking = false;
    this.pillsKey = null;
    this.cardKey = null;
    this.codexInFront = false;
    this.card = el("div", { class: "plan-card" });
    controller.views.get("overview").querySelector(".left-card").append(this.card);
    if (store.planUsage === null) {
      try {
        store.planUsage = storedClaudeUsage(localStorage.getItem(PLAN_STORAGE_KEY));
      } catch {
        // No storage: the next status line brings the numbers.
      }
    }
  }

  // Asks Codex for its usage unless a request runs, the page is paused or the record is fresh.
  async askCodex() {
    const last = store.codexPlanUsage;
    if (this.asking || store.paused || (last && Date.now() - last.updatedAt < CODEX_MIN_AGE_MS)) return;
    this.asking = true;
    try {
      const record = codexRecord(await bridge.codexPlanUsage(), Date.now());
      if (record) store.codexPlanUsage = record;
    } finally {
      this.asking = false;
      store.notify();
    }
  }

  toggle(plan) {
    if (store.showingPlanDetail && this.shown === plan) {
      store.showingPlanDetail = false;
      this.shown = null;
    } else {
      store.showingPlanDetail = true;
      this.shown = plan;
    }
    if (plan === "codex") this.askCodex();
    store.notify();
  }

  visiblePlans() {
    const s = store.settings;
    const plans = [];
    if (s.showPlanInNotch === true && s.planRelayInstalled === true) plans.push("claude");
    if (s.showCodexPlanInNotch === true) plans.push("codex");
    return plans;
  }

  record(plan) {
    return plan === "claude" ? store.planUsage : store.codexPlanUsage;
  }

  // The colour of the plan whose card shows (the island's pet wears it meanwhile), else null.
  cardColor(now) {
    if (!store.showingPlanDetail || this.shown === null) return null;
    return planColor(planPct(this.record(this.shown), now));
  }

  // Called with every DOM sync: the header's pills, and the plan card while one is open.
  sync(pillsNode) {
    const now = Date.now();
    const overview = store.view === "overview" || store.view === "empty";
    const plans = overview ? this.visiblePlans() : [];
    if (!plans.includes(this.shown) && store.showingPlanDetail) store.showingPlanDetail = false;
    const codexShows = store.mode === "expanded" && plans.includes("codex");
    if (codexShows && !this.codexInFront) this.askCodex();
    this.codexInFront = codexShows;

    const pills = plans.map((plan) => [plan, planPct(this.record(plan), now)]);
    const pillsKey = JSON.stringify([getLanguage(), pills.map(([p, pct]) => [p, pct === null ? null : Math.round(pct)])]);
    if (pillsKey !== this.pillsKey) {
      this.pillsKey = pillsKey;
      pillsNode.replaceChildren(
        ...pills.map(([plan, pct]) => {
          const name = plan === "claude" ? "Claude" : "Codex";
          const node = el("button", { class: "plan-pill", "data-plan": plan, title: plan === "claude" ? tr("Claude plan usage") : tr("Codex plan usage") }, dot(planColor(pct), 6), el("span", { text: name + " " + (pct === null ? "—" : Math.round(pct) + "%") }));
          node.addEventListener("click", (e) => {
            e.stopPropagation();
            this.toggle(plan);
          });
          return node;
        }),
      );
    }
    this.syncCard(now);
  }

  syncCard(now) {
    const shows = store.showingPlanDetail && this.shown !== null;
    this.card.classList.toggle("on", shows);
    if (!shows) {
      this.cardKey = null;
      this.card.replaceChildren();
      return;
    }
    const record = this.record(this.shown);
    const key = JSON.stringify([getLanguage(), this.shown, record, Math.floor(now / 30_000), this.asking]);
    if (key === this.cardKey) return;
    this.cardKey = key;
    this.card.replaceChildren(...this.build(this.shown, record, now));
  }

  build(plan, record, now) {
    const color = planColor(planPct(record, now));
    let sub;
    if (plan === "claude") sub = record ? ageText(record.updatedAt, now) : tr("Waiting for a response from Claude Code");
    else if (record) sub = [record.planType, ageText(record.updatedAt, now)].filter(Boolean).join(" · ");
    else sub = tr("Asking Codex…");
    const rows = [];
    if (plan === "claude" || (record && record.fiveHour)) rows.push(this.windowRow(tr("5 hours"), record?.fiveHour, now, "fiveHour"));
    rows.push(this.windowRow(tr("Week"), record?.sevenDay, now, "sevenDay"));
    if (plan === "codex") {
      let credits = "—";
      if (record && Number.isInteger(record.resetCredits)) {
        credits = tr("{n} available", { n: record.resetCredits });
        if (record.resetCredits > 0 && finite(record.resetCreditExpiresAt))
          credits += " · " + tr("until {date}", { date: new Intl.DateTimeFormat(getLanguage(), { month: "short", day: "numeric" }).format(new Date(record.resetCreditExpiresAt)) });
      }
      rows.push(el("div", { class: "plan-row" }, el("span", { class: "plan-label", text: tr("Resets") }), el("span", { class: "plan-reset", text: credits })));
    }
    return [el("div", { class: "plan-head" }, dot(color, 8), el("span", { class: "plan-name", text: plan === "claude" ? tr("Claude plan") : tr("Codex plan") }), el("span", { class: "plan-sub", text: sub })), ...rows];
  }

  windowRow(label, window, now, kind) {
    if (!isRecord(window)) return el("div", { class: "plan-row" }, el("span", { class: "plan-label", text: label }), el("span", { class: "plan-reset", text: "—" }));
    const pct = effectivePct(window, now);
    const color = planColor(pct);
    const fill = el("i", { class: "plan-fill" });
    fill.style.width = pct + "%";
    fill.style.background = color;
    return el(
      "div",
      { class: "plan-row" },
      el("span", { class: "plan-label", text: label }),
      el("span", { class: "plan-bar" }, fill),
      el("span", { class: "plan-pct", text: Math.round(pct) + "%" }),
      icon("arrowClockwise", 11),
      el("span", { class: "plan-reset", text: resetText(window, now, kind) }),
    );
  }
}
