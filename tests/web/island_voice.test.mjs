// The voice capsule in Chromium under a controlled clock, built from the page's own modules over the
// recorded shell: the wave's smoothing and bar heights, the phases the back end's events drive, the
// heard question (agent_quick first, then chat_send with voice) spoken sentence by sentence, the
// speech watchdog, the repeat guard and the close timers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, serveSources } from "./harness.mjs";

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: new Date(2026, 2, 10, 12, 0, 0).getTime() });
  await harness.context.clock.pauseAt(new Date(2026, 2, 10, 12, 0, 1).getTime());
});
after(() => harness.stop());

// A page with the island controller, the chat view and the capsule, as the island's boot builds
// them; the capsule's random factor is fixed at its top (1).
async function withCapsule(body, { settings = {}, answers = {} } = {}) {
  const { page, seen } = await harness.open("/voice.html", {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), answers);
      await serveSources(harness, p, "/voice.html");
    },
  });
  try {
    await page.evaluate(async (settings) => {
      const [{ IslandController }, { ChatView }, voice, shortcuts, sound, { onEvent }] = await Promise.all([
        import("/src/island/controller.js"),
        import("/src/island/chat-view.js"),
        import("/src/island/voice-capsule.js"),
        import("/src/shortcuts.js"),
        import("/src/sound.js"),
        import("/src/bridge.js"),
      ]);
      const store = shortcuts.store;
      Object.assign(store.settings, settings);
      store.loadIntegrationTasks();
      window.store = store;
      window.voice = voice;
      window.__sounds = [];
      sound.soundPlayer.play = (name) => window.__sounds.push(name);
      window.island = new IslandController(document.getElementById("root"));
      window.chat = new ChatView(window.island);
      window.capsule = new voice.VoiceCapsule(window.island, { random: () => 1 });
      await voice.listenVoiceEvents(window.capsule, onEvent);
    }, settings);
    const v = new VoicePage(page);
    await v.run(300);
    await body(v);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

class VoicePage extends ShellPage {
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  commands() {
    return this.page.evaluate(() => __shellRecord.calls.map((x) => x.command));
  }
  settle(command, plan) {
    return this.page.evaluate(([c, p]) => __shellRecord.settle(c, p), [command, plan]);
  }
  flush() {
    return this.page.evaluate(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
  }
  view() {
    return this.page.evaluate(() => ({
      phase: capsule.state.phase,
      label: document.querySelector(".voice-label").textContent,
      open: capsule.open,
      shown: store.view,
      override: store.stateOverride,
      pinned: store.isPinned,
    }));
  }
  bars() {
    return this.page.evaluate(() => [...document.querySelectorAll(".voice-bar")].map((b) => Number(/scaleY\(([\d.]+)\)/.exec(b.style.transform)?.[1] ?? NaN)));
  }
  sounds() {
    return this.page.evaluate(() => window.__sounds.splice(0));
  }
}

test("the wave: levels smoothed, bars weighted towards the middle", async () => {
  await withCapsule(async (v) => {
    const pure = await v.page.evaluate(() => {
      const { smoothLevel, barWeight, barHeight, wobble, normaliseHeard } = voice;
      const rise = [1, 1, 1].reduce((acc, x) => [...acc, smoothLevel(acc.at(-1), x)], [0]).slice(1);
      const fall = [0, 0].reduce((acc, x) => [...acc, smoothLevel(acc.at(-1), x)], [1]).slice(1);
      return {
        rise,
        fall,
        clamped: smoothLevel(0, 7),
        weights: [barWeight(0), barWeight(13), barWeight(6), barWeight(7)],
        heights: [barHeight(0, 6, 0), barHeight(1, 0, 0), barHeight(1, 0, 1)],
        wobble0: wobble(0),
        heard: ["What  time is it?", "  Open SAFARI...", "naïve, café!"].map(normaliseHeard),
      };
    });
    const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-9, `${a} is not ${b}`);
    [0.6, 0.84, 0.936].forEach((x, i) => near(pure.rise[i], x));
    [0.75, 0.5625].forEach((x, i) => near(pure.fall[i], x));
    near(pure.clamped, 0.6);
    const edge = 0.28 + 0.72 * Math.exp(-2.2);
    const inner = 0.28 + 0.72 * Math.exp(-2.2 * (1 / 13) ** 2);
    [edge, edge, inner, inner].forEach((x, i) => near(pure.weights[i], x));
    [0.08, 0.08 + edge * 0.65, 0.08 + edge].forEach((x, i) => near(pure.heights[i], x));
    near(pure.wobble0, 0.12);
    assert.deepEqual(pure.heard, ["what time is it", "open safari", "naïve café"]);

    // The microphone's levels reach the bars only while listening, smoothed.
    await v.fire("voice-level", 1);
    assert.ok((await v.bars()).every((h) => Math.abs(h - 0.08) < 1e-3), "closed: no level shown");
    await v.fire("voice-listening");
    await v.fire("voice-level", 1);
    await v.fire("voice-level", 1);
    const bars = await v.bars();
    assert.equal(bars.length, 14);
    assert.ok(Math.abs(bars[0] - (0.08 + 0.84 * edge)) < 1e-3, String(bars[0]));
    assert.ok(Math.abs(bars[6] - (0.08 + 0.84 * inner)) < 1e-3, String(bars[6]));
    await v.fire("voice-thinking");
    assert.ok((await v.bars()).every((h) => Math.abs(h - 0.08) < 1e-3), "thinking zeroes the level");
  });
});

test("a heard question: quick intents first, then the chat with voice, spoken as it streams", async () => {
  await withCapsule(
    async (v) => {
      await v.fire("voice-wake");
      await v.flush();
      assert.deepEqual(await v.calls("chat_prewarm_voice"), [{}]);
      assert.ok((await v.sounds()).includes("peek"));
      let now = await v.view();
      assert.deepEqual([now.phase, now.label, now.shown, now.override, now.pinned], ["listening", "Listening…", "voice", "searching", true]);

      await v.fire("voice-partial", "what time");
      assert.equal(await v.page.evaluate(() => document.querySelector(".voice-heard").textContent.trim()), "what time");
      await v.fire("voice-heard", "What time is it?");
      await v.flush();
      assert.deepEqual(await v.calls("agent_quick"), [{ text: "What time is it?" }]);
      assert.deepEqual(await v.calls("chat_send"), [{ query: "What time is it?", context: null, voice: true }]);
      now = await v.view();
      assert.deepEqual([now.phase, now.override], ["thinking", "thinking"]);
      assert.ok(await v.page.evaluate(() => !document.querySelector(".voice-skeleton").hidden));

      // The answer streams in: each complete sentence is spoken at once, the rest waits.
      await v.fire("agent-step", "Looking at the clock…");
      assert.equal((await v.view()).phase, "working");
      await v.fire("agent-step", "✓ Read the clock");
      assert.equal((await v.view()).phase, "thinking");
      await v.fire("chat-delta", "It is noon. The sun is");
      assert.deepEqual(await v.calls("voice_speak_append"), [{ text: "It is noon.", last: false }]);
      await v.settle("chat_send", { ok: { text: "It is noon. The sun is high. Dr. Lee agrees" } });
      await v.flush();
      assert.deepEqual((await v.calls("voice_speak_append")).slice(1), [
        { text: "The sun is high.", last: false },
        { text: "Dr. Lee agrees", last: true },
      ]);
      assert.ok((await v.sounds()).includes("finish"));
      assert.deepEqual(
        await v.page.evaluate(() => store.chatHistory.map((b) => [b.role, b.content])),
        [
          ["user", "What time is it?"],
          ["assistant", "It is noon. The sun is high. Dr. Lee agrees"],
        ],
      );
      // Still thinking until the first audio arrives.
      assert.equal((await v.view()).phase, "thinking");
      await v.fire("voice-envelope", { frames: [0.5, 1, 0.25], frameMs: 33 });
      now = await v.view();
      assert.deepEqual([now.phase, now.label, now.override], ["speaking", "Speaking…", "finished"]);
      assert.equal(await v.page.evaluate(() => document.querySelector(".voice-mic").title), "Stop talking");

      await v.fire("voice-spoken");
      assert.equal((await v.view()).phase, "done");
      await v.run(5900);
      assert.equal((await v.view()).open, true);
      await v.run(200);
      now = await v.view();
      assert.deepEqual([now.open, now.shown === "voice", now.override, now.pinned], [false, false, null, false]);
      assert.ok((await v.commands()).includes("voice_stop_speaking"));
    },
    { answers: { chat_send: { hold: true }, agent_quick: { ok: null } } },
  );
});

test("a quick intent's answer goes straight to speech", async () => {
  await withCapsule(
    async (v) => {
      await v.fire("voice-heard", "Pause the music");
      await v.flush();
      assert.deepEqual(await v.calls("chat_send"), []);
      assert.deepEqual(await v.calls("voice_speak_append"), [{ text: "Paused.", last: true }]);
    },
    { answers: { agent_quick: { ok: "Paused." } } },
  );
});

test("the watchdog enters speaking when no audio comes; muted or unwanted speech is not sent", async () => {
  await withCapsule(
    async (v) => {
      await v.fire("voice-heard", "Tell me a joke");
      await v.flush();
      assert.equal((await v.view()).phase, "thinking");
      await v.run(14_900);
      assert.equal((await v.view()).phase, "thinking");
      await v.run(200);
      assert.equal((await v.view()).phase, "speaking");
    },
    { answers: { agent_quick: { ok: "Why did the chicken cross the road? To get away." } } },
  );
  await withCapsule(
    async (v) => {
      await v.fire("voice-heard", "Tell me a joke");
      await v.flush();
      assert.deepEqual(await v.calls("voice_speak_append"), []);
      assert.equal((await v.view()).phase, "done");
      await v.run(6100);
      assert.equal((await v.view()).open, false);
    },
    { settings: { speakAnswers: false }, answers: { agent_quick: { ok: "A joke." } } },
  );
});

test("the same words twice within 20 s are asked once, unless the wake word came between", async () => {
  await withCapsule(
    async (v) => {
      await v.fire("voice-heard", "Open mail");
      await v.flush();
      await v.fire("voice-heard", "open MAIL!");
      await v.flush();
      assert.equal((await v.calls("agent_quick")).length, 1);
      await v.fire("voice-wake");
      await v.fire("voice-heard", "Open mail");
      await v.flush();
      assert.equal((await v.calls("agent_quick")).length, 2);
      await v.run(20_100);
      await v.fire("voice-heard", "Open mail");
      await v.flush();
      assert.equal((await v.calls("agent_quick")).length, 3);
    },
    { answers: { agent_quick: { ok: "Opened." } } },
  );
});

test("nothing heard, the mute control and voice mode ending", async () => {
  await withCapsule(async (v) => {
    await v.fire("voice-listening");
    assert.ok(await v.page.evaluate(() => !document.querySelector(".voice-hint").hidden));
    await v.fire("voice-nothing");
    let now = await v.view();
    assert.deepEqual([now.phase, now.label, now.override], ["missed", "I didn't catch that.", null]);
    await v.run(1900);
    assert.equal((await v.view()).open, false);

    await v.fire("voice-listening");
    await v.fire("voice-control", "mute");
    now = await v.view();
    assert.deepEqual([now.label, now.phase], ["Muted", "done"]);
    assert.deepEqual(await v.calls("voice_mute"), [{ muted: true }]);
    // Muted: what the microphone hears is not shown.
    await v.fire("voice-partial", "secret words");
    assert.equal(await v.page.evaluate(() => capsule.state.heard), "");
    await v.fire("voice-state", false);
    assert.equal((await v.view()).open, false);
    assert.deepEqual((await v.calls("voice_mute")).at(-1), { muted: false });
    assert.equal(await v.page.evaluate(() => document.body.classList.contains("voice-on")), false);
    await v.fire("voice-state", true);
    assert.equal(await v.page.evaluate(() => document.body.classList.contains("voice-on")), true);
  });
});

test("a nudge opens the capsule and speaks it whole; repeat speaks the answer again; a nudge while open is dropped", async () => {
  await withCapsule(async (v) => {
    await v.fire("pimu-nudge", "Your battery is at 10 %.");
    assert.deepEqual(await v.calls("voice_speak"), [{ text: "Your battery is at 10 %." }]);
    assert.equal((await v.view()).open, true);
    await v.fire("pimu-nudge", "Meeting in 5 minutes.");
    assert.equal((await v.calls("voice_speak")).length, 1);
    await v.fire("voice-envelope", { frames: [1], frameMs: 33 });
    await v.fire("voice-spoken");
    assert.equal((await v.view()).phase, "done");
    await v.fire("voice-control", "repeat");
    assert.deepEqual((await v.calls("voice_speak")).at(-1), { text: "Your battery is at 10 %." });
    // The repeat's own watchdog: speaking 15 s later even without audio.
    await v.run(15_100);
    assert.equal((await v.view()).phase, "speaking");
  });
});

// The capsule's layout in each phase, on the island as the page sizes it and tells the back end:
// the pet sits on the orb, no two parts cover each other, everything lies inside the island (and so
// inside the window shape the back end gets), the loading bars show only while there is nothing to
// show yet and the chips only with an answer.
const LONG_ANSWER = Array.from(
  { length: 14 },
  (_, i) => `${i + 1}. Step ${i + 1} of the recipe: stir the pot gently and taste before you add more salt.`,
).join("\n");
const LAYOUT_CASES = [
  { name: "listening, nothing heard yet", events: [["voice-listening"]], shows: ["hint"] },
  {
    name: "listening with words heard",
    events: [["voice-listening"], ["voice-partial", "what is the weather going to be like in Lisbon tomorrow morning, and should I take an umbrella"]],
    shows: ["heard"],
  },
  {
    name: "thinking",
    events: [["voice-heard", "What is on my calendar today?"]],
    answers: { agent_quick: { hold: true } },
    shows: ["heard", "skeleton"],
  },
  {
    name: "working, with its steps",
    events: [["voice-heard", "Open my last invoice"], ["agent-step", "✓ Found the folder"], ["agent-step", "Opening the invoice…"]],
    answers: { agent_quick: { hold: true } },
    shows: ["heard", "steps", "skeleton"],
  },
  {
    name: "speaking a long answer",
    events: [["voice-heard", "How do I make the soup?"], ["voice-envelope", { frames: [0.4, 0.8, 0.6], frameMs: 33 }]],
    answers: { agent_quick: { ok: LONG_ANSWER } },
    shows: ["heard", "answer", "chips"],
  },
  {
    name: "done, with its chips",
    events: [["voice-heard", "What time is it?"], ["voice-envelope", { frames: [0.5], frameMs: 33 }], ["voice-spoken"]],
    answers: { agent_quick: { ok: "It is noon." } },
    shows: ["heard", "answer", "chips"],
  },
  {
    name: "an error",
    events: [["voice-heard", "Summarise my inbox"]],
    answers: { agent_quick: { ok: null }, chat_send: { fail: "Error: The assistant could not be reached. Check your connection and try again." } },
    settings: { speakAnswers: false },
    shows: ["heard", "answer", "chips"],
  },
  { name: "nothing caught", events: [["voice-listening"], ["voice-nothing"]], shows: [] },
  {
    name: "done, in Arabic",
    language: "ar",
    events: [["voice-heard", "كم الساعة الآن؟"], ["voice-envelope", { frames: [0.5], frameMs: 33 }], ["voice-spoken"]],
    answers: { agent_quick: { ok: "الساعة الآن الثانية عشرة ظهرًا." } },
    shows: ["heard", "answer", "chips"],
  },
];
const OPTIONAL_PARTS = ["hint", "heard", "steps", "skeleton", "answer", "chips"];

// The boxes of the capsule's parts (only those shown), the pet's body, the island element and the
// rectangle last sent with set_island_rect, all in page coordinates.
function capsuleLayout() {
  const box = (r) => ({ x: r.left, y: r.top, w: r.width, h: r.height });
  const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== "hidden";
  const selectors = {
    orb: ".voice-orb",
    top: ".voice-top",
    hint: ".voice-hint",
    heard: ".voice-heard",
    steps: ".voice-steps",
    skeleton: ".voice-skeleton",
    answer: ".voice-answer",
    chips: ".voice-chips",
    buttons: ".voice-buttons",
  };
  const parts = {};
  for (const [name, selector] of Object.entries(selectors)) {
    const node = document.querySelector(selector);
    if (shown(node)) parts[name] = box(node.getBoundingClientRect());
  }
  const isl = box(island.island.getBoundingClientRect());
  const root = document.getElementById("root").getBoundingClientRect();
  const sent = __shellRecord.calls.filter((c) => c.command === "set_island_rect").at(-1).args;
  const size = island.place.size.value;
  const pet = { x: isl.x + island.place.x.value - size / 2, y: isl.y + island.place.y.value - size / 2, w: size, h: size };
  return { parts, island: isl, sent: { x: root.left + sent.x, y: root.top + sent.y, w: sent.width, h: sent.height }, pet, petShown: island.petVisible() };
}

function layoutProblems({ parts, island, sent, pet, petShown }, shows) {
  const problems = [];
  const inside = (a, b) => a.x >= b.x - 0.5 && a.y >= b.y - 0.5 && a.x + a.w <= b.x + b.w + 0.5 && a.y + a.h <= b.y + b.h + 0.5;
  const overlap = (a, b) => Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x) > 0.5 && Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y) > 0.5;
  const names = Object.keys(parts);
  for (const part of OPTIONAL_PARTS)
    if (shows.includes(part) !== names.includes(part)) problems.push(`${part} ${names.includes(part) ? "shown" : "missing"}`);
  for (const [name, b] of Object.entries(parts)) {
    if (!inside(b, island)) problems.push(`${name} leaves the island`);
    if (!inside(b, sent)) problems.push(`${name} leaves the rectangle sent to the back end`);
  }
  names.forEach((a, i) => names.slice(i + 1).forEach((b) => overlap(parts[a], parts[b]) && problems.push(`${a} covers ${b}`)));
  if (!petShown) problems.push("no pet");
  const orb = parts.orb;
  if (!orb || Math.abs(pet.x + pet.w / 2 - (orb.x + orb.w / 2)) > 1 || Math.abs(pet.y + pet.h / 2 - (orb.y + orb.h / 2)) > 1)
    problems.push("the pet is not on the orb");
  for (const name of names) if (name !== "orb" && overlap(pet, parts[name])) problems.push(`the pet covers ${name}`);
  return problems;
}

