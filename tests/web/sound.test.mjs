// The sound player in Chromium with a real audio context: the 29 built-in sounds, the user's
// replacement sounds through the back end's commands, overlap, fades, volume, and the idle rule
// (the output is closed once the page is quiet and opened again by the next sound).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, modulePath } from "./harness.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

const soundPath = modulePath("sound");

const LENGTHS = {
  peek: 0.446, open: 0.503, close: 0.429, hover: 0.084, blip: 0.102, slap: 0.602, annoyed: 0.592, dizzy: 0.982,
  greet: 0.751, work: 0.376, finish: 1.159, error: 0.838, approval: 0.877, question: 0.704, approve: 0.596,
  gulp: 0.749, tick: 0.072, send: 0.479, love: 0.791, pop: 0.38, proud: 0.864, wink: 0.213, yawn: 0.73,
  attach: 0.903, think: 0.44, search: 0.457, rate: 0.674, sleep: 0.453, greeting: 4.173,
};

// A small mono WAV file, unlike every built-in sound (those are stereo).
function userWav(seconds, rate = 8000) {
  const frames = Math.round(seconds * rate);
  const bytes = Buffer.alloc(44 + frames * 2);
  bytes.write("RIFF", 0);
  bytes.writeUInt32LE(36 + frames * 2, 4);
  bytes.write("WAVEfmt ", 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36);
  bytes.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) bytes.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  return [...bytes];
}

// Opens a page with the page's own player as `window.P` (prepared) and the module as `window.S`.
// `consoleErrors`: the console error lines the page is expected to write.
async function withPlayer(pagePath, body, { before: setUp = null, prepared = true, consoleErrors = [] } = {}) {
  const { page, seen } = await harness.open(pagePath, { before: setUp });
  try {
    await page.evaluate(
      async ([p, prepared]) => {
        window.S = await import(p);
        window.P = S.soundPlayer;
        if (prepared) await P.preload();
      },
      [soundPath, prepared],
    );
    await body(page, seen);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.console.filter((m) => m.type === "error").map((m) => m.text), consoleErrors);
  } finally {
    await page.close();
  }
}

function answers(plan) {
  return (page) =>
    page.addInitScript((plan) => {
      Object.assign(__shellRecord.answers, plan);
    }, plan);
}

test("the island and pet pages decode all 29 sounds once, in the player's order", async () => {
  for (const pagePath of ["/index.html", "/pudlet.html"]) {
    await withPlayer(pagePath, async (page) => {
      const state = await page.evaluate(async () => {
        const again = P.preload() === P.preload();
        await P.preload();
        P.play("tick"); // the output may have closed since: the sound opens it again
        return {
          names: S.SOUND_NAMES,
          again,
          asked: __shellRecord.calls.filter((c) => c.command.startsWith("custom_sound")).map((c) => [c.command, c.args]),
          buffers: Object.fromEntries([...P.buffers].map(([n, b]) => [n, [b.numberOfChannels, b.duration]])),
          volume: [P.volume, P.master.gain.value],
          enabled: P.enabled,
        };
      });
      assert.deepEqual(state.names, Object.keys(LENGTHS));
      assert.equal(state.again, true);
      // One question to the back end for all the names; nobody has a file of their own.
      assert.deepEqual(state.asked, [["custom_sounds", { names: Object.keys(LENGTHS) }]]);
      assert.deepEqual(Object.keys(state.buffers).sort(), Object.keys(LENGTHS).sort());
      for (const [name, [channels, seconds]] of Object.entries(state.buffers)) {
        assert.equal(channels, 2, name);
        assert.ok(Math.abs(seconds - LENGTHS[name]) <= 0.001, `${name}: ${seconds}`);
      }
      assert.equal(state.volume[0], 0.12);
      assert.ok(Math.abs(state.volume[1] - 0.12) < 1e-6);
      assert.equal(state.enabled, true);
    });
  }
});

