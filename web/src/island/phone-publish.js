// What paired phones see of the island: the sessions with their steps and changed files, the
// pending approval or question, the plan usage, the service summaries and the pet's outfit, built
// from the store and handed to the phone link. Store changes are gathered for 250 ms and each part
// goes out only when its text changed since it was last sent. The phone's answers come back as
// events: a decision closes the approval card, a diff request is answered from the store's diffs.
import { bridge } from "../bridge.js";
import { tr } from "../i18n.js";
import { store, validOutfit } from "../shortcuts.js";
import { lastPathPart, stepLabel } from "./agent-text.js";
import { visibleText } from "./card-text.js";
import { money, relativeAge, timeOf } from "./service-ages.js";

export const Timing = {
  // Store changes within this long are published together.
  coalesceMs: 250,
};

const MAX_STEPS = 20;
const MAX_FILES = 20;
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (typeof v === "string" ? v : "");
const list = (v) => (Array.isArray(v) ? v : []);

// ---- the records --------------------------------------------------------------------------------

function projectOf(cwd) {
  if (typeof cwd !== "string" || cwd === "") return null;
  const parts = cwd.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last === "" || last === "." || last === ".." ? null : last;
}

function filesOf(pillId) {
  const diffs = store.sessionDiffs.get(pillId) ?? [];
  return diffs.slice(-MAX_FILES).map((d) => {
    const file = { id: d.id, name: lastPathPart(d.path), added: d.added, removed: d.removed };
    if (d.tooLarge) file.tooLarge = true;
    if (d.isNewFile) file.isNew = true;
    return file;
  });
}

export function sessionRecords() {
  return store.tasks
    .filter((t) => t.source !== "n8n")
    .map((t) => {
      const steps = list(t.steps).map(stepLabel);
      const session = {
        pillId: t.id,
        agent: text(t.name),
        state: text(t.state),
        statusText: steps.length ? steps[steps.length - 1] : "",
        stepIndex: Number.isInteger(t.stepIndex) && t.stepIndex >= 0 ? t.stepIndex : 0,
        stepCount: steps.length,
        steps: steps.slice(-MAX_STEPS),
      };
      if (typeof t.finalLine === "string" && t.finalLine !== "") session.finalLine = t.finalLine;
      const project = projectOf(t.sessionCwd);
      if (project !== null) session.project = project;
      if (typeof t.color === "string") session.color = t.color;
      session.files = filesOf(t.id);
      return session;
    });
}

// The approval text without its leading "<tool> · ", with its hidden characters made visible as
// on the island's card (the phone shows the text as it gets it).
function commandOf(approval) {
  const command = text(approval.command);
  const prefix = text(approval.tool) + " · ";
  return visibleText(command.startsWith(prefix) ? command.slice(prefix.length) : command);
}

const hasQuestions = (a) => Array.isArray(a.questions) && a.questions.length > 0;

export function approvalRecord() {
  const a = store.pendingApproval;
  if (!a || hasQuestions(a) || typeof a.requestId !== "string" || a.requestId === "") return null;
  return { requestId: a.requestId, sessionId: text(a.sessionId), pillId: text(a.pillId), tool: text(a.tool), command: commandOf(a) };
}

export function questionRecord() {
  const a = store.pendingApproval;
  if (!a || !hasQuestions(a) || typeof a.requestId !== "string" || a.requestId === "") return null;
  return {
    requestId: a.requestId,
    sessionId: text(a.sessionId),
    pillId: text(a.pillId),
    questions: a.questions.map((q) => ({
      question: text(q.question),
      options: list(q.options).map((o) => ({ label: text(o.label), description: text(o.description) })),
      multiSelect: q.multiSelect === true,
    })),
  };
}

function planRecord(plan) {
  if (!isRecord(plan) || (!isRecord(plan.fiveHour) && !isRecord(plan.sevenDay))) return null;
  const out = { updatedAt: Number.isFinite(plan.updatedAt) ? Math.max(0, Math.trunc(plan.updatedAt)) : 0 };
  for (const key of ["fiveHour", "sevenDay"]) {
    const w = plan[key];
    if (isRecord(w)) out[key] = { usedPct: Number(w.usedPct) || 0, resetsAt: Number.isFinite(w.resetsAt) ? Math.max(0, Math.trunc(w.resetsAt)) : 0 };
  }
  if (Number.isInteger(plan.resetCredits) && plan.resetCredits >= 0) out.resetCredits = plan.resetCredits;
  if (typeof plan.planType === "string" && plan.planType !== "") out.planType = plan.planType;
  return out;
}

