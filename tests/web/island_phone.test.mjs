// What the island publishes to phones, on the built page in Chromium under a controlled clock: hook
// events and integration updates come in through the recorded shell, and the tests read the
// publishing commands the page sends, when it sends them and what they hold.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, watchIsland, withBootedPage } from "./harness.mjs";

const GREETING_REST_MS = 4650 + 600;
const COALESCE_MS = 250;

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 0 });
  await harness.context.clock.pauseAt(100_000);
});
after(() => harness.stop());

const CWD = "/home/me/proj";
const claude = (name, extra = {}) => ({ hook_event_name: name, cwd: CWD, session_id: "s1", ...extra });
const codex = (name, extra = {}) => claude(name, { nimbar_agent: "codex", session_id: "c1", ...extra });
const gemini = (name, extra = {}) => claude(name, { nimbar_agent: "gemini", session_id: "g1", ...extra });
const bash = (who, command) => who("PreToolUse", { tool_name: "Bash", tool_input: { command } });

function withIsland(body, { running = true, answers: more = {} } = {}) {
  const answers = { phone_link_status: { ok: { running } }, ...more };
  return withBootedPage(harness, "/index.html", { settings: { keepOpen: true }, answers, readyEvent: "phone-link-getdiff" }, async (page) => {
    await watchIsland(page);
    const island = new Island(page);
    await island.run(GREETING_REST_MS + 400);
    await body(island);
  });
}

class Island extends ShellPage {
  // The publishing commands sent since the last call, with their arguments.
  published() {
    return this.page.evaluate(() =>
      __shellRecord.calls
        .splice(0)
        .filter((c) => /^phone_link_(publish|send_diff)/.test(c.command))
        .map((c) => [c.command, c.args]),
    );
  }
  names(calls) {
    return calls.map(([name]) => name);
  }
  setRunning(running) {
    return this.page.evaluate((running) => {
      __shellRecord.answers.phone_link_status = { ok: { running } };
    }, running);
  }
}

test("a running link gets all five parts in order, then only what changed, gathered for 250 ms", () =>
  withIsland(async (island) => {
    // At start, the five parts in their order (the greeting may change the sessions once more).
    const first = await island.published();
    assert.ok(island.names(first).slice(5).every((n) => n === "phone_link_publish"), island.names(first).join());
    assert.deepEqual(island.names(first).slice(0, 5), [
      "phone_link_publish_question",
      "phone_link_publish_prefs",
      "phone_link_publish_usage",
      "phone_link_publish_services",
      "phone_link_publish",
    ]);
    assert.deepEqual(first[0][1], { question: null });
    assert.deepEqual(first[1][1], { outfit: "auto" });
    assert.deepEqual(first[2][1], { usage: { claude: null, codex: null } });

    // Steps of three pills within 100 ms: one publish of the sessions, after the 250 ms.
    await island.hook(bash(claude, "ls"));
    await island.run(40);
    await island.hook(bash(codex, "make"));
    await island.run(40);
    await island.hook(bash(gemini, "pwd"));
    await island.run(20);
    assert.deepEqual(await island.published(), []);
    await island.run(COALESCE_MS);
    const sent = await island.published();
    assert.deepEqual(island.names(sent), ["phone_link_publish"]);
    const sessions = sent[0][1].sessions;
    const busy = sessions.filter((s) => s.stepCount > 0);
    assert.equal(busy.length, 3);
    for (const s of busy) {
      assert.equal(s.statusText, s.steps[s.steps.length - 1]);
      assert.equal(s.project, "proj");
    }
    assert.equal(sent[0][1].approval, null);

    // A change that alters nothing a phone sees sends nothing.
    await island.page.evaluate(() => window.__store.notify());
    await island.run(COALESCE_MS + 50);
    assert.deepEqual(await island.published(), []);
  }));

test("a question goes as the question with no approval; a plain approval as the approval with no question", () =>
  withIsland(async (island) => {
    await island.published();
    const questions = [{ question: "Which?", header: "Pick", multiSelect: false, options: [{ label: "A", description: "first" }, { label: "B" }] }];
    await island.hook(claude("PermissionRequest", { tool_name: "AskUserQuestion", tool_input: { questions }, request_id: "r1" }));
    await island.run(COALESCE_MS + 50);
    let sent = await island.published();
    const byName = Object.fromEntries(sent);
    assert.deepEqual(byName.phone_link_publish_question.question, {
      requestId: "r1",
      sessionId: "s1",
      pillId: byName.phone_link_publish_question.question.pillId,
      questions: [{ question: "Which?", options: [{ label: "A", description: "first" }, { label: "B", description: "" }], multiSelect: false }],
    });
    assert.equal(byName.phone_link_publish.approval, null);

    // The phone answered: the card closes, the question is withdrawn.
    await island.fire("phone-link-decided", "r1");
    await island.run(COALESCE_MS + 50);
    assert.equal(await island.page.evaluate(() => window.__store.pendingApproval), null);
    sent = Object.fromEntries(await island.published());
    assert.deepEqual(sent.phone_link_publish_question, { question: null });

    await island.hook(claude("PermissionRequest", { tool_name: "Bash", tool_input: { command: "rm -rf build" }, request_id: "r2" }));
    await island.run(COALESCE_MS + 50);
    sent = Object.fromEntries(await island.published());
    assert.equal(sent.phone_link_publish_question, undefined);  // still null: not sent again
    assert.deepEqual(sent.phone_link_publish.approval, { requestId: "r2", sessionId: "s1", pillId: sent.phone_link_publish.approval.pillId, tool: "Bash", command: "rm -rf build" });

    // A decision for another request leaves the card alone.
    await island.fire("phone-link-decided", "r9");
    await island.run(20);
    assert.equal(await island.page.evaluate(() => window.__store.pendingApproval?.requestId), "r2");
  }));

