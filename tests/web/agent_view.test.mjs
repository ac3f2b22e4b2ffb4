// The island's agent view in Chromium under a controlled clock: hook events turned into pills,
// states, steps, badges and sounds; permission requests, questions and the computer-use agent's
// approvals with what they send to the back end; the removal and approval timers.
//
// Most tests load the page's own modules unbundled (served from web/src) so that they can reach the
// controller's agent view and answer as the cards do; the last ones run on the built island page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, modulePath, serveSources } from "./harness.mjs";

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 0 });
  await harness.context.clock.pauseAt(1_000_000);
});
after(() => harness.stop());

const SNAPSHOT = () => {
  const s = window.store;
  return {
    mode: s.mode,
    view: s.view,
    focusId: s.focusId,
    paused: s.paused,
    isPinned: s.isPinned,
    pending: s.pendingApproval,
    tasks: s.tasks.map((t) => ({ id: t.id, name: t.name, color: t.color, state: t.state, steps: [...t.steps], finalLine: t.finalLine ?? null, pillBadge: t.pillBadge ?? null, sessionId: t.sessionId, sessionCwd: t.sessionCwd })),
    diffs: Object.fromEntries([...s.sessionDiffs].map(([k, v]) => [k, v.map((d) => ({ id: d.id, path: d.path, added: d.added, removed: d.removed }))])),
    planUsage: s.planUsage,
  };
};

class AgentPage extends ShellPage {
  snapshot() {
    return this.page.evaluate(SNAPSHOT);
  }
  async pill(id) {
    return (await this.snapshot()).tasks.find((t) => t.id === id) ?? null;
  }
  // Commands sent since the last call, leaving out what the shell does for itself (geometry, audio).
  async sent() {
    const calls = await this.page.evaluate(() => __shellRecord.calls.splice(0));
    return calls.filter((c) => /^(approval_|log_line|open_)/.test(c.command)).map((c) => [c.command, c.args]);
  }
  // Sounds played since the last call.
  sounds() {
    return this.page.evaluate(() => window.__sounds.splice(0));
  }
  agent(method, ...args) {
    return this.page.evaluate(([m, a]) => window.island.agent[m](...a), [method, args]);
  }
}

