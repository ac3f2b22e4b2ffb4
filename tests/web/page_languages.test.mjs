// Every page the program carries, in each of the ten UI languages, in one Chromium: no catalog key
// shown as it stands where the language has its own text, no placeholder left unfilled, no text cut
// off or spilling out of its box, and Arabic laid out right to left.
//
// Each page (and each island view or settings page) is one row of PAGES; every row is opened once
// and walked through all ten languages in place, the way the program switches them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Harness, ShellPage, modulePath, withBootedPage } from "./harness.mjs";
import { FRESH } from "./settings_support.mjs";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

// ---- the catalog, as the pages merge it -----------------------------------------------------------

const catalog = new Map();
for (const file of ["strings.json", "strings-extra.json"]) {
  const doc = JSON.parse(fs.readFileSync(path.join(source, "web", "i18n", file), "utf8"));
  for (const [key, entry] of Object.entries(doc.strings)) catalog.set(key, entry);
}
const LANGUAGES = ["en", "zh-Hans", "hi", "es", "ar", "fr", "bn", "pt-BR", "ru", "id"];
const RENAMES = [
  ["Nimbar", "Pimu"],
  ["nimbar", "pimu"],
  ["Pudlet", "Pimu"],
];
const renamed = (text) => RENAMES.reduce((t, [from, to]) => t.replaceAll(from, to), text);

// The keys that must never show as they stand in `code`: those whose text in that language differs
// from the English (a name or "OK" reads the same and may show). The product name is a brand and
// shows in its own letters in every language.
function rawKeys(code) {
  if (code === "en") return [];
  const out = [];
  for (const [key, entry] of catalog) {
    const text = entry[code];
    const shown = typeof text === "string" ? text : text && typeof text === "object" ? (text.other ?? Object.values(text)[0]) : null;
    if (typeof shown === "string" && renamed(shown) !== renamed(key) && renamed(key) !== "Pimu") out.push(renamed(key));
  }
  return out;
}
const RAW = Object.fromEntries(LANGUAGES.map((code) => [code, rawKeys(code)]));
const translated = (key, code) => {
  const t = catalog.get(key)?.[code];
  return renamed(code === "en" || typeof t !== "string" ? key : t);
};

// ---- what is checked in the page ------------------------------------------------------------------

