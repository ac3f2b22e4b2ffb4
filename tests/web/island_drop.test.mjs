// Files dropped on the island, in Chromium under a controlled clock: the drop sequence's marks and its
// fixed-step clock, and the island's side built from the page's own modules over the recorded shell:
// drags that leave, drops of several files, the intake's answers (late ones ignored, errors shown),
// drops while paused, the ticks of the bar and the choice that follows.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, serveSources } from "./harness.mjs";

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 0 });
  await harness.context.clock.pauseAt(1_000_000);
});
after(() => harness.stop());

// The island controller with its chat and file drop, built as the island's boot builds them.
async function withDrop(body, { answers = {} } = {}) {
  const { page, seen } = await harness.open("/drop.html", {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), answers);
      await serveSources(harness, p, "/drop.html");
    },
  });
  try {
    await page.evaluate(async () => {
      const [{ IslandController }, { ChatView }, { FileDrop }, shortcuts, sound, { onFileDrag }, sequence] = await Promise.all([
        import("/src/island/controller.js"),
        import("/src/island/chat-view.js"),
        import("/src/island/file-drop.js"),
        import("/src/shortcuts.js"),
        import("/src/sound.js"),
        import("/src/bridge.js"),
        import("/src/island/drop-sequence.js"),
      ]);
      window.store = shortcuts.store;
      window.store.loadIntegrationTasks();
      window.sequence = sequence;
      window.island = new IslandController(document.getElementById("root"));
      new ChatView(window.island);
      window.drop = new FileDrop(window.island);
      await onFileDrag((r) => window.drop.onDrag(r));
      window.__sounds = [];
      sound.soundPlayer.play = (name) => window.__sounds.push(name);
      window.island.setView("overview");
      window.__morphs = [];
      const morph = window.island.pet.animateMorph.bind(window.island.pet);
      window.island.pet.animateMorph = (target, ms) => {
        window.__morphs.push(target);
        morph(target, ms);
      };
    });
    const drop = new DropPage(page);
    await drop.run(300);
    await body(drop);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

// A point of the island (island points) as the shell reports it: physical pixels of the web view.
const at = (x, y) => ({ x: x + (1280 - 720) / 2 + 40, y });

class DropPage extends ShellPage {
  drag(type, paths, point = at(300, 100)) {
    const payload = type === "leave" ? null : type === "over" ? { position: point } : { paths, position: point };
    return this.fire("pimu:drag-" + type, payload);
  }
  state() {
    return this.page.evaluate(() => ({
      view: store.view,
      over: store.fileDragOver,
      file: store.droppedFile,
      running: window.drop.running(),
      morph: window.island.pet.morph,
    }));
  }
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  sounds() {
    return this.page.evaluate(() => window.__sounds.filter((s) => ["tick", "approve", "error"].includes(s)));
  }
  settle(command, plan) {
    return this.page.evaluate(([c, p]) => __shellRecord.settle(c, p), [command, plan]);
  }
  // Lets the page's pending promise chains run (the clock is paused: no timers).
  flush() {
    return this.page.evaluate(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
  }
}

// ---- the sequence alone --------------------------------------------------------------------------------

// However long the drag is held over the island before it lets go, nothing of the drop (the chew,
// the bar's ticks, the choice) comes before it, and the drop runs from its own mark.
test("the drop sequence reaches its marks at their clock values, after a drop that came soon or late", async () => {
  await withDrop(async (drop) => {
    for (const held of [0.3, 2, 20]) {
      const marks = await drop.page.evaluate((held) => {
        const { DropSequence, fillAt, DROP } = window.sequence;
        const heard = [];
        const seq = new DropSequence({ duration: 2.4, on: (name, v) => heard.push([name, v, Math.round(seq.t * 1000) / 1000]) });
        const round = (v) => Math.round(v * 100) / 100;
        const seen = (s) => ({ t: Math.round(s.t * 1000) / 1000, mouth: round(s.pet.mouth), icon: s.icon ? round(s.icon.scale) : null, chew: s.pet.chew > 0, dot: s.pet.dot, bar: Math.round(s.bar * 10) / 10, fill: round(s.fill), choose: round(s.choose), looks: s.look !== null, card: s.card });
        seq.start(300, 100, 10);
        const clockAtEntry = seq.clock(10);
        const dropAt = 10 + held;
        const whileHeld = [];
        for (let now = 10.1; now < dropAt; now += 0.1) {
          seq.advance(now);
          whileHeld.push(seen(seq.state()));
        }
        seq.advance(dropAt);
        const beforeDrop = { clock: Math.round(seq.clock(dropAt) * 1000) / 1000, heard: heard.length };
        seq.drop(dropAt);
        const sample = (time) => {
          seq.advance(dropAt + time - 1.95 + 0.005);
          return seen(seq.state());
        };
        const rows = [2.03, 2.33, 2.34, 2.42, 2.7, 3.0, 3.23, 3.25 + 0.4 * 2.4, 3.25 + 0.85 * 2.4, 5.65, 5.9, 6.35].map((t) => [t, sample(t)]);
        return { clockAtEntry, beforeDrop, whileHeld, rows, heard, fills: [fillAt(0), fillAt(0.4), fillAt(0.85), fillAt(1)], step: DROP.step };
      }, held);
      const where = `held ${held} s`;
      assert.equal(marks.clockAtEntry, 1.55);
      assert.deepEqual(marks.beforeDrop, { clock: Math.round((1.55 + held) * 1000) / 1000, heard: 0 }, where);
      for (const s of marks.whileHeld)
        assert.deepEqual(
          { chew: s.chew, dot: s.dot, bar: s.bar, fill: s.fill, choose: s.choose, looks: s.looks, card: s.card, icon: s.icon },
          { chew: false, dot: false, bar: 0, fill: 0, choose: 0, looks: true, card: 1, icon: 1 },
          `${where}: at ${s.t} the pet follows the file, and nothing of the drop shows`,
        );
      assert.deepEqual(marks.fills.map((f) => Math.round(f * 1000) / 1000), [0, 0.6, 0.92, 1]);
      assert.equal(marks.step, 1 / 240);
      const row = (t) => marks.rows.find(([x]) => x === t)[1];
      assert.ok(row(2.03).icon >= 0.98, `${where}: the file is whole when the suck begins`);
      assert.equal(row(2.34).icon, null, `${where}: and swallowed when it ends`);
      assert.ok(row(2.33).mouth >= 0.45, `${where}: the mouth is wide until the suck ends`);
      assert.equal(row(2.42).mouth, 0, `${where}: closed by 2.42`);
      assert.equal(row(2.7).chew, true, `${where}: chewing between 2.6 and 2.88`);
      assert.equal(row(3.0).chew, false, where);
      assert.equal(row(3.0).bar, 0, `${where}: the bar begins at 3.0`);
      assert.equal(row(3.23).dot, true, `${where}: a dot at the bar's start by 3.23`);
      assert.equal(row(3.23).fill, 0, where);
      assert.equal(row(3.25 + 0.4 * 2.4).fill, 0.6, where);
      assert.equal(row(3.25 + 0.85 * 2.4).fill, 0.92, where);
      assert.equal(row(5.65).fill, 1, where);
      assert.equal(row(5.9).choose, 0, `${where}: the pet grows back from 0.25 s after the fill`);
      assert.equal(row(6.35).choose, 1, `${where}: and is in the choose place 0.7 s after it`);
      // Nine ticks, one per tenth, then the end; the choice 1 s after the end.
      const names = marks.heard.map(([n, v]) => (n === "tick" ? "tick" + v : n));
      assert.deepEqual(names, ["tick1", "tick2", "tick3", "tick4", "tick5", "tick6", "tick7", "tick8", "tick9", "filled"], where);
      const filledAt = marks.heard.find(([n]) => n === "filled")[2];
      assert.ok(Math.abs(filledAt - 5.65) <= 1 / 240 + 1e-9, `${where}: ${filledAt}`);
    }
  });
});

test("the sequence steps by 1/240 s whatever the frames, and catches up at most 2 s", async () => {
  await withDrop(async (drop) => {
    const got = await drop.page.evaluate(() => {
      const { DropSequence } = window.sequence;
      // The pointer moves every 1/30 s for a second; frames come every 1/30 s or every 1/60 s.
      const run = (framesPerFeed) => {
        const seq = new DropSequence();
        seq.start(100, 90, 0);
        for (let i = 1; i <= 30; i++) {
          seq.feed(100 + i * 8, 90, i / 30);
          for (let f = 1; f <= framesPerFeed; f++) seq.advance((i - 1) / 30 + f / (30 * framesPerFeed));
        }
        const s = seq.state();
        return [Math.round(s.pet.x * 1e6), Math.round(s.pet.y * 1e6), Math.round(seq.t * 1e6)];
      };
      const seq = new DropSequence();
      seq.start(100, 90, 0);
      let steps = 0;
      const step = seq.step.bind(seq);
      seq.step = (dt) => {
        steps++;
        step(dt);
      };
      seq.advance(30);
      return { smooth: run(2), coarse: run(1), late: seq.t, steps };
    });
    assert.deepEqual(got.smooth, got.coarse);
    assert.ok(Math.abs(got.late - (1.55 + 30)) < 1e-6, "the clock is kept");
    assert.equal(got.steps, 2 * 240, "only the last 2 s are simulated");
  });
});

// ---- the island's side -----------------------------------------------------------------------------------

test("a drag that leaves closes the mouth and stays on the upload view", async () => {
  await withDrop(async (drop) => {
    await drop.drag("enter", ["/home/me/a.txt"]);
    await drop.drag("over", null, at(320, 110));
    await drop.drag("over", null, at(330, 110));
    await drop.run(100);
    let s = await drop.state();
    assert.equal(s.view, "upload");
    assert.equal(s.over, true);
    assert.equal(s.running, true);
    assert.deepEqual(await drop.page.evaluate(() => window.__morphs), [1], "the mouth opens");
    await drop.drag("leave");
    await drop.run(1000);
    s = await drop.state();
    assert.equal(s.view, "upload");
    assert.equal(s.over, false);
    assert.deepEqual(await drop.page.evaluate(() => window.__morphs), [1, 0], "and closes");
    assert.deepEqual(await drop.calls("log_line"), [{ message: "drag enter 1 file(s)" }, { message: "drag leave 0 file(s)" }]);
  });
});

test("the bar that opens for a drag below it stays open under the drag, however late its frames come", async () => {
  await withDrop(async (drop) => {
    // The island rests as its bar, and folds the moment the pointer is away from it: on a busy
    // machine the fold comes before the frames that grow the island under the pointer.
    await drop.page.evaluate(() => {
      window.island.fsm.setHomeToPetitDelay(0);
      window.island.fsm.force("petit");
    });
    await drop.run(1000);
    assert.equal(await drop.page.evaluate(() => store.mode), "compact");
    // The drag comes in below the bar, where the drop card opens.
    await drop.drag("enter", ["/tmp/a.txt"], at(300, 120));
    await drop.run(1000);
    const s = await drop.state();
    assert.equal(await drop.page.evaluate(() => store.mode), "expanded");
    assert.equal(s.view, "upload");
    assert.equal(s.running, true);
    await drop.drag("drop", ["/tmp/a.txt"], at(300, 120));
    await drop.flush();
    assert.equal((await drop.state()).view, "uploading");
    assert.deepEqual(await drop.calls("ingest_file"), [{ path: "/tmp/a.txt" }]);
  });
});

test("the card's texts stay readable wherever the pet follows the file", async () => {
  await withDrop(async (drop) => {
    // The title's letters drawn in their full colour, in the box the title takes on the card.
    const letters = () =>
      drop.page.evaluate(() => {
        const canvas = document.querySelector("canvas.drop-canvas");
        const { data } = canvas.getContext("2d").getImageData(2 * 280, 2 * 74, 2 * 200, 2 * 24);
        let n = 0;
        for (let i = 0; i < data.length; i += 4) n += Math.min(data[i], data[i + 1], data[i + 2]) > 225 && data[i + 3] > 250;
        return n;
      });
    // The pointer low on the card, so that the file's icon at it stays clear of the title; the pet
    // keeps to its row, across the title, wherever the pointer goes along the card.
    const counts = [];
    await drop.drag("enter", ["/home/me/a.txt"], at(600, 160));
    for (const x of [600, 380, 320, 440]) {
      await drop.drag("over", null, at(x, 160));
      await drop.run(600);
      counts.push({ x, letters: await letters() });
    }
    const away = counts[0].letters;
    assert.ok(away > 200, JSON.stringify(counts));
    for (const c of counts.slice(1)) assert.ok(c.letters >= 0.9 * away, JSON.stringify(counts));
  });
});

// Let go soon after it came, or held over the island for seconds first.
test("a drop of two files swallows the first; the bar ticks and the choice follows", async () => {
  for (const heldMs of [300, 6000])
    await withDrop(
      async (drop) => {
        await drop.page.evaluate(() => {
          store.chatHistory = [{ id: 1, role: "user", content: "old" }];
        });
        await drop.drag("enter", ["/tmp/in/report final.pdf", "/tmp/in/b.png"]);
        await drop.run(heldMs);
        assert.deepEqual(await drop.sounds(), [], `held ${heldMs} ms: nothing ticks before the drop`);
        assert.equal((await drop.state()).view, "upload");
        await drop.drag("drop", ["/tmp/in/report final.pdf", "/tmp/in/b.png"]);
        await drop.flush();
        let s = await drop.state();
        assert.equal(s.view, "uploading");
        assert.deepEqual(await drop.calls("ingest_file"), [{ path: "/tmp/in/report final.pdf" }]);
        assert.deepEqual(await drop.calls("chat_reset"), [{}]);
        assert.deepEqual(await drop.page.evaluate(() => store.chatHistory), []);
        assert.deepEqual(s.file, { name: "report-final.pdf", path: "/data/inbox/report-final.pdf" }, "the intake's copy replaces the dropped path");
        assert.deepEqual(await drop.sounds(), ["approve"]);
        // The choice comes 1 s after the fill: 3.25 + 2.4 + 1 on the clock, 4.7 s after the drop.
        await drop.run(4680);
        assert.equal((await drop.state()).view, "uploading");
        assert.deepEqual(await drop.sounds(), ["approve", "tick", "tick", "tick", "tick", "tick", "tick", "tick", "tick", "tick", "approve"]);
        await drop.run(60);
        s = await drop.state();
        assert.equal(s.view, "choose");
        assert.equal(await drop.page.evaluate(() => store.uploadProgress), 1);
        await drop.page.evaluate(() => window.drop.ask());
        assert.equal((await drop.state()).view, "prompt");
        assert.deepEqual((await drop.state()).file, { name: "report-final.pdf", path: "/data/inbox/report-final.pdf" });
      },
      { answers: { ingest_file: { ok: { name: "report-final.pdf", path: "/data/inbox/report-final.pdf", size: 12 } } } },
    );
});

test("an intake answer for a file dropped before the current one is ignored", async () => {
  await withDrop(
    async (drop) => {
      await drop.drag("drop", ["/tmp/first.txt"]);
      await drop.run(100);
      await drop.drag("drop", ["/tmp/second.txt"]);
      await drop.settle("ingest_file", { ok: { name: "first.txt", path: "/data/inbox/first.txt", size: 1 } });
      await drop.flush();
      assert.deepEqual((await drop.state()).file, { name: "second.txt", path: "/tmp/second.txt" });
      await drop.settle("ingest_file", { fail: "Error: Folders can't be dropped yet." });
      await drop.flush();
      await drop.run(20);
      let s = await drop.state();
      assert.equal(s.view, "note");
      assert.equal(s.running, false);
      assert.equal(await drop.page.evaluate(() => document.querySelector(".note-card .title").textContent), "Folders can't be dropped yet.");
      assert.deepEqual(await drop.sounds(), ["approve", "approve", "error"]);
      // The note shows 2.4 s from the failure (20 ms of which have passed).
      await drop.run(2370);
      assert.equal((await drop.state()).view, "note");
      await drop.run(20);
      s = await drop.state();
      assert.equal(s.view, await drop.page.evaluate(() => store.defaultView()));
    },
    { answers: { ingest_file: { hold: true } } },
  );
});

test("a drop while paused only logs; a drop without a path closes the mouth", async () => {
  await withDrop(async (drop) => {
    await drop.page.evaluate(() => {
      store.paused = true;
    });
    await drop.drag("enter", ["/tmp/a.txt"]);
    await drop.drag("drop", ["/tmp/a.txt"]);
    await drop.flush();
    assert.deepEqual(await drop.calls("ingest_file"), []);
    assert.equal((await drop.state()).file, null);
    assert.deepEqual(await drop.calls("log_line"), [{ message: "drag enter 1 file(s)" }, { message: "drag drop 1 file(s)" }]);
    await drop.page.evaluate(() => {
      store.paused = false;
    });
    await drop.drag("enter", []);
    await drop.drag("drop", []);
    await drop.run(1000);
    const s = await drop.state();
    assert.equal(s.morph, 0);
    assert.equal(s.view, await drop.page.evaluate(() => store.defaultView()));
    assert.deepEqual(await drop.calls("ingest_file"), []);
  });
});