test("a user's sound plays instead of the built-in one; unusable ones fall back", async () => {
  const plan = {
    custom_sounds: { ok: ["pop", "blip", "error", "question", "tick"] },
    custom_sound: {
      byArg: "name",
      plans: {
        pop: { bytes: userWav(0.25) }, // usable: replaces the built-in sound
        blip: { bytes: [] }, // empty
        error: { bytes: [...Buffer.from("this is not a sound file at all")] }, // undecodable
        question: { fail: "no custom sound for question" }, // gone since it was listed
        tick: { ok: null },
      },
    },
  };
  await withPlayer(
    "/index.html",
    async (page) => {
      const state = await page.evaluate(() => {
        const played = [];
        P.play("pop");
        for (const { source } of P.playing.get("pop")) played.push([source.buffer === P.buffers.get("pop"), source.buffer.numberOfChannels, source.buffer.duration]);
        return {
          asked: __shellRecord.calls.filter((c) => c.command === "custom_sound").map((c) => c.args.name).sort(),
          buffers: Object.fromEntries(["pop", "blip", "error", "question", "tick", "open"].map((n) => [n, [P.buffers.get(n).numberOfChannels, P.buffers.get(n).duration]])),
          played,
        };
      });
      assert.deepEqual(state.asked, ["blip", "error", "pop", "question", "tick"]);
      assert.equal(state.buffers.pop[0], 1);
      assert.ok(Math.abs(state.buffers.pop[1] - 0.25) < 0.001, String(state.buffers.pop[1]));
      for (const name of ["blip", "error", "question", "tick", "open"]) {
        assert.equal(state.buffers[name][0], 2, name);
        assert.ok(Math.abs(state.buffers[name][1] - LENGTHS[name]) <= 0.001, name);
      }
      assert.equal(state.played.length, 1);
      assert.deepEqual(state.played[0].slice(0, 2), [true, 1]);

      // The user empties the sounds folder and reloads: "sounds-changed" loads everything again,
      // then plays pop, now the built-in one.
      const playedAfterReload = await page.evaluate(async () => {
        __shellRecord.answers.custom_sounds = { ok: [] };
        const log = [];
        const play = P.play.bind(P);
        P.play = (name) => {
          log.push([name, P.buffers.get(name).numberOfChannels, P.buffers.get(name).duration]);
          play(name);
        };
        // The page may play its own sounds meanwhile (a slow machine lets the island fold): the
        // reload's is the pop.
        const done = new Promise((resolve) => {
          const wait = () => {
            const pops = log.filter(([name]) => name === "pop");
            return pops.length ? resolve(pops) : setTimeout(wait, 10);
          };
          wait();
        });
        __shellRecord.fire("sounds-changed");
        return done;
      });
      assert.equal(playedAfterReload.length, 1);
      assert.equal(playedAfterReload[0][1], 2);
      assert.ok(Math.abs(playedAfterReload[0][2] - LENGTHS.pop) <= 0.001);
    },
    // The soft call's one console line; the player itself reports nothing.
    { before: answers(plan), consoleErrors: ["[nimbar] custom_sound failed no custom sound for question"] },
  );
});

test("copies overlap and fade out together; volume is clamped; a disabled player is silent", async () => {
  await withPlayer("/index.html", async (page) => {
    const overlap = await page.evaluate(() => {
      P.play("greeting");
      P.play("greeting");
      P.play("no-such-sound");
      const copies = [...P.playing.get("greeting")];
      return { count: copies.length, distinct: copies[0].gain !== copies[1].gain, names: [...P.playing.keys()] };
    });
    assert.deepEqual(overlap, { count: 2, distinct: true, names: ["greeting"] });

    // Both 4.2-second copies stop within the fade; their records are removed when they end.
    const faded = await page.evaluate(async () => {
      const started = P.ctx.currentTime;
      P.fadeOut("greeting", 0.1);
      P.fadeOut("open", 0.1); // nothing of it plays
      while (P.playing.has("greeting")) await new Promise((r) => setTimeout(r, 10));
      return P.ctx.currentTime - started;
    });
    // In the audio clock's time: far sooner than the 4.2 s the copies would have played.
    assert.ok(faded < 3, `the fade took ${faded} s`);

    const levels = await page.evaluate(() => {
      P.play("tick");
      const out = [];
      for (const level of [0.5, -1, 0.05, "x", 0.2]) {
        P.setVolume(level);
        out.push([P.volume, Math.round(P.master.gain.value * 1e6) / 1e6]);
      }
      return out;
    });
    assert.deepEqual(levels, [[0.2, 0.2], [0, 0], [0.05, 0.05], [0, 0], [0.2, 0.2]]);

    const disabled = await page.evaluate(() => {
      P.setEnabled(false);
      P.play("blip");
      const silent = !P.playing.has("blip");
      P.setEnabled(true);
      P.play("blip");
      return [silent, P.playing.get("blip")?.size];
    });
    assert.deepEqual(disabled, [true, 1]);
  });
});

