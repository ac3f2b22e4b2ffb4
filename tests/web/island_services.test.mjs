// The island's service cards on the built page in Chromium, under a controlled clock: "integration"
// updates as the back end sends them come in through the recorded shell; the tests focus a pill and
// read the overview's left card, the pill's state and badge, the sounds and the commands sent.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, watchIsland, withBootedPage } from "./harness.mjs";

const GREETING_REST_MS = 4650 + 600;
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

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
  activeIntegrations: ["integration_vercel", "integration_n8n", "integration_stripe", "integration_resend"],
};

function withIsland(body, { settings = SETTINGS, answers = {} } = {}) {
  return withBootedPage(harness, "/index.html", { settings, answers, readyEvent: "integration" }, async (page) => {
    await watchIsland(page);
    const island = new Island(page);
    await island.run(GREETING_REST_MS + 400);
    await body(island);
  });
}

class Island extends ShellPage {
  now() {
    return this.page.evaluate(() => Date.now());
  }
  async update(id, data, { error = null, event = null } = {}) {
    await this.fire("integration", { id, data: error ? {} : data, error, event });
    await this.run(40);
  }
  async focus(id) {
    await this.page.evaluate((id) => window.__store.setFocus(id), id);
    await this.run(40);
  }
  sounds() {
    return this.page.evaluate(() => window.__sounds.splice(0));
  }
  pill(id) {
    return this.page.evaluate((id) => {
      const p = window.__store.task(id);
      return p && { state: p.state, steps: [...p.steps], badge: p.pillBadge };
    }, id);
  }
  calls(pattern) {
    return this.page.evaluate((source) => {
      const re = new RegExp(source);
      return __shellRecord.calls.splice(0).filter((c) => re.test(c.command)).map((c) => [c.command, c.args]);
    }, pattern);
  }
  // The shown service card: its kind, head texts, rows (their texts and dot colours) and buttons.
  card() {
    return this.page.evaluate(() => {
      const box = document.querySelector(".view-overview .service-card");
      if (!box || !box.classList.contains("on") || box.offsetParent === null) return null;
      const texts = (node, sel) => [...node.querySelectorAll(sel)].map((n) => n.textContent);
      return {
        kind: box.dataset.card,
        head: texts(box, ".svc-head > span"),
        rows: [...box.querySelectorAll(".svc-row")].map((r) => [getComputedStyle(r.querySelector(".dot") ?? r).backgroundColor, ...texts(r, ":scope > span")]),
        status: box.querySelector(".svc-status-text")?.textContent ?? null,
        statusColor: box.querySelector(".svc-status-text")?.style.color ?? null,
        balance: box.querySelector(".svc-balance")?.textContent ?? null,
        pre: box.querySelector(".svc-pre")?.textContent ?? null,
        note: box.querySelector(".svc-note, .svc-empty, .svc-commit")?.textContent ?? null,
        buttons: texts(box, "button"),
        markup: box.querySelectorAll("img, script, b").length,
      };
    });
  }
  // The overview's right card as drawn: each pill's id, label, badge (its kind, colour and icon) and
  // whether its mini pet has been painted.
  sidePills() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll(".view-overview.on .right-card .side-pill")].map((node) => {
        const badge = node.querySelector(".pill-badge");
        const label = [...node.querySelectorAll(".side-name > span")].filter((s) => getComputedStyle(s).display !== "none").map((s) => s.textContent);
        const canvas = node.querySelector("canvas");
        const painted = canvas.width > 0 && canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data.some((v) => v !== 0);
        return {
          id: node.dataset.pill,
          label: label.join(""),
          badge: badge && [badge.dataset.badge, getComputedStyle(badge).backgroundColor, badge.querySelector("path").getAttribute("d").slice(0, 12)],
          painted,
        };
      }),
    );
  }
  sidePill(id) {
    return this.page.locator(`.view-overview.on .side-pill[data-pill="${id}"]`);
  }
  click(text) {
    return this.page.evaluate((text) => {
      const node = [...document.querySelectorAll(".service-card button, .service-card .svc-page")].find((n) => n.offsetParent !== null && n.textContent.includes(text));
      if (!node) throw new Error("no visible " + text);
      node.click();
    }, text);
  }
}

const GREEN = "rgb(34, 197, 94)";
const RED = "rgb(244, 80, 94)";

