// The coding agents' side of the island's views: the step ticker or an open file diff in the
// overview's left card, and the permission, question, error and finished cards. Everything here
// is drawn from the store; answers go through the agent view (`controller.agent`).
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { getLanguage, tr } from "../i18n.js";
import { agentToolName, catalogEntry, dot, el, sessionBase, store } from "../shortcuts.js";
import { lastNonDiffStep } from "./agent-text.js";
import { Timing as AgentTiming } from "./agent-view.js";
import { QuestionProgress, buildApprovalCard, buildQuestionCard, whoLine } from "./ask-cards.js";
import { CODE_COLUMNS, noteTexts, visibleRows } from "./card-text.js";
import { buildDiffCard } from "./diff-card.js";
import { StepTicker } from "./step-ticker.js";

const CODING_CATEGORIES = new Set(["workspace", "agent"]);

// A coding-agent pill with something to show: an agent added at run time or a further session's
// pill, or a workspace or agent pill of the catalog that is busy or has steps.
export function tickerPill(pill) {
  if (!pill || pill.id === "ai_pimu") return false;
  if (sessionBase(pill.id) !== pill.id) return true;
  if (pill.isIntegration === false) return pill.source === "agent";
  const entry = catalogEntry(pill.id);
  if (!entry || !CODING_CATEGORIES.has(entry.category)) return false;
  return pill.state !== "idle" || (Array.isArray(pill.steps) && pill.steps.length > 0);
}

const isAgentPill = (pill) => pill && pill.source === "agent";
const isN8nPill = (pill) => pill && pill.id === "integration_n8n";

export class AgentCards {
  constructor(controller) {
    this.controller = controller;
    this.diff = null; // {pillId, diffId}
    this.keys = new Map(); // card name → the key it was last built for
    this.leftShows = null; // "ticker", "diff" or null
    this.progress = new QuestionProgress();

    this.ticker = new StepTicker({ onOpenDiff: (id) => this.openFromTicker(id) });
    this.tickerHead = el("div", { class: "ticker-head" });
    this.tickerBox = el("div", { class: "agent-ticker" }, this.tickerHead, this.ticker.node);
    this.diffBox = el("div", { class: "agent-diff" });
    this.leftBox = el("div", { class: "agent-left" }, this.tickerBox, this.diffBox);
    this.leftCard = controller.views.get("overview").querySelector(".left-card");
    this.leftCard.append(this.leftBox);

    const card = (view, wash) => {
      const node = el("div", { class: `card agent-card ${view}-card wash-${wash}` });
      controller.views.get(view).append(node);
      return node;
    };
    this.cards = {
      approval: card("approval", "amber"),
      question: card("question", "cyan"),
      error: card("error", "red"),
      finished: card("finished", "green"),
    };

    // The question view is taller while the waiting request has questions; the geometry reads
    // this whenever it sizes the view.
    Object.defineProperty(controller.extra, "approvalHasQuestions", {
      get: () => hasQuestions(store.pendingApproval),
      enumerable: true,
      configurable: true,
    });
    // The permission view grows with the rows its text and warnings take (the code box scrolls
    // past the view's largest height).
    Object.defineProperty(controller.extra, "approvalRows", {
      get: () => approvalRows(store.pendingApproval),
      enumerable: true,
      configurable: true,
    });

    const parts = controller.parts;
    const tick = parts.viewTick;
    parts.viewTick = (dt) => {
      const others = tick(dt) === true;
      return this.tick() || others;
    };
    const command = parts.viewCommand;
    parts.viewCommand = (name) => {
      if (name === "toggleDiff") this.toggleDiff();
      else command(name);
    };
    const escape = parts.viewEscape || (() => false);
    parts.viewEscape = () => this.escape() || escape();
  }

  // ---- the overview's left card ------------------------------------------------------------------

  // Whether the left card shows the ticker or a diff (the other contents of the card step aside).
  showsLeftCard() {
    return this.leftShows !== null;
  }

  // Whether an open file diff fills the left card (the overview's jump button hides then).
  showsDiff() {
    return this.leftShows === "diff";
  }

  openDiff(pillId, diffId) {
    if (!store.findDiff(pillId, diffId)) return;
    this.diff = { pillId, diffId };
    store.notify();
  }