export function usageRecord() {
  return { claude: planRecord(store.planUsage), codex: planRecord(store.codexPlanUsage) };
}

const usable = (id) => {
  const record = store.integrations.get(id);
  return record && record.configured !== false && !record.error ? (isRecord(record.data) ? record.data : {}) : null;
};
const two = (n) => String(n).padStart(2, "0");

const SUMMARIES = [
  [
    "integration_stripe",
    (d, now) => {
      const currency = (typeof d.currency === "string" && d.currency ? d.currency : "eur").toUpperCase();
      return {
      title: "Stripe",
      headline: money(d.balance, currency) + " " + currency,
      reason: tr("Payments"),
      items: list(d.payments).slice(0, 3).map((p) => ({
        label: p.status === "succeeded" ? tr("Payment") : tr("Payment failed"),
        detail: "+" + money(p.amount, p.currency ?? currency) + " · " + relativeAge(p.createdAt, now),
      })),
    };
    },
  ],
  [
    "integration_github",
    (d) => {
      const stars = Number(d.totalStars) || 0;
      return {
        title: "GitHub",
        headline: (stars >= 1000 ? (stars / 1000).toFixed(1) + "k" : String(stars)) + " " + tr("Total stars"),
        reason: tr("Overview"),
        items: [{ label: tr("Repositories"), detail: String(Number(d.totalRepos) || 0) }],
      };
    },
  ],
  [
    "integration_vercel",
    (d, now) => {
      const deployments = list(d.deployments);
      const state = (x) => (x.state === "READY" ? tr("Ready") : tr("Failed"));
      return {
        title: "Vercel",
        headline: deployments.length ? state(deployments[0]) : "—",
        reason: tr("Deployments"),
        items: deployments.slice(0, 3).map((x) => ({ label: text(x.projectName), detail: state(x) + " · " + relativeAge(x.createdAt, now) })),
      };
    },
  ],
  [
    "integration_resend",
    (d, now) => ({
      title: "Resend",
      headline: String(Number.isInteger(d.total) ? d.total : list(d.emails).length),
      reason: tr("Emails"),
      items: list(d.emails).slice(0, 3).map((m) => ({ label: m.lastEvent === "delivered" ? tr("Delivered") : tr("Not delivered"), detail: relativeAge(m.createdAt, now) })),
    }),
  ],
  [
    "integration_notion",
    (d, now) => ({
      title: "Notion",
      headline: String(list(d.pages).length),
      reason: tr("Recent"),
      items: list(d.pages).slice(0, 3).map((p) => ({ label: text(p.title) || tr("Untitled"), detail: relativeAge(p.lastEditedAt, now) })),
    }),
  ],
  [
    "integration_calcom",
    (d) => {
      const start = (b) => {
        const at = timeOf(b.start);
        if (at === null) return "";
        const t = new Date(at);
        return two(t.getDate()) + "/" + two(t.getMonth() + 1) + " " + two(t.getHours()) + ":" + two(t.getMinutes());
      };
      const bookings = list(d.bookings);
      return {
        title: "Cal.com",
        headline: bookings.length ? start(bookings[0]) : tr("No calls scheduled"),
        reason: tr("Schedule"),
        items: bookings.slice(0, 3).map((b) => ({ label: text(b.title) || tr("Meeting"), detail: start(b) })),
      };
    },
  ],
];

export function serviceRecords(now = Date.now()) {
  const out = [];
  for (const [id, build] of SUMMARIES) {
    const data = usable(id);
    if (data !== null) out.push({ id, ...build(data, now) });
  }
  // n8n has no configuration to check: its summary is its last run, while the pill shows it.
  const n8n = store.task("integration_n8n");
  if (n8n && (n8n.state === "finished" || n8n.state === "error")) {
    const steps = list(n8n.steps);
    out.push({
      id: "integration_n8n",
      title: "n8n",
      headline: n8n.state === "finished" ? tr("Success") : tr("Failed"),
      reason: tr("Workflow"),
      items: steps.length ? [{ label: stepLabel(steps[0]), detail: "" }] : [],
    });
  }
  return out;
}

