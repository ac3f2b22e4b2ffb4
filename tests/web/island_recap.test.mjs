// The weekly recap, the wardrobe, the quick settings and the overview's jump button in Chromium, in
// New York's time zone under a controlled clock: the island is built from the page's own modules
// over the recorded shell, as its boot builds it, and driven by the back end's events, the tray and
// the mouse. The share image is drawn on a real canvas and read back pixel by pixel; the saved PNG
// is decoded and handed to file(1).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { Harness, ShellPage, serveSources } from "./harness.mjs";
import { decodePng } from "./pixel_agreement.mjs";

const TZ = "America/New_York";
// Monday 2026-12-14 07:59:00 in New York (UTC-5).
const MONDAY_0759 = Date.UTC(2026, 11, 14, 12, 59, 0);
const LAST_MONDAY = Date.UTC(2026, 11, 7, 5, 0, 0) / 1000;
const HOUR = 3600;

const harness = new Harness();
before(async () => {
  await harness.start({ timezoneId: TZ });
  await harness.context.clock.install({ time: MONDAY_0759 - 60_000 });
  await harness.context.clock.pauseAt(MONDAY_0759);
});
after(() => harness.stop());

const turn = (agent, project, start, minutes, counts = {}) => ({
  agent,
  project,
  start: LAST_MONDAY + start,
  end: LAST_MONDAY + start + minutes * 60,
  filesChanged: 0,
  linesAdded: 0,
  linesRemoved: 0,
  commandsRun: 0,
  questions: 0,
  ...counts,
});

// Tuesday 09:00-10:00 and 09:30-10:30 overlap: 90 minutes of coding, 60 the longest.
const HISTORY = {
  turns: [
    turn("agent_codex", "pimu", 33 * HOUR, 60, { filesChanged: 4, linesAdded: 12345, linesRemoved: 9999, commandsRun: 3, questions: 2 }),
    turn("integration_claude", "secret-project", 33.5 * HOUR, 60, { filesChanged: 1 }),
    turn("agent_codex", "pimu", 50 * HOUR, 0.5),
  ],
  decisions: [
    { agent: "agent_codex", date: LAST_MONDAY + 34 * HOUR, decision: "allow" },
    { agent: "agent_codex", date: LAST_MONDAY + 35 * HOUR, decision: "deny" },
  ],
  prefs: { enabled: true, hideProjects: false, lastShownWeek: "2026-12-07" },
};
const PREFS = HISTORY.prefs;