test("Vercel: the first three deployments with their ages; the detail page of the newest", async () => {
  await withIsland(async (island) => {
    const now = await island.now();
    // As fetch_vercel sends them (createdAt a floating-point number of milliseconds).
    await island.update("integration_vercel", {
      deployments: [
        { id: "d1", projectName: "web", url: "web-1.vercel.app", state: "CANCELED", createdAt: now - 5 * MINUTE, commitMessage: "Fix the build", branch: "main" },
        { id: "d2", projectName: "api", url: "", state: "READY", createdAt: now - 2 * HOUR, commitMessage: null, branch: null },
        { id: "d3", projectName: "docs", url: "", state: "ERROR", createdAt: now - 3 * DAY, commitMessage: null, branch: null },
        { id: "d4", projectName: "fourth", url: "", state: "READY", createdAt: 0, commitMessage: null, branch: null },
      ],
    });
    await island.focus("integration_vercel");
    let card = await island.card();
    assert.equal(card.kind, "vercel");
    assert.deepEqual(card.head, ["Vercel", "Deployments"]);
    assert.deepEqual(card.rows, [
      [RED, "web", "5m"],
      [GREEN, "api", "2h"],
      [RED, "docs", "3d"],
    ]);
    assert.deepEqual(card.buttons, ["Details"]);
    await island.click("Details");
    await island.run(40);
    card = await island.card();
    assert.deepEqual(card.head, ["web", "Canceled"]);
    assert.equal(card.note, "Fix the build");
    assert.equal(await island.page.evaluate(() => document.querySelector(".svc-branch").textContent), "main · 5m ago");
    await island.calls(".");
    await island.click("web-1.vercel.app");
    assert.deepEqual(await island.calls("open_url"), [["open_url", { url: "https://web-1.vercel.app" }]]);
    await island.click("‹");
    await island.run(40);
    assert.equal((await island.card()).rows.length, 3);
  });
});

test("relative ages at the edges of a minute, an hour and a day; an unreadable time shows nothing", async () => {
  await withIsland(async (island) => {
    await island.focus("integration_vercel");
    // The card is drawn within the 40 ms the update runs the clock: the times keep 100 ms from an edge.
    const now = await island.now();
    const cases = [
      [now - MINUTE + 100, "just now"],
      [now - MINUTE, "1m"],
      [now + 5 * MINUTE, "just now"],
      [now - HOUR + 100, "59m"],
      [now - HOUR, "1h"],
      [now - DAY + 100, "23h"],
      [now - DAY, "1d"],
      [new Date(now - 2 * HOUR).toISOString(), "2h"],
      ["not a time", ""],
    ];
    for (let i = 0; i < cases.length; i += 3) {
      const chunk = cases.slice(i, i + 3);
      await island.update("integration_vercel", {
        deployments: chunk.map(([createdAt], j) => ({ id: "d" + (i + j), projectName: "p" + j, url: "", state: "READY", createdAt, commitMessage: null, branch: null })),
      });
      const card = await island.card();
      assert.deepEqual(card.rows.map((r) => r[2] ?? ""), chunk.map(([, age]) => age), JSON.stringify(chunk));
    }
  });
});

test("n8n: a failure event lights the pill red with its steps, badges it, plays its sound and goes after 60 s", async () => {
  await withIsland(async (island) => {
    await island.sounds();
    await island.update("integration_n8n", { workflow: "Nightly sync", status: "error" }, { event: { success: false, label: "Nightly sync", detail: "HTTP\nBoom" } });
    assert.deepEqual(await island.pill("integration_n8n"), { state: "error", steps: ["Nightly sync", "HTTP\nBoom"], badge: "error" });
    assert.deepEqual(await island.sounds(), ["error"]);

    await island.focus("integration_n8n");
    let card = await island.card();
    assert.equal(card.kind, "n8n");
    assert.deepEqual(card.buttons, ["Nightly sync"]);
    assert.equal((await island.pill("integration_n8n")).badge, null); // focusing clears it
    await island.click("Nightly sync");
    await island.run(40);
    card = await island.card();
    assert.deepEqual(card.head, ["Nightly sync", "Failed"]);
    assert.equal(card.pre, "HTTP\nBoom");

    await island.run(60_000);
    assert.deepEqual(await island.pill("integration_n8n"), { state: "idle", steps: [], badge: null });
    assert.equal((await island.card()).kind, "status");
  });
});

