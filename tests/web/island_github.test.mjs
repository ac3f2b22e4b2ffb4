// The island's GitHub pulse card and pages, the alerts, and the plan usage pills with their card, on
// the built page in Chromium under a controlled clock. Snapshots come in as fetch and the pulse
// task send them, through the recorded shell; the tests read the card and the commands sent.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, watchIsland, watchIslandPet, withBootedPage } from "./harness.mjs";

const GREETING_REST_MS = 4650 + 600;
const DAY = 86_400_000;
const MINUTE = 60_000;

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 0 });
  await harness.context.clock.pauseAt(100_000);
});
after(() => harness.stop());

const SETTINGS = {
  keepOpen: true,
  mainPill: "integration_claude",
  activeIntegrations: ["integration_github", "integration_vercel"],
};

const RED = "rgb(244, 80, 94)";
const AMBER = "rgb(245, 165, 36)";
const GREEN = "rgb(34, 197, 94)";
const GREY = "rgb(107, 112, 121)";
const BLUE = "rgb(138, 180, 248)";
const PLAN_AMBER = "rgb(245, 158, 11)";

function withIsland(body, { settings = SETTINGS, answers = {}, storage = null } = {}) {
  return withBootedPage(harness, "/index.html", { settings, answers, storage, readyEvent: "github-alerts" }, async (page) => {
    await watchIsland(page);
    const island = new Island(page);
    await island.run(GREETING_REST_MS + 400);
    await body(island);
  });
}

const pr = (repo, number, ci, extra = {}) => ({ id: `${repo}#${number}`, title: `Title ${number}`, url: `https://github.com/${repo}/pull/${number}`, repo, number, isDraft: false, ci, review: "unknown", headSha: "s", ...extra });
const branch = (repo, ci, url = `https://github.com/${repo}`) => ({ repo, url, branch: "main", ci, headSha: "m" });

class Island extends ShellPage {
  async github(data) {
    await this.fire("integration", { id: "integration_github", data, error: null, event: null });
    await this.run(40);
  }
  async focus(id) {
    await this.page.evaluate((id) => window.__store.setFocus(id), id);
    await this.run(40);
  }
  sounds() {
    return this.page.evaluate(() => window.__sounds.splice(0));
  }
  calls(pattern) {
    return this.page.evaluate((source) => {
      const re = new RegExp(source);
      return __shellRecord.calls.splice(0).filter((c) => re.test(c.command)).map((c) => [c.command, c.args]);
    }, pattern);
  }
  card() {
    return this.page.evaluate(() => {
      const box = document.querySelector(".view-overview .service-card");
      if (!box || !box.classList.contains("on") || box.offsetParent === null) return null;
      const texts = (node, sel) => [...node.querySelectorAll(sel)].map((n) => n.textContent);
      const color = (n) => (n ? getComputedStyle(n).backgroundColor : null);
      return {
        kind: box.dataset.card,
        head: texts(box, ".svc-head > span, .svc-head > button"),
        rows: [...box.querySelectorAll(".svc-row")].map((r) => [color(r.querySelector(".dot")), ...texts(r, ":scope > span")]),
        hiddenDots: [...box.querySelectorAll(".svc-row .dot")].filter((d) => d.style.visibility === "hidden").length,
        selected: [...box.querySelectorAll(".svc-row")].findIndex((r) => r.classList.contains("selected")),
        empty: box.querySelector(".svc-empty")?.textContent ?? null,
        fades: box.querySelector(".gh-list.fade") !== null,
        columns: [...box.querySelectorAll(".gh-grid .gh-col")].map((c) => [...c.children].map((i) => getComputedStyle(i).backgroundColor)),
        strip: [...box.querySelectorAll(".gh-strip .gh-cell")].map((i) => getComputedStyle(i).backgroundColor),
        day: box.querySelector(".gh-day")?.textContent ?? null,
      };
    });
  }
  click(selector, text = null) {
    return this.page.evaluate(
      ([selector, text]) => {
        const node = [...document.querySelectorAll(".service-card " + selector)].find((n) => n.offsetParent !== null && (text === null || n.textContent.includes(text)));
        if (!node) throw new Error("no visible " + selector + " " + text);
        node.click();
      },
      [selector, text],
    );
  }
  async key(combo) {
    await this.page.keyboard.press(combo);
    await this.run(40);
  }
}