// The island as its boot builds it, with the recap, wardrobe and quick settings, the agent events
// (for "recap-check") and the pet host.
async function withIsland(body, { settings = {}, answers = {}, permissions = [], noImageClipboard = false, at = MONDAY_0759 } = {}) {
  const plan = { recap_prefs: { ok: PREFS }, recap_history: { ok: HISTORY }, desktop_pudlet_info: { ok: { mode: "poll", onDesktop: false } }, ...answers };
  // Every page starts at `at` (07:59 on Monday), whatever the pages before it did with the clock.
  await harness.context.clock.setSystemTime(at);
  await harness.context.clearPermissions();
  if (permissions.length) await harness.context.grantPermissions(permissions, { origin: harness.origin });
  const { page, seen } = await harness.open("/recap.html", {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), plan);
      // A web view that cannot put images on the clipboard.
      if (noImageClipboard) await p.addInitScript(() => delete window.ClipboardItem);
      await serveSources(harness, p, "/recap.html");
    },
  });
  try {
    await page.evaluate(async (settings) => {
      const [{ IslandController }, { RecapView }, { WardrobeView }, { QuickSettings }, { listenAgentEvents }, { PetHost }, shortcuts, sound, { onEvent }, image, summary] = await Promise.all([
        import("/src/island/controller.js"),
        import("/src/island/recap-view.js"),
        import("/src/island/wardrobe-view.js"),
        import("/src/island/quick-settings.js"),
        import("/src/island/agent-view.js"),
        import("/src/island/pet-host.js"),
        import("/src/shortcuts.js"),
        import("/src/sound.js"),
        import("/src/bridge.js"),
        import("/src/island/recap-image.js"),
        import("/src/island/recap-summary.js"),
      ]);
      const store = shortcuts.store;
      Object.assign(store.settings, { keepOpen: false, ...settings });
      store.loadIntegrationTasks();
      window.store = store;
      window.image = image;
      window.summary = summary;
      window.shortcuts = shortcuts;
      window.__sounds = [];
      sound.soundPlayer.play = (name) => window.__sounds.push(name);
      window.island = new IslandController(document.getElementById("root"));
      window.__emotes = [];
      const pet = window.island.pet;
      const emote = pet.triggerEmote.bind(pet);
      pet.triggerEmote = (name, d) => {
        window.__emotes.push(name);
        return emote(name, d);
      };
      window.island.applySettings();
      await listenAgentEvents(window.island.agent, onEvent);
      await onEvent("tray", (command) => window.island.onTray(command));
      await new PetHost(window.island).start();
      window.recap = new RecapView(window.island);
      window.wardrobe = new WardrobeView(window.island);
      window.quick = new QuickSettings(window.island);
      window.island.fsm.launch();
    }, settings);
    const island = new IslandPage(page);
    // The greeting plays out and the island rests.
    await island.run(6000);
    // What the island asked for while it woke up.
    island.early = await island.calls();
    await body(island);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

class IslandPage extends ShellPage {
  // The calls made since the last look, as [command, args], of `pattern`'s commands.
  calls(pattern = /./) {
    return this.page.evaluate((source) => {
      const re = new RegExp(source);
      return __shellRecord.calls.splice(0).filter((c) => re.test(c.command)).map((c) => [c.command, c.args]);
    }, pattern.source);
  }
  shown() {
    return this.page.evaluate(() => ({ mode: store.mode, view: store.view }));
  }
  answer(command, plan) {
    return this.page.evaluate(([c, p]) => (__shellRecord.answers[c] = p), [command, plan]);
  }
  // The text of the visible recap card, piece by piece.
  card() {
    return this.page.evaluate(() => {
      const card = document.querySelector(".view-recap.on .recap-card");
      if (!card) return null;
      const texts = (sel) => [...card.querySelectorAll(sel)].map((n) => n.textContent);
      return {
        title: texts(".title"),
        range: texts(".recap-range"),
        chips: [...card.querySelectorAll(".recap-chip")].map((c) => [...c.children].map((n) => n.textContent)),
        top: texts(".recap-top"),
        more: texts(".recap-more"),
        subtitle: texts(".subtitle"),
        buttons: texts("button"),
        status: texts(".recap-status"),
      };
    });
  }
  async click(selector) {
    const box = await this.page.locator(selector).first().boundingBox();
    assert.ok(box, "nothing to click at " + selector);
    await this.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await this.run(50);
  }
  async clickText(text) {
    return this.click(`.view.on button:text-is("${text}")`);
  }
}

test("on Monday the recap waits for 08:00, opens 1.5 s after a quiet check and marks the week once", async () => {
  await withIsland(async (island) => {
    await island.fire("recap-check", null);
    await island.run(2000);
    assert.deepEqual(await island.calls(/^recap_/), [], "07:59 is not yet due");
    assert.notEqual((await island.shown()).view, "recap");

    await island.run(60_000);
    await island.fire("recap-check", null);
    await island.run(1400);
    const asked = await island.calls(/^recap_/);
    assert.deepEqual(asked.map(([c]) => c), ["recap_prefs", "recap_history"]);
    assert.deepEqual(asked.find(([c]) => c === "recap_history")[1], { since: LAST_MONDAY });
    assert.notEqual((await island.shown()).view, "recap", "not before 1.5 s");
    await island.run(200);
    assert.deepEqual(await island.shown(), { mode: "expanded", view: "recap" });
    assert.deepEqual(await island.calls(/^recap_mark_shown$/), [["recap_mark_shown", { week: "2026-12-14" }]]);

    // The back end now knows the week was shown: another check the same day shows nothing.
    await island.answer("recap_prefs", { ok: { ...PREFS, lastShownWeek: "2026-12-14" } });
    // The island has grown to its full size before the user reaches for the button.
    await island.run(1000);
    await island.clickText("OK");
    await island.page.mouse.move(5, 700);
    await island.run(3000);
    assert.notEqual((await island.shown()).mode, "expanded");
    await island.fire("recap-check", null);
    await island.run(3000);
    assert.deepEqual((await island.calls(/^recap_/)).map(([c]) => c), ["recap_prefs"]);
    assert.notEqual((await island.shown()).mode, "expanded");
  });
});

test("started on a Monday morning, the island shows the recap once its greeting is over", async () => {
  await withIsland(
    async (island) => {
      assert.deepEqual(await island.shown(), { mode: "expanded", view: "recap" });
      assert.deepEqual(island.early.filter(([c]) => c === "recap_mark_shown"), [["recap_mark_shown", { week: "2026-12-14" }]]);
    },
    { at: MONDAY_0759 + 2 * HOUR * 1000 },
  );
});

test("a busy island or a disabled recap shows nothing on its own; the tray opens it anyway", async () => {
  const cases = [
    ["paused", "store.paused = true", true],
    ["an approval waits", "store.pendingApproval = { requestId: 'r1', pillId: 'integration_claude' }", true],
    // Opening the chat wakes the island, whose own check then finds the chat in the way.
    ["the chat is open", "island.setView('prompt')", false],
    ["the island went busy during the delay", null, false],
    ["the recap is disabled", "__shellRecord.answers.recap_prefs = { ok: { enabled: false, lastShownWeek: '' } }", false],
  ];
  for (const [name, setUp, asksNothing] of cases) {
    await withIsland(async (island) => {
      await island.run(61_000);
      if (setUp) await island.page.evaluate(setUp);
      await island.fire("recap-check", null);
      if (!setUp) {
        await island.run(500);
        await island.page.evaluate(() => island.setView("prompt"));
      }
      await island.run(2000);
      const calls = (await island.calls(/^recap_/)).map(([c]) => c);
      if (asksNothing) assert.deepEqual(calls, [], name);
      assert.ok(!calls.includes("recap_mark_shown"), name);
      assert.notEqual((await island.shown()).view, "recap", name);
      await island.page.evaluate(() => {
        store.paused = false;
        store.pendingApproval = null;
      });
      await island.fire("tray", "recap");
      await island.run(500);
      assert.deepEqual(await island.shown(), { mode: "expanded", view: "recap" }, name + ": the tray opens it");
      assert.deepEqual((await island.calls(/^recap_mark_shown$/)).length, 0, name);
    });
  }
});

test("the card shows last week's numbers, and a week without sessions says so", async () => {
  await withIsland(async (island) => {
    await island.fire("tray", "recap");
    await island.run(500);
    assert.deepEqual(await island.card(), {
      title: ["Weekly recap"],
      range: ["Dec 7 – Dec 13"],
      chips: [
        ["1h 30m", "coding"],
        ["3", "sessions"],
        ["5", "files"],
        ["+12.3k / −9,999", "lines"],
        ["3", "commands"],
      ],
      top: ["Top agent Codex · Top project pimu · Busiest day Tuesday"],
      more: ["Longest session 1h · Permissions 1 allowed, 1 denied · Questions 2"],
      subtitle: [],
      buttons: ["Share image", "OK"],
      status: [],
    });
    // A new language rebuilds the card in it.
    await island.page.evaluate(async () => (await import("/src/i18n.js")).setLanguage("fr"));
    await island.run(50);
    const fr = await island.card();
    assert.deepEqual([fr.title, fr.range, fr.chips[0], fr.buttons], [["Récap hebdomadaire"], ["7 déc. – 13 déc."], ["1 h 30 min", "de code"], ["Partager l’image", "OK"]]);
    assert.match(fr.top[0], /Jour le plus chargé mardi$/);
    await island.page.evaluate(async () => (await import("/src/i18n.js")).setLanguage("en"));
  });
  const single = { turns: [turn("agent_kiro", "", 10 * HOUR, 1, { filesChanged: 1 })], decisions: [] };
  await withIsland(
    async (island) => {
      await island.fire("tray", "recap");
      await island.run(500);
      const card = await island.card();
      assert.deepEqual(card.chips, [
        ["1m", "coding"],
        ["1", "session"],
        ["1", "file"],
      ]);
      assert.deepEqual(card.top, ["Top agent Kiro · Busiest day Monday"]);
      assert.deepEqual(card.more, []);
    },
    { answers: { recap_history: { ok: single } } },
  );
  await withIsland(
    async (island) => {
      await island.fire("tray", "recap");
      await island.run(500);
      const card = await island.card();
      assert.deepEqual([card.title, card.subtitle, card.buttons], [["No activity last week"], ["Pimu counts your agent sessions as they happen — check back next Monday."], ["OK"]]);
      await island.clickText("OK");
      await island.run(1000);
      assert.notEqual((await island.shown()).mode, "expanded");
    },
    { answers: { recap_history: { ok: { turns: [], decisions: [] } } } },
  );
});

// The PNG's width and height from its header.
function pngSize(dataUrl) {
  const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64");
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20), bytes];
}

