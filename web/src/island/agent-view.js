// The island's side of the coding agents: each hook call of a session (forwarded by the back end as
// "hook") becomes the session's pill, its steps, file diffs and final line; permission requests and
// questions become the one pending approval, answered from the cards or left to the terminal. The
// computer-use agent's own tool approvals ("agent-approval") share the same approval.
//
// Everything a hook carries is outside text; it only ever reaches the store as plain strings.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { defaultView, sessionBase, store } from "./deps.js";
import {
  agentColor,
  agentName,
  approvalText,
  cutText,
  diffStepLine,
  finalLine,
  hookIdentity,
  lastPathPart,
  mayAsk,
  mayRemember,
  parseQuestions,
  toolStepLine,
} from "./agent-text.js";
import { toolDiff } from "./line-diff.js";

export const Timing = {
  // The back end gives up on a request after 108 s; the card goes a little later.
  approvalMs: 110_000,
  // A finished session's pill stays this long.
  removalMs: 5_200,
  // Clicks on a card this soon after a new request appeared on it are ignored (by the cards).
  clickGuardMs: 600,
};

const defaultClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  now: () => performance.now(),
};

// Events that end a session's turn, and with it any approval it still waits for.
const ENDING = new Set(["Stop", "StopFailure", "UserPromptSubmit", "SessionEnd", "Interrupt"]);
// Events that make a session's pill when it has none.
const STARTING = new Set(["SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest"]);
const RATE_LIMIT = /rate limit|limite d/i;
const PLAN_STORAGE_KEY = "nimbar.claudePlanUsage";
const DAY_MS = 86_400_000;

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const requestIdOf = (event) => (typeof event.request_id === "string" && event.request_id !== "" ? event.request_id : null);

// One window of the status line's rate limits as plan usage, or null when it is not believable.
function planWindow(raw, now) {
  if (!isRecord(raw)) return null;
  const used = raw.used_percentage;
  const resets = raw.resets_at;
  if (typeof used !== "number" || typeof resets !== "number" || !Number.isFinite(used) || !Number.isFinite(resets)) return null;
  if (used < 0 || used > 200 || resets <= 0 || resets * 1000 > now + 400 * DAY_MS) return null;
  return { usedPct: Math.min(100, used), resetsAt: resets * 1000 };
}

export class AgentView {
  constructor(controller, { clock = defaultClock } = {}) {
    this.controller = controller;
    this.clock = clock;
    this.approvalTimer = null;
    // Pill id -> {timer, agent}: the pending removal of a finished session's pill.
    this.removals = new Map();
    // When the current request id first appeared (page clock, ms); the cards' click guard reads it.
    this.approvalShownAt = null;
    this.shownRequestId = undefined;
  }

  // ---- hook events --------------------------------------------------------------------------------

