// The Spotify pill and card on the built island page in Chromium, under a controlled clock: the
// player's states come in as the back end sends them ("spotify", "spotify-artwork") through the
// recorded shell; the tests read the card, press its controls with the mouse and check the
// commands sent, the local state they change first, the volume's pace and the silent reveal.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, watchIsland, withBootedPage } from "./harness.mjs";

const GREETING_REST_MS = 4650 + 600;

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 0 });
  await harness.context.clock.pauseAt(100_000);
});
after(() => harness.stop());

const SETTINGS = { keepOpen: true, mainPill: "integration_claude", activeIntegrations: ["integration_spotify"] };
const TRACK = { id: "spotify:track:1", title: "A Very Long Song Title That Goes On", artist: "Tavi Orlen", album: "Night Rooms", duration: 215, artUrl: "https://i.example/c1" };

function nowPlaying(over = {}) {
  return { running: true, installed: true, track: TRACK, playing: false, position: 12, positionAt: 0, shuffle: false, repeat: false, volume: 40, source: "", ...over };
}

function withIsland(body, { settings = SETTINGS, refresh = null, greeting = true } = {}) {
  const answers = { spotify_refresh: { ok: refresh } };
  return withBootedPage(harness, "/index.html", { settings, answers, readyEvent: "spotify" }, async (page) => {
    await watchIsland(page);
    const island = new Island(page);
    if (greeting) await island.run(GREETING_REST_MS + 400);
    await body(island);
  });
}

class Island extends ShellPage {
  async focus() {
    await this.page.evaluate(() => window.__store.setFocus("integration_spotify"));
    await this.run(40);
  }
  async state(payload) {
    await this.fire("spotify", payload);
    await this.run(40);
  }
  now() {
    return this.page.evaluate(() => Date.now());
  }
  controls() {
    return this.page.evaluate(() => __shellRecord.calls.splice(0).filter((c) => /^spotify_(control|open)$/.test(c.command)).map((c) => [c.command, c.args]));
  }
  // The card as shown: its texts, the buttons' labels and the cover.
  card() {
    return this.page.evaluate(() => {
      const box = document.querySelector(".view-overview .service-card");
      if (!box || !box.classList.contains("on") || box.offsetParent === null) return null;
      const one = (sel) => box.querySelector(sel)?.textContent ?? null;
      return {
        kind: box.dataset.card,
        title: one(".sp-title"),
        sub: one(".sp-sub"),
        elapsed: one(".sp-elapsed"),
        remaining: one(".sp-remaining"),
        buttons: [...box.querySelectorAll("button")].map((b) => b.getAttribute("aria-label")),
        cover: box.querySelector(".sp-art img")?.getAttribute("src") ?? null,
        artTip: box.querySelector(".sp-art")?.title ?? null,
        status: one(".svc-status-text"),
        statusColor: box.querySelector(".svc-status-text")?.style.color ?? null,
        volume: box.querySelector(".sp-volume-bar")?.title ?? null,
        seekDisabled: box.querySelector(".sp-seek")?.classList.contains("disabled") ?? null,
      };
    });
  }
  pillName() {
    return this.page.evaluate(() => window.__store.task("integration_spotify")?.name);
  }
  async click(label) {
    const box = await this.page.locator(`.service-card button[aria-label="${label}"]`).boundingBox();
    assert.ok(box, "no button " + label);
    await this.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await this.run(20);
  }
  // Presses the bar at `from` (a fraction of its width), moves through `path`, releases at the last.
  async drag(selector, from, path = []) {
    const box = await this.page.locator(".service-card " + selector).boundingBox();
    const at = (f) => [box.x + box.width * f, box.y + box.height / 2];
    const top = await this.page.evaluate(([x, y, sel]) => {
      const hit = document.elementFromPoint(x, y);
      return hit?.closest(".service-card " + sel) ? "bar" : (hit?.className ?? "nothing") + " " + JSON.stringify(document.querySelector(".service-card").getBoundingClientRect());
    }, [...at(from), selector]);
    assert.equal(top, "bar", JSON.stringify(box));
    await this.page.mouse.move(...at(from));
    await this.page.mouse.down();
    for (const [f, ms] of path) {
      await this.page.mouse.move(...at(f));
      if (ms) await this.run(ms);
    }
    await this.page.mouse.up();
    await this.run(20);
  }
}