  closeDiff() {
    if (!this.diff) return;
    this.diff = null;
    store.notify();
  }

  // Ctrl+E: the focused pill's newest diff, or closes the open one.
  toggleDiff() {
    if (this.diff) {
      this.closeDiff();
      return;
    }
    const pill = store.focusTask;
    const list = pill ? store.sessionDiffs.get(pill.id) : null;
    if (list && list.length) this.openDiff(pill.id, list[list.length - 1].id);
  }

  openFromTicker(diffId) {
    const pill = store.focusTask;
    if (!pill || !store.findDiff(pill.id, diffId)) return;
    soundPlayer.play("blip");
    this.openDiff(pill.id, diffId);
  }

  escape() {
    if (!this.diff || store.view !== "overview" || this.leftShows !== "diff") return false;
    this.closeDiff();
    return true;
  }

  tick() {
    if (store.mode !== "expanded" || store.view !== "overview" || this.leftShows !== "ticker") return false;
    return this.ticker.tick(performance.now());
  }

  syncLeft() {
    const pill = store.focusTask;
    if (this.diff && (!pill || pill.id !== this.diff.pillId || !store.findDiff(this.diff.pillId, this.diff.diffId))) this.diff = null;
    let shows = null;
    if (!store.showingPlanDetail) shows = this.diff ? "diff" : tickerPill(pill) ? "ticker" : null;
    this.leftShows = shows;
    this.leftCard.classList.toggle("agent-owned", shows !== null);
    this.leftBox.classList.toggle("on", shows !== null);
    this.tickerBox.classList.toggle("on", shows === "ticker");
    this.diffBox.classList.toggle("on", shows === "diff");

    if (shows === "ticker") {
      this.ticker.sync(pill, typeof pill.finalLine === "string" && pill.finalLine !== "");
      const n = pill.steps.length;
      const i = Math.min(pill.stepIndex + 1, n);
      this.build("tickerHead", this.tickerHead, [pill.id, pill.name, pill.color, n > 1 ? i + "/" + n : ""], () => [
        dot(pill.color, 7),
        el("span", { class: "ticker-name", text: String(pill.name ?? "") }),
        el("span", { class: "ticker-tool", text: agentToolName(sessionBase(pill.id)) }),
        n > 1 ? el("span", { class: "ticker-count", text: i + "/" + n }) : null,
      ]);
    } else {
      this.ticker.forget();
      this.keys.delete("tickerHead");
    }

    if (shows === "diff") {
      const diff = store.findDiff(this.diff.pillId, this.diff.diffId);
      this.build("diff", this.diffBox, [this.diff.pillId, diff.id], () =>
        buildDiffCard(diff, {
          onBack: () => {
            soundPlayer.play("blip");
            this.closeDiff();
          },
          onOpen: (path) => this.controller.opened(bridge.openFileInVSCode(String(path ?? ""))),
        }),
      );
    } else if (this.keys.has("diff")) {
      this.keys.delete("diff");
      this.diffBox.replaceChildren();
    }
  }

  // ---- the views -----------------------------------------------------------------------------------

  guarded() {
    const agent = this.controller.agent;
    const shownAt = agent ? agent.approvalShownAt : null;
    return typeof shownAt === "number" && performance.now() - shownAt < AgentTiming.clickGuardMs;
  }

  syncApproval() {
    const approval = store.pendingApproval;
    if (!approval) return;
    const pill = store.task(approval.pillId);
    const key = [approval.requestId, approval.tool, approval.command, approval.notes, approval.truncated, approval.remember, approval.danger, pill?.name, pill?.color];
    this.build("approval", this.cards.approval, key, () =>
      buildApprovalCard(approval, pill, {
        guarded: () => this.guarded(),
        decide: (word) => this.controller.agent?.decide(word),
        answerInTerminal: () => this.controller.agent?.answerInTerminal(),
        fold: () => this.controller.foldApproval(),
      }),
    );
  }

