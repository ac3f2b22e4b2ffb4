// The bridge module in Chromium, over the recorded shell: command names and arguments, soft and
// strict failures, events, page-to-page events and file drags; and its behaviour in a plain browser.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, commandTable, modulePath } from "./harness.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

const bridgePath = modulePath("bridge");

// Opens the agent overlay page (it makes no calls of its own while nothing happens; the island
// page lives on timers) and loads the bridge module into `window.B`; clears what loading recorded
// (the page's own calls and listeners).
async function islandWithBridge(options = {}) {
  const opened = await harness.open("/overlay.html", options);
  await opened.page.evaluate(async (p) => {
    window.B = await import(p);
    if (window.__shellRecord) {
      window.__shellRecord.calls.length = 0;
      window.__shellRecord.listens.length = 0;
    }
  }, bridgePath);
  opened.seen.console.length = 0;
  return opened;
}

// A distinct value for each argument position, of a type the command might take.
function valuesFor(row) {
  return row.keys.map((key, i) => (i % 2 ? { [key]: [i, "x"] } : `${row.command}:${key}`));
}

const ADJUSTED = new Set(["recapHistory", "spotifyControl", "videoControl", "chatSend", "desktopFlyOut"]);

test("the table has 142 commands, 44 of them strict", () => {
  assert.equal(commandTable.length, 142);
  assert.equal(new Set(commandTable.map((r) => r.command)).size, 142);
  assert.equal(commandTable.filter((r) => r.call === "strict").length, 44);
});

test("every method sends its command with the keys in order and the values unchanged", async () => {
  const { page } = await islandWithBridge();
  try {
    const methods = await page.evaluate(() => Object.keys(B.bridge).sort());
    assert.deepEqual(methods, [...commandTable.map((r) => r.method), "onAccountExpired", "saveSettingsChecked"].sort());
    const rows = commandTable.filter((r) => !ADJUSTED.has(r.method)).map((r) => ({ ...r, values: valuesFor(r) }));
    const calls = await page.evaluate(async (rows) => {
      for (const r of rows) await B.bridge[r.method](...r.values);
      return __shellRecord.calls;
    }, rows);
    assert.equal(calls.length, rows.length);
    rows.forEach((r, i) => {
      assert.equal(calls[i].command, r.command, r.method);
      assert.deepEqual(calls[i].keys, r.keys, r.method);
      assert.deepEqual(calls[i].args, Object.fromEntries(r.keys.map((k, j) => [k, r.values[j]])), r.method);
    });
  } finally {
    await page.close();
  }
});

test("the five methods that adjust an argument", async () => {
  const { page } = await islandWithBridge();
  const cases = [
    ["recapHistory", [1700000000.9], "recap_history", { since: 1700000000 }],
    ["recapHistory", [42], "recap_history", { since: 42 }],
    ["spotifyControl", ["play"], "spotify_control", { action: "play", value: null }],
    ["spotifyControl", ["volume", 0.4], "spotify_control", { action: "volume", value: 0.4 }],
    ["videoControl", ["seek"], "video_control", { action: "seek", value: null }],
    ["videoControl", ["seek", 12], "video_control", { action: "seek", value: 12 }],
    ["chatSend", ["hi", null], "chat_send", { query: "hi", context: null, voice: false }],
    ["chatSend", ["hi", { kind: "file" }, true], "chat_send", { query: "hi", context: { kind: "file" }, voice: true }],
    ["desktopFlyOut", [], "desktop_pudlet_fly_out", { anywhere: false }],
    ["desktopFlyOut", [true], "desktop_pudlet_fly_out", { anywhere: true }],
  ];
  try {
    const calls = await page.evaluate(async (cases) => {
      for (const [method, values] of cases) await B.bridge[method](...values);
      return __shellRecord.calls;
    }, cases);
    cases.forEach(([method, , command, args], i) => {
      assert.equal(calls[i].command, command, method);
      assert.deepEqual(calls[i].args, args, `${method} ${JSON.stringify(cases[i][1])}`);
      assert.deepEqual(calls[i].keys, Object.keys(args), method);
    });
  } finally {
    await page.close();
  }
});