test("n8n: a success without detail; a focused pill gets no badge; a new event restarts the minute", async () => {
  await withIsland(async (island) => {
    await island.focus("integration_n8n");
    await island.sounds();
    await island.update("integration_n8n", { workflow: "Mail", status: "success" }, { event: { success: true, label: "Mail", detail: null } });
    assert.deepEqual(await island.pill("integration_n8n"), { state: "finished", steps: ["Mail"], badge: null });
    assert.deepEqual(await island.sounds(), ["finish"]);
    await island.click("Mail");
    await island.run(40);
    assert.deepEqual((await island.card()).head, ["Mail", "Success"]);
    assert.equal((await island.card()).note, "Completed successfully.");
    await island.run(40_000);
    await island.update("integration_n8n", { workflow: "Mail", status: "success" }, { event: { success: true, label: "Mail", detail: null } });
    await island.run(40_000);
    assert.equal((await island.pill("integration_n8n")).state, "finished");
    await island.run(20_100);
    assert.equal((await island.pill("integration_n8n")).state, "idle");
  });
});

test("an error keeps the last data: Vercel keeps its deployments, Stripe shows the error as its status", async () => {
  await withIsland(async (island) => {
    const now = await island.now();
    await island.update("integration_vercel", { deployments: [{ id: "d1", projectName: "web", url: "", state: "READY", createdAt: now, commitMessage: null, branch: null }] });
    await island.update("integration_vercel", {}, { error: "Invalid API key (401)" });
    await island.focus("integration_vercel");
    assert.deepEqual((await island.card()).rows, [[GREEN, "web", "just now"]]);

    await island.update("integration_stripe", {
      balance: 1500,
      currency: "usd",
      payments: [
        { id: "ch_1", amount: 1999, currency: "usd", description: null, createdAt: now - 3 * MINUTE, status: "succeeded" },
        { id: "ch_2", amount: 500, currency: "usd", description: "Book", createdAt: now, status: "failed" },
      ],
    });
    await island.focus("integration_stripe");
    let card = await island.card();
    assert.equal(card.balance, "15.00 USD");
    assert.deepEqual(card.rows, [
      [GREEN, "Payment", "+19.99", "3m"],
      [RED, "Book", "+5.00", "just now"],
    ]);
    await island.update("integration_stripe", {}, { error: "No connection: Couldn't connect to server" });
    card = await island.card();
    assert.equal(card.kind, "status");
    assert.equal(card.status, "No connection: Couldn't connect to server");
    assert.equal(card.statusColor, RED);
    const record = await island.page.evaluate(() => window.__store.integrations.get("integration_stripe"));
    assert.equal(record.data.balance, 1500);
    assert.equal(record.loaded, true);
  });
});

test("Stripe amounts in each currency's own minor unit", async () => {
  await withIsland(async (island) => {
    const now = await island.now();
    // [balance currency, balance, payment amount, payment currency, balance shown, payment shown]
    const cases = [
      ["eur", 123456, 1999, "eur", "1234.56 EUR", "+19.99"],
      ["jpy", 1000, 1000, "jpy", "1000 JPY", "+1000"],
      ["kwd", 12345, 500, "kwd", "12.345 KWD", "+0.500"],
      ["usd", 1500, 3000, "jpy", "15.00 USD", "+3000"],
      ["xyz", 250, 250, "xyz", "2.50 XYZ", "+2.50"], // a code nobody knows: two decimals
    ];
    await island.focus("integration_stripe");
    for (const [currency, balance, amount, paid, balanceText, paymentText] of cases) {
      await island.update("integration_stripe", { balance, currency, payments: [{ id: "ch_" + currency, amount, currency: paid, description: "Order", createdAt: now, status: "succeeded" }] });
      const card = await island.card();
      assert.deepEqual([card.balance, card.rows[0][2]], [balanceText, paymentText], currency);
    }
  });
});

test("the side pills show the services' whole names", async () => {
  // Four services and the main tool beside them, the most the right card holds.
  const names = [
    ["integration_resend", "integration_calcom", "integration_github", "integration_stripe"],
    ["integration_vercel", "integration_notion", "integration_n8n", "integration_resend"],
  ];
  for (const activeIntegrations of names) {
    await withIsland(
      async (island) => {
        // A service focused: the main tool's pill ("VS Code") joins the side list.
        await island.focus(activeIntegrations[0]);
        // A name is cut when its text is wider than the box it is drawn in (measured unrounded).
        const cut = await island.page.evaluate(() =>
          [...document.querySelectorAll(".view-overview.on .right-card .side-pill")]
            .filter((p) => {
              const name = p.querySelector(".side-name");
              const text = document.createRange();
              text.selectNodeContents(name.querySelector(".rest"));
              return text.getBoundingClientRect().width > name.getBoundingClientRect().width + 0.01;
            })
            .map((p) => p.dataset.pill),
        );
        assert.deepEqual(cut, [], activeIntegrations.join(" "));
      },
      { settings: { ...SETTINGS, activeIntegrations } },
    );
  }
});