// The diff of a file as a phone reads it, or the "gone" record when the store no longer has it.
export function diffRecord(pillId, fileId) {
  const d = store.findDiff(pillId, fileId);
  if (!d) return { pillId, fileId, name: "", added: 0, removed: 0, tooLarge: false, gone: true, lines: [] };
  const lines = [];
  for (const hunk of list(d.hunks)) {
    lines.push(["@", "@@ " + hunk.newStart]);
    for (const line of list(hunk.lines)) lines.push([line.kind === "added" ? "+" : line.kind === "removed" ? "-" : " ", text(line.text)]);
  }
  return { pillId, fileId, name: lastPathPart(d.path), added: d.added, removed: d.removed, tooLarge: Boolean(d.tooLarge), gone: false, lines };
}

// ---- the publisher --------------------------------------------------------------------------------

const defaultClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};

export class PhonePublisher {
  constructor({ clock = defaultClock, send = bridge, endApproval = () => store.endApproval() } = {}) {
    this.clock = clock;
    this.send = send;
    this.endApproval = endApproval;
    this.running = false;
    this.timer = null;
    this.last = {};
  }

  // Asks the link whether it runs; a change forgets what was sent, then publishes or stops.
  async refresh() {
    let running = false;
    try {
      const status = await this.send.phoneLinkStatus();
      running = isRecord(status) && status.running === true;
    } catch {
      running = false;
    }
    if (running === this.running) return;
    this.running = running;
    this.last = {};
    if (running) this.schedule();
    else this.cancel();
  }

  schedule() {
    if (!this.running || this.timer !== null) return;
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.publish();
    }, Timing.coalesceMs);
  }

  cancel() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  // Sends the part when its text differs from the last one sent; the text is kept before the call,
  // so a failed call is tried again only after the part changes.
  part(name, value, call) {
    const json = JSON.stringify(value);
    if (this.last[name] === json) return;
    this.last[name] = json;
    Promise.resolve()
      .then(call)
      .catch(() => {});
  }

  publish() {
    if (!this.running) return;
    const question = questionRecord();
    this.part("question", question, () => this.send.phoneLinkPublishQuestion(question));
    const outfit = validOutfit(store.settings.pudletOutfit);
    this.part("prefs", outfit, () => this.send.phoneLinkPublishPrefs(outfit));
    const usage = usageRecord();
    this.part("usage", usage, () => this.send.phoneLinkPublishUsage(usage));
    const services = serviceRecords();
    this.part("services", services, () => this.send.phoneLinkPublishServices(services));
    const sessions = sessionRecords();
    const approval = approvalRecord();
    this.part("sessions", { sessions, approval }, () => this.send.phoneLinkPublish(sessions, approval));
  }

  // "phone-link-decided": the phone settled the pending approval or question.
  onDecided(requestId) {
    const pending = store.pendingApproval;
    if (pending && typeof requestId === "string" && pending.requestId === requestId) this.endApproval();
  }

  // "phone-link-getdiff" {conn, pillId, fileId}.
  onGetDiff(request) {
    if (!this.running || !isRecord(request) || typeof request.conn !== "number") return;
    const diff = diffRecord(String(request.pillId), Number(request.fileId));
    Promise.resolve()
      .then(() => this.send.phoneLinkSendDiff(request.conn, diff))
      .catch(() => {});
  }
}

// Starts publishing for the page: store changes, settings changes and the phone's two events.
export function startPhonePublishing(onEvent, publisher = new PhonePublisher()) {
  store.subscribe(() => publisher.schedule());
  onEvent("settings-changed", () => publisher.refresh());
  onEvent("phone-link-decided", (id) => publisher.onDecided(id));
  onEvent("phone-link-getdiff", (request) => publisher.onGetDiff(request));
  publisher.refresh();
  return publisher;
}