test("the island applies the sound settings from boot and from every settings change", async () => {
  await withPlayer(
    "/index.html",
    async (page) => {
      await page.waitForFunction(() => P.enabled === false);
      assert.deepEqual(await page.evaluate(() => [P.enabled, P.volume]), [false, 0.2]);
      await page.evaluate(() => __shellRecord.fire("settings-changed", { soundEnabled: true, soundVolume: 0.05 }));
      const applied = await page.evaluate(() => {
        P.play("tick");
        return [P.enabled, P.volume, Math.round(P.master.gain.value * 1e6) / 1e6];
      });
      assert.deepEqual(applied, [true, 0.05, 0.05]);
    },
    { before: answers({ boot: { ok: { settings: { soundEnabled: false, soundVolume: 0.9 } } } }) },
  );
});

test("the output closes 1.5 s after the page goes quiet and the next sound opens a new one", async () => {
  // On the pet page, which never calls idle() on its own yet: a prepared player closes its output
  // by itself when nothing plays.
  await withPlayer(
    "/pudlet.html",
    async (page) => {
      await page.evaluate(() => {
        // Every output the player opens from here on, in order.
        window.opened = [P.ctx];
        const Base = P.Context;
        P.Context = class extends Base {
          constructor(...args) {
            super(...args);
            opened.push(this);
          }
        };
        // The loudest sample leaving the master level, read through an analyser on it.
        window.tap = () => {
          const analyser = P.ctx.createAnalyser();
          P.master.connect(analyser);
          window.loudest = () => {
            const samples = new Float32Array(analyser.fftSize);
            analyser.getFloatTimeDomainData(samples);
            return Math.max(...samples.map(Math.abs));
          };
        };
      });
      // The page's timers move only when the test moves them (the sounds play in real time).
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 3600_000);
      const look = () =>
        page.evaluate(() => ({
          states: opened.map((c) => c.state),
          open: P.ctx === opened.at(-1) && P.master !== null,
          pending: P.idleTimer !== null,
        }));
      const waitFor = async (script) => {
        for (let i = 0; i < 500 && !(await page.evaluate(script)); i++) await new Promise((r) => setTimeout(r, 20));
        assert.ok(await page.evaluate(script), script);
      };

      // Preparation ended 1.5 s ago (the clock jumped an hour): the unused output is closed.
      await waitFor("opened[0].state === 'closed'");
      assert.deepEqual(await look(), { states: ["closed"], open: false, pending: false });

      // Quiet and disabled: nothing opens it.
      await page.evaluate(() => {
        P.idle();
        P.setEnabled(false);
        P.play("tick");
        P.setEnabled(true);
      });
      assert.deepEqual(await look(), { states: ["closed"], open: false, pending: false });

      // The next sound opens a new output and plays the buffer decoded at start, audibly.
      const replay = await page.evaluate(() => {
        P.setVolume(0.2);
        P.play("greeting");
        tap();
        const [copy] = P.playing.get("greeting");
        return [copy.source.buffer === P.buffers.get("greeting"), P.master.gain.value];
      });
      assert.deepEqual(replay, [true, Math.fround(0.2)]);
      await waitFor("opened[1].state === 'running'");
      await waitFor("loudest() > 0.01");

      // Twice in a row: one closing, due 1.5 s later; a sound still playing then is let to end.
      assert.equal(await page.evaluate(() => [P.idle(), P.idleTimer][1] === [P.idle(), P.idleTimer][1]), true);
      await page.clock.runFor(1499);
      assert.deepEqual(await look(), { states: ["closed", "running"], open: true, pending: true });
      await page.clock.runFor(1);
      assert.deepEqual(await look(), { states: ["closed", "running"], open: true, pending: true });
      // Faded in the new output, it ends; the next turn of the timer closes the output.
      await page.evaluate(() => P.fadeOut("greeting", 0.05));
      await waitFor("!P.playing.has('greeting')");
      await page.clock.runFor(1500);
      await waitFor("opened[1].state === 'closed'");
      assert.deepEqual(await look(), { states: ["closed", "closed"], open: false, pending: false });

      // A press readies an output; with no sound after it, it closes again.
      await page.evaluate(() => P.resume());
      await waitFor("opened[2].state === 'running'");
      await page.clock.runFor(1500);
      await waitFor("opened[2].state === 'closed'");

      // A sound or a press inside the 1.5 s keeps the output open.
      await page.evaluate(() => P.play("tick"));
      await waitFor("!P.playing.has('tick')");
      for (const wake of ['P.play("tick")', "P.resume()"]) {
        await page.evaluate(() => P.idle());
        await page.clock.runFor(1000);
        await page.evaluate(wake);
        await page.clock.runFor(2000);
        assert.deepEqual(await look(), { states: ["closed", "closed", "closed", "running"], open: true, pending: false }, wake);
      }
    },
    { before: (page) => page.clock.install() },
  );
});