// The island controller with its agent view, built from the page's modules as the page's boot does.
async function withAgent(body, { settings = {} } = {}) {
  const { page, seen } = await harness.open("/agent-view.html", { before: (page) => serveSources(harness, page, "/agent-view.html") });
  try {
    await page.evaluate(async (settings) => {
      const [{ IslandController }, { listenAgentEvents }, shortcuts, sound, { onEvent }] = await Promise.all([
        import("/src/island/controller.js"),
        import("/src/island/agent-view.js"),
        import("/src/shortcuts.js"),
        import("/src/sound.js"),
        import("/src/bridge.js"),
      ]);
      const store = shortcuts.store;
      Object.assign(store.settings, settings);
      window.store = store;
      window.island = new IslandController(document.getElementById("root"));
      store.loadIntegrationTasks();
      listenAgentEvents(window.island.agent, onEvent);
      window.__sounds = [];
      const play = sound.soundPlayer.play.bind(sound.soundPlayer);
      sound.soundPlayer.play = (name) => {
        window.__sounds.push(name);
        play(name);
      };
      window.__recapChecks = 0;
      window.island.parts.recapCheck = () => window.__recapChecks++;
    }, settings);
    const agent = new AgentPage(page);
    await agent.sent();
    await body(agent);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

const CWD = "/home/me/proj";
const claude = (name, extra = {}) => ({ hook_event_name: name, cwd: CWD, session_id: "s1", ...extra });
const codex = (name, extra = {}) => claude(name, { nimbar_agent: "codex", session_id: "c1", ...extra });
const gemini = (name, extra = {}) => claude(name, { nimbar_agent: "gemini", session_id: "g1", ...extra });

// ---- the hook-event table ---------------------------------------------------------------------------

// Each case fires its events (or runs the clock: a number), then checks one pill, the sounds and
// the commands sent; `view` checks the island's view, `gone` that the pill is not there.
const EVENT_CASES = [
  {
    name: "SessionStart makes the workspace pill, reveals the hidden island and sounds 'work'",
    events: [claude("SessionStart")],
    pill: ["integration_claude", { name: "proj", state: "idle", steps: [], sessionId: "s1", sessionCwd: CWD, finalLine: null }],
    sounds: ["peek", "work"],
    mode: "compact",
  },
  {
    name: "an agent's SessionStart makes its pill in the agent's colour; Hermes shows its platform",
    events: [claude("SessionStart", { nimbar_agent: "hermes", platform: "telegram" }), claude("SessionStart", { nimbar_agent: "hermes", platform: "cli" })],
    pill: ["agent_hermes", { name: "Hermes", color: "#C084FC", steps: ["Telegram"], sessionId: "s1", sessionCwd: CWD }],
    sounds: ["peek", "work", "work"],
  },
  {
    name: "an unknown agent shows its id in its hashed colour",
    events: [claude("PreToolUse", { nimbar_agent: "zed", tool_name: "Read", tool_input: { file_path: "/a/b.md" } })],
    pill: ["agent_zed", { name: "zed", color: "#EAB308", state: "working", steps: ["Reads · b.md"] }],
  },
  {
    name: "Cursor's Claude Code session goes to the Cursor pill; the sibling app's folder shows its name",
    events: [claude("UserPromptSubmit", { term_editor: "cursor", cwd: "/src/top_lark/", prompt: "hi" })],
    pill: ["agent_cursor", { name: "Toplark", state: "thinking", steps: ["hi"] }],
  },
  {
    name: "UserPromptSubmit: thinking, the prompt cut to 60 characters, else the message",
    events: [claude("UserPromptSubmit", { prompt: "p".repeat(70) }), claude("UserPromptSubmit", { message: "from message" })],
    pill: ["integration_claude", { state: "thinking", steps: ["p".repeat(60), "from message"] }],
    sounds: ["peek"],
  },
  {
    name: "PreToolUse: working and the tool's step line",
    events: [claude("PreToolUse", { tool_name: "Bash", tool_input: { command: "npm test" } }), claude("PreToolUse", { tool_input: {} })],
    pill: ["integration_claude", { state: "working", steps: ["Runs · npm test", "Tool"] }],
  },
  {
    name: "PostToolUse of an edit records the diff as a step",
    events: [
      claude("SessionStart"),
      claude("PostToolUse", { tool_name: "Edit", tool_input: { file_path: "/p/src/app.js", old_string: "a\nb\nc", new_string: "a\nB\nc\nd" } }),
      claude("PostToolUse", { tool_name: "Edit", nimbar_diff_truncated: true, tool_input: { file_path: "/p/x.js", old_string: "a", new_string: "b" } }),
      claude("PostToolUse", { tool_name: "MultiEdit", tool_input: { file_path: "/p/same.js", edits: [{ old_string: "x", new_string: "x" }] } }),
      claude("PostToolUse", { tool_name: "Write", tool_input: { file_path: "/p/new.txt", content: "1\n2\n3\n" } }),
    ],
    pill: ["integration_claude", { state: "working", steps: ["\uE001app.js\t2:1:0", "\uE001new.txt\t3:0:1"] }],
    diffs: { integration_claude: [{ id: 0, path: "/p/src/app.js", added: 2, removed: 1 }, { id: 1, path: "/p/new.txt", added: 3, removed: 0 }] },
  },
  {
    name: "PostToolUse for a pill that does not exist records nothing",
    events: [codex("PostToolUse", { tool_name: "Write", tool_input: { file_path: "/p/new.txt", content: "1" } })],
    gone: "agent_codex",
    diffs: {},
  },
  {
    name: "PostToolUseFailure: working and '⚠ failed'",
    events: [claude("SessionStart"), claude("PostToolUseFailure", { tool_name: "Bash" })],
    pill: ["integration_claude", { state: "working", steps: ["⚠ failed"] }],
  },
  {
    name: "a rate-limit notice in any language form turns the pill to 'ratelimit'",
    events: [claude("SessionStart"), claude("Notification", { message: "Claude hit the Rate Limit" }), claude("Notification", { message: "Limite d'utilisation atteinte" })],
    pill: ["integration_claude", { state: "ratelimit", steps: [] }],
    sounds: ["peek", "work", "rate", "rate"],
  },
  {
    name: "a notice ending with '?' is a question; any other changes nothing",
    events: [claude("SessionStart"), claude("Notification", { message: "Claude is waiting for your input" }), claude("Notification", { message: "Allow this?" }), claude("Notification", { message: "Still there" })],
    pill: ["integration_claude", { state: "question", steps: ["Allow this?"] }],
  },
  {
    name: "Stop on the focused pill shows the finished card; the Claude Code pill rests after 5.2 s",
    events: [claude("SessionStart"), claude("Stop", { last_assistant_message: "## Done\nAll **green**.\n\nDetails…" })],
    pill: ["integration_claude", { state: "finished", steps: ["Done All green."], finalLine: "Done All green.", pillBadge: null }],
    sounds: ["peek", "work", "finish", "open"],
    view: "finished",
    then: [[5199, { state: "finished" }], [2, { state: "idle", pillBadge: null, steps: ["Done All green."] }]],
  },
  {
    name: "Stop on another pill gives it the badge; an agent's pill goes 5.2 s later",
    events: [codex("SessionStart"), codex("Stop", { message: "ok" })],
    pill: ["agent_codex", { state: "finished", finalLine: "ok", pillBadge: "finished" }],
    then: [[5199, { pillBadge: "finished" }], [2, null]],
  },
  {
    name: "a prompt within 5.2 s of Stop keeps the agent's pill",
    events: [codex("SessionStart"), codex("Stop", { message: "ok" }), 3000, codex("UserPromptSubmit", { prompt: "more" })],
    pill: ["agent_codex", { state: "thinking", pillBadge: null, finalLine: null, steps: ["ok", "more"] }],
    then: [[10_000, { state: "thinking" }]],
  },
  {
    name: "a new session within 5.2 s of Stop keeps the agent's pill too",
    events: [codex("SessionStart"), codex("Stop", { message: "ok" }), 3000, codex("SessionStart", { session_id: "c2" })],
    pill: ["agent_codex", { state: "finished", pillBadge: null, finalLine: null, sessionId: "c2" }],
    then: [[10_000, { state: "finished" }]],
  },
  {
    name: "Interrupt: idle without badge",
    events: [codex("SessionStart"), codex("Stop", { message: "ok" }), codex("Interrupt")],
    pill: ["agent_codex", { state: "idle", pillBadge: null }],
    then: [[6000, { state: "idle" }]],
  },
  {
    name: "StopFailure on another pill: error badge and the 'error' sound",
    events: [codex("SessionStart"), codex("StopFailure")],
    pill: ["agent_codex", { state: "error", pillBadge: "error" }],
    sounds: ["peek", "work", "error"],
  },
  {
    name: "StopFailure on the focused pill shows the error card",
    events: [claude("SessionStart"), claude("StopFailure")],
    pill: ["integration_claude", { state: "error", pillBadge: null }],
    view: "error",
  },
  {
    name: "SessionEnd removes an agent's pill at once",
    events: [codex("SessionStart"), codex("Stop", { message: "ok" }), codex("SessionEnd")],
    gone: "agent_codex",
    then: [[6000, null]],
  },
  {
    name: "SessionEnd resets the kept Claude Code pill and drops its diffs",
    events: [
      claude("PreToolUse", { tool_name: "Bash", tool_input: { command: "ls" } }),
      claude("PostToolUse", { tool_name: "Write", tool_input: { file_path: "/p/n.txt", content: "x" } }),
      claude("SessionEnd"),
    ],
    pill: ["integration_claude", { name: "VS Code", state: "idle", steps: [], finalLine: null, pillBadge: null, sessionId: undefined }],
    diffs: {},
  },
  {
    name: "Gemini CLI waiting for its own user: the pill says so until Gemini goes on",
    events: [
      gemini("PreToolUse", { tool_name: "run_shell_command", tool_input: { command: "touch made" } }),
      gemini("Notification", { notification_type: "ToolPermission", message: "Tool Shell requires execution", details: { type: "exec" } }),
    ],
    pill: ["agent_gemini", { state: "question", steps: ["Runs · touch made", "Tool Shell requires execution"] }],
  },
  {
    name: "Gemini CLI goes on after its user's answer; its answer is the finished line",
    events: [
      gemini("SessionStart"),
      gemini("Notification", { notification_type: "ToolPermission", message: "Tool Shell requires execution" }),
      gemini("PostToolUse", { tool_name: "run_shell_command" }),
      gemini("Stop", { prompt: "make it", prompt_response: "Made the file." }),
    ],
    pill: ["agent_gemini", { state: "finished", finalLine: "Made the file." }],
  },
  {
    name: "subagents add their steps",
    events: [claude("SessionStart"), claude("SubagentStart"), claude("SubagentStop")],
    pill: ["integration_claude", { steps: ["+ subagent", "• subagent done"] }],
  },
];

for (const c of EVENT_CASES) {
  test("hook: " + c.name, async () => {
    await withAgent(async (a) => {
      for (const e of c.events) {
        if (typeof e === "number") await a.run(e);
        else await a.hook(e);
      }
      const snap = await a.snapshot();
      if (c.pill) {
        const [id, want] = c.pill;
        const pill = snap.tasks.find((t) => t.id === id);
        assert.ok(pill, `${id} exists`);
        for (const [k, v] of Object.entries(want)) assert.deepEqual(pill[k], v, `${id}.${k}`);
      }
      if (c.gone) assert.equal(snap.tasks.find((t) => t.id === c.gone), undefined);
      if (c.view) assert.equal(snap.view, c.view);
      if (c.mode) assert.equal(snap.mode, c.mode);
      if (c.diffs) assert.deepEqual(snap.diffs, c.diffs);
      if (c.sounds) assert.deepEqual(await a.sounds(), c.sounds);
      assert.deepEqual(await a.sent(), [], "plain hook events send nothing");
      for (const [ms, want] of c.then ?? []) {
        await a.run(ms);
        const id = c.pill ? c.pill[0] : c.gone;
        const pill = await a.pill(id);
        if (want === null) assert.equal(pill, null, `${id} after ${ms} ms`);
        else for (const [k, v] of Object.entries(want)) assert.deepEqual(pill[k], v, `${id}.${k} after ${ms} ms`);
      }
    });
  });
}

test("two sessions of one agent each keep their own pill until each ends", async () => {
  await withAgent(async (a) => {
    const second = (name, extra = {}) => codex(name, { session_id: "c2", ...extra });
    await a.hook(codex("SessionStart"));
    await a.hook(second("SessionStart"));
    await a.hook(second("PermissionRequest", { tool_name: "Bash", tool_input: { command: "make" }, request_id: "9-1" }));
    await a.hook(codex("PreToolUse", { tool_name: "Bash", tool_input: { command: "ls" } }));
    let snap = await a.snapshot();
    const pills = Object.fromEntries(snap.tasks.filter((t) => t.id.startsWith("agent_codex")).map((t) => [t.id, [t.sessionId, t.state]]));
    assert.deepEqual(pills, { agent_codex: ["c1", "working"], "agent_codex#2": ["c2", "approval"] });
    assert.equal(snap.pending.pillId, "agent_codex#2");

    // The first session ends; the second still waits for its answer and stays.
    await a.hook(codex("Stop", { message: "done" }));
    await a.hook(codex("SessionEnd"));
    await a.run(6000);
    snap = await a.snapshot();
    assert.equal(await a.pill("agent_codex"), null);
    assert.equal((await a.pill("agent_codex#2")).state, "approval");
    assert.equal(snap.pending.requestId, "9-1");

    // Its later events still find it, and a new session takes the agent's own pill again.
    await a.hook(second("PreToolUse", { tool_name: "Bash", tool_input: { command: "make" } }));
    await a.hook(codex("SessionStart", { session_id: "c3" }));
    assert.deepEqual((await a.pill("agent_codex#2")).steps.at(-1), "Runs · make");
    assert.equal((await a.pill("agent_codex")).sessionId, "c3");
    await a.hook(second("SessionEnd"));
    assert.equal(await a.pill("agent_codex#2"), null);
    assert.equal((await a.pill("agent_codex")).sessionId, "c3");
  });
});

test("two Claude Code sessions each keep their own pill until each ends", async () => {
  await withAgent(async (a) => {
    const second = (name, extra = {}) => claude(name, { session_id: "s2", cwd: "/home/me/other", ...extra });
    await a.hook(claude("SessionStart"));
    await a.hook(second("SessionStart"));
    await a.hook(claude("UserPromptSubmit", { prompt: "first" }));
    await a.hook(second("PermissionRequest", { tool_name: "Bash", tool_input: { command: "make" }, request_id: "9-1" }));
    assert.deepEqual(await a.sent(), [["approval_ack", { requestId: "9-1" }]]);
    let snap = await a.snapshot();
    const claudes = () => Object.fromEntries(snap.tasks.filter((t) => t.id.startsWith("integration_claude")).map((t) => [t.id, [t.sessionId, t.state, t.name]]));
    assert.deepEqual(claudes(), { integration_claude: ["s1", "thinking", "proj"], "integration_claude#2": ["s2", "approval", "other"] });
    const [main, beside] = ["integration_claude", "integration_claude#2"].map((id) => snap.tasks.find((t) => t.id === id));
    assert.equal(beside.color, main.color);
    assert.equal(snap.pending.pillId, "integration_claude#2");
    // The card can be answered with "Always", as on Claude Code's own pill.
    assert.equal(snap.pending.remember, true);

    // The first session ends: its pill stays (the user keeps it) but shows no session; the second
    // still waits for its answer.
    await a.hook(claude("Stop", { last_assistant_message: "first done" }));
    await a.hook(claude("SessionEnd"));
    snap = await a.snapshot();
    assert.deepEqual(claudes(), { integration_claude: [undefined, "idle", "VS Code"], "integration_claude#2": ["s2", "approval", "other"] });
    assert.equal(snap.pending.requestId, "9-1");
    assert.deepEqual(await a.sent(), []);

    // A third session takes the free pill; the second finishes, rests idle beside it and goes at its end.
    await a.hook(claude("UserPromptSubmit", { session_id: "s3", prompt: "third" }));
    await a.agent("decide", "allow");
    await a.hook(second("Stop", { last_assistant_message: "second done" }));
    await a.run(5300);
    snap = await a.snapshot();
    assert.deepEqual(claudes(), { integration_claude: ["s3", "thinking", "proj"], "integration_claude#2": ["s2", "idle", "other"] });
    await a.hook(second("SessionEnd"));
    snap = await a.snapshot();
    assert.deepEqual(claudes(), { integration_claude: ["s3", "thinking", "proj"] });
  });
});

test("the finished card of a pill that goes does not turn into another pill's card", async () => {
  for (const [name, end] of [
    ["removed 5.2 s after Stop", async (a) => a.run(5300)],
    ["removed at SessionEnd", async (a) => a.hook(gemini("SessionEnd"))],
  ]) {
    await withAgent(async (a) => {
      await a.hook(claude("SessionStart"));
      await a.hook(gemini("SessionStart"));
      await a.page.evaluate(() => {
        window.store.setFocus("agent_gemini");
        window.island.expand("overview");
      });
      await a.hook(gemini("Stop", { prompt_response: "All done." }));
      let snap = await a.snapshot();
      assert.equal(snap.view, "finished", name);
      assert.equal(snap.focusId, "agent_gemini", name);
      await end(a);
      snap = await a.snapshot();
      assert.equal(snap.tasks.find((t) => t.id === "agent_gemini"), undefined, name);
      assert.notEqual(snap.view, "finished", name);
      const shown = await a.page.evaluate(() => document.body.innerText);
      assert.ok(!shown.includes("Claude Code finished"), name + ": " + shown);
    });
  }
});

// ---- permission requests and questions ------------------------------------------------------------

const ask = (extra = {}) => claude("PermissionRequest", { tool_name: "Bash", tool_input: { command: " rm -rf build " }, request_id: "41-1", ...extra });
const QUESTION = { questions: [{ question: "Which database?", options: [{ label: "SQLite", description: "a file" }, { label: "Postgres" }] }] };

test("a permission request becomes the one pending approval, acknowledged at once", async () => {
  await withAgent(async (a) => {
    await a.hook(claude("SessionStart"));
    await a.sounds();
    await a.hook(ask());
    const snap = await a.snapshot();
    assert.deepEqual(snap.pending, { requestId: "41-1", sessionId: "s1", pillId: "integration_claude", tool: "Bash", command: "Bash · rm -rf build", notes: [], truncated: false, remember: true, questions: null, danger: false });
    assert.equal(snap.tasks.find((t) => t.id === "integration_claude").state, "approval");
    assert.deepEqual([snap.mode, snap.view, snap.isPinned, snap.focusId], ["expanded", "approval", true, "integration_claude"]);
    assert.deepEqual(await a.sounds(), ["approval", "open"]);
    assert.deepEqual(await a.sent(), [["approval_ack", { requestId: "41-1" }]]);
    const shownAt = await a.page.evaluate(() => window.island.agent.approvalShownAt);
    assert.equal(typeof shownAt, "number");

    // A second request is declined at once; the first stays, and so does its time.
    await a.run(1000);
    await a.hook(ask({ request_id: "41-2", tool_name: "Write", tool_input: { file_path: "/p/x" } }));
    assert.deepEqual(await a.sent(), [["approval_decline", { requestId: "41-2" }]]);
    assert.equal((await a.snapshot()).pending.requestId, "41-1");
    assert.equal(await a.page.evaluate(() => window.island.agent.approvalShownAt), shownAt);

    // The island's answer: logged, sounded, sent, and the card goes.
    await a.run(700);
    await a.agent("decide", "always");
    assert.deepEqual(await a.sent(), [
      ["log_line", { message: "decide always req=41-1" }],
      ["approval_decision", { requestId: "41-1", decision: "always" }],
    ]);
    assert.deepEqual(await a.sounds(), ["approve"]);
    const after = await a.snapshot();
    assert.deepEqual([after.pending, after.view, after.isPinned], [null, "overview", false]);
    assert.equal(after.tasks.find((t) => t.id === "integration_claude").state, "working");

    // Nothing pending: only the log line.
    await a.agent("decide", "deny");
    assert.deepEqual(await a.sent(), [["log_line", { message: "decide deny req=none" }]]);
    assert.deepEqual(await a.sounds(), []);
    // The 110 s timer of the answered request sends nothing later.
    await a.run(120_000);
    assert.deepEqual(await a.sent(), []);
  });
});

test("who may ask: Codex without 'Always', Gemini declined at once, paused declined", async () => {
  await withAgent(async (a) => {
    await a.hook(codex("PermissionRequest", { tool_name: "Edit", tool_input: { file_path: "/p/a.js" }, request_id: "9-1" }));
    let snap = await a.snapshot();
    assert.deepEqual([snap.pending.pillId, snap.pending.remember, snap.pending.command, snap.view], ["agent_codex", false, "Edit · /p/a.js", "approval"]);
    assert.deepEqual(await a.sent(), [["approval_ack", { requestId: "9-1" }]]);
    await a.agent("decide", "deny");
    assert.deepEqual(await a.sounds(), ["approval", "open", "blip"]);
    await a.sent();

    const before = JSON.stringify((await a.snapshot()).tasks);
    await a.hook(claude("PermissionRequest", { nimbar_agent: "gemini", tool_name: "Bash", request_id: "9-2" }));
    assert.deepEqual(await a.sent(), [["approval_decline", { requestId: "9-2" }]]);
    snap = await a.snapshot();
    assert.equal(snap.pending, null);
    assert.equal(JSON.stringify(snap.tasks), before, "no pill for an agent that may not ask");

    await a.page.evaluate(() => window.island.setPaused(true));
    await a.sent();
    const paused = JSON.stringify((await a.snapshot()).tasks);
    await a.hook(ask({ request_id: "9-3" }));
    await a.hook(claude("UserPromptSubmit", { prompt: "while paused" }));
    assert.deepEqual(await a.sent(), [["approval_decline", { requestId: "9-3" }]]);
    snap = await a.snapshot();
    assert.equal(snap.pending, null);
    assert.equal(JSON.stringify(snap.tasks), paused, "paused: no pill changes");
    assert.equal(snap.mode, "hidden");
  });
});

test("questions: shown from Claude Code, a question ending in '…' is a plain approval, answers are sent", async () => {
  await withAgent(async (a) => {
    await a.hook(ask({ tool_name: "AskUserQuestion", tool_input: { questions: [{ question: "Which one…", options: [{ label: "A" }, { label: "B" }] }] } }));
    let snap = await a.snapshot();
    // (the plain approval shows the whole input it approves)
    assert.deepEqual(
      [snap.pending.questions, snap.pending.command, snap.view],
      [null, 'AskUserQuestion\nquestions: [{"question":"Which one…","options":[{"label":"A"},{"label":"B"}]}]', "approval"],
    );
    await a.agent("answerInTerminal");
    assert.deepEqual(await a.sent(), [["approval_ack", { requestId: "41-1" }], ["approval_decline", { requestId: "41-1" }]]);
    assert.equal((await a.snapshot()).pending, null);
    await a.sounds();

    await a.hook(ask({ request_id: "41-2", tool_name: "AskUserQuestion", tool_input: QUESTION }));
    snap = await a.snapshot();
    assert.deepEqual(snap.pending.questions, [{ question: "Which database?", options: [{ label: "SQLite", description: "a file" }, { label: "Postgres", description: "" }], multiSelect: false }]);
    assert.deepEqual([snap.view, snap.tasks.find((t) => t.id === "integration_claude").state], ["question", "question"]);
    assert.deepEqual(await a.sounds(), ["question"]);
    await a.agent("answer", { "Which database?": "SQLite" });
    assert.deepEqual(await a.sent(), [["approval_ack", { requestId: "41-2" }], ["approval_answer", { requestId: "41-2", answers: { "Which database?": "SQLite" } }]]);
    assert.deepEqual(await a.sounds(), ["approve"]);

    // Codex may not show questions: its AskUserQuestion is a plain approval.
    await a.hook(codex("PermissionRequest", { tool_name: "AskUserQuestion", tool_input: QUESTION, request_id: "41-3" }));
    assert.equal((await a.snapshot()).pending.questions, null);
  });
});

test("the session's end events decline its pending request; other sessions' do not", async () => {
  await withAgent(async (a) => {
    await a.hook(ask());
    await a.sent();
    // Another session of the same pill, and another pill, leave it waiting.
    await a.hook(claude("UserPromptSubmit", { session_id: "s2", prompt: "x" }));
    await a.hook(codex("Stop", { message: "x" }));
    assert.equal((await a.snapshot()).pending.requestId, "41-1");
    assert.deepEqual(await a.sent(), []);

    await a.hook(claude("UserPromptSubmit", { prompt: "never mind" }));
    assert.deepEqual(await a.sent(), [["approval_decline", { requestId: "41-1" }]]);
    const snap = await a.snapshot();
    assert.equal(snap.pending, null);
    assert.notEqual(snap.view, "approval");
    assert.equal(snap.tasks.find((t) => t.id === "integration_claude").state, "thinking");

    // The answered question's PostToolUse ends a question that is still shown.
    await a.hook(ask({ request_id: "41-2", tool_name: "AskUserQuestion", tool_input: QUESTION }));
    await a.hook(claude("PostToolUse", { tool_name: "AskUserQuestion", session_id: "other" }));
    assert.equal((await a.snapshot()).pending.requestId, "41-2");
    await a.hook(claude("PostToolUse", { tool_name: "AskUserQuestion" }));
    assert.equal((await a.snapshot()).pending, null);
    assert.deepEqual(await a.sent(), [["approval_ack", { requestId: "41-2" }]]);
  });
});

test("a request whose hook program went away is withdrawn, and the next request is shown", async () => {
  await withAgent(async (a) => {
    await a.hook(ask());
    await a.sent();
    // Another session's request while the card waits is declined to its terminal.
    await a.hook(ask({ request_id: "41-2", session_id: "s2" }));
    assert.deepEqual(await a.sent(), [["approval_decline", { requestId: "41-2" }]]);
    // Another id changes nothing; the card's own id takes it away without an answer.
    await a.fire("hook-withdrawn", "41-9");
    assert.equal((await a.snapshot()).pending.requestId, "41-1");
    await a.fire("hook-withdrawn", "41-1");
    const snap = await a.snapshot();
    assert.deepEqual([snap.pending, snap.isPinned], [null, false]);
    assert.notEqual(snap.view, "approval");
    assert.equal(snap.tasks.find((t) => t.id === "integration_claude").state, "working");
    assert.deepEqual(await a.sent(), []);
    // The next request is shown and acknowledged, not declined.
    await a.hook(ask({ request_id: "41-3", session_id: "s2" }));
    assert.equal((await a.snapshot()).pending.requestId, "41-3");
    assert.deepEqual(await a.sent(), [["approval_ack", { requestId: "41-3" }]]);
  });
});

test("an approval expires after 110 s without an answer sent; the log says it went", async () => {
  await withAgent(async (a) => {
    await a.hook(ask());
    await a.sent();
    await a.run(109_999);
    assert.equal((await a.snapshot()).pending.requestId, "41-1");
    await a.run(2);
    const snap = await a.snapshot();
    assert.deepEqual([snap.pending, snap.isPinned], [null, false]);
    assert.notEqual(snap.view, "approval");
    assert.deepEqual(await a.sent(), [["log_line", { message: "card req=41-1 went unanswered" }]]);
    // A request without an id is shown, never acknowledged, and answered by nothing.
    await a.hook(ask({ request_id: undefined }));
    assert.equal((await a.snapshot()).pending.requestId, null);
    await a.agent("decide", "allow");
    assert.deepEqual(await a.sent(), [["log_line", { message: "decide allow req=none" }]]);
  });
});

test("the computer-use agent's approvals", async () => {
  await withAgent(async (a) => {
    await a.fire("agent-approval", { requestId: "pimu-1", tool: "click", command: "Click Send", danger: false, always: true });
    let snap = await a.snapshot();
    assert.deepEqual(snap.pending, { requestId: "pimu-1", sessionId: "", pillId: "ai_pimu", tool: "Pimu", command: "Click Send", notes: [], truncated: false, remember: true, questions: null, danger: false });
    assert.equal(snap.tasks.find((t) => t.id === "ai_pimu").state, "approval");
    assert.equal(snap.view, "approval");
    assert.deepEqual(await a.sounds(), ["approval", "open"]);
    // A hook request meanwhile is declined; the agent's expiry ends the card.
    await a.hook(ask());
    assert.deepEqual(await a.sent(), [["approval_decline", { requestId: "41-1" }]]);
    await a.fire("agent-approval-expired", "pimu-0");
    assert.equal((await a.snapshot()).pending.requestId, "pimu-1");
    await a.fire("agent-approval-expired", "pimu-1");
    assert.equal((await a.snapshot()).pending, null);

    // Danger is only a literal true; a dangerous request offers no "Always", and neither does one
    // the back end does not offer it for (only a literal true offers it). Answers go back by id,
    // and the assistant's own pill returns to the chat.
    await a.fire("agent-approval", { requestId: "pimu-2", command: "rm", danger: "yes", always: true });
    assert.deepEqual([(await a.snapshot()).pending.danger, (await a.snapshot()).pending.remember], [false, true]);
    await a.agent("decide", "allow");
    for (const [id, always] of [["pimu-4", false], ["pimu-5", "yes"], ["pimu-6", undefined]]) {
      await a.fire("agent-approval", { requestId: id, command: "Type “ls”", danger: false, always });
      snap = await a.snapshot();
      assert.deepEqual([snap.pending.requestId, snap.pending.remember], [id, false]);
      await a.agent("decide", "deny");
    }
    await a.fire("agent-approval", { requestId: "pimu-3", command: "Empty the trash", danger: true });
    snap = await a.snapshot();
    assert.deepEqual([snap.pending.danger, snap.pending.remember], [true, false]);
    await a.agent("decide", "deny");
    assert.equal((await a.snapshot()).view, "prompt");
    assert.deepEqual(await a.sent(), [
      ["log_line", { message: "decide allow req=pimu-2" }],
      ["approval_decision", { requestId: "pimu-2", decision: "allow" }],
      ...["pimu-4", "pimu-5", "pimu-6"].flatMap((id) => [["log_line", { message: `decide deny req=${id}` }], ["approval_decision", { requestId: id, decision: "deny" }]]),
      ["log_line", { message: "decide deny req=pimu-3" }],
      ["approval_decision", { requestId: "pimu-3", decision: "deny" }],
    ]);
  });
});

test("an agent approval while a Claude Code approval waits is denied at once", async () => {
  await withAgent(async (a) => {
    await a.hook(ask());
    await a.sent();
    await a.fire("agent-approval", { requestId: "pimu-7", command: "Open Mail", danger: false });
    assert.deepEqual(await a.sent(), [["approval_decision", { requestId: "pimu-7", decision: "deny" }]]);
    assert.equal((await a.snapshot()).pending.requestId, "41-1");
  });
});

test("the status line's rate limits become the Claude plan usage", async () => {
  await withAgent(async (a) => {
    const now = await a.page.evaluate(() => Date.now());
    const soon = Math.floor(now / 1000) + 3600;
    await a.hook({ hook_event_name: "StatusLine", rate_limits: { five_hour: { used_percentage: 150, resets_at: soon }, seven_day: { used_percentage: 12.5, resets_at: soon + 86_400 } } });
    let snap = await a.snapshot();
    assert.deepEqual(snap.planUsage, { updatedAt: now, fiveHour: { usedPct: 100, resetsAt: soon * 1000 }, sevenDay: { usedPct: 12.5, resetsAt: (soon + 86_400) * 1000 } });
    assert.deepEqual(JSON.parse(await a.page.evaluate(() => localStorage.getItem("nimbar.claudePlanUsage"))), snap.planUsage);
    // Windows that cannot be right are left out; with none left the record stays.
    const far = Math.floor(now / 1000) + 401 * 86_400;
    await a.hook({ hook_event_name: "StatusLine", rate_limits: { five_hour: { used_percentage: 250, resets_at: soon }, seven_day: { used_percentage: 5, resets_at: far } } });
    assert.deepEqual((await a.snapshot()).planUsage, snap.planUsage);
    await a.hook({ hook_event_name: "StatusLine", rate_limits: { five_hour: { used_percentage: -1, resets_at: soon }, seven_day: { used_percentage: 40, resets_at: soon } } });
    snap = await a.snapshot();
    assert.deepEqual(snap.planUsage, { updatedAt: now, sevenDay: { usedPct: 40, resetsAt: soon * 1000 } });
    // It is no session event: no pill, nothing sent.
    assert.deepEqual(await a.sent(), []);
    assert.equal(snap.tasks.some((t) => t.id === "integration_claude" && t.state !== "idle"), false);
  });
});

test("recap-check runs the recap check", async () => {
  await withAgent(async (a) => {
    await a.fire("recap-check", null);
    await a.fire("recap-check", null);
    assert.equal(await a.page.evaluate(() => window.__recapChecks), 2);
  });
});

test("hook texts stay text", async () => {
  await withAgent(async (a) => {
    const hostile = '<img src=x onerror="window.__owned=1"><script>window.__owned=2</script>';
    await a.hook(claude("UserPromptSubmit", { prompt: hostile.slice(0, 60) }));
    await a.hook(claude("PreToolUse", { tool_name: hostile, tool_input: { command: hostile } }));
    await a.hook(claude("Stop", { last_assistant_message: hostile }));
    await a.hook(ask({ tool_name: hostile, tool_input: { command: hostile } }));
    await a.run(100);
    const snap = await a.snapshot();
    const pill = snap.tasks.find((t) => t.id === "integration_claude");
    assert.equal(pill.steps[1], hostile + " · " + hostile.slice(0, 40));
    assert.equal(snap.pending.command, hostile + " · " + hostile);
    assert.equal(await a.page.evaluate(() => window.__owned ?? null), null);
    assert.equal(await a.page.evaluate(() => document.querySelectorAll("img, script").length), 0);
  });
});

// ---- the built island page -------------------------------------------------------------------------

test("the island page hears hook and approval events", async () => {
  const { page, seen } = await harness.open("/index.html");
  try {
    await page.waitForFunction(() => __shellRecord.listens.some((l) => l.event === "recap-check"), null, { polling: 20 });
    const store = () => page.evaluate(async (m) => {
      const { store } = await import(m);
      return { pending: store.pendingApproval, tasks: store.tasks.map((t) => [t.id, t.state, t.steps.length]) };
    }, modulePath("shortcuts"));
    const fire = (e, p) => page.evaluate(([e, p]) => __shellRecord.fire(e, p), [e, p]);
    await fire("hook", codex("PreToolUse", { tool_name: "Bash", tool_input: { command: "make" } }));
    assert.deepEqual((await store()).tasks.find((t) => t[0] === "agent_codex"), ["agent_codex", "working", 1]);
    await fire("hook", ask({ request_id: "5-1" }));
    assert.equal((await store()).pending.requestId, "5-1");
    await fire("agent-approval", { requestId: "pimu-1", command: "x", danger: false });
    await fire("hook-withdrawn", "5-1");
    assert.equal((await store()).pending, null);
    await fire("agent-approval", { requestId: "pimu-2", command: "y", danger: false });
    assert.equal((await store()).pending.requestId, "pimu-2");
    await fire("agent-approval-expired", "pimu-2");
    assert.equal((await store()).pending, null);
    const sent = await page.evaluate(() => __shellRecord.calls.filter((c) => c.command.startsWith("approval_")).map((c) => [c.command, c.args]));
    assert.deepEqual(sent, [["approval_ack", { requestId: "5-1" }], ["approval_decision", { requestId: "pimu-1", decision: "deny" }]]);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
});
