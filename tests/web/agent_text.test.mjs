// The texts the island derives from hook events: identity, colours, step lines, approval text,
// questions, final lines and diff steps.
import assert from "node:assert/strict";
import { test } from "node:test";
import { setLanguage } from "../../web/src/i18n.js";
import * as T from "../../web/src/island/agent-text.js";
import * as C from "../../web/src/island/card-text.js";

// The colour rule computed independently: 32-bit wrap by BigInt arithmetic.
function referenceColor(id) {
  let h = 0n;
  for (let i = 0; i < id.length; i++) h = BigInt.asIntN(32, 31n * h + BigInt(id.charCodeAt(i)));
  const index = Number((h < 0n ? -h : h) % 4n);
  return ["#22C55E", "#EAB308", "#60A5FA", "#E879F9"][index];
}

test("known agents answer their own name and colour; unknown ids are hashed", () => {
  assert.equal(T.KNOWN_AGENTS.size, 10);
  assert.deepEqual(T.KNOWN_AGENTS.get("gemini"), { name: "Gemini CLI", color: "#8AB4F8" });
  assert.equal(T.agentColor("claude-desktop"), "#D97757");
  assert.equal(T.agentName("codex"), "Codex");
  assert.equal(T.agentName("zed"), "zed");
  // Short ids, ids long enough to wrap many times, and one whose hash is negative.
  const ids = ["a", "b", "c", "d", "zed", "aider", "my-own-agent-2", "zzzzzzzzzzzzzzzzzzzzzzzz", "\u{1F600}x"];
  for (const id of ids) assert.equal(T.agentColor(id), referenceColor(id), id);
  // "a" = 97 → index 1; "b" = 98 → 2: the table is used in its order.
  assert.equal(T.agentColor("a"), "#EAB308");
  assert.equal(T.agentColor("b"), "#60A5FA");
  assert.equal(T.agentColor("d"), "#22C55E");
  // A hash that is negative after the wrap still picks by its magnitude.
  const negative = "zzzzzzzzzzzzzzzzzzzzzzzz";
  let h = 0;
  for (const c of negative) h = (Math.imul(31, h) + c.charCodeAt(0)) | 0;
  assert.ok(h < 0);
});