test("boot asks for the state; the pill takes the short title and the card shows the track and its time", async () => {
  await withIsland(
    async (island) => {
      assert.equal(await island.pillName(), "A Very Long Song Title…");
      await island.focus();
      let card = await island.card();
      assert.equal(card.kind, "spotify");
      assert.equal(card.title, TRACK.title);
      assert.equal(card.sub, "Tavi Orlen · Night Rooms");
      assert.deepEqual(card.buttons, ["Night Rooms — open Spotify", "Shuffle off", "Previous", "Play", "Next", "Repeat off"]);
      assert.equal(card.cover, null, "no cover yet: the placeholder");
      assert.equal(card.volume, "Volume 40%");

      // A cover of another track is not shown; the track's own is.
      await island.fire("spotify-artwork", { artUrl: "https://i.example/other", dataUrl: "data:image/png;base64,AAAA" });
      await island.run(40);
      assert.equal((await island.card()).cover, null);
      await island.fire("spotify-artwork", { artUrl: TRACK.artUrl, dataUrl: "data:image/png;base64,iVBORw0KGgo=" });
      await island.run(40);
      assert.equal((await island.card()).cover, "data:image/png;base64,iVBORw0KGgo=");

      // Playing: the time runs on the card every half second from the state's own reference.
      const now = await island.now();
      await island.state(nowPlaying({ playing: true, position: 60, positionAt: now }));
      card = await island.card();
      assert.equal(card.elapsed, "1:00");
      assert.equal(card.remaining, "-2:35");
      await island.run(2000);
      card = await island.card();
      assert.equal(card.elapsed, "1:02");
      assert.equal(card.remaining, "-2:33");

      // An advertisement: its own name, and no scrubbing.
      await island.state(nowPlaying({ track: { ...TRACK, id: "spotify:ad:9", title: "Buy" } }));
      assert.equal(await island.pillName(), "Advertisement");
      card = await island.card();
      assert.equal(card.title, "Advertisement");
      assert.equal(card.seekDisabled, true);
    },
    { refresh: nowPlaying() },
  );
});

test("controls change the local state first, then send the action; nothing is sent while Spotify is not running", async () => {
  await withIsland(async (island) => {
    await island.state(nowPlaying());
    await island.focus();
    await island.controls();
    await island.click("Play");
    assert.ok((await island.card()).buttons.includes("Pause"), "playing at once");
    await island.click("Shuffle off");
    assert.ok((await island.card()).buttons.includes("Shuffle on"));
    await island.click("Repeat off");
    await island.click("Next");
    await island.click("Previous");
    await island.click("Repeat on");
    assert.deepEqual(await island.controls(), [
      ["spotify_control", { action: "playPause", value: null }],
      ["spotify_control", { action: "shuffle", value: 1 }],
      ["spotify_control", { action: "repeat", value: 1 }],
      ["spotify_control", { action: "next", value: null }],
      ["spotify_control", { action: "previous", value: null }],
      ["spotify_control", { action: "repeat", value: 0 }],
    ]);

    // Seeking commits on release, clamped to one second before the end.
    await island.drag(".sp-seek", 0.2, [[0.5]]);
    await island.drag(".sp-seek", 0.9, [[1.2]]);
    const sent = await island.controls();
    assert.equal(sent.length, 2);
    assert.equal(sent[0][1].action, "seek");
    assert.ok(Math.abs(sent[0][1].value - 107.5) < 3, JSON.stringify(sent[0]));
    assert.deepEqual(sent[1], ["spotify_control", { action: "seek", value: 214 }]);

    // The state of a player that is not running: the buttons do nothing.
    await island.state(nowPlaying({ running: false }));
    await island.click("Next");
    await island.click("Play");
    assert.deepEqual(await island.controls(), []);
  });
});

test("the Spotify pill in the side list shows play or pause and next while hovered; they work the player and leave the focus", async () => {
  await withIsland(async (island) => {
    await island.state(nowPlaying());
    const pill = '.view-overview.on .side-pill[data-pill="integration_spotify"]';
    // The labels of the player's buttons that show on each side pill.
    const shown = () =>
      island.page.evaluate(() =>
        [...document.querySelectorAll(".view-overview.on .side-pill")].map((p) => [
          p.dataset.pill,
          [...p.querySelectorAll("[role=button]")].filter((b) => b.getClientRects().length > 0).map((b) => b.getAttribute("aria-label")),
        ]),
      );
    const focus = () => island.page.evaluate(() => window.__store.focusId);
    const before = await focus();
    assert.deepEqual((await shown()).find(([id]) => id === "integration_spotify"), ["integration_spotify", []], "hidden until hovered");
    await island.page.hover(pill);
    await island.run(20);
    for (const [id, labels] of await shown()) assert.deepEqual(labels, id === "integration_spotify" ? ["Play", "Next"] : [], id);
    await island.controls();
    await island.page.click(pill + ' [aria-label="Play"]');
    await island.run(20);
    assert.deepEqual((await shown()).find(([id]) => id === "integration_spotify")[1], ["Pause", "Next"], "playing at once");
    await island.page.click(pill + ' [aria-label="Next"]');
    await island.run(20);
    assert.deepEqual(await island.controls(), [
      ["spotify_control", { action: "playPause", value: null }],
      ["spotify_control", { action: "next", value: null }],
    ]);
    assert.equal(await focus(), before, "the pill's buttons do not take the focus");
    await island.page.mouse.move(1, 1);
    await island.run(20);
    assert.deepEqual((await shown()).find(([id]) => id === "integration_spotify")[1], []);
  });
});