test("an output that has not started under its sound is waited for, then closed if it never starts", async () => {
  // A busy machine can take seconds to start the audio output: the sound played meanwhile must still
  // be heard. The output is held suspended here as a slow start leaves it.
  await withPlayer(
    "/pudlet.html",
    async (page) => {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 3600_000);
      const waitFor = async (script) => {
        for (let i = 0; i < 500 && !(await page.evaluate(script)); i++) await new Promise((r) => setTimeout(r, 20));
        assert.ok(await page.evaluate(script), script);
      };
      const playHeld = () =>
        page.evaluate(async () => {
          P.play("greeting");
          window.held = P.ctx;
          await held.suspend();
          P.idle();
          return held.state;
        });
      assert.equal(await playHeld(), "suspended");
      await page.clock.runFor(1500 * 4);
      assert.equal(await page.evaluate(() => P.ctx === held && P.idleTimer !== null), true);
      // Once it starts, the sound is heard, and the output closes after it as usual.
      await page.evaluate(async () => {
        const analyser = held.createAnalyser();
        P.master.connect(analyser);
        window.loudest = () => {
          const samples = new Float32Array(analyser.fftSize);
          analyser.getFloatTimeDomainData(samples);
          return Math.max(...samples.map(Math.abs));
        };
        await held.resume();
      });
      await waitFor("loudest() > 0.01");
      await page.evaluate(() => P.fadeOut("greeting", 0.05));
      await waitFor("!P.playing.has('greeting')");
      await page.clock.runFor(1500);
      await waitFor("held.state === 'closed'");

      // An output the browser keeps suspended is given up 30 s after the sound.
      assert.equal(await playHeld(), "suspended");
      await page.clock.runFor(28_500);
      assert.equal(await page.evaluate(() => P.ctx === held), true);
      await page.clock.runFor(3000);
      await waitFor("held.state === 'closed' && P.ctx === null");
    },
    { before: (page) => page.clock.install() },
  );
});