test("the share panel saves the image as a 1080 x 1920 PNG, shows the file and reveals it", async () => {
  await withIsland(
    async (island) => {
      await island.fire("tray", "recap");
      await island.run(500);
      await island.clickText("Share image");
      const thumb = await island.page.locator(".recap-thumb").boundingBox();
      assert.deepEqual([thumb.width, thumb.height], [64, 114]);
      await island.clickText("Save image");
      const saving = await island.card();
      assert.deepEqual(saving.buttons, ["Saving…", "Copy", "Back"]);
      assert.equal(await island.page.locator(".recap-save").isDisabled(), true);
      const [[command, args]] = await island.calls(/^recap_save_png$/);
      assert.equal(command, "recap_save_png");
      assert.equal(args.week, "2026-12-07");
      assert.ok(args.data.startsWith("data:image/png;base64,"));
      const [w, h, bytes] = pngSize(args.data);
      assert.deepEqual([w, h], [1080, 1920]);
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pimu-recap-"));
      try {
        const file = path.join(dir, "recap.png");
        fs.writeFileSync(file, bytes);
        assert.match(execFileSync("file", ["-b", file], { encoding: "utf8" }), /^PNG image data, 1080 x 1920, 8-bit\/color RGBA/);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }

      await island.page.evaluate(() => __shellRecord.settle("recap_save_png", { ok: "/home/u/Pictures/Pimu weekly recap 2026-12-07.png" }));
      await island.run(50);
      assert.deepEqual((await island.card()).status, ["Saved as Pimu weekly recap 2026-12-07.png Show in folder"]);
      await island.clickText("Show in folder");
      assert.deepEqual(await island.calls(/^recap_reveal_saved$/), [["recap_reveal_saved", {}]]);
      // No file manager answered: the card says so, and where the folder is.
      const nothing = "No file manager answered. The folder is /home/u/Pictures";
      await island.page.evaluate((text) => (__shellRecord.answers.recap_reveal_saved = { fail: "Error: " + text }), nothing);
      await island.clickText("Show in folder");
      await island.page.waitForFunction((text) => document.querySelector(".recap-status")?.textContent.startsWith(text), nothing);
      assert.deepEqual((await island.card()).status, [nothing + " Show in folder"]);

      // A failed save shows the back end's text without "Error: ".
      await island.clickText("Save image");
      await island.page.evaluate(() => __shellRecord.settle("recap_save_png", { fail: "Error: The image is too large." }));
      await island.run(50);
      assert.deepEqual((await island.card()).status, ["The image is too large."]);
      assert.deepEqual((await island.card()).buttons, ["Save image", "Copy", "Back"]);

      await island.clickText("Back");
      assert.deepEqual((await island.card()).buttons, ["Share image", "OK"]);

      // Opened again from the tray, the recap starts on its card even if the share panel was left open.
      await island.clickText("Share image");
      await island.fire("tray", "recap");
      await island.run(500);
      assert.deepEqual((await island.card()).buttons, ["Share image", "OK"]);
    },
    { answers: { recap_save_png: { hold: true } } },
  );
});

