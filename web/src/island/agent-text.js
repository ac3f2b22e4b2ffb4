// Texts the island derives from coding-agent hook events: who the session is (agent, pill, folder),
// the step lines the ticker shows, the approval card's text, the questions of AskUserQuestion, the
// final line of an answer and the step that stands for a file diff. Pure: no DOM, no store.
import { tr } from "../i18n.js";

// The coding agents the island knows by id: shown name and pill colour.
export const KNOWN_AGENTS = new Map([
  ["cursor", { name: "Cursor", color: "#C0C4CC" }],
  ["antigravity", { name: "Antigravity", color: "#E879F9" }],
  ["codex", { name: "Codex", color: "#2DD4BF" }],
  ["gemini", { name: "Gemini CLI", color: "#8AB4F8" }],
  ["copilot", { name: "Copilot CLI", color: "#818CF8" }],
  ["muse", { name: "Muse Code", color: "#38BDF8" }],
  ["opencode", { name: "OpenCode", color: "#4ADE80" }],
  ["amp", { name: "Amp", color: "#F59E0B" }],
  ["hermes", { name: "Hermes", color: "#C084FC" }],
  ["claude-desktop", { name: "Claude Desktop", color: "#D97757" }],
]);

const HASH_COLORS = ["#22C55E", "#EAB308", "#60A5FA", "#E879F9"];

// Agents whose permission requests the island shows (Claude Code itself has no agent id).
export const ASKING_AGENTS = new Set(["codex", "copilot", "muse", "claude-desktop"]);
// Agents whose approvals offer "Always" and whose AskUserQuestion calls show as questions.
export const REMEMBERING_AGENTS = new Set(["claude-desktop"]);

export function agentColor(id) {
  const known = KNOWN_AGENTS.get(id);
  if (known) return known.color;
  const text = String(id ?? "");
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(31, h) + text.charCodeAt(i)) | 0;
  return HASH_COLORS[Math.abs(h) % 4];
}

export function agentName(id) {
  const known = KNOWN_AGENTS.get(id);
  return known ? known.name : String(id ?? "");
}

export function mayAsk(agent) {
  return agent === null || ASKING_AGENTS.has(agent);
}

export function mayRemember(agent) {
  return agent === null || REMEMBERING_AGENTS.has(agent);
}