test("the capsule's layout in each phase", async (t) => {
  for (const c of LAYOUT_CASES) {
    await t.test(c.name, () =>
      withCapsule(
        async (v) => {
          if (c.language) await v.page.evaluate(async (code) => (await import("/src/i18n.js")).setLanguage(code), c.language);
          for (const [event, payload] of c.events) {
            await v.fire(event, payload);
            await v.flush();
          }
          await v.run(1500);
          const layout = await v.page.evaluate(capsuleLayout);
          assert.deepEqual(layoutProblems(layout, c.shows), [], JSON.stringify(layout));
        },
        { answers: c.answers ?? {}, settings: c.settings ?? {} },
      ),
    );
  }
});

// A question spoken while the island page starts: the shell holds the back end's burst (wake,
// thinking, the heard words) until the page says it listens, which the real page does only once
// its settings have come. The burst comes before the page loads or while its first answers are
// still out; either way the question is asked once, and the capsule stays open over the launch
// greeting until the answer has been spoken.
const STARTUP_BURST = [["voice-wake"], ["voice-thinking"], ["voice-heard", "what time is it"]];
const STARTUP_CASES = [
  { name: "before the page has loaded", early: true, held: [] },
  { name: "while the settings are still out", early: false, held: ["boot"] },
  { name: "while the carried-over state is still out", early: false, held: ["carried_over"] },
];