test("copying hands the card's PNG to the back end's clipboard, or shows why it could not", async () => {
  for (const [plan, text] of [
    [{ ok: null }, "Copied — paste it anywhere."],
    [{ fail: "Error: Copying images isn't available here — use Save image." }, "Copying images isn't available here — use Save image."],
  ]) {
    await withIsland(
      async (island) => {
        await island.fire("tray", "recap");
        await island.run(500);
        await island.clickText("Share image");
        await island.clickText("Copy");
        await island.page.waitForFunction(() => document.querySelector(".recap-status")?.textContent !== "");
        assert.deepEqual((await island.card()).status, [text]);
        const calls = await island.calls(/^recap_copy_png$/);
        assert.equal(calls.length, 1);
        const [w, h] = pngSize(calls[0][1].data);
        assert.deepEqual([w, h], [1080, 1920]);
      },
      // A web view whose own clipboard cannot take images: the copy does not depend on it.
      { answers: { recap_copy_png: plan }, noImageClipboard: true },
    );
  }
});

test("hiding project names flips the preference and leaves the row out of the image only", async () => {
  await withIsland(async (island) => {
    await island.fire("tray", "recap");
    await island.run(500);
    await island.clickText("Share image");
    await island.click(".recap-hide");
    assert.deepEqual(await island.calls(/^recap_set_hide_projects$/), [["recap_set_hide_projects", { hide: true }]]);
    const rows = await island.page.evaluate(() => {
      const labels = (hide) =>
        image
          .layoutShareImage(document.createElement("canvas").getContext("2d"), recap.keeper.summary, { hideProjects: hide })
          .steps.filter((s) => s.role === "label")
          .map((s) => s.text);
      return { hidden: labels(true), shown: labels(false), checked: document.querySelector(".recap-hide").checked, kept: recap.keeper.prefs.hideProjects };
    });
    assert.deepEqual(rows.shown, ["Top agent", "Top project", "Busiest day", "Longest session", "Approved", "Denied"]);
    assert.deepEqual(rows.hidden, ["Top agent", "Busiest day", "Longest session", "Approved", "Denied"]);
    assert.deepEqual([rows.checked, rows.kept], [true, true]);
    await island.clickText("Back");
    assert.match((await island.card()).top[0], /Top project pimu/);
  });
});