const str = (v) => (typeof v === "string" ? v : "");
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The last part of a path; both separators count and trailing ones are ignored.
export function lastPathPart(path) {
  const trimmed = str(path).replace(/[\\/]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return trimmed.slice(at + 1);
}

// The first `n` code points of a text (a pair of surrogates is never split).
export function cutText(text, n) {
  const s = str(text);
  if (s.length <= n) return s;
  return Array.from(s).slice(0, n).join("");
}

// The sibling app's folder shows under its own name.
const SIBLING_FOLDERS = new Set(["toplark", "top-lark", "top_lark"]);
const SIBLING_NAME = "Toplark";
const AGENT_ID = /^[a-z0-9-]{1,24}$/;

export function hookIdentity(event) {
  const e = isRecord(event) ? event : {};
  const folder = lastPathPart(e.cwd);
  const shownName = SIBLING_FOLDERS.has(folder.toLowerCase()) ? SIBLING_NAME : folder || "Session";
  const raw = e.nimbar_agent;
  const agent = typeof raw === "string" && AGENT_ID.test(raw) && raw !== "claude" ? raw : null;
  const pillId = agent !== null ? "agent_" + agent : e.term_editor === "cursor" ? "agent_cursor" : "integration_claude";
  return { folder, shownName, agent, pillId, sessionId: str(e.session_id) };
}

// Verbs are catalog keys, so each is spelled out where `tr` reads it. The agents name the same
// tools in their own words and case (Claude Code's "Bash", Copilot's and OpenCode's "bash", Gemini's
// "run_shell_command"): names are looked up in lower case.
const RUNS = () => tr("Runs");
const READS = () => tr("Reads");
const WRITES = () => tr("Writes");
const EDITS = () => tr("Edits");
const SEARCHES = () => tr("Searches");
const SEARCHES_WEB = () => tr("Searches the web");
const FETCHES = () => tr("Fetches");
const TASKS = () => tr("Tasks");
const LISTS = () => tr("Lists");
const VERBS = new Map([
  ...["bash", "powershell", "run_command", "shell", "run_shell_command", "exec_command"].map((n) => [n, RUNS]),
  ...["read", "view", "view_file", "read_file", "read_many_files"].map((n) => [n, READS]),
  ...["write", "create", "write_to_file", "write_file", "create_file"].map((n) => [n, WRITES]),
  ...["edit", "multiedit", "replace_file_content", "replace", "apply_patch", "edit_file"].map((n) => [n, EDITS]),
  ...["glob", "grep", "search_file_content", "grep_search"].map((n) => [n, SEARCHES]),
  ...["websearch", "search_web", "google_web_search"].map((n) => [n, SEARCHES_WEB]),
  ...["webfetch", "read_url_content", "web_fetch"].map((n) => [n, FETCHES]),
  ...["todowrite", "write_todos"].map((n) => [n, TASKS]),
  ...["ls", "list", "list_directory"].map((n) => [n, LISTS]),
  ["task", () => tr("Agent")],
  ["notebookedit", () => tr("Notebook")],
]);

const STEP_DETAILS = [
  ["command", (v) => cutText(v, 40)],
  ["path", lastPathPart],
  ["file_path", lastPathPart],
  ["query", (v) => cutText(v, 40)],
];

export function toolStepLine(toolName, toolInput) {
  const tool = typeof toolName === "string" ? toolName : "Tool";
  const verb = VERBS.get(tool.toLowerCase());
  const head = verb ? verb() : tool;
  const input = isRecord(toolInput) ? toolInput : {};
  for (const [key, shorten] of STEP_DETAILS) {
    if (typeof input[key] === "string") return head + " · " + shorten(input[key]);
  }
  return head;
}

const APPROVAL_DETAILS = ["command", "file_path", "path", "url", "query", "pattern", "prompt"];

// The card text of a permission request: the tool with its main detail, then every other member
// of its input on a line of its own ("name: value"), whole: the card approves all of it.
export function approvalText(toolName, toolInput) {
  const tool = typeof toolName === "string" ? toolName : "Tool";
  const input = isRecord(toolInput) ? toolInput : {};
  const main = APPROVAL_DETAILS.find((key) => typeof input[key] === "string" && input[key].trim() !== "");
  const lines = [main ? tool + " · " + input[main].trim() : tool];
  for (const [key, value] of Object.entries(input)) {
    if (key === main) continue;
    lines.push(key + ": " + (typeof value === "string" ? value : JSON.stringify(value)));
  }
  return lines.join("\n");
}

// The questions of an AskUserQuestion call, or null when any of them cannot be shown as buttons
// (the request then shows as a plain approval).
export function parseQuestions(toolName, toolInput) {
  if (toolName !== "AskUserQuestion" || !isRecord(toolInput) || !Array.isArray(toolInput.questions)) return null;
  const list = toolInput.questions;
  if (list.length === 0) return null;
  const questions = [];
  for (const q of list) {
    if (!isRecord(q)) return null;
    const text = q.question;
    if (typeof text !== "string" || text === "" || text.endsWith("…")) return null;
    const options = (Array.isArray(q.options) ? q.options : [])
      .filter((o) => isRecord(o) && typeof o.label === "string" && o.label !== "")
      .map((o) => ({ label: o.label, description: typeof o.description === "string" ? o.description : "" }));
    if (options.length < 2) return null;
    questions.push({ question: text, options, multiSelect: q.multiSelect === true });
  }
  return questions;
}

const RULE = /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/;

// The line a finished session shows: the first paragraph of its answer as plain text.
export function finalLine(text) {
  if (typeof text !== "string" || text === "") return "";
  const blocks = [];
  let block = [];
  for (const line of text.replace(/\r\n/g, "\n").split("\n")) {
    if (line.trim() === "" || RULE.test(line) || line.trimStart().startsWith("|")) {
      if (block.length) blocks.push(block);
      block = [];
    } else block.push(line);
  }
  if (block.length) blocks.push(block);
  for (const lines of blocks) {
    const parts = [];
    for (const raw of lines) {
      const line = raw
        .replace(/\*\*|__|`/g, "")
        .trim()
        .replace(/^#+\s*/, "")
        .replace(/^(?:[-*•] |\d+\.(?:\s+|$))/, "")
        .trim();
      if (line) parts.push(line);
    }
    const joined = parts.join(" ").replace(/\s+/g, " ").trim();
    if (joined) return cutText(joined, 200);
  }
  return "";
}

// A step that stands for a file diff: the mark, the file name, a tab and "added:removed:id".
export const DIFF_MARK = "\uE001";
const DIFF_NUMBERS = /^(-?\d+):(-?\d+):(-?\d+)$/;

export function diffStepLine(fileName, added, removed, id) {
  const n = (v) => String(Math.trunc(Number(v) || 0));
  return DIFF_MARK + str(fileName) + "\t" + n(added) + ":" + n(removed) + ":" + n(id);
}

export function parseDiffStep(step) {
  if (typeof step !== "string" || !step.startsWith(DIFF_MARK)) return null;
  const tab = step.lastIndexOf("\t");
  if (tab < 0) return null;
  const m = DIFF_NUMBERS.exec(step.slice(tab + 1));
  if (!m) return null;
  return { name: step.slice(DIFF_MARK.length, tab), added: Number(m[1]), removed: Number(m[2]), id: Number(m[3]) };
}

export function lastNonDiffStep(steps) {
  if (!Array.isArray(steps)) return null;
  for (let i = steps.length - 1; i >= 0; i--) {
    if (typeof steps[i] === "string" && !parseDiffStep(steps[i])) return steps[i];
  }
  return null;
}

// What the ticker, the cards and the phone show for a step.
export function stepLabel(step) {
  const diff = parseDiffStep(step);
  return diff ? diff.name : str(step);
}