  onHook(event) {
    if (!isRecord(event)) return;
    this.controller.hadSessions = true;
    const name = event.hook_event_name;
    if (name === "StatusLine") {
      this.readPlanUsage(event.rate_limits);
      return;
    }
    const requestId = requestIdOf(event);
    if (store.paused) {
      if (requestId !== null) bridge.approvalDecline(requestId);
      return;
    }
    const id = this.sessionPill(hookIdentity(event), name);
    const approval = store.pendingApproval;
    if (approval && ENDING.has(name) && approval.pillId === id.pillId && approval.sessionId === id.sessionId) {
      this.cancelApprovalTimer();
      if (approval.requestId !== null) bridge.approvalDecline(approval.requestId);
      this.endApproval();
    }
    const pillId = id.pillId;
    switch (name) {
      case "SessionStart": {
        this.ensure(id, event);
        // Any new activity keeps a finished pill that waits for its removal.
        this.settle(pillId);
        this.setFinalLine(pillId, null);
        const platform = event.platform;
        if (id.agent === "hermes" && typeof platform === "string" && platform !== "" && platform !== "cli") {
          const [first, ...rest] = Array.from(platform);
          store.appendStep(pillId, first.toUpperCase() + rest.join(""));
        }
        this.revealWhenHidden();
        soundPlayer.play("work");
        break;
      }
      case "UserPromptSubmit": {
        this.ensure(id, event);
        this.settle(pillId);
        this.setFinalLine(pillId, null);
        store.updateTask(pillId, "thinking");
        const text = typeof event.prompt === "string" && event.prompt !== "" ? event.prompt : event.message;
        if (typeof text === "string" && text !== "") store.appendStep(pillId, cutText(text, 60));
        this.revealWhenHidden();
        break;
      }
      case "PreToolUse":
        this.ensure(id, event);
        this.settle(pillId);
        this.setFinalLine(pillId, null);
        store.updateTask(pillId, "working");
        store.appendStep(pillId, toolStepLine(typeof event.tool_name === "string" ? event.tool_name : "Tool", event.tool_input));
        this.revealWhenHidden();
        break;
      case "PostToolUse": {
        this.settle(pillId);
        const pending = store.pendingApproval;
        if (event.tool_name === "AskUserQuestion" && pending && Array.isArray(pending.questions) && pending.questions.length > 0 && pending.sessionId === id.sessionId) {
          this.cancelApprovalTimer();
          this.endApproval();
        }
        store.updateTask(pillId, "working");
        this.recordDiff(pillId, event);
        break;
      }
      case "PostToolUseFailure":
        this.settle(pillId);
        store.updateTask(pillId, "working");
        store.appendStep(pillId, "⚠ failed");
        break;
      case "Notification": {
        const message = typeof event.message === "string" ? event.message : "";
        if (!mayAsk(id.agent) && event.notification_type === "ToolPermission") {
          // An agent that asks its own user (Gemini CLI) waits for them in its terminal; its pill
          // says so until the agent goes on, whatever the answer there was.
          this.settle(pillId);
          store.updateTask(pillId, "question");
          if (message !== "") store.appendStep(pillId, cutText(message, 60));
        } else if (RATE_LIMIT.test(message)) {
          this.settle(pillId);
          store.updateTask(pillId, "ratelimit");
          soundPlayer.play("rate");
        } else if (message.endsWith("?")) {
          this.settle(pillId);
          store.updateTask(pillId, "question");
          store.appendStep(pillId, message);
        }
        break;
      }
      case "Stop":
        this.onStop(id, event);
        break;
      case "Interrupt":
        this.settle(pillId);
        store.updateTask(pillId, "idle");
        store.setPillBadge(pillId, null);
        break;
      case "StopFailure":
        this.settle(pillId);
        store.updateTask(pillId, "error");
        soundPlayer.play("error");
        this.showEndCard(pillId, "error");
        break;
      case "SessionEnd":
        this.cancelRemoval(pillId);
        this.endSession(pillId);
        break;
      case "SubagentStart":
        store.appendStep(pillId, "+ subagent");
        break;
      case "SubagentStop":
        store.appendStep(pillId, "• subagent done");
        break;
      case "PermissionRequest":
        this.onPermissionRequest(id, event, requestId);
        break;
    }
    store.notify();
  }

  onStop(id, event) {
    const pillId = id.pillId;
    store.updateTask(pillId, "finished");
    // Claude Code and most agents name the answer last_assistant_message; Gemini CLI prompt_response.
    const answer = [event.last_assistant_message, event.prompt_response, event.message].find((t) => typeof t === "string" && t !== "");
    const line = finalLine(answer);
    if (line !== "") {
      store.appendStep(pillId, line);
      this.setFinalLine(pillId, line);
    }
    soundPlayer.play("finish");
    this.showEndCard(pillId, "finished");
    this.cancelRemoval(pillId);
    const agent = id.agent;
    const timer = this.clock.setTimeout(() => {
      this.removals.delete(pillId);
      if (agent !== null) this.removePill(pillId);
      else if (store.task(pillId)) {
        store.updateTask(pillId, "idle");
        store.setPillBadge(pillId, null);
      }
    }, Timing.removalMs);
    this.removals.set(pillId, { timer, agent });
  }

  // The finished or error card when the pill is in front and nothing waits for an answer; else
  // the pill's corner badge.
  showEndCard(pillId, kind) {
    if (store.focusId === pillId && !store.pendingApproval && store.task(pillId)) {
      if (store.mode === "expanded") this.controller.setView(kind);
      else this.controller.alert(kind);
    } else store.setPillBadge(pillId, kind);
  }

  endSession(pillId) {
    store.clearSessionDiffs(pillId);
    this.removePill(pillId);
  }

  // A pill the user keeps stays, reset to idle; any other goes, and the end card it had in front
  // goes with it rather than showing whichever pill comes to the front next.
  removePill(pillId) {
    if (!store.task(pillId)) return;
    const endCard = store.focusId === pillId && (store.view === "finished" || store.view === "error");
    store.removeTask(pillId);
    if (endCard && !store.task(pillId)) this.controller.setView(defaultView());
    const kept = store.task(pillId);
    if (kept) delete kept.sessionId;
  }