test("no sound begins before its output runs in step, whoever opened it; the output is fed from its start", async () => {
  // A new output in WebKitGTK can start late on a busy machine: GStreamer's sink then drops the
  // output's first audio as late, more than a second of it, while the output's clock leaps ahead,
  // and only then plays in step with the wall clock. An offline context stands for such a device:
  // it renders its first `dropped` seconds at once (the lost stretch), then a step at a time, each
  // step after as much wall time. What it renders is what the player sent the device.
  // The settings page plays nothing by itself (the island's page plays its own sounds as it moves
  // from one state to the next, which would be heard before the test's).
  await withPlayer("/settings.html", async (page) => {
    // The browser's clock, which an earlier test may have installed and paused, runs in real time.
    await page.clock.resume();
    const dropped = 1;
    const cases = [
      { name: "a sound opening the output", opening: "none", from: dropped, to: dropped + 0.5 },
      { name: "a sound into an output a press opened just before", opening: "resume", from: dropped, to: dropped + 0.5 },
      // Played once the player found the output in step (a busy machine may take longer to show
      // it), it begins at once.
      { name: "a sound into an output already in step", opening: "ran", from: 0, to: 0.05 },
    ];
    for (const { name, opening, from, to } of cases) {
      const out = await page.evaluate(
        async ({ opening, dropped }) => {
          P.cancelIdle();
          P.quiet();
          const rate = P.rate;
          const seconds = opening === "ran" ? 5 : 2.5;
          P.Context = class extends OfflineAudioContext {
            constructor() {
              super(1, rate * seconds, rate);
            }
            close() {
              return Promise.resolve();
            }
          };
          P.setVolume(0.2);
          if (opening === "none") P.play("error");
          else P.resume();
          const ctx = P.ctx;
          if (opening === "resume") P.play("error");
          // Kept open while the device takes its time to run in step: it would close once the page
          // stayed quiet for a moment of wall time, which a busy machine's steps may pass.
          if (opening === "ran") P.cancelIdle();
          // Only the device moves the output on, a step of wall time after each step. The page's
          // clock and timers may be a test's (an earlier test installed one in the browser): the
          // wall time is waited out in messages to itself, by their events' own time stamps.
          const goOn = ctx.resume.bind(ctx);
          const after = (seconds) => {
            let until = null;
            const channel = new MessageChannel();
            channel.port1.onmessage = (event) => {
              until ??= event.timeStamp + seconds * 1000;
              if (event.timeStamp >= until) goOn();
              else channel.port2.postMessage(0);
            };
            channel.port2.postMessage(0);
          };
          ctx.resume = () => Promise.resolve();
          const quantum = 128 / rate;
          const step = Math.ceil(0.02 / quantum) * quantum;
          let played = 0;
          for (let at = Math.ceil(dropped / quantum) * quantum; at < seconds - step; at += step) {
            const here = at;
            ctx.suspend(here).then(() => {
              if (opening === "ran" && !played && here >= 1.6 && P.steady) {
                played = ctx.currentTime;
                P.play("error");
              }
              after(step);
            });
          }
          const samples = (await ctx.startRendering()).getChannelData(0);
          // The first sample above -80 dB of full scale: the sound's start.
          const audible = samples.findIndex((x) => Math.abs(x) > 1e-4);
          return {
            rate,
            played,
            audible,
            loudest: samples.reduce((m, x) => Math.max(m, Math.abs(x)), 0),
            quietest: samples.slice(0, audible).reduce((m, x) => Math.min(m, Math.abs(x)), Infinity),
          };
        },
        { opening, dropped },
      );
      if (opening === "ran") assert.ok(out.played > 0, `${name}: the output never ran in step`);
      assert.ok(out.loudest > 0.01, `${name}: ${out.loudest}`);
      const heard = out.audible / out.rate - out.played;
      assert.ok(heard >= from && heard < to, `${name}: heard from ${out.audible / out.rate} s, played at ${out.played} s`);
      // Fed, below hearing, from the output's first sample on.
      assert.ok(out.quietest > 0, `${name}: a silent sample before the sound`);
    }
  });
});

test("before its sound is decoded a name plays nothing; without an audio context nothing plays", async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await withPlayer(
    "/index.html",
    async (page) => {
      await page.waitForFunction(() => P.buffers.has("blip"));
      const early = await page.evaluate(() => {
        P.play("greeting");
        P.play("blip");
        return [P.playing.has("greeting"), P.playing.has("blip")];
      });
      assert.deepEqual(early, [false, true]);
      release();
      const late = await page.evaluate(async () => {
        await P.preload();
        P.play("greeting");
        return P.playing.has("greeting");
      });
      assert.equal(late, true);
    },
    {
      prepared: false,
      before: (page) =>
        page.route("**/sounds/greeting.wav", async (route) => {
          await held;
          await route.continue();
        }),
    },
  );

  await withPlayer(
    "/pudlet.html",
    async (page) => {
      const state = await page.evaluate(() => {
        P.play("pop");
        P.idle();
        P.resume();
        P.fadeOut("pop", 1);
        P.setVolume(0.1);
        return [P.ctx, P.master, P.buffers.size, P.playing.size, P.volume];
      });
      assert.deepEqual(state, [null, null, 0, 0, 0.1]);
    },
    {
      before: (page) =>
        page.addInitScript(() => {
          delete window.AudioContext;
          delete window.webkitAudioContext;
        }),
    },
  );
});