test("a question heard while the island page starts is asked once the page listens", async (t) => {
  for (const c of STARTUP_CASES) {
    await t.test(c.name, async () => {
      const answers = { agent_quick: { ok: null }, chat_send: { hold: true }, voice_status: { ok: { listening: true } } };
      for (const command of c.held) answers[command] = { hold: true };
      const { page, seen } = await harness.open("/index.html", {
        before: async (p) => {
          await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), answers);
          if (c.early) await p.addInitScript((burst) => burst.forEach(([e, p]) => __shellRecord.fire(e, p)), STARTUP_BURST);
        },
      });
      try {
        const v = new VoicePage(page);
        if (!c.early) await v.fireAll(STARTUP_BURST);
        await v.flush();
        for (const command of c.held) {
          assert.deepEqual(await v.calls("agent_quick"), [], "nothing is asked before the page listens");
          assert.ok(await v.settle(command, { ok: command === "boot" ? { settings: {} } : null }));
          await v.flush();
        }
        await page.waitForFunction(() => __shellRecord.calls.some((x) => x.command === "chat_send"), null, { polling: 20 });
        assert.deepEqual(await v.calls("agent_quick"), [{ text: "what time is it" }]);
        assert.deepEqual(await v.calls("chat_send"), [{ query: "what time is it", context: null, voice: true }]);
        const shown = () => page.evaluate(() => [document.body.dataset.mode, document.body.dataset.view]);
        assert.deepEqual(await shown(), ["expanded", "voice"]);

        // The greeting's own end (4.65 s, then 0.6 s) leaves the capsule where it is.
        await v.run(6000);
        assert.deepEqual(await shown(), ["expanded", "voice"], "the greeting folded the capsule");
        await v.settle("chat_send", { ok: { text: "It is noon." } });
        await v.flush();
        assert.deepEqual(await v.calls("voice_speak_append"), [{ text: "It is noon.", last: true }]);
        await v.fire("voice-envelope", { frames: [1], frameMs: 33 });
        await v.fire("voice-spoken");
        assert.deepEqual(await shown(), ["expanded", "voice"]);
        // Then it closes on its timer and the island folds as after any question.
        await v.run(6100);
        assert.notEqual((await shown())[1], "voice");
        await v.run(16_000);
        assert.equal((await shown())[0], "compact");
        assert.equal((await v.calls("agent_quick")).length, 1);
        assert.equal((await v.calls("chat_send")).length, 1);
        assert.deepEqual(seen.errors, []);
      } finally {
        await page.close();
      }
    });
  }
});