test("the share image: background, glow, rows, line colours, centring, shrinking and spacing", async () => {
  await withIsland(async (island) => {
    assert.equal(await island.page.evaluate(() => recap.keeper.summary), null, "nothing loaded before the recap is asked for");
    await island.fire("tray", "recap");
    await island.run(500);
    const seen = await island.page.evaluate(() => {
      const canvas = document.createElement("canvas");
      const steps = image.drawShareImage(canvas, recap.keeper.summary, {});
      const ctx = canvas.getContext("2d");
      const px = (x, y) => [...ctx.getImageData(Math.round(x), Math.round(y), 1, 1).data];
      const row = steps.find((s) => s.kind === "box");
      const added = steps.find((s) => s.role === "added");
      const removed = steps.find((s) => s.role === "removed");
      // The first pixel of a text's line, as drawn, that passes `test`.
      const ink = (s, test) => {
        const data = ctx.getImageData(Math.round(s.x), Math.round(s.y - 14), 160, 28).data;
        for (let i = 0; i < data.length; i += 4) if (test(data[i], data[i + 1], data[i + 2])) return [data[i], data[i + 1], data[i + 2]];
        return null;
      };
      const layout = image.layoutShareImage(ctx, recap.keeper.summary, {});
      return {
        size: [canvas.width, canvas.height],
        corner: px(2, 2),
        glow: px(540, 1900),
        rowInside: px(row.x + 6, row.y + row.height / 2),
        rowOutside: px(row.x - 20, row.y + row.height / 2),
        green: ink(added, (r, g, b) => g > 180 && r < 120 && b < 160),
        red: ink(removed, (r, g, b) => r > 200 && g < 140 && b < 140),
        top: layout.top,
        height: layout.height,
        last: Math.max(...steps.filter((s) => s.kind === "box").map((s) => s.y + s.height)),
      };
    });
    const near = (got, want, name) => want.forEach((v, i) => assert.ok(Math.abs(got[i] - v) <= 3, `${name}: ${got} vs ${want}`));
    assert.deepEqual(seen.size, [1080, 1920]);
    near(seen.corner, [0x0b, 0x0c, 0x0e, 255], "background");
    // rgba(99, 102, 241, 0.30) fading to nothing at 65 % of 900 px from (540, 1440): 460 px away.
    const a = 0.3 * (1 - 460 / 900 / 0.65);
    near(seen.glow, [11 + (99 - 11) * a, 12 + (102 - 12) * a, 14 + (241 - 14) * a, 255], "glow");
    // White at 5 % over what lies below.
    for (let i = 0; i < 3; i++) near([seen.rowInside[i]], [seen.rowOutside[i] + (255 - seen.rowOutside[i]) * 0.05], "row box");
    assert.ok(seen.green, "the added lines are green");
    assert.ok(seen.red, "the removed lines are red");
    assert.equal(seen.top, Math.round((1836 - seen.height) / 2), "centred above the footer line");
    assert.ok(seen.last <= 1836 && seen.top >= 40);
  });
});