  // Each live session of a coding agent has a pill of its own, so one session's end never takes
  // away another's: the agent's pill (Claude Code's, Cursor's) for the first, "<pill>#2", "#3"...
  // for those running beside it. An agent's finished pill, waiting to go, is taken over by the next
  // session that starts work; any other event reaches only its own session's pill.
  sessionPill(id, name) {
    if (id.sessionId === "") return id;
    const base = id.pillId;
    const own = store.tasks.find((t) => sessionBase(t.id) === base && t.sessionId === id.sessionId);
    if (own) return { ...id, pillId: own.id };
    const holder = store.task(base);
    if (!holder || typeof holder.sessionId !== "string" || holder.sessionId === "") return id;
    const going = this.removals.get(base);
    if (going && going.agent !== null && STARTING.has(name)) return id;
    let n = 2;
    while (store.task(base + "#" + n)) n++;
    return { ...id, pillId: base + "#" + n };
  }

  ensure(id, event) {
    const cwd = typeof event.cwd === "string" && event.cwd !== "" ? event.cwd : null;
    if (id.agent !== null) {
      store.upsertExternalAgent(id.pillId, agentName(id.agent), agentColor(id.agent));
      const pill = store.task(id.pillId);
      if (!pill) return;
      if (cwd !== null) pill.sessionCwd = cwd;
      if (id.sessionId !== "") pill.sessionId = id.sessionId;
    } else {
      const pill = store.upsertWorkspacePill(id.pillId, id.shownName, cwd);
      if (pill && id.sessionId !== "") pill.sessionId = id.sessionId;
    }
  }

  settle(pillId) {
    if (!this.removals.has(pillId)) return;
    this.cancelRemoval(pillId);
    store.setPillBadge(pillId, null);
  }

  cancelRemoval(pillId) {
    const removal = this.removals.get(pillId);
    if (!removal) return;
    this.clock.clearTimeout(removal.timer);
    this.removals.delete(pillId);
  }

  setFinalLine(pillId, line) {
    const pill = store.task(pillId);
    if (pill) pill.finalLine = line;
  }

  revealWhenHidden() {
    if (store.mode === "hidden") this.controller.reveal();
  }

  recordDiff(pillId, event) {
    if (event.nimbar_diff_truncated || !store.task(pillId)) return;
    const diff = toolDiff(event.tool_name, event.tool_input);
    if (!diff) return;
    const diffId = store.appendSessionDiff(pillId, diff);
    store.appendStep(pillId, diffStepLine(lastPathPart(diff.path), diff.added, diff.removed, diffId));
  }

  // ---- approvals ----------------------------------------------------------------------------------

  onPermissionRequest(id, event, requestId) {
    const decline = () => {
      if (requestId !== null) bridge.approvalDecline(requestId);
    };
    if (!mayAsk(id.agent)) return decline();
    const pending = store.pendingApproval;
    if (pending && pending.requestId !== requestId) return decline();
    this.ensure(id, event);
    this.settle(id.pillId);
    this.cancelApprovalTimer();
    // A request the hook program had to cut shows as cut and can only be denied here.
    const truncated = event.nimbar_diff_truncated === true;
    const asks = mayRemember(id.agent) && !truncated;
    const remember = asks && event.pimu_always !== false;
    const tool = typeof event.tool_name === "string" ? event.tool_name : "Tool";
    const questions = asks ? parseQuestions(tool, event.tool_input) : null;
    const kind = questions ? "question" : "approval";
    this.begin({
      requestId,
      sessionId: id.sessionId,
      pillId: id.pillId,
      tool,
      command: approvalText(tool, event.tool_input),
      notes: Array.isArray(event.pimu_notes) ? event.pimu_notes : [],
      truncated,
      remember,
      questions,
      danger: false,
    });
    if (requestId !== null) bridge.approvalAck(requestId);
    store.updateTask(id.pillId, kind);
    soundPlayer.play(kind);
    this.controller.alert(kind);
    this.startApprovalTimer();
  }

  // The computer-use agent asks before a tool use: {requestId, tool, command, danger, always,
  // notes?}. The back end says whether "Always" is offered: never where it would allow more than
  // the card shows.
  onAgentApproval(card) {
    if (!isRecord(card) || typeof card.requestId !== "string" || card.requestId === "") return;
    const pending = store.pendingApproval;
    if (pending && pending.requestId !== card.requestId) {
      bridge.approvalDecision(card.requestId, "deny");
      return;
    }
    const danger = card.danger === true;
    this.cancelApprovalTimer();
    this.begin({
      requestId: card.requestId,
      sessionId: "",
      pillId: "ai_pimu",
      tool: "Pimu",
      command: typeof card.command === "string" ? card.command : "",
      notes: Array.isArray(card.notes) ? card.notes : [],
      truncated: false,
      remember: !danger && card.always === true,
      questions: null,
      danger,
    });
    store.updateTask("ai_pimu", "approval");
    soundPlayer.play("approval");
    this.controller.alert("approval");
    this.startApprovalTimer();
  }

