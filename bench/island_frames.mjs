// The island page's frames in Chromium with the recorded shell, in the states of
// bench/island_cost.py: how many frames the page draws in 10 s of page time (and how many of them
// were animation frames), with the mode and view they were drawn in and the CSS animations running.
// The page's clock runs frame by frame (16 ms), so the counts are those of a 60 Hz display.
//   PIMU_ASSET_SERVER=build/tests/pimu_asset_server PIMU_WEB_OUT=build/generated node bench/island_frames.mjs
import { Harness, ShellPage, withBootedPage } from "../tests/web/harness.mjs";

const harness = new Harness();
await harness.start();
await harness.context.clock.install({ time: 0 });
await harness.context.clock.pauseAt(100_000);

// Page time moved on frame by frame, one second at a time.
async function runFrames(island, ms) {
  for (let left = ms; left > 0; left -= 1000) await island.page.clock.runFor(Math.min(1000, left));
}

// Frames drawn (the moments the island's pet or a mini pet is drawn, whether an animation frame
// or the idle timer drew it) and the animation frames asked for.
async function counting(page) {
  await page.evaluate(() => {
    window.__frames = [];
    window.__asked = 0;
    let last = -1;
    const clearRect = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
      const now = performance.now();
      if (now !== last && (this.canvas.classList.contains("pet") || this.canvas.classList.contains("mini"))) {
        last = now;
        window.__frames.push(document.body.dataset.mode + "/" + document.body.dataset.view);
      }
      return clearRect.apply(this, args);
    };
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => {
      window.__asked += 1;
      return request(cb);
    };
  });
}

async function report(island, label) {
  const { frames, asked, animations } = await island.page.evaluate(() => {
    const frames = window.__frames;
    const asked = window.__asked;
    window.__frames = [];
    window.__asked = 0;
    const animations = document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName || "transition");
    return { frames, asked, animations };
  });
  const where = {};
  for (const f of frames) where[f] = (where[f] || 0) + 1;
  console.log(`${label.padEnd(48)} ${String(frames.length).padStart(4)} frames in 10 s (${String(asked).padStart(4)} animation frames)  ${JSON.stringify(where)}  css: ${animations.join(",") || "none"}`);
}

const tool = (session, n) => [
  ["hook", { hook_event_name: "PreToolUse", session_id: session, cwd: "/tmp/p", tool_name: "Read", tool_input: { file_path: `/tmp/p/f${n}.cpp` } }],
  ["hook", { hook_event_name: "PostToolUse", session_id: session, cwd: "/tmp/p", tool_name: "Read", tool_input: { file_path: `/tmp/p/f${n}.cpp` } }],
];

try {
  await withBootedPage(harness, "/index.html", { readyEvent: "open-wardrobe" }, async (page) => {
    const island = new ShellPage(page);
    await island.run(6000);
    await counting(page);
    await runFrames(island, 10_000);
    await report(island, "peek: fresh HOME, nothing changes");
    const sessions = ["a", "b", "c"];
    for (const s of sessions) {
      await island.hook({ hook_event_name: "SessionStart", session_id: s, cwd: "/tmp/p", source: "startup" });
      await island.hook({ hook_event_name: "UserPromptSubmit", session_id: s, cwd: "/tmp/p", prompt: "go" });
    }
    await runFrames(island, 2000);
    await report(island, "(three sessions start)");
    for (let n = 0; n < 6; n++) {
      await island.fireAll(tool(sessions[n % 3], n));
      await runFrames(island, 1667);
    }
    await report(island, "work: a tool call every 1.7 s");
    for (const s of sessions) await island.hook({ hook_event_name: "Stop", session_id: s, cwd: "/tmp/p" });
    await runFrames(island, 10_000);
    await report(island, "the sessions stop (first 10 s)");
    await runFrames(island, 10_000);
    await report(island, "the sessions stop (next 10 s)");
    await island.fireAll(tool("a", 99));
    await runFrames(island, 10_000);
    await report(island, "step: one more step (first 10 s)");
    await runFrames(island, 10_000);
    await report(island, "step: one more step (next 10 s)");
  });
} finally {
  await harness.stop();
}