test("results reach the caller untouched, raw bytes as an ArrayBuffer", async () => {
  const { page } = await islandWithBridge();
  try {
    const got = await page.evaluate(async () => {
      const answer = { settings: { language: "" }, list: [1, 2], text: "<b>not html</b>" };
      __shellRecord.answers.boot = { ok: answer };
      __shellRecord.answers.chat_models = { ok: ["a", "b"] };
      __shellRecord.answers.custom_sound = { bytes: [82, 73, 70, 70, 0, 255] };
      const boot = await B.bridge.boot();
      const models = await B.bridge.chatModels("openai");
      const bytes = await B.bridge.customSound("pop");
      return { boot, models, bytesType: Object.prototype.toString.call(bytes), bytes: [...new Uint8Array(bytes)] };
    });
    assert.deepEqual(got.boot, { settings: { language: "" }, list: [1, 2], text: "<b>not html</b>" });
    assert.deepEqual(got.models, ["a", "b"]);
    assert.equal(got.bytesType, "[object ArrayBuffer]");
    assert.deepEqual(got.bytes, [82, 73, 70, 70, 0, 255]);
  } finally {
    await page.close();
  }
});

test("the settings window's checked save is save_settings called strictly; the soft save stays soft", async () => {
  const { page } = await islandWithBridge();
  try {
    const got = await page.evaluate(async () => {
      __shellRecord.answers.save_settings = { fail: "could not save settings: disk full" };
      const soft = await B.bridge.saveSettings({ a: 1 });
      let strict;
      try {
        await B.bridge.saveSettingsChecked({ a: 2 });
        strict = "resolved";
      } catch (e) {
        strict = e;
      }
      return { soft, strict, calls: __shellRecord.calls };
    });
    assert.equal(got.soft, null);
    assert.equal(got.strict, "could not save settings: disk full");
    assert.deepEqual(got.calls.map((c) => [c.command, c.args]), [
      ["save_settings", { settings: { a: 1 } }],
      ["save_settings", { settings: { a: 2 } }],
    ]);
  } finally {
    await page.close();
  }
});

test("failures: soft calls give null and one console line, strict calls give the back end's text", async () => {
  const { page, seen } = await islandWithBridge();
  try {
    const outcomes = await page.evaluate(async (rows) => {
      __shellRecord.failAll = "it broke:";
      const out = {};
      for (const r of rows) {
        try {
          out[r.method] = { resolved: await B.bridge[r.method](...r.keys.map(() => "v")) };
        } catch (e) {
          out[r.method] = { rejected: e };
        }
      }
      return out;
    }, commandTable);
    const errors = seen.console.filter((m) => m.type === "error").map((m) => m.text);
    for (const r of commandTable) {
      const o = outcomes[r.method];
      if (r.call === "soft") {
        assert.deepEqual(o, { resolved: null }, r.method);
        const lines = errors.filter((t) => t.startsWith(`[nimbar] ${r.command} failed`));
        assert.equal(lines.length, 1, `${r.method}: ${lines.length} console lines`);
        assert.ok(lines[0].includes(`it broke: ${r.command}`), lines[0]);
      } else {
        assert.deepEqual(o, { rejected: `it broke: ${r.command}` }, r.method);
      }
    }
    assert.equal(errors.length, commandTable.filter((r) => r.call === "soft").length);
  } finally {
    await page.close();
  }
});