  syncQuestion() {
    const approval = store.pendingApproval;
    this.progress.follow(approval);
    const pill = approval ? store.task(approval.pillId) : store.focusTask;
    const withQuestions = hasQuestions(approval);
    const key = withQuestions
      ? [approval.requestId, this.progress.key, pill?.name, pill?.color]
      : [approval ? approval.requestId : "", pill?.id, pill?.name, pill?.color, pill ? lastNonDiffStep(pill.steps) : null];
    this.build("question", this.cards.question, key, () =>
      buildQuestionCard(approval, pill, this.progress, {
        guarded: () => this.guarded(),
        answer: (answers) => this.controller.agent?.answer(answers),
        answerInTerminal: () => this.controller.agent?.answerInTerminal(),
        fold: () => this.controller.foldApproval(),
        changed: () => store.notify(),
      }),
    );
    this.cards.question.classList.toggle("with-questions", withQuestions);
  }

  syncError() {
    const pill = store.focusTask;
    const step = pill ? lastNonDiffStep(pill.steps) : null;
    this.build("error", this.cards.error, [pill?.id, pill?.name, pill?.color, pill?.source, step], () => {
      const kind = isN8nPill(pill) ? "n8n" : isAgentPill(pill) ? tr("Agent") : "Claude Code";
      const retry = el("button", { class: "answer", text: tr("Retry") });
      retry.addEventListener("click", () => this.controller.setView(store.defaultView()));
      // Where this should lead is not settled; an empty address is ignored.
      const n8n = el("button", { class: "answer", text: tr("Open in n8n") });
      n8n.addEventListener("click", () => this.controller.openUrl(""));
      return [
        whoLine(pill, "Claude Code", el("span", { class: "who-what", text: kind })),
        el("div", { class: "title", text: isN8nPill(pill) ? tr("Workflow stopped.") : tr("Session stopped on an error.") }),
        el("div", { class: "card-foot" }, el("div", { class: "subtitle detail", title: step || null, dir: step ? "auto" : null, text: step || tr("No detail available.") }), el("div", { class: "answers" }, retry, n8n)),
      ];
    });
  }

  syncFinished() {
    const pill = store.focusTask;
    const final = pill && typeof pill.finalLine === "string" && pill.finalLine ? pill.finalLine : null;
    const step = pill ? lastNonDiffStep(pill.steps) : null;
    this.build("finished", this.cards.finished, [pill?.id, pill?.name, pill?.color, pill?.source, final, step], () => {
      const desktop = pill && pill.id === "agent_claude-desktop";
      const open = el("button", { class: "answer", text: desktop ? tr("Open Claude") : tr("Open terminal") });
      open.addEventListener("click", () => this.controller.openTerminal());
      const ok = el("button", { class: "answer primary", text: tr("OK") });
      ok.addEventListener("click", () => this.controller.collapse());
      return [
        whoLine(pill, "Claude Code", el("span", { class: "who-what", text: isAgentPill(pill) ? tr("finished") : tr("Claude Code finished") })),
        el("div", { class: "title", title: final || step || null, dir: final || step ? "auto" : null, text: final || step || tr("Session finished") }),
        el("div", { class: "answers" }, open, ok),
      ];
    });
  }

  // Called with every DOM sync of the island.
  sync() {
    this.syncLeft();
    const view = store.view;
    if (view === "approval") this.syncApproval();
    else if (view === "question") this.syncQuestion();
    else if (view === "error") this.syncError();
    else if (view === "finished") this.syncFinished();
    if (view !== "question") this.progress.follow(store.pendingApproval);
  }

  // Rebuilds `node` from `make()` only when the key (with the language) changed.
  build(name, node, key, make) {
    const text = JSON.stringify([getLanguage(), ...key]);
    if (this.keys.get(name) === text) return;
    this.keys.set(name, text);
    const made = make();
    node.replaceChildren(...(Array.isArray(made) ? made.filter(Boolean) : [made]));
  }
}

// The code box's rows and the warning lines of a waiting permission request.
function approvalRows(approval) {
  if (!approval) return { code: 1, notes: 0 };
  const notes = noteTexts(approval.notes).length + (approval.truncated ? 1 : 0);
  return { code: visibleRows(approval.command || approval.tool || "…", CODE_COLUMNS), notes };
}

function hasQuestions(approval) {
  return Boolean(approval && Array.isArray(approval.questions) && approval.questions.length > 0);
}
