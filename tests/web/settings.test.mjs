// The settings window's frame in Chromium over the recorded shell: the page list, the remembered
// page, search, rebuilds, narrow and right-to-left layouts, saving and its failure notice; and the
// General page's rows.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness } from "./harness.mjs";
import { withSettings } from "./settings_support.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

const PAGES = ["account", "memory", "general", "pills", "pimu", "agents", "voice", "integrations", "shortcuts", "privacy", "about"];

test("the side bar lists the built pages in order, each with its title and subtitle", async () => {
  await withSettings(harness, {}, async (s) => {
    const pages = await s.page.evaluate(() =>
      [...document.querySelectorAll(".page-button")].map((b) => ({ id: b.dataset.page, title: b.textContent, glyph: !!b.querySelector("svg path") })),
    );
    assert.deepEqual(pages.map((p) => p.id), PAGES);
    assert.deepEqual(pages.map((p) => p.title), ["Account", "Memory", "General", "Pills", "Pimu AI", "Coding agents", "Voice", "Integrations", "Shortcuts", "Privacy", "About"]);
    assert.ok(pages.every((p) => p.glyph));
    assert.deepEqual(await s.visiblePages(), ["general"]);
    assert.deepEqual(await s.text(".page-body[data-page=general] .subtitle"), ["How Pimu opens, looks and sounds"]);
    assert.equal(await s.page.title(), "Settings — Pimu");
    // What the build asked, in its order.
    const order = await s.page.evaluate(() => __shellRecord.calls.map((c) => c.command + (c.args.key ? ":" + c.args.key : "")));
    const build = order.slice(order.indexOf("hooks_status"));
    assert.deepEqual(build.slice(0, 5), ["hooks_status", "agent_hooks_list", "secret_present:anthropic-api-key", "shortcuts_status", "secret_present:stripe-api-key"]);
  });
});

// The version shows once in the side bar, under the name, as the window lays it out.
test("the side bar shows the version once, under the name", async () => {
  await withSettings(harness, { settings: null, answers: { boot: { ok: { settings: {}, version: "1.0.0" } } } }, async (s) => {
    const shown = await s.page.evaluate(() => {
      const name = document.querySelector(".sidebar .brand strong").getBoundingClientRect();
      return [...document.querySelectorAll(".sidebar *")]
        .filter((n) => n.childElementCount === 0 && n.textContent.trim() === "Version 1.0.0" && n.getClientRects().length > 0)
        .map((n) => {
          const r = n.getBoundingClientRect();
          return { under: r.top >= name.bottom - 1 && r.top < name.bottom + 20 && Math.abs(r.left - name.left) < 2 };
        });
    });
    assert.deepEqual(shown, [{ under: true }]);
  });
});

test("the remembered page opens when it exists, else the first page; choosing one remembers it", async () => {
  const cases = [
    ["shortcuts", "shortcuts"],
    ["about", "about"],
    ["general", "general"],
    ["phone", "account"],
    ["mac", "account"],
    ["memory", "memory"],
    ["", "account"],
  ];
  for (const [stored, shown] of cases) {
    await withSettings(harness, { storage: { "pimu.settings.page": stored } }, async (s) => {
      assert.deepEqual(await s.visiblePages(), [shown], `stored ${stored}`);
      assert.deepEqual(await s.text(".page-button.on"), [await s.page.evaluate((id) => document.querySelector(`.page-button[data-page=${id}] span`).textContent, shown)]);
    });
  }
  await withSettings(harness, {}, async (s) => {
    await s.choose("integrations");
    assert.deepEqual(await s.visiblePages(), ["integrations"]);
    assert.equal(await s.page.evaluate(() => localStorage.getItem("pimu.settings.page")), "integrations");
  });
});