const PULSE = {
  login: "octo cat",
  myPRs: [pr("me/app", 1, "failure"), pr("me/app", 2, "pending", { isDraft: true }), pr("me/lib", 3, "unknown")],
  toReview: [pr("you/web", 9, "unknown", { review: "pending", headSha: null })],
  mainCI: [branch("me/app", "success"), branch("me/lib", "pending"), branch("me/evil", "failure", "https://evil.test/me/evil")],
  fetchedAt: 1,
};

test("the pulse card: combined CI colours and counts, and the overview without a pulse", async () => {
  await withIsland(async (island) => {
    await island.github({ totalRepos: 12, totalStars: 1234 });
    await island.focus("integration_github");
    let card = await island.card();
    assert.equal(card.kind, "github");
    assert.deepEqual(card.head, ["GitHub", "Overview"]);

    await island.github({ totalRepos: 12, totalStars: 1234, pulse: PULSE });
    card = await island.card();
    assert.deepEqual(card.head.slice(0, 2), ["GitHub", "★ 1.2k"]);
    assert.deepEqual(card.rows, [
      [RED, "My PRs", "3 · 1 failing"],
      [BLUE, "To review", "1"],
      [RED, "Default branch CI", "1 failing"],
    ]);
    const cases = [
      [{ myPRs: [pr("a/b", 1, "pending"), pr("a/b", 2, "success")], toReview: [], mainCI: [branch("a/b", "pending"), branch("a/c", "success")] }, [[AMBER, "My PRs", "2 · running"], [GREY, "To review", "0"], [AMBER, "Default branch CI", "running"]]],
      [{ myPRs: [pr("a/b", 1, "success")], toReview: [], mainCI: [branch("a/b", "success")] }, [[GREEN, "My PRs", "1"], [GREY, "To review", "0"], [GREEN, "Default branch CI", "all green"]]],
      [{ myPRs: [], toReview: [], mainCI: [] }, [[GREY, "My PRs", "0"], [GREY, "To review", "0"], [GREY, "Default branch CI", "no repos"]]],
      [{ myPRs: [pr("a/b", 1, "weird")], toReview: [], mainCI: [branch("a/b", "unknown")] }, [[GREY, "My PRs", "1"], [GREY, "To review", "0"], [GREY, "Default branch CI", "unknown"]]],
    ];
    for (const [pulse, rows] of cases) {
      await island.github({ pulse: { login: "o", fetchedAt: 1, ...pulse } });
      card = await island.card();
      assert.deepEqual(card.head, ["GitHub", "Overview"]);
      assert.deepEqual(card.rows, rows, JSON.stringify(pulse));
    }
  });
});

test("pages: rows, keyboard selection, opening only GitHub addresses, and the refresh each page asks", async () => {
  await withIsland(async (island) => {
    await island.github({ pulse: PULSE });
    await island.focus("integration_github");
    await island.calls(".");
    await island.click(".svc-row", "My PRs");
    await island.run(40);
    let card = await island.card();
    assert.deepEqual(card.head, ["‹", "My PRs"]);
    assert.deepEqual(card.rows, [
      [RED, "app #1", "Title 1"],
      [AMBER, "app #2", "Title 2", "Draft"],
      [GREY, "lib #3", "Title 3"],
    ]);
    assert.equal(card.hiddenDots, 1);
    assert.equal(card.fades, false);
    assert.deepEqual(await island.calls("github_refresh|open_url"), [["github_refresh", { section: "pulse" }]]);

    await island.key("Control+ArrowDown");
    await island.key("Control+ArrowDown");
    assert.equal((await island.card()).selected, 1);
    await island.key("Control+ArrowUp");
    await island.key("Control+ArrowUp");
    assert.equal((await island.card()).selected, 0);
    await island.key("Control+o");
    assert.deepEqual(await island.calls("open_url"), [["open_url", { url: "https://github.com/me/app/pull/1" }]]);

    // Default branch CI: the actions page of each repository; an address off GitHub is never opened.
    await island.click(".svc-back");
    await island.run(40);
    await island.click(".svc-row", "Default branch CI");
    await island.run(40);
    card = await island.card();
    assert.deepEqual(card.rows, [
      [GREEN, "me/app", "main", "passing"],
      [AMBER, "me/lib", "main", "running"],
      [RED, "me/evil", "main", "failing"],
    ]);
    await island.click(".gh-item", "me/app");
    await island.click(".gh-item", "me/evil");
    assert.deepEqual(await island.calls("open_url"), [["open_url", { url: "https://github.com/me/app/actions" }]]);

    // To review: no CI dots; an empty list says so.
    await island.click(".svc-back");
    await island.run(40);
    await island.click(".svc-row", "To review");
    await island.run(40);
    card = await island.card();
    assert.deepEqual(card.rows, [[null, "web #9", "Title 9"]]);
    await island.github({ pulse: { ...PULSE, toReview: [] } });
    assert.equal((await island.card()).empty, "Nothing here");
  });
});