test("events: the handler gets the payload only, and stopping unlistens", async () => {
  const { page } = await islandWithBridge();
  try {
    const got = await page.evaluate(async () => {
      const heard = [];
      const stop = await B.onEvent("hook", (...args) => heard.push(args));
      const expired = [];
      const stopExpired = await B.bridge.onAccountExpired((...args) => expired.push(args));
      const hostile = "<img src=x onerror=alert(1)>";
      __shellRecord.fire("hook", { session_id: "s1", prompt: hostile });
      __shellRecord.fire("other", 1);
      __shellRecord.fire("account-expired", null);
      stop();
      stopExpired();
      await Promise.resolve();
      const reached = __shellRecord.fire("hook", { late: true });
      return {
        heard,
        expired,
        reached,
        listens: __shellRecord.listens.map((l) => l.event),
        unlistens: __shellRecord.unlistens,
        ids: __shellRecord.listens.map((l) => l.id),
        images: document.images.length,
      };
    });
    assert.deepEqual(got.heard, [[{ session_id: "s1", prompt: "<img src=x onerror=alert(1)>" }]]);
    assert.deepEqual(got.expired, [[]]);
    assert.equal(got.reached, 0);
    assert.deepEqual(got.listens, ["hook", "account-expired"]);
    assert.deepEqual(got.unlistens, [
      { event: "hook", id: got.ids[0] },
      { event: "account-expired", id: got.ids[1] },
    ]);
    assert.equal(got.images, 0);
  } finally {
    await page.close();
  }
});

test("page-to-page events reach the other window", async () => {
  // The test routes emits between the two pages as the shell does: by the target's label.
  const pages = {};
  const route = async (page) => {
    await page.exposeBinding("__shellEmit", async (_source, label, event, payload) => {
      const to = pages[label];
      if (to) await to.evaluate(([e, p]) => __shellRecord.fire(e, p), [event, payload]);
    });
  };
  const island = await islandWithBridge({ before: route });
  const pet = await harness.open("/pudlet.html", { before: route });
  pages.island = island.page;
  pages.pudlet = pet.page;
  try {
    await pet.page.evaluate(async (p) => {
      const B = await import(p);
      window.heard = [];
      await B.onEvent("desktop-pudlet-state", (payload) => window.heard.push(payload));
    }, bridgePath);
    const snapshot = { state: "idle", outfit: "crown", soundEnabled: true, soundVolume: 0.12, paused: false, dancing: false };
    const result = await island.page.evaluate(
      async (s) => [await B.emitToWindow("pudlet", "desktop-pudlet-state", s), __shellRecord.emits],
      snapshot,
    );
    assert.equal(result[0], undefined);
    assert.deepEqual(result[1], [
      { label: "pudlet", event: "desktop-pudlet-state", payload: snapshot },
    ]);
    assert.deepEqual(await pet.page.evaluate(() => window.heard), [snapshot]);

    // A failed emit is written to the console and not reported to the caller.
    island.seen.console.length = 0;
    const failed = await island.page.evaluate(async () => {
      __shellRecord.failEmits = "no such window";
      return await B.emitToWindow("nowhere", "desktop-pudlet-emote", "love");
    });
    assert.equal(failed, undefined);
    const lines = island.seen.console.filter((m) => m.type === "error").map((m) => m.text);
    assert.equal(lines.length, 1);
    assert.ok(lines[0].startsWith("[nimbar] emit desktop-pudlet-emote failed"), lines[0]);
  } finally {
    await island.page.close();
    await pet.page.close();
  }
});

test("file drags arrive as four records and one stop ends all four", async () => {
  const { page } = await islandWithBridge();
  try {
    const got = await page.evaluate(async () => {
      const records = [];
      const stop = await B.onFileDrag((r) => records.push(r));
      const e = B.DRAG_EVENTS;
      __shellRecord.fire(e.enter, { paths: ["/home/u/a b.txt", "/tmp/x"], position: { x: 10, y: 20 } });
      __shellRecord.fire(e.over, { position: { x: 11, y: 21 } });
      __shellRecord.fire(e.drop, { paths: ["/home/u/a b.txt"], position: { x: 12, y: 22 } });
      __shellRecord.fire(e.leave, null);
      stop();
      const after = [e.enter, e.over, e.drop, e.leave].map((name) => __shellRecord.fire(name, {}));
      return { records, after, unlistened: __shellRecord.unlistens.map((u) => u.event).sort() };
    });
    assert.deepEqual(got.records, [
      { type: "enter", paths: ["/home/u/a b.txt", "/tmp/x"], position: { x: 10, y: 20 } },
      { type: "over", position: { x: 11, y: 21 } },
      { type: "drop", paths: ["/home/u/a b.txt"], position: { x: 12, y: 22 } },
      { type: "leave" },
    ]);
    assert.deepEqual(got.after, [0, 0, 0, 0]);
    assert.deepEqual(got.unlistened, ["pimu:drag-drop", "pimu:drag-enter", "pimu:drag-leave", "pimu:drag-over"]);
  } finally {
    await page.close();
  }
});

