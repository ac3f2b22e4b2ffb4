// The weekly recap's arithmetic: weeks and their keys, when the recap is due, last week's summary
// from the recap history, and the way its numbers are written. Nothing here touches the page.
import { getLanguage, markKey, monthDay, tr } from "../i18n.js";

// The names the recap shows for the agents' pill ids; any other id loses its "agent_" prefix and
// gains a capital.
const AGENT_NAMES = new Map([
  ["integration_claude", "Claude Code"],
  ["agent_cursor", "Cursor"],
  ["agent_antigravity", "Antigravity"],
  ["agent_codex", "Codex"],
  ["agent_gemini", "Gemini CLI"],
  ["agent_copilot", "Copilot CLI"],
  ["agent_muse", "Muse Code"],
  ["agent_opencode", "OpenCode"],
  ["agent_amp", "Amp"],
  ["agent_hermes", "Hermes"],
  ["agent_claude-desktop", "Claude Desktop"],
]);

// Indexed by the local weekday (0 is Sunday); the summary keeps the English name, shown translated.
export const DAY_NAMES = Object.freeze([
  markKey("Sunday"),
  markKey("Monday"),
  markKey("Tuesday"),
  markKey("Wednesday"),
  markKey("Thursday"),
  markKey("Friday"),
  markKey("Saturday"),
]);
// The order in which tied days are settled.
const MONDAY_FIRST = [1, 2, 3, 4, 5, 6, 0];

export const DEFAULT_PREFS = Object.freeze({ enabled: true, hideProjects: false, lastShownWeek: "" });

// Local midnight of the Monday of the week holding `date`.
export function weekStart(date) {
  const d = new Date(date);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

// The Monday `weeks` weeks after the one starting at `monday`, by the calendar: a week that changes
// the clocks is 167 or 169 hours long.
function addWeeks(monday, weeks) {
  const d = new Date(monday);
  d.setDate(d.getDate() + 7 * weeks);
  return d;
}

export function lastWeekStart(now) {
  return addWeeks(weekStart(now), -1);
}

const two = (n) => String(n).padStart(2, "0");

// The week's Monday as "YYYY-MM-DD" in local time.
export function weekKey(date) {
  const d = weekStart(date);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// A Monday from 08:00 local time in a week other than the one last shown.
export function isDue(date, lastShown) {
  const d = new Date(date);
  return d.getDay() === 1 && d.getHours() >= 8 && weekKey(d) !== lastShown;
}

export function agentName(id) {
  const text = String(id ?? "");
  const known = AGENT_NAMES.get(text);
  if (known) return known;
  const bare = text.startsWith("agent_") ? text.slice(6) : text;
  return bare ? bare[0].toUpperCase() + bare.slice(1) : bare;
}

const count = (value) => (Number.isFinite(value) && value > 0 ? value : 0);

// Seconds covered by the union of the intervals (pairs of start and end), each counted once.
function unionSeconds(intervals) {
  const list = intervals.filter(([s, e]) => e > s).sort((a, b) => a[0] - b[0]);
  let total = 0;
  let open = null;
  for (const [s, e] of list) {
    if (open && s <= open[1]) {
      open[1] = Math.max(open[1], e);
      continue;
    }
    if (open) total += open[1] - open[0];
    open = [s, e];
  }
  if (open) total += open[1] - open[0];
  return total;
}

// The most frequent of `values`; a tie goes to the one `before` puts first.
function mostFrequent(values, before) {
  const tally = new Map();
  for (const v of values) tally.set(v, (tally.get(v) || 0) + 1);
  let best = null;
  for (const [v, n] of tally) {
    const bestN = best === null ? 0 : tally.get(best);
    if (n > bestN || (n === bestN && before(v, best) < 0)) best = v;
  }
  return best;
}

// The summary of the week that starts at `monday` (local midnight), or null when the history holds
// no session begun in it.
export function summarizeWeek(history, monday) {
  const from = Math.floor(new Date(monday).getTime() / 1000);
  const to = Math.floor(addWeeks(monday, 1).getTime() / 1000);
  const inWeek = (t) => Number.isFinite(t) && t >= from && t < to;
  const turns = (Array.isArray(history?.turns) ? history.turns : []).filter((t) => t && inWeek(t.start));
  if (!turns.length) return null;
  const decisions = (Array.isArray(history?.decisions) ? history.decisions : []).filter((d) => d && inWeek(d.date));
  const sum = (key) => turns.reduce((n, t) => n + count(t[key]), 0);
  const ends = turns.map((t) => [t.start, Number.isFinite(t.end) ? t.end : t.start]);
  const collator = new Intl.Collator(getLanguage());
  const agent = mostFrequent(
    turns.map((t) => String(t.agent ?? "")),
    (a, b) => collator.compare(agentName(a), agentName(b)),
  );
  const project = mostFrequent(
    turns.map((t) => (typeof t.project === "string" ? t.project : "")).filter(Boolean),
    (a, b) => collator.compare(a, b),
  );
  const day = mostFrequent(
    turns.map((t) => new Date(t.start * 1000).getDay()),
    (a, b) => MONDAY_FIRST.indexOf(a) - MONDAY_FIRST.indexOf(b),
  );
  return {
    weekStart: from,
    weekEnd: to - 1,
    totalMinutes: Math.floor(unionSeconds(ends) / 60),
    sessionCount: turns.length,
    filesChanged: sum("filesChanged"),
    linesAdded: sum("linesAdded"),
    linesRemoved: sum("linesRemoved"),
    commandsRun: sum("commandsRun"),
    questions: sum("questions"),
    permissionsAllowed: decisions.filter((d) => d.decision === "allow" || d.decision === "always").length,
    permissionsDenied: decisions.filter((d) => d.decision === "deny").length,
    topAgent: agent === null ? null : agentName(agent),
    topProject: project,
    busiestDay: DAY_NAMES[day],
    longestSessionMinutes: Math.floor(Math.max(0, ...ends.map(([s, e]) => e - s)) / 60),
  };
}

// ---- how the numbers are written ---------------------------------------------------------------------

export function formatMinutes(minutes) {
  const n = Math.max(0, Math.floor(minutes));
  if (n < 60) return tr("{n}m", { n });
  const h = Math.floor(n / 60);
  const m = n % 60;
  return m === 0 ? tr("{n}h", { n: h }) : tr("{h}h {m}m", { h, m });
}

const US = new Intl.NumberFormat("en-US");

// Thousands with one decimal from 10,000 (cut, not rounded, so that 99,999 never reads "100.0k"),
// whole thousands from 100,000.
export function formatCount(value) {
  const n = Math.max(0, Math.floor(value));
  if (n >= 100000) return `${Math.floor(n / 1000)}k`;
  if (n >= 10000) return `${(Math.floor(n / 100) / 10).toFixed(1)}k`;
  return US.format(n);
}

export function weekRange(summary) {
  const a = new Date(summary.weekStart * 1000);
  const b = new Date(summary.weekEnd * 1000);
  return `${monthDay(a.getMonth(), a.getDate())} – ${monthDay(b.getMonth(), b.getDate())}`;
}

// The translated weekday of the summary.
export function dayText(name) {
  return name ? tr(name) : "";
}