test("texts shrink to fit, values are cut with an ellipsis, and only some scripts are spaced", async () => {
  await withIsland(async (island) => {
    const got = await island.page.evaluate(async () => {
      const ctx = document.createElement("canvas").getContext("2d");
      const style = { weight: 900, size: 100 };
      const i18n = await import("/src/i18n.js");
      const spaced = {};
      await recap.open();
      for (const lang of ["en", "ru", "ar", "hi", "bn", "zh-Hans"]) {
        i18n.setLanguage(lang);
        const { steps } = image.layoutShareImage(ctx, { ...recap.keeper.summary, topAgent: "An agent whose name goes on and on ".repeat(4) }, {});
        const label = steps.filter((s) => s.kind === "text" && s.spacing > 0);
        spaced[lang] = label.map((s) => s.spaced);
        if (lang === "en") spaced.cut = steps.find((s) => s.role === "value").text.endsWith("…");
        spaced[lang + " row"] = ["label", "value"].map((role) => steps.find((s) => s.role === role).align);
      }
      i18n.setLanguage("en");
      return {
        fits: image.fitSize(ctx, "9h 59m", style, 960),
        shrinks: image.fitSize(ctx, "W".repeat(14), style, 960),
        floor: image.fitSize(ctx, "W".repeat(60), style, 960),
        spaced,
      };
    });
    assert.equal(got.fits, 100);
    assert.ok(got.shrinks < 100 && got.shrinks >= 60, String(got.shrinks));
    assert.equal(got.floor, 60);
    assert.equal(got.spaced.cut, true);
    // "TIME CODING" and the three column labels.
    assert.deepEqual(got.spaced.en, [true, true, true, true]);
    assert.deepEqual(got.spaced.ru, [true, true, true, true]);
    for (const lang of ["ar", "hi", "bn", "zh-Hans"]) assert.deepEqual(got.spaced[lang], [false, false, false, false], lang);
    // Rows read from the right in Arabic: the label at the right edge, the value at the left.
    assert.deepEqual(got.spaced["en row"], ["left", "right"]);
    assert.deepEqual(got.spaced["ar row"], ["right", "left"]);
  });
});

