// The island as the pet's host, in Chromium over the recorded shell on a controlled clock: the island
// controller with its pet host, built from the page's own modules as the island's boot builds them.
// Snapshots pushed only on change, the launch after the greeting, pick-up and its refusal, carry
// coalesced to one call per frame, drops, alerts that call the pet back, and the "off" mode.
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

class Host extends ShellPage {
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  pushes() {
    return this.page.evaluate(() =>
      __shellRecord.emits.filter((e) => e.event === "desktop-pudlet-state" && e.label === "pudlet").map((e) => e.payload),
    );
  }
  emits(event) {
    return this.page.evaluate((e) => __shellRecord.emits.filter((x) => x.event === e).map((x) => x.payload), event);
  }
  sounds() {
    return this.page.evaluate(() => window.__sounds);
  }
  store(key) {
    return this.page.evaluate((k) => window.store[k], key);
  }
  phase() {
    return this.page.evaluate(() => window.host.flight.phase);
  }
  answer(command, value) {
    return this.page.evaluate(([c, v]) => (__shellRecord.answers[c] = { ok: v }), [command, value]);
  }
}

async function withHost(body, { info = { mode: "poll", onDesktop: false }, answers = {}, greetedFirst = false } = {}) {
  const plan = { desktop_pudlet_info: { ok: info }, ...answers };
  const { page, seen } = await harness.open("/host.html", {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), plan);
      await serveSources(harness, p, "/host.html");
    },
  });
  try {
    await page.evaluate(async (greetedFirst) => {
      const [{ IslandController }, { PetHost }, shortcuts, sound] = await Promise.all([
        import("/src/island/controller.js"),
        import("/src/island/pet-host.js"),
        import("/src/shortcuts.js"),
        import("/src/sound.js"),
      ]);
      window.store = shortcuts.store;
      window.__sounds = [];
      sound.soundPlayer.play = (name) => window.__sounds.push(name);
      window.island = new IslandController(document.getElementById("root"));
      window.host = new PetHost(window.island);
      // The greeting can end before the back end has said where the pet lives.
      if (greetedFirst) window.island.parts.onLeaveGreeting();
      await window.host.start();
      window.island.setView("overview");
    }, greetedFirst);
    const host = new Host(page);
    await host.run(100);
    await body(host);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

test("the snapshot goes to the pet window once per change, and again when the pet page asks", async () => {
  await withHost(async (h) => {
    const first = await h.pushes();
    assert.equal(first.length, 1);
    assert.deepEqual(Object.keys(first[0]), ["state", "outfit", "soundEnabled", "soundVolume", "paused", "dancing"]);
    assert.equal(first[0].state, "idle");
    await h.page.evaluate(() => window.store.notify());
    await h.run(50);
    assert.equal((await h.pushes()).length, 1, "nothing changed: nothing sent");
    await h.page.evaluate(() => {
      window.store.paused = true;
      window.store.notify();
    });
    await h.run(50);
    assert.equal((await h.pushes()).at(-1).paused, true);
    assert.equal((await h.pushes()).length, 2);
    await h.fire("desktop-pudlet-ready");
    assert.equal((await h.pushes()).length, 3, "a fresh pet page gets the picture again");
  });
});

test("after the greeting a pet that was on the desktop flies out again; a refused flight keeps it home", async () => {
  for (const [flew, greetedFirst] of [
    [true, false],
    [false, false],
    [true, true],
  ]) {
    await withHost(
      async (h) => {
        if (!greetedFirst) await h.page.evaluate(() => window.island.parts.onLeaveGreeting());
        await h.run(50);
        assert.deepEqual(await h.calls("desktop_pudlet_fly_out"), [{ anywhere: false }]);
        assert.equal(await h.phase(), flew ? "onDesktop" : "home");
        assert.equal(await h.store("pudletOnDesktop"), flew);
      },
      { info: { mode: "poll", onDesktop: true }, answers: { desktop_pudlet_fly_out: { ok: flew } }, greetedFirst },
    );
  }
});

test("pick-up: refused, the pet stays on the island; taken and dropped on the desktop, it is installed there", async () => {
  await withHost(async (h) => {
    assert.equal(await h.page.evaluate(() => window.island.parts.canDragOut()), true);
    await h.answer("desktop_pudlet_pick_up", false);
    await h.page.evaluate(() => window.island.parts.pickUpPet({ x: 300, y: 120 }));
    assert.deepEqual(await h.calls("desktop_pudlet_pick_up"), [{ x: 300, y: 120 }]);
    assert.equal(await h.store("pudletOnDesktop"), false);
    assert.equal(await h.page.evaluate(() => window.host.carrying), false);

    await h.answer("desktop_pudlet_pick_up", true);
    await h.page.evaluate(() => window.island.parts.pickUpPet({ x: 300, y: 120 }));
    assert.equal(await h.store("pudletOnDesktop"), true);
    assert.equal(await h.page.evaluate(() => window.island.parts.canDragOut()), false, "out: no second pick-up");
    await h.fire("desktop-pudlet-dropped", { from: "island", home: false });
    await h.run(50);
    assert.equal(await h.phase(), "onDesktop");
    assert.ok((await h.sounds()).includes("pop"));
    assert.deepEqual((await h.emits("desktop-pudlet-emote")).at(-1), { emote: "happy", duration: 0.6 });
  });
});

test("a pet carried back onto the island is home; one dragged there from the desktop is flown home", async () => {
  await withHost(
    async (h) => {
      await h.page.evaluate(() => window.island.parts.pickUpPet({ x: 300, y: 120 }));
      await h.fire("desktop-pudlet-dropped", { from: "island", home: true });
      assert.equal(await h.store("pudletOnDesktop"), false);
      assert.equal(await h.phase(), "home");

      await h.page.evaluate(() => window.island.parts.pickUpPet({ x: 300, y: 120 }));
      await h.fire("desktop-pudlet-dropped", { from: "island", home: false });
      await h.fire("desktop-pudlet-dropped", { from: "desktop", home: true });
      await h.run(50);
      assert.deepEqual(await h.calls("desktop_pudlet_fly_home"), [{ forget: true }]);
      assert.equal(await h.phase(), "home");
      assert.equal(await h.store("pudletOnDesktop"), false);
    },
    { answers: { desktop_pudlet_pick_up: { ok: true }, desktop_pudlet_fly_home: { ok: true } } },
  );
});

test("ten pointer moves within one frame send one carry with the last position (page-driven mode)", async () => {
  await withHost(
    async (h) => {
      await h.page.evaluate(() => window.island.parts.pickUpPet({ x: 300, y: 120 }));
      await h.page.evaluate(() => {
        for (let i = 1; i <= 10; i++) window.island.parts.carryMove(300 + i, 120 + i);
      });
      await h.run(50);
      assert.deepEqual(await h.calls("desktop_pudlet_carry"), [{ x: 310, y: 130 }]);
      await h.page.evaluate(() => {
        window.island.parts.carryMove(400, 200);
        window.island.parts.carryEnd(401, 201);
      });
      await h.run(50);
      assert.deepEqual(await h.calls("desktop_pudlet_carry"), [{ x: 310, y: 130 }], "the end drops a pending move");
      assert.deepEqual(await h.calls("desktop_pudlet_carry_end"), [{ x: 401, y: 201 }]);
    },
    { info: { mode: "window", onDesktop: false }, answers: { desktop_pudlet_pick_up: { ok: true } } },
  );
  // In "poll" the back end follows the pointer: the page sends neither.
  await withHost(
    async (h) => {
      await h.page.evaluate(() => window.island.parts.pickUpPet({ x: 300, y: 120 }));
      await h.page.evaluate(() => {
        window.island.parts.carryMove(310, 130);
        window.island.parts.carryEnd(310, 130);
      });
      await h.run(50);
      assert.deepEqual(await h.calls("desktop_pudlet_carry"), []);
      assert.deepEqual(await h.calls("desktop_pudlet_carry_end"), []);
    },
    { answers: { desktop_pudlet_pick_up: { ok: true } } },
  );
});

test("an approval calls the pet back without forgetting its spot, and it flies out again after the answer", async () => {
  await withHost(
    async (h) => {
      await h.page.evaluate(() => window.island.flyOutOrHome());
      await h.run(50);
      assert.equal(await h.phase(), "onDesktop");
      assert.deepEqual(await h.calls("desktop_pudlet_fly_out"), [{ anywhere: true }]);
      await h.page.evaluate(() => {
        window.store.pendingApproval = { requestId: "r1", pillId: "agent_claude" };
        window.store.notify();
      });
      await h.run(449);
      assert.deepEqual(await h.calls("desktop_pudlet_fly_home"), []);
      await h.run(2);
      assert.deepEqual(await h.calls("desktop_pudlet_fly_home"), [{ forget: false }]);
      await h.run(50);
      assert.equal(await h.phase(), "atNotchForAlert");
      await h.page.evaluate(() => {
        window.store.pendingApproval = null;
        window.store.notify();
      });
      await h.run(650);
      assert.equal((await h.calls("desktop_pudlet_fly_out")).length, 2);
      assert.equal(await h.phase(), "onDesktop");
    },
    { answers: { desktop_pudlet_fly_out: { ok: true }, desktop_pudlet_fly_home: { ok: true } } },
  );
});

test("with the mode off nothing runs and the desktop shortcut makes the island's pet annoyed", async () => {
  await withHost(
    async (h) => {
      assert.equal(await h.page.evaluate(() => window.island.canLeaveIsland()), false);
      await h.page.evaluate(() => window.island.onShortcut("desktopToggle"));
      assert.ok((await h.sounds()).includes("error"));
      assert.deepEqual(await h.pushes(), []);
      assert.deepEqual(await h.calls("desktop_pudlet_fly_out"), []);
      assert.equal(await h.page.evaluate(() => window.island.parts.canDragOut()), false);
    },
    { info: { mode: "off", onDesktop: true } },
  );
});