// Runs in the page: the faults of what is visible under `rootSelector`. `truncates` lists the
// selectors of boxes that hold the user's own text (paths, commands, names) and cut it by design.
function inspect({ rootSelector, raw, truncates }) {
  const root = document.querySelector(rootSelector) || document.body;
  const rawSet = new Set(raw);
  const faults = [];
  const shown = (e) => e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const name = (e) => {
    const cls = typeof e.className === "string" && e.className ? "." + e.className.trim().split(/\s+/).join(".") : "";
    return e.tagName.toLowerCase() + cls;
  };
  const textFault = (e, text, where) => {
    const t = text.replace(/\s+/g, " ").trim();
    if (!t) return;
    if (rawSet.has(t)) faults.push(`raw key ${where} of ${name(e)}: "${t}"`);
    const hole = /\{[A-Za-z0-9_]+\}/.exec(t);
    if (hole) faults.push(`unfilled ${hole[0]} ${where} of ${name(e)}: "${t}"`);
  };

  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (parent && !["SCRIPT", "STYLE"].includes(parent.tagName) && shown(parent)) textFault(parent, n.data, "in the text");
  }

  const frame = document.documentElement.getBoundingClientRect();
  for (const e of [root, ...root.querySelectorAll("*")]) {
    if (!shown(e) || e.closest("svg, canvas, select")) continue;
    for (const attr of ["title", "placeholder", "aria-label", "alt"]) if (e.hasAttribute(attr)) textFault(e, e.getAttribute(attr), attr);
    const style = getComputedStyle(e);
    if (["INPUT", "TEXTAREA"].includes(e.tagName) && e.placeholder && !e.value) {
      // A placeholder has no box of its own: its width is measured in the field's font.
      const pen = (inspect.canvas ??= document.createElement("canvas")).getContext("2d");
      pen.font = style.font;
      const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const needs = pen.measureText(e.placeholder).width;
      if (needs > room + 1) faults.push(`cut off: placeholder of ${name(e)} "${e.placeholder}" (${Math.ceil(needs)} > ${Math.floor(room)})`);
    }
    if (style.display === "inline" || style.display === "contents" || ["INPUT", "TEXTAREA", "IMG"].includes(e.tagName)) continue;
    if (truncates.length && e.closest(truncates.join(","))) continue;
    const ownText = [...e.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.data.trim()) || ["BUTTON", "LABEL"].includes(e.tagName);
    const clips = ["hidden", "clip"].includes(style.overflowX) || style.textOverflow === "ellipsis";
    const wide = e.scrollWidth > e.clientWidth + 1;
    // A box that clips its height (a line clamp, a fixed height) and holds more lines than it shows.
    const tall = ["hidden", "clip"].includes(style.overflowY) && e.scrollHeight > e.clientHeight + 1;
    if (wide && clips && (ownText || e.innerText.trim())) faults.push(`cut off: ${name(e)} "${e.innerText.trim().slice(0, 60)}" (${e.scrollWidth} > ${e.clientWidth})`);
    else if (tall && ownText) faults.push(`cut off below: ${name(e)} "${e.innerText.trim().slice(0, 60)}" (${e.scrollHeight} > ${e.clientHeight})`);
    else if (wide && style.overflowX === "visible" && ownText) faults.push(`spills: ${name(e)} "${e.innerText.trim().slice(0, 60)}" (${e.scrollWidth} > ${e.clientWidth})`);
    // Inside a strip that scrolls sideways, being out of sight is how the strip works.
    const scrolled = (n) => n && n !== root && (["auto", "scroll"].includes(getComputedStyle(n).overflowX) || scrolled(n.parentElement));
    if (ownText && !scrolled(e.parentElement)) {
      const r = e.getBoundingClientRect();
      if (r.width && (r.left < frame.left - 1 || r.right > frame.right + 1)) faults.push(`off the window: ${name(e)} "${e.innerText.trim().slice(0, 60)}"`);
    }
  }
  return { faults, lang: document.documentElement.lang, dataDir: document.documentElement.dataset.dir, dir: document.documentElement.dir };
}

// Checks one page in one language, returns the faults as lines naming both.
async function check(page, row, code, state) {
  const seen = await page.evaluate(inspect, { rootSelector: row.root, raw: RAW[code], truncates: row.truncates || [] });
  const faults = seen.faults.map((f) => `${row.name}${state ? " / " + state : ""} [${code}] ${f}`);
  const rtl = code === "ar";
  if (seen.lang !== code) faults.push(`${row.name} [${code}] lang is "${seen.lang}"`);
  if ((seen.dataDir === "rtl") !== rtl) faults.push(`${row.name} [${code}] data-dir is "${seen.dataDir}"`);
  if (row.dir && seen.dir !== (rtl ? "rtl" : "ltr")) faults.push(`${row.name} [${code}] dir is "${seen.dir}"`);
  return faults;
}

test("the checker finds each kind of fault, and only those", async () => {
  const page = await harness.context.newPage();
  try {
    await page.setViewportSize({ width: 400, height: 300 });
    await page.setContent(`<!doctype html><html lang="en"><body>
      <p>Save</p><p hidden>Save</p><p>Saved</p>
      <input placeholder="A placeholder much too long" style="width: 60px"><input placeholder="Fits" style="width: 80px">
      <p title="Save">Hello {name}</p>
      <button style="width: 40px; overflow: hidden; white-space: nowrap">A label far too long</button>
      <label style="display: block; width: 30px; white-space: nowrap">Spilling label</label>
      <div class="path" style="width: 30px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap">/a/long/path/name</div>
      <div style="position: absolute; left: -200px; width: 100px">Outside</div>
      <p style="width: 60px; height: 16px; line-height: 16px; overflow: hidden">Three short lines here</p>
      </body></html>`);
    const seen = await page.evaluate(inspect, { rootSelector: "body", raw: ["Save"], truncates: [".path"] });
    const expected = [
      /^raw key in the text of p: "Save"$/,
      /^unfilled \{name\} in the text of p: "Hello \{name\}"$/,
      /^raw key title of p: "Save"$/,
      /^cut off: button "A label far too long"/,
      /^spills: label "Spilling label"/,
      /^off the window: div "Outside"$/,
      /^cut off below: p "Three short lines here"/,
      /^cut off: placeholder of input "A placeholder much too long"/,
    ];
    assert.equal(seen.faults.length, expected.length, seen.faults.join("\n"));
    for (const pattern of expected) assert.ok(seen.faults.some((f) => pattern.test(f)), `${pattern} not in\n${seen.faults.join("\n")}`);
  } finally {
    await page.close();
  }
});