test("search shows only the cards whose shown text holds the query, across pages", async () => {
  await withSettings(harness, {}, async (s) => {
    await s.choose("shortcuts");
    const search = s.page.locator("input.search");
    const shown = () =>
      s.page.evaluate(() =>
        [...document.querySelectorAll(".page-body")]
          .filter((b) => !b.hidden)
          .map((b) => b.dataset.page + ":" + [...b.querySelectorAll(":scope > section")].filter((x) => !x.hidden).length),
      );
    const cases = [
      ["  HOVER ", ["general:1"]],
      ["claude code", ["account:1", "agents:2", "privacy:1"]],
      ["local models", ["pimu:1"]],
      ["show my data folder", ["privacy:1"]],
      // Placeholders and button titles are not shown text.
      ["sk_live", []],
      ["search settings", []],
    ];
    for (const [query, expected] of cases) {
      await search.fill(query);
      assert.deepEqual(await shown(), expected, query);
      assert.deepEqual(await s.text(".page-button.on"), [], query);
      const none = await s.page.evaluate(() => {
        const n = document.querySelector(".no-results");
        return n.hidden ? null : n.textContent;
      });
      assert.equal(none, expected.length ? null : `No settings match “${query.trim()}”.`, query);
    }
    await search.fill("");
    assert.deepEqual(await s.visiblePages(), ["shortcuts"]);
    assert.deepEqual(await s.text(".page-button.on"), ["Shortcuts"]);
    assert.equal(await s.page.evaluate(() => [...document.querySelectorAll("section")].filter((x) => x.hidden).length), 0);
  });
});

test("a language change rebuilds the window once more when it comes during a rebuild, keeping the scroll", async () => {
  await withSettings(harness, {}, async (s) => {
    await s.page.setViewportSize({ width: 900, height: 400 });
    await s.choose("pimu");
    await s.page.evaluate(() => (document.querySelector(".main").scrollTop = 300));
    const before = (await s.calls("hooks_status")).length;
    // Three changes within one turn of the page: one rebuild runs, and exactly one follows it.
    await s.fireAll([
      ["settings-changed", { language: "fr" }],
      ["settings-changed", { language: "ar" }],
      ["settings-changed", { language: "ru" }],
    ]);
    await s.until(() => document.documentElement.lang === "ru" && document.querySelector(".page-button span")?.textContent !== "General");
    await s.until((n) => __shellRecord.calls.filter((c) => c.command === "hooks_status").length >= n, before + 2);
    // Let anything still queued finish, then count.
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal((await s.calls("hooks_status")).length - before, 2);
    assert.equal(await s.page.evaluate(() => document.querySelector(".main").scrollTop), 300);
    assert.deepEqual(await s.visiblePages(), ["pimu"]);
    assert.equal(await s.page.evaluate(() => document.documentElement.dir), "ltr");
  });
});

test("right to left: the layout mirrors while paths, diffs, key caps and fields stay left to right", async () => {
  await withSettings(harness, { settings: { language: "ar" } }, async (s) => {
    const dirs = await s.page.evaluate(() => {
      const d = (sel) => getComputedStyle(document.querySelector(sel)).direction;
      const side = document.querySelector(".sidebar").getBoundingClientRect();
      return {
        root: document.documentElement.dir,
        body: d(".page-body"),
        keycap: d(".keycap"),
        password: d("input[type=password]"),
        path: d(".path"),
        sidebarOnRight: side.left > window.innerWidth / 2,
        title: document.title,
      };
    });
    assert.equal(dirs.root, "rtl");
    assert.equal(dirs.body, "rtl");
    assert.equal(dirs.keycap, "ltr");
    assert.equal(dirs.password, "ltr");
    assert.equal(dirs.path, "ltr");
    assert.ok(dirs.sidebarOnRight);
    assert.notEqual(dirs.title, "Settings — Pimu");
  });
});

test("a narrow window puts the page buttons in one scrolling row above the page and hides the brand", async () => {
  await withSettings(harness, {}, async (s) => {
    await s.page.setViewportSize({ width: 600, height: 600 });
    const layout = await s.page.evaluate(() => {
      const side = document.querySelector(".sidebar").getBoundingClientRect();
      const main = document.querySelector(".main").getBoundingClientRect();
      const tops = [...document.querySelectorAll(".page-button")].map((b) => Math.round(b.getBoundingClientRect().top));
      return {
        above: side.bottom <= main.top + 1,
        oneRow: new Set(tops).size === 1,
        brand: getComputedStyle(document.querySelector(".brand")).display,
        scrolls: getComputedStyle(document.querySelector(".pages")).overflowX,
      };
    });
    assert.deepEqual(layout, { above: true, oneRow: true, brand: "none", scrolls: "auto" });
    await s.page.setViewportSize({ width: 900, height: 640 });
    assert.equal(await s.page.evaluate(() => getComputedStyle(document.querySelector(".brand")).display), "flex");
  });
});

