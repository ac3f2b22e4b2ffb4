// Measures the chat view rendering a long streamed answer in Chromium: the island's controller and
// chat view built from the page's modules over the recorded shell, a question sent, and a 20,000-
// character Markdown answer arriving as "chat-delta" events every 66 ms (the local providers'
// spacing), each the whole answer so far. Every animation frame that renders is timed (the script's
// own work: parsing and re-rendering the answer, and keeping the log at its bottom). Also writes
// pictures of the answer and of the drop sequence to build/screenshots/ for review.
//   node bench/chat_stream.mjs [characters] [characters per event]
import fs from "node:fs";
import path from "node:path";
import { Harness, serveSources } from "../tests/web/harness.mjs";

const total = Number(process.argv[2] || 20000);
const perEvent = Number(process.argv[3] || 120);
const shots = path.resolve(process.env.PIMU_SCREENSHOTS || "build/screenshots");
fs.mkdirSync(shots, { recursive: true });

// A long answer with every block the renderer knows.
function answer(length) {
  const parts = [
    "## Setting up the project\n\nHere is how to **build** it with `make` and _run_ the tests; see [the guide](https://example.com/guide) for more.\n\n",
    "1. Install the packages\n2. Configure the build\n   - with `cmake -G Ninja`\n   - or with *make*\n3. Run `ctest`\n\n",
    "```cpp\nint main() {\n    std::puts(\"hello\");\n    return 0;\n}\n```\n\n",
    "> A quote that says something __important__ about the next step.\n\n---\n\n",
    "A longer paragraph follows, with more words than a line holds, so that the log has to wrap it a few times and scroll as the answer grows; it mentions snake_case_names and 2*3*4 too.\n\n",
  ];
  let text = "";
  for (let i = 0; text.length < length; i++) text += parts[i % parts.length];
  return text.slice(0, length);
}

const harness = await new Harness().start();
try {
  const { page } = await harness.open("/chat.html", {
    before: async (p) => {
      await p.addInitScript(() => Object.assign(__shellRecord.answers, { chat_send: { hold: true } }));
      await serveSources(harness, p, "/chat.html");
    },
  });
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.evaluate(async () => {
    const [{ IslandController }, { ChatView, listenChatEvents }, shortcuts, { onEvent }] = await Promise.all([
      import("/src/island/controller.js"),
      import("/src/island/chat-view.js"),
      import("/src/shortcuts.js"),
      import("/src/bridge.js"),
    ]);
    shortcuts.store.loadIntegrationTasks();
    window.store = shortcuts.store;
    window.island = new IslandController(document.getElementById("root"));
    window.chat = new ChatView(window.island);
    await listenChatEvents(window.chat, onEvent);
    window.island.setView("prompt");
    window.island.setPinned(true);
    window.__frames = [];
    const render = window.chat.renderStream.bind(window.chat);
    window.chat.renderStream = () => {
      const t0 = performance.now();
      render();
      window.__frames.push({ ms: performance.now() - t0, length: window.chat.stream ? window.chat.stream.text.length : 0 });
    };
  });
  await page.waitForTimeout(800);
  await page.fill(".chat-input", "How do I set the project up?");
  await page.press(".chat-input", "Enter");
  const text = answer(total);
  const started = Date.now();
  await page.evaluate(
    async ([text, perEvent]) => {
      for (let end = perEvent; ; end += perEvent) {
        __shellRecord.fire("chat-delta", text.slice(0, Math.min(end, text.length)));
        if (end >= text.length) break;
        await new Promise((r) => setTimeout(r, 66));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    },
    [text, perEvent],
  );
  const seconds = (Date.now() - started) / 1000;
  const frames = await page.evaluate(() => window.__frames);
  await page.screenshot({ path: path.join(shots, "chat-long-answer-streaming.png"), clip: { x: 280, y: 0, width: 720, height: 320 } });
  await page.evaluate(() => __shellRecord.settle("chat_send", { ok: { text: window.chat.stream.text } }));
  await page.waitForTimeout(500);
  await page.evaluate(() => {
    document.querySelector(".chat-log").scrollTop = 0;
  });
  await page.screenshot({ path: path.join(shots, "chat-long-answer.png"), clip: { x: 280, y: 0, width: 720, height: 320 } });

  // The drop sequence at its marks, one row each, painted from the page's own modules.
  await page.evaluate(async () => {
    const { DropSequence } = await import("/src/island/drop-sequence.js");
    const { paintDrop } = await import("/src/island/drop-drawing.js");
    const times = [1.8, 2.0, 2.2, 2.7, 3.1, 4.2, 5.8, 6.6];
    const sheet = document.createElement("canvas");
    sheet.width = 640;
    sheet.height = 176 * times.length;
    sheet.id = "sheet";
    sheet.style.cssText = "position:fixed;left:0;top:0;z-index:99;background:#3a6ea5";
    document.body.append(sheet);
    const ctx = sheet.getContext("2d");
    const texts = { dropHere: "Drop your files here", tags: ["PDF", "Images", "Code", "Docs"], uploading: "Uploading notes.pdf", name: "notes.pdf", ready: "notes.pdf is ready.", whatNext: "What do you want to do with it?", ask: "Ask a question about it", cancel: "Cancel", over: true };
    times.forEach((t, i) => {
      const seq = new DropSequence();
      seq.start(300, 60, 0);
      seq.feed(320, 70, 0.3);
      if (t <= 1.95) seq.advance(t - 1.55);
      else {
        seq.advance(0.4);
        seq.drop(0.4);
        seq.advance(0.4 + t - 1.95);
      }
      ctx.save();
      ctx.translate(0, 176 * i);
      paintDrop(ctx, seq.state(), texts);
      ctx.restore();
    });
  });
  await page.locator("#sheet").screenshot({ path: path.join(shots, "drop-sequence.png") });

  const late = frames.filter((f) => f.length >= total * 0.9).map((f) => f.ms);
  const all = frames.map((f) => f.ms);
  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
    return { frames: s.length, mean: +(s.reduce((a, b) => a + b, 0) / s.length).toFixed(3), p50: +q(0.5).toFixed(3), p95: +q(0.95).toFixed(3), max: +s[s.length - 1].toFixed(3) };
  };
  console.log(JSON.stringify({ characters: total, perEvent, events: Math.ceil(total / perEvent), seconds, allFrames: stats(all), lastTenthOfAnswer: stats(late) }, null, 1));
} finally {
  await harness.stop();
}