  // The back end stopped waiting for a request: the agent's own card expired, or a coding agent's
  // hook program went away. Its card goes, so the next request is shown rather than declined.
  onApprovalWithdrawn(requestId) {
    const pending = store.pendingApproval;
    if (!pending || typeof requestId !== "string" || pending.requestId !== requestId) return;
    this.cancelApprovalTimer();
    this.endApproval();
  }

  onRecapCheck() {
    const check = this.controller.parts && this.controller.parts.recapCheck;
    if (typeof check === "function") check();
  }

  begin(approval) {
    if (approval.requestId !== this.shownRequestId || !store.pendingApproval) {
      this.shownRequestId = approval.requestId;
      this.approvalShownAt = this.clock.now();
    }
    store.beginApproval(approval);
  }

  startApprovalTimer() {
    const requestId = store.pendingApproval ? store.pendingApproval.requestId : null;
    this.approvalTimer = this.clock.setTimeout(() => {
      this.approvalTimer = null;
      // The back end has stopped waiting by now: no answer is sent, the log only says the card went.
      const pending = store.pendingApproval;
      if (!pending || pending.requestId !== requestId) return;
      bridge.log("card req=" + (requestId ?? "none") + " went unanswered");
      this.endApproval();
    }, Timing.approvalMs);
  }

  cancelApprovalTimer() {
    if (this.approvalTimer === null) return;
    this.clock.clearTimeout(this.approvalTimer);
    this.approvalTimer = null;
  }

  endApproval() {
    if (!store.pendingApproval) return;
    this.cancelApprovalTimer();
    store.endApproval();
    this.controller.dropPin();
    if (store.view === "approval" || store.view === "question") this.controller.setView(defaultView());
    store.notify();
  }

  // ---- answering (the cards call these) -------------------------------------------------------------

  decide(word) {
    const pending = store.pendingApproval;
    const requestId = pending ? pending.requestId : null;
    bridge.log("decide " + word + " req=" + (requestId ?? "none"));
    if (!pending) return;
    soundPlayer.play(word === "deny" ? "blip" : "approve");
    if (requestId !== null) bridge.approvalDecision(requestId, word);
    this.close();
  }

  answer(answers) {
    const pending = store.pendingApproval;
    if (!pending) return;
    soundPlayer.play("approve");
    if (pending.requestId !== null) bridge.approvalAnswer(pending.requestId, answers);
    this.close();
  }

  answerInTerminal() {
    const pending = store.pendingApproval;
    if (!pending) return;
    soundPlayer.play("blip");
    if (pending.requestId !== null) bridge.approvalDecline(pending.requestId);
    this.close();
  }

  close() {
    this.cancelApprovalTimer();
    this.controller.closeApproval();
  }

  // ---- plan usage -----------------------------------------------------------------------------------

  // The status line's rate limits as the Claude plan usage.
  readPlanUsage(limits) {
    if (!isRecord(limits)) return;
    const now = Date.now();
    const fiveHour = planWindow(limits.five_hour, now);
    const sevenDay = planWindow(limits.seven_day, now);
    if (!fiveHour && !sevenDay) return;
    const record = { updatedAt: now };
    if (fiveHour) record.fiveHour = fiveHour;
    if (sevenDay) record.sevenDay = sevenDay;
    const before = store.planUsage;
    const windows = (r) => JSON.stringify([r && r.fiveHour ? r.fiveHour : null, r && r.sevenDay ? r.sevenDay : null]);
    const changed = windows(before) !== windows(record);
    store.planUsage = record;
    if (changed) {
      try {
        localStorage.setItem(PLAN_STORAGE_KEY, JSON.stringify(record));
      } catch {
        // Storage is a convenience: the next status line brings the numbers again.
      }
    }
    if (changed || store.mode === "expanded") store.notify();
  }
}

// Hooks the agent view to the back end's events (`listen` is the bridge's onEvent).
export function listenAgentEvents(agent, listen) {
  listen("hook", (event) => agent.onHook(event));
  listen("agent-approval", (card) => agent.onAgentApproval(card));
  listen("agent-approval-expired", (requestId) => agent.onApprovalWithdrawn(requestId));
  listen("hook-withdrawn", (requestId) => agent.onApprovalWithdrawn(requestId));
  listen("recap-check", () => agent.onRecapCheck());
}