test("a save the back end refuses is logged and shown at the top of the page, once", async () => {
  await withSettings(harness, { answers: { save_settings: { fail: "Error: could not save settings: disk full" } } }, async (s) => {
    await s.page.click(".page-body[data-page=general] .row .switch");
    await s.until(() => document.querySelector(".save-failed"));
    await s.page.click(".page-body[data-page=general] .row .switch");
    await s.until(() => __shellRecord.calls.filter((c) => c.command === "log_line").length === 2);
    const notices = await s.text(".save-failed");
    assert.deepEqual(notices, ["Couldn't save your settings: could not save settings: disk full"]);
    assert.equal(await s.page.evaluate(() => document.querySelector(".page-body[data-page=general]").firstElementChild.classList.contains("save-failed")), true);
    assert.deepEqual((await s.calls("log_line")).map((a) => a.message), ["settings: save failed: could not save settings: disk full", "settings: save failed: could not save settings: disk full"]);
  });
});

// ---- General ----

test("auto-close stores what was typed, 15 for 0 or nothing, within 5 to 120", async () => {
  await withSettings(harness, { settings: { autoCloseInterval: 14.6 } }, async (s) => {
    const field = s.page.locator("input.number");
    assert.equal(await field.inputValue(), "15");
    for (const [typed, stored] of [["0", 15], ["300", 120], ["4", 5], ["", 15], ["42", 42], ["-3", 5]]) {
      await field.fill(typed);
      await field.dispatchEvent("change");
      assert.equal((await s.saved()).autoCloseInterval, stored, typed);
      assert.equal(await field.inputValue(), String(stored), typed);
    }
  });
});

test("the display menu picks the stored display by key, position, then name, else the main display", async () => {
  const monitors = [
    { key: "at:0,0|DP-1|2560x1440", label: "DP-1 (2560×1440)" },
    { key: "at:2560,0|HDMI-1|1920x1080", label: "HDMI-1 (1920×1080)" },
  ];
  const cases = [
    ["cursor", monitors, "cursor"],
    ["at:2560,0|HDMI-1|1920x1080", monitors, "at:2560,0|HDMI-1|1920x1080"],
    // The same place, another size.
    ["at:0,0|DP-1|3840x2160", monitors, "at:0,0|DP-1|2560x1440"],
    // The same name, another place.
    ["at:100,100|HDMI-1|1920x1080", monitors, "at:2560,0|HDMI-1|1920x1080"],
    ["at:9,9|Gone|1x1", monitors, "primary"],
    // Displays named by `id` in older answers.
    ["at:0,0|DP-1|2560x1440", monitors.map((m) => ({ id: m.key, label: m.label })), "at:0,0|DP-1|2560x1440"],
  ];
  for (const [screen, list, chosen] of cases) {
    await withSettings(harness, { settings: { screen }, answers: { list_monitors: { ok: list } } }, async (s) => {
      await s.until(() => document.querySelectorAll(".page-body[data-page=general] select")[0].options.length === 4);
      const menu = await s.page.evaluate(() => {
        const m = document.querySelectorAll(".page-body[data-page=general] select")[0];
        return { value: m.value, texts: [...m.options].map((o) => o.textContent) };
      });
      assert.equal(menu.value, chosen, screen);
      assert.deepEqual(menu.texts, ["Main display", "Display under the cursor", "DP-1 (2560×1440)", "HDMI-1 (1920×1080)"]);
      // Nothing is stored until the user picks.
      assert.equal(await s.saved(), null);
    });
  }
  await withSettings(harness, { answers: { list_monitors: { ok: monitors } } }, async (s) => {
    await s.until(() => document.querySelectorAll(".page-body[data-page=general] select")[0].options.length === 4);
    await s.page.selectOption(".page-body[data-page=general] select >> nth=0", monitors[1].key);
    assert.equal((await s.saved()).screen, monitors[1].key);
  });
});