// ---- the pages ------------------------------------------------------------------------------------

const CWD = "/home/me/proj";
const claude = (hookName, extra = {}) => ({ hook_event_name: hookName, cwd: CWD, session_id: "s1", ...extra });
const bash = (command) => claude("PreToolUse", { tool_name: "Bash", tool_input: { command } });
const ask = (tool, input) => claude("PermissionRequest", { tool_name: tool, tool_input: input, request_id: "r1" });
const QUESTIONS = [{ question: "Which database?", options: [{ label: "Postgres", description: "The usual" }, { label: "SQLite" }] }];
const GREETING_REST_MS = 4650 + 600;

// The island's views. Those of the island itself are reached one after the other on one page, each
// from the open island; those of an agent's session each on a fresh island, from its hook events.
const setView = (view) => (island) =>
  island.page.evaluate((view) => {
    window.__store.view = view;
    window.__store.notify();
  }, view);
const click = (selector) => (island) => island.page.click(selector);
const OWN_VIEWS = [
  ["overview", [(i) => i.hook(bash("make test")), (i) => i.fire("tray", "open")]],
  ["empty", [setView("empty")]],
  ["prompt", [click('.tab[data-tab="prompt"]')]],
  ["upload", [click('.tab[data-tab="upload"]')]],
  ["settings", [click(".tool.settings")]],
  ["wardrobe", [(i) => i.fire("tray", "wardrobe")]],
  ["recap", [(i) => i.fire("tray", "recap")]],
  ["voice", [setView("voice")]],
  ["confused", [setView("confused")]],
];
const SESSION_VIEWS = [
  ["approval", [(i) => i.hook(bash("make")), (i) => i.hook(ask("Bash", { command: "make test" }))]],
  ["question", [(i) => i.hook(ask("AskUserQuestion", { questions: QUESTIONS }))]],
  ["finished", [(i) => i.hook(bash("make")), (i) => i.hook(claude("Stop", { last_assistant_message: "All tests pass." }))]],
  ["error", [(i) => i.hook(bash("make")), (i) => i.hook(claude("StopFailure"))]],
];

// Switches the page to `code` as the back end does: a "settings-changed" with the language.
async function switchTo(shell, code, settle) {
  await shell.fire("settings-changed", { language: code });
  await settle(code);
}

async function walkLanguages(shell, row, state, settle) {
  const faults = [];
  for (const code of LANGUAGES) {
    await switchTo(shell, code, settle);
    faults.push(...(await check(shell.page, row, code, state)));
  }
  return faults;
}

// Boxes that cut the user's or a service's own text with an ellipsis: pill names (a user may name a
// pill anything), commands, paths and session names.
const ISLAND = { name: "island", root: ".island", truncates: [".side-name", ".code-box", ".who", ".tick-text", ".diff-name"] };

// Opens a fresh island at rest, open, and runs `body(island)` on it.
function withIsland(body) {
  return withBootedPage(
    harness,
    "/index.html",
    {
      settings: { keepOpen: true },
      readyEvent: "agent-approval",
      prepare: async (p) => {
        await p.setViewportSize({ width: 720, height: 480 });
        await p.clock.install({ time: 1_000_000 });
        await p.clock.pauseAt(1_001_000);
      },
    },
    async (page) => {
      const island = new ShellPage(page);
      await page.evaluate(async (m) => (window.__store = (await import(m)).store), modulePath("shortcuts"));
      await island.run(GREETING_REST_MS + 400);
      await body(island);
    },
  );
}