test("the wardrobe previews on both pets while hovered and keeps a new choice with a sound", async () => {
  await withIsland(async (island) => {
    await island.fire("tray", "wardrobe");
    await island.run(500);
    const cells = await island.page.evaluate(() => [...document.querySelectorAll(".wardrobe-grid .outfit")].map((b) => [b.dataset.outfit, b.title, b.classList.contains("chosen")]));
    assert.equal(cells.length, 13);
    assert.deepEqual(cells[0], ["auto", "Auto (seasons)", true]);
    assert.deepEqual(cells[4], ["crown", "Crown", false]);
    const note = () => island.page.evaluate(() => document.querySelector(".wardrobe-note").textContent);
    // On 14 December the season's outfit is the Santa hat.
    assert.equal(await note(), "Auto · Santa hat");

    const pudlet = () => island.page.evaluate(() => __shellRecord.emits.filter((e) => e.label === "pudlet" && e.payload && "outfit" in e.payload).map((e) => e.payload.outfit).pop());
    const box = await island.page.locator('.outfit[data-outfit="crown"]').boundingBox();
    await island.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await island.run(50);
    assert.equal(await island.page.evaluate(() => store.wardrobePreview), "crown");
    assert.equal(await island.page.evaluate(() => island.pet.targetOutfit), "crown", "the island's pet puts it on too");
    assert.equal(await pudlet(), "crown");
    assert.equal(await note(), "Crown");
    await island.page.mouse.move(box.x + box.width / 2, box.y - 60);
    await island.run(50);
    assert.equal(await island.page.evaluate(() => store.wardrobePreview), null);
    assert.equal(await pudlet(), "santaHat");

    await island.page.evaluate(() => window.__sounds.splice(0));
    await island.click('.outfit[data-outfit="crown"]');
    assert.deepEqual(await island.calls(/^save_settings$/), [["save_settings", { settings: await island.page.evaluate(() => ({ ...store.settings })) }]]);
    assert.equal(await island.page.evaluate(() => store.settings.pudletOutfit), "crown");
    assert.deepEqual(await island.page.evaluate(() => [window.__sounds.splice(0), window.__emotes.splice(0)]), [["pop"], ["proud"]]);
    // The outfit already worn: nothing saved, nothing played.
    await island.click('.outfit[data-outfit="crown"]');
    assert.deepEqual(await island.calls(/^save_settings$/), []);
    assert.deepEqual(await island.page.evaluate(() => [window.__sounds.splice(0), window.__emotes.splice(0)]), [[], []]);

    // Leaving the view takes the preview off.
    await island.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await island.run(50);
    await island.page.evaluate(() => island.setView("overview"));
    await island.run(100);
    assert.equal(await island.page.evaluate(() => store.wardrobePreview), null);
    assert.equal(await pudlet(), "crown");

    // The pet window's request toggles it; not while paused.
    await island.page.evaluate(() => island.wardrobeAnywhere());
    await island.run(100);
    assert.equal((await island.shown()).view, "wardrobe");
    await island.page.evaluate(() => island.wardrobeAnywhere());
    await island.run(100);
    assert.notEqual((await island.shown()).view, "wardrobe");
    await island.page.evaluate(() => {
      store.paused = true;
      island.toggleWardrobe();
    });
    await island.run(100);
    assert.notEqual((await island.shown()).view, "wardrobe");
  });
});

test("quick settings switch the sound, set the volume and the fold delay, and show the hooks", async () => {
  await withIsland(
    async (island) => {
      await island.fire("tray", "settings");
      await island.run(500);
      const look = () =>
        island.page.evaluate(() => ({
          sound: document.querySelector(".qs-sound").checked,
          dim: document.querySelector(".qs-volume").classList.contains("dim"),
          label: document.querySelector(".qs-auto-label").textContent,
          active: [...document.querySelectorAll(".qs-choice.active")].map((b) => b.textContent),
          hooks: document.querySelector(".qs-hooks .dot").style.background,
          delay: island.fsm.homeToPetitDelay,
        }));
      assert.deepEqual(await look(), { sound: true, dim: false, label: "Auto-close · 15s", active: ["15s"], hooks: "rgb(34, 197, 94)", delay: 15 });
      await island.click(".qs-sound");
      const [[, saved]] = await island.calls(/^save_settings$/);
      assert.equal(saved.settings.soundEnabled, false);
      assert.equal((await look()).dim, true);

      await island.page.locator(".qs-volume").fill("0.05");
      await island.run(50);
      const volumes = (await island.calls(/^save_settings$/)).map(([, a]) => a.settings.soundVolume);
      assert.deepEqual(volumes, [0.05]);

      await island.clickText("30s");
      const [[, fold]] = await island.calls(/^save_settings$/);
      assert.equal(fold.settings.autoCloseInterval, 30);
      assert.deepEqual((await look()).active, ["30s"]);
      assert.equal((await look()).delay, 30);
      assert.equal((await look()).label, "Auto-close · 30s");

      await island.clickText("Settings…");
      assert.deepEqual(await island.calls(/^open_settings_window$/), [["open_settings_window", {}]]);
    },
    { settings: { hooksInstalled: true } },
  );
});