test("status card: a missing key sends to the settings, a stored one offers Refresh", async () => {
  const answers = { secret_present: { byArg: "key", plans: { "vercel-token": { ok: true } } } };
  await withIsland(
    async (island) => {
      await island.focus("integration_resend");
      let card = await island.card();
      assert.equal(card.kind, "status");
      assert.deepEqual(card.head, ["Resend", "Integration"]);
      assert.deepEqual([card.status, card.statusColor], ["Key not configured", RED]);
      assert.deepEqual(card.buttons, ["Open Resend", "Settings…"]);
      await island.calls(".");
      await island.click("Settings…");
      await island.click("Open Resend");
      assert.deepEqual(await island.calls("open_"), [
        ["open_settings_window", {}],
        ["open_url", { url: "https://resend.com/emails" }],
      ]);

      await island.focus("integration_vercel");
      card = await island.card();
      assert.deepEqual([card.status, card.statusColor], ["Connected · loading…", GREEN]);
      assert.deepEqual(card.buttons, ["Open Vercel", "Refresh"]);
      await island.click("Refresh");
      assert.deepEqual(await island.calls("refresh_integration"), [["refresh_integration", { id: "integration_vercel" }]]);

      await island.focus("integration_n8n");
      await island.click("Open n8n");
      assert.deepEqual(await island.calls("open_"), [["open_n8n", {}]]);
    },
    { answers },
  );
});

test("Resend, Notion and Cal.com cards; text from the services is shown as text", async () => {
  const settings = { ...SETTINGS, activeIntegrations: ["integration_resend", "integration_notion", "integration_calcom"] };
  await withIsland(
    async (island) => {
      const now = await island.now();
      const hostile = '<img src=x onerror="__shellRecord.calls.push({command:\'pwned\'})"><b>bold</b>';
      await island.update("integration_resend", {
        emails: [
          { id: "e1", to: ["ann@x.test"], subject: hostile, createdAt: new Date(now - 2 * MINUTE).toISOString(), lastEvent: "delivered" },
          { id: "e2", to: [], subject: "", createdAt: "", lastEvent: "bounced" },
        ],
        total: 12,
      });
      await island.focus("integration_resend");
      let card = await island.card();
      assert.deepEqual(card.head, ["Resend", "Emails", "12"]);
      assert.deepEqual(card.rows, [
        [GREEN, "ann", "2m", hostile],
        [RED, "?", ""],
      ]);
      assert.equal(card.markup, 0);

      await island.update("integration_notion", {
        pages: [
          { id: "p1", title: hostile, emoji: null, lastEditedAt: new Date(now - 3 * HOUR).toISOString(), url: "https://notion.test/p1" },
          { id: "p2", title: "", emoji: "📝", lastEditedAt: "x", url: "https://notion.test/p2" },
        ],
      });
      await island.focus("integration_notion");
      card = await island.card();
      assert.deepEqual(card.rows.map((r) => r.slice(1)), [
        ["📄", hostile, "3h"],
        ["📝", "Untitled", ""],
      ]);
      assert.equal(card.markup, 0);
      await island.calls(".");
      await island.click("Untitled");
      assert.deepEqual(await island.calls("open_url"), [["open_url", { url: "https://notion.test/p2" }]]);

      await island.update("integration_calcom", { bookings: [] });
      await island.focus("integration_calcom");
      assert.equal((await island.card()).note, "No calls scheduled");
      await island.update("integration_calcom", {
        bookings: [
          { id: "2", title: "Later", start: "2030-03-04T15:07:00Z", status: "accepted", attendeeName: null, attendeeEmail: null, attendeeNotes: null },
          { id: "1", title: "", start: "2030-03-02T09:05:00Z", status: "accepted", attendeeName: null, attendeeEmail: null, attendeeNotes: null },
        ],
      });
      card = await island.card();
      // Sorted by start; day and month, then the time in the language's own form.
      assert.deepEqual(card.rows.map((r) => r[2]), ["Meeting", "Later"]);
      assert.match(card.rows[0][1], /^03\/02 \d\d:05/);
      assert.match(card.rows[1][1], /^03\/04 \d\d:07/);
      assert.deepEqual(await island.calls("pwned"), []);
    },
    { settings },
  );
});