test("outside the shell: soft calls give null, strict calls fail, listeners and emits do nothing", async () => {
  const { page, seen } = await islandWithBridge({ shell: false });
  try {
    const got = await page.evaluate(async (rows) => {
      const out = { insideShell: B.insideShell, soft: [], strict: [] };
      for (const r of rows) {
        try {
          const v = await B.bridge[r.method](...r.keys.map(() => "v"));
          (r.call === "soft" ? out.soft : out.strict).push(["resolved", v]);
        } catch (e) {
          (r.call === "soft" ? out.soft : out.strict).push(["rejected", e instanceof Error, e.message]);
        }
      }
      const stop = await B.onEvent("hook", () => {});
      const stopDrag = await B.onFileDrag(() => {});
      out.stops = [typeof stop, typeof stopDrag, stop(), stopDrag()];
      out.emit = await B.emitToWindow("pudlet", "desktop-pudlet-state", {});
      return out;
    }, commandTable);
    assert.equal(got.insideShell, false);
    assert.equal(got.soft.length, commandTable.filter((r) => r.call === "soft").length);
    for (const s of got.soft) assert.deepEqual(s, ["resolved", null]);
    assert.equal(got.strict.length, commandTable.filter((r) => r.call === "strict").length);
    for (const s of got.strict) assert.deepEqual(s, ["rejected", true, "not running inside Pimu"]);
    assert.deepEqual(got.stops, ["function", "function", undefined, undefined]);
    assert.equal(got.emit, undefined);
    assert.deepEqual(seen.console.filter((m) => m.type === "error"), []);
  } finally {
    await page.close();
  }
});

test("without module-preload support the bridge fetches every declared preload itself", async () => {
  const fetched = [];
  const { page } = await harness.open("/index.html", {
    shell: false,
    before: async (p) => {
      await p.exposeFunction("__noteFetch", (url, init) => fetched.push([url, init]));
      await p.addInitScript(() => {
        const supports = DOMTokenList.prototype.supports;
        DOMTokenList.prototype.supports = function (token) {
          return token === "modulepreload" ? false : supports.call(this, token);
        };
        const realFetch = window.fetch;
        window.fetch = (url, init) => {
          window.__noteFetch(String(url), init);
          return realFetch(url, init);
        };
      });
    },
  });
  try {
    const declared = await page.evaluate(() =>
      [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.href),
    );
    // A preload added later is followed too.
    await page.evaluate((href) => {
      const link = document.createElement("link");
      link.rel = "modulepreload";
      link.href = href;
      link.crossOrigin = "anonymous";
      link.integrity = "sha256-unused";
      document.head.append(link);
    }, harness.origin + modulePath("i18n") + "?late");
    for (let i = 0; i < 200 && !fetched.some(([u]) => u.endsWith("?late")); i++) await page.waitForTimeout(10);
    const urls = fetched.map(([u]) => u);
    for (const href of declared) assert.ok(urls.includes(href), `${href} was not fetched`);
    const late = fetched.find(([u]) => u.endsWith("?late"));
    assert.ok(late, "the late preload was not fetched");
    assert.equal(late[1].credentials, "omit");
    assert.equal(late[1].integrity, "sha256-unused");
    assert.equal(fetched.filter(([u]) => declared.includes(u)).length, declared.length, "a preload was fetched twice");
  } finally {
    await page.close();
  }
});