// Shows `view` by its steps, then walks it through the languages; answers the faults.
async function islandView(island, view, steps) {
  for (const step of steps) {
    await step(island);
    await island.run(50);
  }
  await island.run(600);
  assert.equal(await island.page.evaluate(() => document.body.dataset.view), view);
  const faults = await walkLanguages(island, ISLAND, view, async () => island.run(150));
  await switchTo(island, "en", async () => island.run(150));
  return faults;
}

describe("the island", () => {
  test("its own views, each in ten languages", async () => {
    await withIsland(async (island) => {
      const faults = [];
      for (const [view, steps] of OWN_VIEWS) {
        if (view !== "overview") await island.fire("tray", "open");
        faults.push(...(await islandView(island, view, steps)));
      }
      assert.deepEqual(faults, []);
    });
  });
  for (const [view, steps] of SESSION_VIEWS) {
    test(`an agent's ${view} card in ten languages`, async () => {
      await withIsland(async (island) => assert.deepEqual(await islandView(island, view, steps), []));
    });
  }
});

const SETTINGS = { name: "settings", root: "#settings-root", dir: true, truncates: [] };
const SETTINGS_PAGES = ["account", "memory", "general", "pills", "pimu", "agents", "voice", "integrations", "shortcuts", "privacy", "about"];

// The window as it opens, and at the smallest size it lets itself be made.
for (const [width, height] of [
  [900, 640],
  [480, 480],
]) {
test(`the settings window at ${width} by ${height}: every page in ten languages`, async () => {
  await withBootedPage(
    harness,
    "/settings.html",
    {
      settings: {},
      answers: FRESH,
      readyEvent: "settings-changed",
      storage: { "pimu.settings.page": "account" },
      prepare: (p) => p.setViewportSize({ width, height }),
    },
    async (page) => {
      const shell = new ShellPage(page);
      const faults = [];
      for (const code of LANGUAGES) {
        // The window rebuilds itself in the new language; its side bar names the pages in it.
        await switchTo(shell, code, (c) =>
          page.waitForFunction(([c, title]) => document.documentElement.lang === c && document.querySelector('.page-button[data-page="general"] span')?.textContent === title && document.body.dataset.ready === "true", [c, translated("General", c)], { polling: 20 }),
        );
        for (const id of SETTINGS_PAGES) {
          await page.click(`.page-button[data-page="${id}"]`);
          await page.waitForFunction((id) => !document.querySelector(`.page-body[data-page="${id}"]`).hidden, id, { polling: 20 });
          faults.push(...(await check(page, SETTINGS, code, id)));
        }
      }
      assert.deepEqual(faults, []);
    },
  );
});
}

// The overlay follows the settings' language as every page does.
const OVERLAY = { name: "overlay", root: "body", truncates: [] };

test("the agent overlay in ten languages", async () => {
  const { page, seen } = await harness.open("/overlay.html");
  try {
    await page.waitForFunction(() => __shellRecord.listens.some((l) => l.event === "settings-changed"), null, { polling: 20 });
    const shell = new ShellPage(page);
    const faults = [];
    for (const code of LANGUAGES) {
      await shell.fire("settings-changed", { language: code });
      await shell.fire("agent-session", { on: true });
      assert.equal(await page.textContent("#stop"), translated("Stop Pimu", code), code);
      faults.push(...(await check(page, OVERLAY, code, null)));
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
});

test("the pet window shows no text to translate", async () => {
  const { page, seen } = await harness.open("/pudlet.html");
  try {
    await page.waitForFunction(() => document.getElementById("pudlet") !== null, null, { polling: 20 });
    assert.equal(await page.evaluate(() => document.body.innerText.trim()), "");
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
});
