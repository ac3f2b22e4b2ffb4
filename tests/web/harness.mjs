// Shared set-up of the browser tests: the loopback asset server (the program's real asset table),
// Debian's Chromium driven by playwright-core, and pages with the recorded shell injected before load.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "..", "..");
const require = createRequire(path.join(source, "web", "package.json"));
const { chromium } = require("playwright-core");

export const webOut = process.env.PIMU_WEB_OUT || path.join(source, "build", "generated");
const serverProgram = process.env.PIMU_ASSET_SERVER || path.join(source, "build", "tests", "pimu_asset_server");
export const recordedShell = fs.readFileSync(path.join(here, "recorded_shell.js"), "utf8");
// The bridge's command list as the build wrote it from the command table.
export const commandTable = JSON.parse(fs.readFileSync(path.join(webOut, "commands.json"), "utf8"));
export const manifest = JSON.parse(fs.readFileSync(path.join(webOut, "assets_manifest.json"), "utf8"));

// Collects policy violations from the moment the document exists.
const violationCollector = `(() => {
  const list = [];
  Object.defineProperty(window, "__violations", { value: list });
  document.addEventListener("securitypolicyviolation", (e) => {
    list.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  }, true);
})();`;

export class Harness {
  // `timezoneId` sets the browser's time zone (the zone the machine has otherwise).
  async start({ timezoneId = null } = {}) {
    this.server = spawn(serverProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.port = await new Promise((resolve, reject) => {
      let text = "";
      this.server.once("error", reject);
      this.server.once("exit", (code) => reject(new Error(`asset server ended with ${code}`)));
      this.server.stdout.on("data", (chunk) => {
        text += chunk;
        const m = /listening (\d+)/.exec(text);
        if (m) resolve(Number(m[1]));
      });
    });
    this.origin = `http://127.0.0.1:${this.port}`;
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), "pimu-chromium-"));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      ...(timezoneId ? { timezoneId } : {}),
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--autoplay-policy=no-user-gesture-required",
      ],
    });
    // Nothing leaves this machine: every request that is not for the asset server fails.
    await this.context.route(
      (url) => !url.href.startsWith(this.origin + "/"),
      (route) => route.abort(),
    );
    return this;
  }

  async stop() {
    await this.context?.close();
    if (this.server && this.server.exitCode === null) {
      const gone = new Promise((resolve) => this.server.once("exit", resolve));
      this.server.stdin.end();
      await gone;
    }
    if (this.profile) fs.rmSync(this.profile, { recursive: true, force: true });
  }

  // Opens `pagePath` in a new tab, with the recorded shell unless `shell` is false. Returns the
  // page with what it collected: console lines, page errors, responses.
  async open(pagePath, { shell = true, before = null } = {}) {
    const page = await this.context.newPage();
    const seen = { console: [], errors: [], responses: [] };
    page.on("console", (m) => seen.console.push({ type: m.type(), text: m.text() }));
    page.on("pageerror", (e) => seen.errors.push(String(e)));
    page.on("response", (r) => seen.responses.push(r));
    await page.addInitScript({ content: violationCollector });
    if (shell) await page.addInitScript({ content: recordedShell });
    if (before) await before(page);
    const response = await page.goto(this.origin + pagePath, { waitUntil: "load" });
    return { page, response, seen };
  }
}

const SOURCE_TYPES = { ".js": "text/javascript", ".json": "application/json", ".css": "text/css" };
const webSource = path.join(source, "web");
// What the page modules import from the build rather than from web/src.
const GENERATED = { "src/commands.json": path.join(webOut, "commands.json") };