// The quick settings' links as drawn: the labels of those whose top row of pixels is not all the
// card's own colour (the pixel just above the link), as a button's edge would make it.
async function edgedLinks(island) {
  const boxes = await island.page.evaluate(() =>
    [...document.querySelectorAll(".qs-card button.link")]
      .filter((b) => b.checkVisibility())
      .map((b) => {
        const r = b.getBoundingClientRect();
        return { label: b.textContent, x: Math.ceil(r.x), y: Math.ceil(r.y) - 1, width: Math.floor(r.width) - 1 };
      }),
  );
  const edged = [];
  for (const box of boxes) {
    const shot = decodePng(await island.page.screenshot({ clip: { x: box.x, y: box.y, width: box.width, height: 2 } }));
    const at = (x, y) => shot.data.subarray((y * shot.width + x) * 4, (y * shot.width + x) * 4 + 3).join();
    for (let x = 0; x < shot.width; x++)
      if (at(x, 1) !== at(0, 0)) {
        edged.push(box.label);
        break;
      }
  }
  return edged;
}

// Without a tray icon on the desktop the tray menu's items are on the quick settings, and do what
// the menu's do; with one they are not repeated there.
test("quick settings carry the tray's items only while the desktop shows no tray icon", async () => {
  const items = (island) => island.page.evaluate(() => [...document.querySelectorAll(".qs-tray-item")].filter((b) => b.checkVisibility()).map((b) => b.textContent));
  await withIsland(
    async (island) => {
      await island.fire("tray", "settings");
      await island.run(500);
      assert.deepEqual(await items(island), []);
    },
    { answers: { tray_icon_shown: { ok: true } } },
  );
  await withIsland(
    async (island) => {
      await island.fire("tray", "settings");
      await island.run(500);
      assert.deepEqual(await items(island), ["Weekly recap", "Wardrobe…", "Pause", "Quit"]);
      assert.deepEqual(await edgedLinks(island), [], "links drawn in a button's box");
      await island.clickText("Wardrobe…");
      await island.run(500);
      assert.equal(await island.page.evaluate(() => store.view), "wardrobe");
      await island.fire("tray", "settings");
      await island.run(500);
      await island.clickText("Quit");
      assert.deepEqual(await island.calls(/^quit_app$/), [["quit_app", {}]]);
    },
    { answers: { tray_icon_shown: { ok: false } } },
  );
});

test("the overview's Open button opens the focused pill's page and hides under the plan card", async () => {
  await withIsland(
    async (island) => {
      await island.page.evaluate(() => {
        store.setFocus("integration_vercel");
        island.setView("overview");
      });
      await island.run(500);
      await island.click(".island-header button.jump");
      assert.deepEqual(await island.calls(/^open_url$/), [["open_url", { url: "https://vercel.com/dashboard" }]]);
      await island.page.evaluate(() => island.plans.toggle("claude"));
      await island.run(100);
      assert.equal(await island.page.evaluate(() => store.showingPlanDetail), true);
      assert.equal(await island.page.locator(".island-header button.jump").isVisible(), false);
    },
    { settings: { activeIntegrations: ["integration_vercel"], mainPill: "integration_vercel", showPlanInNotch: true, planRelayInstalled: true } },
  );
});