test("hook identity: folder, shown name, agent, pill and session", () => {
  const cases = [
    [{ cwd: "/home/me/proj" }, { folder: "proj", shownName: "proj", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/home/me/proj///", session_id: "s1" }, { folder: "proj", shownName: "proj", agent: null, pillId: "integration_claude", sessionId: "s1" }],
    [{ cwd: "C:\\Users\\me\\work\\" }, { folder: "work", shownName: "work", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/mixed\\sep/last\\" }, { folder: "last", shownName: "last", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/" }, { folder: "", shownName: "Session", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{}, { folder: "", shownName: "Session", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: 7, session_id: 9 }, { folder: "", shownName: "Session", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/src/TopLark" }, { folder: "TopLark", shownName: "Toplark", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/src/top-lark" }, { folder: "top-lark", shownName: "Toplark", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/src/TOP_LARK" }, { folder: "TOP_LARK", shownName: "Toplark", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/src/top lark" }, { folder: "top lark", shownName: "top lark", agent: null, pillId: "integration_claude", sessionId: "" }],
    [{ cwd: "/p", term_editor: "cursor" }, { folder: "p", shownName: "p", agent: null, pillId: "agent_cursor", sessionId: "" }],
    [{ cwd: "/p", nimbar_agent: "codex", term_editor: "cursor" }, { folder: "p", shownName: "p", agent: "codex", pillId: "agent_codex", sessionId: "" }],
    [{ cwd: "/p", nimbar_agent: "my-agent-9" }, { folder: "p", shownName: "p", agent: "my-agent-9", pillId: "agent_my-agent-9", sessionId: "" }],
    [{ cwd: "/p", nimbar_agent: "a".repeat(24) }, { folder: "p", shownName: "p", agent: "a".repeat(24), pillId: "agent_" + "a".repeat(24), sessionId: "" }],
  ];
  for (const [event, want] of cases) assert.deepEqual(T.hookIdentity(event), want, JSON.stringify(event));
  // Ids that are not agent ids fall back to Claude Code.
  for (const bad of ["claude", "", "a".repeat(25), "Codex", "co dex", "../x", "__proto__", "ко", 5, null]) {
    const id = T.hookIdentity({ nimbar_agent: bad, cwd: "/p" });
    assert.equal(id.agent, null, String(bad));
    assert.equal(id.pillId, "integration_claude", String(bad));
  }
  assert.equal(T.hookIdentity(null).pillId, "integration_claude");
});

test("who may ask on the island and who may remember", () => {
  for (const a of [null, "codex", "copilot", "muse", "claude-desktop"]) assert.ok(T.mayAsk(a), String(a));
  for (const a of ["gemini", "cursor", "amp", "zed"]) assert.ok(!T.mayAsk(a), a);
  for (const a of [null, "claude-desktop"]) assert.ok(T.mayRemember(a), String(a));
  for (const a of ["codex", "copilot", "muse"]) assert.ok(!T.mayRemember(a), a);
});

test("tool step lines", () => {
  const long = "x".repeat(50);
  const cases = [
    ["Bash", { command: "ls -la" }, "Runs · ls -la"],
    ["PowerShell", { command: long }, "Runs · " + "x".repeat(40)],
    ["run_command", {}, "Runs"],
    ["Read", { file_path: "/a/b/c.txt" }, "Reads · c.txt"],
    ["view_file", { path: "C:\\x\\y.md" }, "Reads · y.md"],
    ["Write", { file_path: "/a/b/" }, "Writes · b"],
    ["MultiEdit", { file_path: "f.js" }, "Edits · f.js"],
    ["Grep", { pattern: "x", path: "/src/lib" }, "Searches · lib"],
    ["WebSearch", { query: "q".repeat(45) }, "Searches the web · " + "q".repeat(40)],
    ["read_url_content", { url: "https://x" }, "Fetches"],
    ["TodoWrite", { todos: [] }, "Tasks"],
    ["Task", { prompt: "go" }, "Agent"],
    ["LS", { path: "/tmp/" }, "Lists · tmp"],
    ["NotebookEdit", null, "Notebook"],
    // The other agents' own names for the same tools read the same way.
    ["bash", { command: "touch made" }, "Runs · touch made"],
    ["run_shell_command", { command: "ls" }, "Runs · ls"],
    ["shell", { command: "ls" }, "Runs · ls"],
    ["view", { path: "/w/notes.md" }, "Reads · notes.md"],
    ["read_file", { file_path: "/w/a.c" }, "Reads · a.c"],
    ["create", { path: "/w/new.txt" }, "Writes · new.txt"],
    ["write_file", { file_path: "/w/b.txt" }, "Writes · b.txt"],
    ["replace", { file_path: "/w/c.js" }, "Edits · c.js"],
    ["apply_patch", {}, "Edits"],
    ["glob", { pattern: "*.c" }, "Searches"],
    ["list_directory", { path: "/w/src" }, "Lists · src"],
    ["google_web_search", { query: "weather" }, "Searches the web · weather"],
    ["webfetch", { url: "https://x" }, "Fetches"],
    ["todowrite", {}, "Tasks"],
    // The first input that is a string wins, in the order command, path, file_path, query.
    ["Bash", { command: 5, path: "/p/q", file_path: "/r/s" }, "Runs · q"],
    ["Bash", { file_path: "/r/s", command: "echo" }, "Runs · echo"],
    // Unknown tools show their own name; a missing one is "Tool".
    ["mcp__db__query", { query: "select 1" }, "mcp__db__query · select 1"],
    [undefined, {}, "Tool"],
    // Cuts count code points: an emoji is never split.
    ["Bash", { command: "\u{1F600}".repeat(45) }, "Runs · " + "\u{1F600}".repeat(40)],
  ];
  for (const [tool, input, want] of cases) assert.equal(T.toolStepLine(tool, input), want, `${tool} ${JSON.stringify(input)}`);
});

test("tool verbs follow the page language", () => {
  try {
    setLanguage("fr");
    assert.equal(T.toolStepLine("Bash", { command: "ls" }), "Exécute · ls");
    assert.equal(T.toolStepLine("WebSearch", {}), "Cherche sur le web");
    assert.equal(T.toolStepLine("mcp__x", {}), "mcp__x");
  } finally {
    setLanguage("en");
  }
});

// The card text holds every member of the input: what is approved is all of it.
test("approval text", () => {
  const cases = [
    ["Bash", { command: "  rm -rf build  " }, "Bash · rm -rf build"],
    ["Bash", { command: "   ", file_path: "/a" }, "Bash · /a\ncommand:    "],
    ["Bash", { command: "make lint", description: "Lint the code" }, "Bash · make lint\ndescription: Lint the code"],
    ["Edit", { file_path: "/x/y.js", command: 3 }, "Edit · /x/y.js\ncommand: 3"],
    ["Edit", { file_path: "/x/y.js", old_string: "a\nb", new_string: "c" }, "Edit · /x/y.js\nold_string: a\nb\nnew_string: c"],
    ["MultiEdit", { file_path: "/a", edits: [{ old_string: "a", new_string: "b" }] }, 'MultiEdit · /a\nedits: [{"old_string":"a","new_string":"b"}]'],
    ["WebFetch", { url: "https://example.test", prompt: "p" }, "WebFetch · https://example.test\nprompt: p"],
    ["Glob", { pattern: "**/*.js" }, "Glob · **/*.js"],
    ["Task", { prompt: " do it " }, "Task · do it"],
    ["ExitPlanMode", { plan: "the plan" }, "ExitPlanMode\nplan: the plan"],
    ["X", null, "X"],
    [null, {}, "Tool"],
  ];
  for (const [tool, input, want] of cases) assert.equal(T.approvalText(tool, input), want, `${tool} ${JSON.stringify(input)}`);
});

// What a card shows for each character that would not show as itself; nothing else changes.
test("card text: hidden characters are marked, nothing is dropped", () => {
  const cases = [
    ["plain text stays", "ls -la ~/Documents", "ls -la ~/Documents"],
    ["a line break keeps its mark and breaks", "a\nb", "a⏎\nb"],
    ["CR LF shows both", "a\r\nb", "a␍⏎\nb"],
    ["tab, escape, NUL and DEL", "a\tb\u001b[2J\u0000\u007f", "a⇥b␛[2J␀␡"],
    ["bidi overrides and isolates", "\u202Egnp.exe \u2066x\u2069 \u200F", "⟨U+202E⟩gnp.exe ⟨U+2066⟩x⟨U+2069⟩ ⟨U+200F⟩"],
    ["zero-width characters and the byte order mark", "r\u200Bm \uFEFF-rf", "r⟨U+200B⟩m ⟨U+FEFF⟩-rf"],
    ["spaces other than the plain one", "rm\u00A0-rf\u3000x", "rm⟨U+00A0⟩-rf⟨U+3000⟩x"],
    ["line and paragraph separators, C1 controls", "a\u2028b\u2029c\u0085", "a⟨U+2028⟩b⟨U+2029⟩c⟨U+0085⟩"],
    ["right-to-left letters and emoji stay", "echo مرحبا 👋", "echo مرحبا 👋"],
  ];
  for (const [name, text, shown] of cases) assert.equal(C.visibleText(text), shown, name);
  const runs = C.visibleRuns("a\u202Eb");
  assert.deepEqual(runs, [{ text: "a" }, { mark: "⟨U+202E⟩", of: "U+202E" }, { text: "b" }]);
  // Rows at a width: each line at least one, long ones wrapped.
  assert.equal(C.visibleRows("x".repeat(130) + "\ny", 64), 4);
  assert.equal(C.visibleRows("", 64), 1);
  // Notes: each known kind a line, the detail marked too, unknown kinds left out.
  assert.deepEqual(C.noteTexts([{ kind: "chain" }, { kind: "interpreter", detail: "sh\u202E -c" }, { kind: "nonsense" }, null]), [
    "Runs more than one command, one after another.",
    "Hands text to sh⟨U+202E⟩ -c to run as code.",
  ]);
  assert.deepEqual(C.noteTexts("chain"), []);
});

test("question parsing", () => {
  const q = (question, labels, extra = {}) => ({ question, options: labels.map((label) => ({ label, description: label + "!" })), ...extra });
  const good = q("Which one?", ["A", "B"]);
  const parsed = T.parseQuestions("AskUserQuestion", {
    questions: [good, q("Pick many", ["x", "y", "z"], { multiSelect: true }), { question: "Truthy?", options: [{ label: "1" }, { label: "2", description: 5 }], multiSelect: "yes" }],
  });
  assert.deepEqual(parsed, [
    { question: "Which one?", options: [{ label: "A", description: "A!" }, { label: "B", description: "B!" }], multiSelect: false },
    { question: "Pick many", options: [{ label: "x", description: "x!" }, { label: "y", description: "y!" }, { label: "z", description: "z!" }], multiSelect: true },
    { question: "Truthy?", options: [{ label: "1", description: "" }, { label: "2", description: "" }], multiSelect: false },
  ]);
  // Options without a label do not count; two labelled ones are enough.
  assert.deepEqual(T.parseQuestions("AskUserQuestion", { questions: [{ question: "Q", options: [{ label: "" }, { label: "a" }, {}, { label: "b" }] }] })[0].options.map((o) => o.label), ["a", "b"]);

  // One bad question spoils them all.
  const spoilers = [
    { question: "Still typing…", options: good.options },
    { question: "", options: good.options },
    { question: 4, options: good.options },
    { question: "One option", options: [{ label: "only" }, { label: "" }] },
    { question: "No options" },
    "not an object",
  ];
  for (const bad of spoilers) assert.equal(T.parseQuestions("AskUserQuestion", { questions: [good, bad] }), null, JSON.stringify(bad));
  assert.equal(T.parseQuestions("AskUserQuestion", { questions: [] }), null);
  assert.equal(T.parseQuestions("AskUserQuestion", { questions: "x" }), null);
  assert.equal(T.parseQuestions("AskUserQuestion", null), null);
  assert.equal(T.parseQuestions("Bash", { questions: [good] }), null);
  // "…" only counts at the end.
  assert.ok(T.parseQuestions("AskUserQuestion", { questions: [q("Wait… which?", ["a", "b"])] }));
});

test("final line of an answer", () => {
  const cases = [
    ["", ""],
    [null, ""],
    ["Done.", "Done."],
    ["  Done.  \n", "Done."],
    ["## Summary\nAll **tests** pass with `make`.\n\nMore text.", "Summary All tests pass with make."],
    ["- first\n* second\n• third\n12. fourth\n3.5 stays", "first second third fourth 3.5 stays"],
    ["\n\n---\n\nAfter the rule", "After the rule"],
    ["***\n___\nx", "x"],
    ["Top\n---\nBottom", "Top"],
    ["| a | b |\n|---|---|\n| 1 | 2 |\nBelow", "Below"],
    ["Above\n| a |", "Above"],
    ["**  **\n\nReal", "Real"],
    ["__init__ done", "init done"],
    ["a\r\nb\r\n\r\nc", "a b"],
    ["tabs\tand   spaces\u00a0here", "tabs and spaces here"],
    ["#\n\n# \n\nText", "Text"],
  ];
  for (const [text, want] of cases) assert.equal(T.finalLine(text), want, JSON.stringify(text));
  // At most 200 code points, counted as code points.
  assert.equal(T.finalLine("x".repeat(250)), "x".repeat(200));
  const emoji = "\u{1F600}".repeat(250);
  assert.equal(T.finalLine(emoji), "\u{1F600}".repeat(200));
  assert.equal([...T.finalLine("é".repeat(150) + " " + "\u{1F600}".repeat(100))].length, 200);
});

test("diff step lines", () => {
  const line = T.diffStepLine("app.js", 12, 3, 7);
  assert.equal(line, "\uE001app.js\t12:3:7");
  assert.deepEqual(T.parseDiffStep(line), { name: "app.js", added: 12, removed: 3, id: 7 });
  assert.deepEqual(T.parseDiffStep("\uE001a\tb.txt\t-1:0:-2"), { name: "a\tb.txt", added: -1, removed: 0, id: -2 });
  for (const step of ["app.js\t1:2:3", "\uE001app.js 1:2:3", "\uE001app.js\t1:2", "\uE001app.js\t1:2:3:4", "\uE001app.js\t1:x:3", "\uE001app.js\t1:2:3 ", "\uE001app.js\t+1:2:3", 5, null]) {
    assert.equal(T.parseDiffStep(step), null, JSON.stringify(step));
  }
  assert.equal(T.stepLabel(line), "app.js");
  assert.equal(T.stepLabel("Runs · ls"), "Runs · ls");
  assert.equal(T.lastNonDiffStep(["Runs · ls", line, T.diffStepLine("b", 1, 0, 8)]), "Runs · ls");
  assert.equal(T.lastNonDiffStep(["a", "b"]), "b");
  assert.equal(T.lastNonDiffStep([line]), null);
  assert.equal(T.lastNonDiffStep([]), null);
  assert.equal(T.lastNonDiffStep(undefined), null);
});