test("the volume is sent at most every 120 ms, always with the newest value", async () => {
  await withIsland(async (island) => {
    await island.state(nowPlaying());
    await island.focus();
    await island.controls();
    // Pressed at 10 %, dragged to 20 % and 30 % within 120 ms, then held; released at 60 %.
    await island.drag(".sp-volume-bar", 0.1, [
      [0.2, 30],
      [0.3, 30],
      [0.3, 100],
      [0.6, 0],
    ]);
    await island.run(200);
    const values = (await island.controls()).map(([, args]) => [args.action, Math.round(args.value / 10) * 10]);
    assert.deepEqual(values, [
      ["volume", 10],
      ["volume", 30],
      ["volume", 60],
    ]);
    assert.equal((await island.card()).volume, "Volume " + (await island.page.evaluate(() => window.__store.spotify.volume)) + "%");
  });
});

test("without a track: Not playing, or not installed with a link to get it", async () => {
  await withIsland(async (island) => {
    await island.focus();
    const cases = [
      [{ running: false, installed: true, track: null }, "Not playing", "rgb(34, 197, 94)", "Open Spotify"],
      [{ running: true, installed: false, track: null }, "Not playing", "rgb(34, 197, 94)", "Open Spotify"],
      [{ running: false, installed: false, track: null }, "Spotify not installed", "rgb(244, 80, 94)", "Get Spotify"],
    ];
    for (const [over, status, color, link] of cases) {
      await island.state(nowPlaying(over));
      const card = await island.card();
      assert.equal(card.status, status, JSON.stringify(over));
      assert.equal(card.statusColor, color);
      assert.deepEqual(card.buttons, [link]);
      assert.equal(await island.pillName(), "Spotify");
    }
    await island.controls();
    await island.click("Get Spotify");
    assert.deepEqual(await island.controls(), [["spotify_open", {}]]);
  });
});

test("the card's texts follow the UI language", async () => {
  await withIsland(async (island) => {
    await island.state(nowPlaying({ track: { ...TRACK, id: "spotify:ad:2" }, shuffle: true }));
    await island.focus();
    await island.fire("settings-changed", { language: "fr" });
    await island.run(40);
    let card = await island.card();
    assert.equal(card.title, "Publicité");
    assert.deepEqual(card.buttons, ["Night Rooms — ouvrir Spotify", "Lecture aléatoire activée", "Précédent", "Lecture", "Suivant", "Répétition désactivée"]);
    assert.equal(card.volume, "Volume 40 %");
    await island.fire("settings-changed", { language: "ru" });
    await island.state(nowPlaying({ running: false, installed: false, track: null }));
    card = await island.card();
    assert.equal(card.status, "Spotify не установлен");
    assert.deepEqual(card.buttons, ["Установить Spotify"]);
  });
});

test("music starting while the island is hidden reveals it without a sound; not while paused", async () => {
  await withIsland(
    async (island) => {
      await island.run(GREETING_REST_MS + 1);
      await island.run(60_001);
      assert.equal(await island.page.evaluate(() => document.body.dataset.mode), "hidden");
      await island.page.evaluate(() => window.__sounds.splice(0));
      await island.state(nowPlaying({ playing: true, positionAt: await island.now() }));
      assert.equal(await island.page.evaluate(() => document.body.dataset.mode), "compact");
      assert.deepEqual(await island.page.evaluate(() => window.__sounds.splice(0)), []);

      // Stopped, hidden again and paused: starting again leaves it hidden.
      await island.state(nowPlaying({ playing: false }));
      await island.fire("tray", "pause");
      await island.run(1000);
      assert.equal(await island.page.evaluate(() => document.body.dataset.mode), "hidden");
      await island.state(nowPlaying({ playing: true, positionAt: await island.now() }));
      assert.equal(await island.page.evaluate(() => document.body.dataset.mode), "hidden");
    },
    { settings: { ...SETTINGS, keepOpen: false }, greeting: false },
  );
});
