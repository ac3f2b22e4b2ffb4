// Does the island page keep something of every hook event? Its script heap and DOM nodes in Chromium
// with the recorded shell, after a garbage collection, while a working day goes by: 10 sessions sending
// prompts, tool steps (every third a file edit with a 30-line diff), a permission request every
// tenth turn and stops, in rounds; then the sessions end and the island folds. The page's clock
// runs a second after each burst of events, so its timers and frames run as they would.
//   PIMU_ASSET_SERVER=build/tests/pimu_asset_server PIMU_WEB_OUT=build/generated node bench/island_heap.mjs [events]
import { Harness, ShellPage, withBootedPage } from "../tests/web/harness.mjs";

const total = Number(process.argv[2] || 10_000);
const harness = new Harness();
await harness.start();
await harness.context.clock.install({ time: 0 });
await harness.context.clock.pauseAt(100_000);

const oldText = Array.from({ length: 30 }, (_, i) => `    line ${i} of the old function`).join("\n");

// One turn of session `s`: a prompt, twelve tool steps, now and then a permission request, a stop.
function turn(s, n) {
  const base = { session_id: s, cwd: `/tmp/project-${s}` };
  const events = [["hook", { ...base, hook_event_name: "UserPromptSubmit", prompt: `Turn ${n}: fix the failing test ${"x".repeat(200)}` }]];
  for (let step = 0; step < 12; step++) {
    const tool =
      step % 3 === 2
        ? { tool_name: "Edit", tool_input: { file_path: `/tmp/project-${s}/src/m${step}.cpp`, old_string: oldText, new_string: oldText.replaceAll("old", `new ${n}`) } }
        : { tool_name: "Read", tool_input: { file_path: `/tmp/project-${s}/src/m${step}.cpp` } };
    events.push(["hook", { ...base, hook_event_name: "PreToolUse", ...tool }]);
    events.push(["hook", { ...base, hook_event_name: "PostToolUse", tool_response: { type: "text" }, ...tool }]);
  }
  if (n % 10 === 9) {
    const tool = { tool_name: "Bash", tool_input: { command: "make test", description: "Run the tests" } };
    events.push(["hook", { ...base, hook_event_name: "PermissionRequest", request_id: `${s}-${n}`, ...tool }]);
    events.push(["hook", { ...base, hook_event_name: "UserPromptSubmit", prompt: "yes, go on" }]);
  }
  events.push(["hook", { ...base, hook_event_name: "Stop" }]);
  return events;
}

try {
  await withBootedPage(harness, "/index.html", { readyEvent: "open-wardrobe" }, async (page) => {
    const island = new ShellPage(page);
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      const { usedSize } = await cdp.send("Runtime.getHeapUsage");
      const { nodes } = await cdp.send("Memory.getDOMCounters");
      return `script heap ${(usedSize / 1048576).toFixed(1)} MB, ${nodes} DOM nodes`;
    };
    await island.run(70_000);
    console.log(`folded at rest: ${await heap()}`);
    const sessions = Array.from({ length: 10 }, (_, k) => `day-${k}`);
    for (const s of sessions) await island.hook({ hook_event_name: "SessionStart", session_id: s, cwd: `/tmp/project-${s}`, source: "startup" });
    let sent = sessions.length;
    let round = 0;
    let next = 1000;
    while (sent < total) {
      for (const s of sessions) {
        const events = turn(s, round);
        await island.fireAll(events);
        sent += events.length;
      }
      round += 1;
      await island.run(1000);
      if (sent >= next) {
        console.log(`${String(sent).padStart(6)} events: ${await heap()}`);
        next += total / 5;
      }
    }
    for (const s of sessions) await island.hook({ hook_event_name: "SessionEnd", session_id: s, cwd: `/tmp/project-${s}`, reason: "exit" });
    await island.run(120_000);
    console.log(`sessions ended, ${await page.evaluate(() => document.body.dataset.mode)}: ${await heap()}`);
  });
} finally {
  await harness.stop();
}