test("a diff asked for by a phone comes from the store, or as gone once the store lost it", () =>
  withIsland(async (island) => {
    await island.hook(claude("PostToolUse", { tool_name: "Edit", tool_input: { file_path: "/home/me/proj/src/a.txt", old_string: "one\ntwo\n", new_string: "one\n2\n" } }));
    await island.run(COALESCE_MS + 50);
    const sessions = Object.fromEntries(await island.published()).phone_link_publish.sessions;
    const withFile = sessions.find((s) => s.files.length > 0);
    const file = withFile.files[0];
    assert.deepEqual({ name: file.name, added: file.added, removed: file.removed }, { name: "a.txt", added: 1, removed: 1 });
    assert.equal(withFile.steps[withFile.steps.length - 1], "a.txt");

    await island.fire("phone-link-getdiff", { conn: 3, pillId: withFile.pillId, fileId: file.id });
    await island.run(20);
    let [[name, args]] = await island.published();
    assert.equal(name, "phone_link_send_diff");
    assert.equal(args.conn, 3);
    assert.deepEqual(args.diff.lines, [["@", "@@ 1"], [" ", "one"], ["-", "two"], ["+", "2"]]);
    assert.equal(args.diff.gone, false);
    assert.equal(args.diff.name, "a.txt");

    await island.fire("phone-link-getdiff", { conn: 3, pillId: withFile.pillId, fileId: 999 });
    await island.run(20);
    [[name, args]] = await island.published();
    assert.deepEqual(args.diff, { pillId: withFile.pillId, fileId: 999, name: "", added: 0, removed: 0, tooLarge: false, gone: true, lines: [] });

    // A request without a connection number is not answered.
    await island.fire("phone-link-getdiff", { conn: "3", pillId: withFile.pillId, fileId: file.id });
    await island.run(20);
    assert.deepEqual(await island.published(), []);
  }));

test("a stopped link publishes nothing; turning it on republishes everything", () =>
  withIsland(
    async (island) => {
      assert.deepEqual(await island.published(), []);
      await island.hook(bash(claude, "ls"));
      await island.run(COALESCE_MS + 50);
      assert.deepEqual(await island.published(), []);

      await island.setRunning(true);
      await island.fire("settings-changed", { phoneLink: true });
      await island.run(COALESCE_MS + 50);
      assert.equal((await island.published()).length, 5);

      // Off and on again: the unchanged parts all go out once more.
      await island.setRunning(false);
      await island.fire("settings-changed", { phoneLink: false });
      await island.run(COALESCE_MS + 50);
      await island.setRunning(true);
      await island.fire("settings-changed", { phoneLink: true });
      await island.run(COALESCE_MS + 50);
      assert.equal((await island.published()).length, 5);
    },
    { running: false },
  ));

test("service summaries: configured services without errors, in their order", () =>
  withIsland(async (island) => {
    await island.published();
    const now = await island.page.evaluate(() => Date.now());
    await island.fire("integration", { id: "integration_github", data: { totalStars: 1530, totalRepos: 12 }, error: null });
    await island.fire("integration", { id: "integration_stripe", data: { balance: 12345, currency: "usd", payments: [{ status: "succeeded", amount: 500, createdAt: now - 120_000 }, { status: "failed", amount: 99, createdAt: now }] }, error: null });
    await island.fire("integration", { id: "integration_vercel", data: {}, error: "HTTP 500" });
    await island.run(COALESCE_MS + 50);
    const services = Object.fromEntries(await island.published()).phone_link_publish_services.services;
    assert.deepEqual(services, [
      {
        id: "integration_stripe",
        title: "Stripe",
        headline: "123.45 USD",
        reason: "Payments",
        items: [
          { label: "Payment", detail: "+5.00 · 2m" },
          { label: "Payment failed", detail: "+0.99 · just now" },
        ],
      },
      { id: "integration_github", title: "GitHub", headline: "1.5k Total stars", reason: "Overview", items: [{ label: "Repositories", detail: "12" }] },
      // Vercel has an error; the others are set up and have sent nothing yet.
      { id: "integration_resend", title: "Resend", headline: "0", reason: "Emails", items: [] },
      { id: "integration_notion", title: "Notion", headline: "0", reason: "Recent", items: [] },
      { id: "integration_calcom", title: "Cal.com", headline: "No calls scheduled", reason: "Schedule", items: [] },
    ]);
  }, { answers: { secret_present: { ok: true } } }));