test("the overview's side pills: a badge drawn while the pill is not in front, cleared by a click that focuses it", async () => {
  await withIsland(async (island) => {
    const badges = async () => Object.fromEntries((await island.sidePills()).map((p) => [p.id, p.badge]));
    await island.update("integration_n8n", { workflow: "Nightly", status: "error" }, { event: { success: false, label: "Nightly", detail: null } });
    await island.update("integration_vercel", { deployments: [] }, { event: { success: true, label: "web", detail: "Ready" } });
    await island.run(100);
    const pills = await island.sidePills();
    assert.ok(pills.length >= 2 && pills.length <= 4, JSON.stringify(pills));
    assert.ok(pills.every((p) => p.painted), "every side pill's mini pet is painted");
    const shown = await badges();
    assert.deepEqual(shown.integration_n8n.slice(0, 2), ["error", RED]);
    assert.deepEqual(shown.integration_vercel.slice(0, 2), ["finished", GREEN]);
    assert.notEqual(shown.integration_n8n[2], shown.integration_vercel[2], "a cross and a check");
    for (const [id, badge] of Object.entries(shown)) if (id !== "integration_n8n" && id !== "integration_vercel") assert.equal(badge, null, id);

    // A click focuses the pill: it leaves the side list, its badge is gone, its card shows.
    await island.sidePill("integration_n8n").click();
    await island.run(40);
    assert.equal(await island.page.evaluate(() => window.__store.focusId), "integration_n8n");
    assert.equal((await island.pill("integration_n8n")).badge, null);
    assert.equal((await island.card()).kind, "n8n");
    assert.ok(!(await island.sidePills()).some((p) => p.id === "integration_n8n"));
    assert.equal((await badges()).integration_vercel[0], "finished");

    // The minute passes: Vercel's pill rests and its badge is no longer drawn.
    await island.run(60_000);
    assert.equal((await badges()).integration_vercel, null);
  });
});

test("the overview's side pills: the hover tint in the pill's colour; the assistant's pill asks and opens the chat", async () => {
  const settings = { ...SETTINGS, activeIntegrations: ["ai_pimu", ...SETTINGS.activeIntegrations] };
  await withIsland(async (island) => {
    const pills = await island.sidePills();
    const assistant = pills.find((p) => p.id === "ai_pimu");
    assert.ok(assistant, JSON.stringify(pills));
    assert.equal(pills[0].id, "ai_pimu", "the assistant's pill comes first");
    assert.equal(assistant.label, "Pimu");
    const vercel = island.sidePill("integration_vercel");
    await vercel.hover();
    await island.run(400);
    const numbers = (css) => css.match(/[\d.]+/g).map(Number);
    const hovered = await vercel.evaluate((node) => {
      const style = getComputedStyle(node);
      return [style.backgroundColor, style.borderTopColor, style.color];
    });
    // Vercel's colour at alpha 0x2E and 0x8C; the label mixed with 30 % white.
    const color = await island.page.evaluate(() => window.__store.task("integration_vercel").color);
    const rgb = [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
    const light = rgb.map((v) => Math.round(v + (255 - v) * 0.3));
    const [bg, border, label] = hovered.map(numbers);
    assert.deepEqual(bg.slice(0, 3), rgb);
    assert.ok(Math.abs(bg[3] - 0x2e / 255) < 0.01, hovered[0]);
    assert.deepEqual(border.slice(0, 3), rgb);
    assert.ok(Math.abs(border[3] - 0x8c / 255) < 0.01, hovered[1]);
    assert.deepEqual(label, light);

    await island.sidePill("ai_pimu").hover();
    await island.run(400);
    assert.equal((await island.sidePills()).find((p) => p.id === "ai_pimu").label, "Ask Pimu");
    await island.sidePill("ai_pimu").click();
    await island.run(400);
    assert.deepEqual(await island.page.evaluate(() => [window.__store.mode, window.__store.view]), ["expanded", "prompt"]);
  }, { settings });
});

test("updates are ignored while the island is paused", async () => {
  await withIsland(async (island) => {
    await island.page.evaluate(() => {
      window.__store.paused = true;
    });
    await island.sounds();
    await island.update("integration_n8n", { workflow: "W", status: "error" }, { event: { success: false, label: "W", detail: null } });
    assert.deepEqual(await island.pill("integration_n8n"), { state: "idle", steps: [], badge: null });
    assert.deepEqual(await island.sounds(), []);
    assert.equal(await island.page.evaluate(() => window.__store.integrations.get("integration_n8n")?.loaded ?? false), false);
  });
});
