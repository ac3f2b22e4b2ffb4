// The two cards that wait for the user: the permission card (amber) and the question card (cyan).
// Both answer through the agent view; a click that lands right after a new request appeared is
// ignored, so a click meant for whatever was there before cannot answer it.
import { APP_NAME, tr } from "../i18n.js";
import { dot, el, icon } from "../shortcuts.js";
import { lastNonDiffStep } from "./agent-text.js";
import { codeBox, notesList } from "./card-text.js";

const EDIT_TOOLS = new Set(["Edit", "MultiEdit", "Write", "NotebookEdit"]);

// The line above a card: the pill's dot and name, then what it does.
export function whoLine(pill, fallbackName, ...rest) {
  const color = pill && typeof pill.color === "string" ? pill.color : "#F5F6F8";
  const name = pill && pill.name ? String(pill.name) : fallbackName;
  return el("div", { class: "who" }, dot(color, 7), el("span", { class: "who-name", text: name }), ...rest);
}

function foldButton(onFold) {
  const button = el("button", { class: "fold" }, icon("chevronUp", 11), el("span", { text: tr("Later — keep it waiting") }));
  button.addEventListener("click", onFold);
  return button;
}

function keyButton(label, key, { primary = false, word = null } = {}) {
  return el(
    "button",
    { class: "answer" + (primary ? " primary" : ""), "data-decision": word },
    el("span", { class: "label", text: label }),
    key ? el("kbd", { text: key }) : null,
  );
}

// The decisions the card offers for `approval`: [label, key, word, primary].
export function approvalButtons(approval) {
  if (approval.tool === "ExitPlanMode") {
    return [
      [tr("Keep planning"), "N", "deny", false],
      [tr("Auto-accept edits"), "E", "edits", false],
      [tr("Approve plan"), "Y", "plan", true],
    ];
  }
  const list = [[tr("Deny"), "N", "deny", false]];
  // A request cut on its way here is answered in full where it was asked.
  if (approval.truncated) return [...list, [tr("Answer in terminal"), null, "terminal", false]];
  if (approval.remember) {
    list.push([tr("Always"), "A", "always", false]);
    if (EDIT_TOOLS.has(approval.tool)) list.push([tr("Allow edits"), "E", "edits", false]);
  }
  list.push([tr("Allow"), "Y", "allow", true]);
  return list;
}

// `ctx`: {guarded() → true while clicks are ignored, decide(word), answerInTerminal(), fold()}.
// The card shows the whole text it approves, and a warning line for each note on it.
export function buildApprovalCard(approval, pill, ctx) {
  const danger = approval.danger === true;
  const text = approval.command || approval.tool || "…";
  const buttons = approvalButtons(approval).map(([label, key, word, primary]) => {
    const button = keyButton(label, key, { primary, word });
    button.addEventListener("click", () => {
      if (ctx.guarded()) return;
      if (word === "terminal") ctx.answerInTerminal();
      else ctx.decide(word);
    });
    return button;
  });
  const notes = approval.truncated ? [...(approval.notes || []), { kind: "truncated" }] : approval.notes;
  return [
    el(
      "div",
      { class: "card-top" },
      whoLine(pill, APP_NAME, el("span", { class: "who-what", text: tr("needs permission") }), danger ? el("span", { class: "tag danger", text: tr("Runs on this computer") }) : null),
      foldButton(ctx.fold),
    ),
    codeBox(String(text), danger),
    notesList(notes),
    el("div", { class: "answers" }, buttons),
  ];
}

// Where the user is in a request's questions; starts over for each new request id.
export class QuestionProgress {
  constructor() {
    this.requestId = undefined;
    this.index = 0;
    this.answers = {};
    this.selected = [];
  }

  follow(approval) {
    const id = approval ? approval.requestId : undefined;
    if (id === this.requestId) return;
    this.requestId = id;
    this.index = 0;
    this.answers = {};
    this.selected = [];
  }

  toggle(label) {
    const at = this.selected.indexOf(label);
    if (at >= 0) this.selected.splice(at, 1);
    else this.selected.push(label);
  }

  // Records the answer of the current question and moves on; answers true after the last one.
  record(question, answer, total) {
    this.answers[question] = answer;
    this.index += 1;
    this.selected = [];
    return this.index >= total;
  }

  get key() {
    return this.index + "|" + this.selected.join("\u0000");
  }
}

// `ctx`: {guarded(), answer(answers), answerInTerminal(), fold(), changed()}.
export function buildQuestionCard(approval, pill, progress, ctx) {
  const questions = approval && Array.isArray(approval.questions) ? approval.questions : [];
  if (!questions.length) {
    const step = pill ? lastNonDiffStep(pill.steps) : null;
    return [
      el("div", { class: "card-top" }, whoLine(pill, "Claude Code", el("span", { class: "who-what", text: tr("is asking a question") })), approval ? foldButton(ctx.fold) : null),
      el("div", { class: "title", dir: step ? "auto" : null, text: step || tr("Claude needs an answer.") }),
      el("div", { class: "subtitle", text: tr("Answer it in your terminal.") }),
    ];
  }
  const total = questions.length;
  const index = Math.min(progress.index, total - 1);
  const q = questions[index];
  const asking = total > 1 ? tr("is asking ({index} of {total})", { index: index + 1, total }) : tr("is asking");
  const multi = q.multiSelect === true;
  const finish = (answer) => {
    if (progress.record(q.question, answer, total)) ctx.answer({ ...progress.answers });
    else ctx.changed();
  };
  const options = q.options.map((option) => {
    const label = String(option.label);
    const on = multi && progress.selected.includes(label);
    const button = el("button", { class: "option" + (on ? " primary" : ""), title: option.description ? String(option.description) : null, text: label });
    button.addEventListener("click", () => {
      if (ctx.guarded()) return;
      if (!multi) finish(label);
      else {
        progress.toggle(label);
        ctx.changed();
      }
    });
    return button;
  });
  let done = null;
  if (multi) {
    const none = progress.selected.length === 0;
    done = el("button", { class: "option done" + (none ? " dim" : ""), "aria-disabled": none ? "true" : null, text: tr("Done") });
    done.addEventListener("click", () => {
      if (ctx.guarded() || progress.selected.length === 0) return;
      // Labels in the order the question lists them.
      finish(q.options.map((o) => String(o.label)).filter((l) => progress.selected.includes(l)));
    });
  }
  const terminal = el("button", { class: "link", text: tr("Answer in terminal") });
  terminal.addEventListener("click", () => {
    if (!ctx.guarded()) ctx.answerInTerminal();
  });
  return [
    el("div", { class: "card-top" }, whoLine(pill, "Claude Code", el("span", { class: "who-what", text: asking })), foldButton(ctx.fold)),
    el("div", { class: "title question", title: String(q.question), text: String(q.question) }),
    el("div", { class: "options" }, options),
    el("div", { class: "card-foot" }, terminal, done),
  ];
}