test("the activity page: 23 weeks of cells by level, the day's text, the total and the profile", async () => {
  await withIsland(async (island) => {
    const weeks = [];
    const start = Date.UTC(2026, 0, 4);
    for (let w = 0; w < 30; w++) {
      const days = [];
      for (let d = 0; d < 7; d++) {
        if (w === 29 && d > 2) break; // the current week is not over
        const date = new Date(start + (w * 7 + d) * DAY).toISOString().slice(0, 10);
        days.push({ date, count: d, level: d % 5, weekday: d });
      }
      weeks.push(days);
    }
    await island.github({ totalRepos: 1, totalStars: 5, pulse: PULSE, activity: { total: 12345, weeks, fetchedAt: 1 } });
    await island.focus("integration_github");
    let card = await island.card();
    const LEVELS = ["rgba(255, 255, 255, 0.06)", "rgb(14, 68, 41)", "rgb(0, 109, 50)", "rgb(38, 166, 65)", "rgb(57, 211, 83)"];
    // The strip holds the last seven days.
    assert.deepEqual(card.strip, [LEVELS[3], LEVELS[4], LEVELS[0], LEVELS[1], LEVELS[0], LEVELS[1], LEVELS[2]]);
    await island.calls(".");
    await island.click(".gh-stars");
    await island.run(40);
    card = await island.card();
    assert.deepEqual(card.head, ["‹", "Activity", "12,345 past year · 1 repo"]);
    assert.equal(card.columns.length, 23);
    assert.deepEqual(card.columns[0], LEVELS.concat([LEVELS[0], LEVELS[1]]));
    assert.deepEqual(card.columns[22], [LEVELS[0], LEVELS[1], LEVELS[2], "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
    assert.deepEqual(await island.calls("github_refresh"), [["github_refresh", { section: "activity" }]]);

    await island.page.hover(".gh-col:nth-child(23) .gh-cell:nth-child(2)");
    assert.equal((await island.card()).day, "Jul 27 · 1 contribution");
    await island.page.hover(".gh-col:nth-child(23) .gh-cell:nth-child(1)");
    assert.equal((await island.card()).day, "Jul 26 · No contributions");
    await island.page.click(".gh-col:nth-child(23) .gh-cell:nth-child(3)");
    await island.page.hover(".svc-back");
    assert.equal((await island.card()).day, "Jul 28 · 2 contributions");

    await island.click(".gh-profile");
    assert.deepEqual(await island.calls("open_url"), [["open_url", { url: "https://github.com/octo%20cat" }]]);
  });
});

test("alerts: the strongest decides badge and sound; the refresh when the island opens on GitHub", async () => {
  await withIsland(async (island) => {
    await island.github({ pulse: PULSE });
    await island.focus("integration_vercel");
    await island.sounds();
    const badge = () => island.page.evaluate(() => window.__store.task("integration_github").pillBadge);
    const cases = [
      [[{ kind: "ciPassed", prId: "a#1" }, { kind: "ciFailed", prId: "a#2" }], "error", "error"],
      [[{ kind: "ciPassed", prId: "a#1" }, { kind: "reviewRequested", prId: "a#3" }], "finished", "question"],
      [[{ kind: "ciPassed", prId: "a#1" }], "finished", "finish"],
      [[{ kind: "mainFailed", repo: "me/a" }], "error", "error"],
    ];
    for (const [alerts, wantBadge, sound] of cases) {
      await island.page.evaluate(() => (window.__store.task("integration_github").pillBadge = null));
      await island.fire("github-alerts", alerts);
      await island.run(40);
      assert.equal(await badge(), wantBadge, JSON.stringify(alerts));
      assert.deepEqual(await island.sounds(), [sound]);
    }
    // In front: the sound without a badge.
    await island.page.evaluate(() => (window.__store.task("integration_github").pillBadge = null));
    await island.calls(".");
    await island.focus("integration_github");
    assert.deepEqual(await island.calls("github_refresh"), [["github_refresh", { section: "pulse" }]]);
    await island.fire("github-alerts", [{ kind: "ciFailed", prId: "a#2" }]);
    await island.run(40);
    assert.equal(await badge(), null);
    assert.deepEqual(await island.sounds(), ["error"]);
    // Unknown kinds count for nothing; paused, alerts are ignored.
    await island.fire("github-alerts", [{ kind: "other" }]);
    await island.page.evaluate(() => (window.__store.paused = true));
    await island.fire("github-alerts", [{ kind: "ciFailed", prId: "a#2" }]);
    await island.run(40);
    assert.deepEqual(await island.sounds(), []);
  });
});

test("plan pills: validity of the stored record, colours, the card and Codex asked at most once a minute", async () => {
  const now = 100_000 + GREETING_REST_MS + 400;
  const stored = JSON.stringify({ updatedAt: now - 90_000, fiveHour: { usedPct: 42, resetsAt: now + 2 * 3_600_000 + 5.5 * MINUTE }, sevenDay: { usedPct: 85, resetsAt: 1_000 } });
  const codex = {
    rateLimits: { planType: "plus", primary: { usedPercent: 130, resetsAt: 50, windowDurationMins: 300 }, secondary: { usedPercent: 55.4, resetsAt: (now + 3 * DAY) / 1000, windowDurationMins: 10080 } },
    rateLimitResetCredits: { availableCount: 2, credits: [{ status: "available", expiresAt: (now + 10 * DAY) / 1000 }, { status: "used", expiresAt: 1 }] },
  };
  const settings = { ...SETTINGS, showPlanInNotch: true, planRelayInstalled: true, showCodexPlanInNotch: true };
  await withIsland(
    async (island) => {
      const pills = () => island.page.evaluate(() => [...document.querySelectorAll(".plan-pill")].map((p) => [p.textContent, getComputedStyle(p.querySelector(".dot")).backgroundColor, p.title]));
      // Claude: the week's reset has passed, so only the five hours count (42 %, green). Codex:
      // the five hours reset too; the week's 55 % is amber.
      assert.deepEqual(await pills(), [
        ["Claude 42%", GREEN, "Claude plan usage"],
        ["Codex 55%", PLAN_AMBER, "Codex plan usage"],
      ]);
      assert.equal((await island.calls("codex_plan_usage")).length, 1);
      const card = () => island.page.evaluate(() => {
        const c = document.querySelector(".plan-card.on");
        return c && [...c.querySelectorAll(".plan-head span, .plan-row")].map((n) => n.textContent);
      });
      // While a plan card shows, the island's pet wears the plan's colour.
      await watchIslandPet(island);
      const petColor = () => island.page.evaluate(() => window.__islandPet?.bodyColor?.map((v) => Math.round(v * 255)) ?? null);
      await island.run(40);
      const own = await petColor(); // the focused pill's
      await island.page.click(".plan-pill[data-plan=claude]");
      await island.run(40);
      assert.deepEqual(await card(), ["Claude plan", "1 min ago", "5 hours42%in 2 h 05", "Week0%Resetting…"]);
      assert.deepEqual(await petColor(), [34, 197, 94]);
      assert.equal(await island.page.evaluate(() => document.querySelector(".service-card.on")), null);
      await island.page.click(".plan-pill[data-plan=codex]");
      await island.run(40);
      const codexCard = await card();
      assert.equal(codexCard[0], "Codex plan");
      assert.equal(codexCard[1], "plus · just now");
      assert.equal(codexCard[2], "5 hours0%Resetting…");
      assert.match(codexCard[3], /^Week55%/);
      assert.match(codexCard[4], /^Resets2 available · until /);
      assert.deepEqual(await petColor(), [245, 158, 11]);
      // Within a minute of the last answer the click asks nothing more; a second click closes.
      assert.deepEqual(await island.calls("codex_plan_usage"), []);
      await island.page.click(".plan-pill[data-plan=codex]");
      await island.run(40);
      assert.equal(await card(), null);
      assert.deepEqual(await petColor(), own);
    },
    { settings, storage: { "nimbar.claudePlanUsage": stored }, answers: { codex_plan_usage: { ok: codex } } },
  );
  // A stored record with a window over 100 % is not read back.
  const bad = JSON.stringify({ updatedAt: 1, fiveHour: { usedPct: 140, resetsAt: 5 } });
  await withIsland(
    async (island) => {
      const text = await island.page.evaluate(() => [...document.querySelectorAll(".plan-pill")].map((p) => p.textContent));
      assert.deepEqual(text, ["Claude —"]);
    },
    { settings: { ...SETTINGS, showPlanInNotch: true, planRelayInstalled: true }, storage: { "nimbar.claudePlanUsage": bad } },
  );
});