// Serves web/src, web/i18n and web/styles as they are, and at `pagePath` a bare page with the
// island's root element (and its style sheet), so that a test can build page parts from their modules.
export async function serveSources(harness, page, pagePath) {
  await page.route(harness.origin + pagePath, (route) =>
    route.fulfill({
      contentType: "text/html",
      body: '<!doctype html><html lang="en"><head><link rel="stylesheet" href="/styles/island.css"></head><body><div id="root"></div></body></html>',
    }),
  );
  await page.route(
    (url) => ["/src/", "/i18n/", "/styles/"].some((p) => url.href.startsWith(harness.origin + p)),
    (route) => {
      const rel = decodeURIComponent(new URL(route.request().url()).pathname).slice(1);
      const generated = Object.hasOwn(GENERATED, rel);
      const file = generated ? GENERATED[rel] : path.join(webSource, rel);
      if ((!generated && !file.startsWith(webSource + path.sep)) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ contentType: SOURCE_TYPES[path.extname(file)] || "application/octet-stream", body: fs.readFileSync(file) });
    },
  );
}

// The path of the module `name` as the pages refer to it ("/assets/bridge-<tag>.js").
export function modulePath(name) {
  return "/assets/" + manifest.modules[name];
}

// Exposes the island page's store as window.__store and records every sound it plays, by name, in
// window.__sounds.
export async function watchIsland(page) {
  await page.evaluate(
    async ([shortcuts, sound]) => {
      window.__store = (await import(shortcuts)).store;
      const { soundPlayer } = await import(sound);
      window.__sounds = [];
      const play = soundPlayer.play.bind(soundPlayer);
      soundPlayer.play = (name) => {
        window.__sounds.push(name);
        return play(name);
      };
    },
    [modulePath("shortcuts"), modulePath("sound")],
  );
}

// The island's pet engine (the one with the particle room below its body), caught as it updates.
export async function watchIslandPet(island) {
  await island.page.evaluate(async ([logic, shortcuts]) => {
    window.__store = (await import(shortcuts)).store;
    const { PetEngine } = await import(logic);
    const update = PetEngine.prototype.update;
    PetEngine.prototype.update = function (dt) {
      if (!this.isMini && this.particleOverhang === 40) window.__islandPet = this;
      return update.call(this, dt);
    };
  }, [modulePath("desktop-logic"), modulePath("shortcuts")]);
}

// Moves the page's controlled clock on by `ms`. A long span jumps ahead first (each timer due in it
// fires once, as after a sleeping laptop) and runs only its last second frame by frame: an island
// whose pet animates would otherwise draw some 3,600 frames a minute of page time.
export async function advanceClock(page, ms) {
  const stepped = 1000;
  if (ms > 5 * stepped) {
    await page.clock.fastForward(ms - stepped);
    ms = stepped;
  }
  await page.clock.runFor(ms);
}

// Opens `pagePath` in the recorded shell with `boot` answering `settings` (and `answers` planned for
// other commands), waits until the page listens for `readyEvent`, runs `body(page)`, then checks
// that the page broke none of its rules and logged no error beyond `pageErrors`.
// `storage` (an object) is what the page's local storage holds when it starts; `prepare(page)` runs
// before the page loads (to install a clock, say).
export async function withBootedPage(harness, pagePath, { settings = null, answers = {}, readyEvent, pageErrors = [], storage = null, prepare = null }, body) {
  const plan = { ...answers };
  if (settings) plan.boot = { ok: { settings } };
  const { page, seen } = await harness.open(pagePath, {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), plan);
      if (storage)
        await p.addInitScript((items) => {
          localStorage.clear();
          for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
        }, storage);
      if (prepare) await prepare(p);
    },
  });
  try {
    await page.waitForFunction((e) => __shellRecord.listens.some((l) => l.event === e), readyEvent, { polling: 20 });
    await body(page);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(seen.errors.map((e) => e.split("\n")[0]), pageErrors);
  } finally {
    await page.close();
  }
}

// Drives a page of the recorded shell: its clock and the back end's events.
export class ShellPage {
  constructor(page) {
    this.page = page;
  }
  run(ms) {
    return advanceClock(this.page, ms);
  }
  fire(event, payload) {
    return this.page.evaluate(([e, p]) => __shellRecord.fire(e, p), [event, payload]);
  }
  // Fires several events in one go, as a burst between two frames.
  fireAll(list) {
    return this.page.evaluate((list) => {
      for (const [e, p] of list) __shellRecord.fire(e, p);
    }, list);
  }
  hook(event) {
    return this.fire("hook", event);
  }
}