test("sound, custom count, switches, weekly recap and language", async () => {
  await withSettings(
    harness,
    { settings: { keepOpen: 1, keepNotch: true }, answers: { custom_sounds: { ok: ["pop", "finish"] }, recap_prefs: { ok: { enabled: false } } } },
    async (s) => {
      const general = ".page-body[data-page=general]";
      await s.until(() => document.querySelector(".count").textContent !== "");
      assert.equal(await s.page.textContent(".count"), "2 custom");
      assert.equal((await s.calls("custom_sounds"))[0].names.length, 29);
      const switches = async () => s.page.evaluate((g) => Object.fromEntries([...document.querySelectorAll(g + " .row")].filter((r) => r.querySelector(".switch")).map((r) => [r.querySelector("label").textContent, r.querySelector(".switch").classList.contains("on")])), general);
      await s.until(() => !document.querySelectorAll(".page-body[data-page=general] .switch")[5].classList.contains("on"));
      assert.deepEqual(await switches(), {
        Sound: true,
        "Open on hover": true,
        "Always show the island": true,
        "Always open": false, // only exactly true counts
        "Launch at startup": false,
        "Weekly recap": false,
      });
      // The range saves on every input.
      await s.page.evaluate(() => {
        const r = document.querySelector("input[type=range]");
        for (const v of ["0.05", "0.1"]) {
          r.value = v;
          r.dispatchEvent(new Event("input"));
        }
      });
      assert.deepEqual((await s.calls("save_settings")).map((c) => c.settings.soundVolume), [0.05, 0.1]);
      // The recap switch is the recap store's, not a setting.
      await s.page.click(`${general} .row:has(> .row-text > label:text-is("Weekly recap")) .switch`);
      assert.deepEqual(await s.calls("recap_set_enabled"), [{ enabled: true }]);
      assert.equal((await s.calls("save_settings")).length, 2);
      // Language: "System" then the ten, each in its own language.
      const options = await s.page.evaluate((g) => [...document.querySelectorAll(g + " select")].pop().options.length, general);
      assert.equal(options, 11);
      await s.page.selectOption(`${general} select >> nth=1`, "fr");
      assert.equal((await s.saved()).language, "fr");
      await s.until(() => document.documentElement.lang === "fr");
    },
  );
});

test("clear history disables its button, says so, and comes back 2.4 seconds later", async () => {
  await withSettings(harness, { clock: true }, async (s) => {
    const clearButton = s.page.locator("button.danger", { hasText: "Clear history" });
    await clearButton.click();
    await s.until(() => [...document.querySelectorAll(".hint")].some((h) => h.textContent === "History cleared."));
    assert.equal(await clearButton.isDisabled(), true);
    assert.equal((await s.calls("recap_clear")).length, 1);
    await s.page.clock.runFor(2399);
    assert.equal(await clearButton.isDisabled(), true);
    await s.page.clock.runFor(2);
    assert.equal(await clearButton.isDisabled(), false);
    assert.equal(await s.page.evaluate(() => [...document.querySelectorAll(".hint")].some((h) => h.textContent === "History cleared.")), false);
  });
});

test("a change made elsewhere (the island's quick settings) shows on the General page, and a click starts from it", async () => {
  const before = { soundEnabled: true, soundVolume: 0.05, autoCloseInterval: 15, openOnHover: false, keepOpen: false, language: "" };
  const elsewhere = { soundEnabled: false, soundVolume: 0.15, autoCloseInterval: 40, openOnHover: true, keepOpen: true };
  await withSettings(harness, { settings: before }, async (s) => {
    const general = ".page-body[data-page=general]";
    const switchOf = (label) => `${general} .row:has(> .row-text > label:text-is("${label}")) .switch`;
    const read = () =>
      s.page.evaluate((g) => {
        const on = (label) => [...document.querySelectorAll(g + " .row")].find((r) => r.querySelector("label")?.textContent === label).querySelector(".switch").classList.contains("on");
        return {
          soundEnabled: on("Sound"),
          soundVolume: Number(document.querySelector(g + " input[type=range]").value),
          autoCloseInterval: Number(document.querySelector(g + " input[type=number]").value),
          openOnHover: on("Open on hover"),
          keepOpen: on("Always open"),
        };
      }, general);
    assert.deepEqual(await read(), { soundEnabled: true, soundVolume: 0.05, autoCloseInterval: 15, openOnHover: false, keepOpen: false });
    await s.fire("settings-changed", { ...before, ...elsewhere });
    assert.deepEqual(await read(), elsewhere);
    // Each click flips the value the record holds now, never the one the page was drawn with.
    const clicks = [
      ["Sound", "soundEnabled", true],
      ["Open on hover", "openOnHover", false],
      ["Always open", "keepOpen", false],
    ];
    for (const [label, field, saved] of clicks) {
      await s.page.click(switchOf(label));
      assert.equal((await s.saved())[field], saved, label);
    }
  });
});
