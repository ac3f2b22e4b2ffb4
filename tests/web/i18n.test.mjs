// Page strings in Chromium: the built i18n module with the catalog it carries, its translation,
// plural and placeholder rules, the language choice, and pages that follow a language change.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Harness, modulePath } from "./harness.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const i18nPath = modulePath("i18n");
const LANGUAGES = ["en", "zh-Hans", "hi", "es", "ar", "fr", "bn", "pt-BR", "ru", "id"];

// The back end's Arabic product-name pair, as the core compiles it.
function backendArabicNames() {
  const header = fs.readFileSync(path.join(source, "src", "core", "i18n.hpp"), "utf8");
  const constant = (name) => new RegExp(`${name}\\s*=\\s*"([^"]+)"`).exec(header)[1];
  return { second: constant("arabic_second_product_word"), product: constant("arabic_product_name") };
}

function shippedCatalog() {
  const merged = new Map();
  for (const file of ["strings.json", "strings-extra.json"]) {
    const doc = JSON.parse(fs.readFileSync(path.join(source, "web", "i18n", file), "utf8"));
    for (const [key, entry] of Object.entries(doc.strings)) merged.set(key, entry);
  }
  return merged;
}

// Opens a page with the i18n module loaded into `window.I`.
async function withI18n(pagePath, body, options = {}) {
  const { page, seen } = await harness.open(pagePath, options);
  try {
    await page.evaluate(async (p) => {
      window.I = await import(p);
    }, i18nPath);
    await body(page);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

// Sets the language of the page's module, then runs each case's call there.
async function runCases(page, call, cases) {
  return page.evaluate(
    ([call, cases]) => {
      const fn = new Function("I", "args", `return I.${call}(...args)`);
      return cases.map(([lang, ...args]) => {
        I.setLanguage(lang);
        return fn(I, args);
      });
    },
    [call, cases.map((c) => c.slice(0, -1))],
  );
}

test("tr: catalog texts, English fallback, product names and placeholders", async () => {
  const cases = [
    ["en", "Save", undefined, "Save"],
    ["en", "Hello {name}", { name: "x" }, "Hello x"],
    ["en", "Open {path} in {app}", { app: "Files" }, "Open {path} in Files"],
    ["en", "Open {path}", undefined, "Open {path}"],
    ["en", "{0} custom", { 0: 3 }, "3 custom"],
    ["en", "{a} and {a}", { a: 1 }, "1 and 1"],
    ["en", "Open Nimbar", undefined, "Open Pimu"],
    ["en", "Pudlet", undefined, "Pimu"],
    ["en", "nimbar://open", undefined, "pimu://open"],
    ["en", "Hi {who}", { who: "Nimbar" }, "Hi Nimbar"],
    ["fr", "Open Nimbar", undefined, "Ouvrir Pimu"],
    ["fr", "Network error: {error}", { error: "Nimbar is down" }, "Erreur réseau : Nimbar is down"],
    ["fr", "weekly recap", undefined, "weekly recap"],
    ["fr", "Not in the catalog {n}", { n: 2 }, "Not in the catalog 2"],
    ["ru", "Weekly recap", undefined, "Итоги недели"],
    ["ar", "Open Nimbar", undefined, "فتح بيمو"],
    ["ar", "Settings — Nimbar", undefined, "الإعدادات — بيمو"],
    // A plural entry read by tr: the form for values.count, 0 without one (French 0 is "one").
    ["ru", "{count} contributions", { count: 4 }, "4 вклада"],
    ["fr", "{count} contributions", undefined, "{count} contribution"],
    ["ru", "{count} repos", { count: 3 }, "3 репозитория"],
    ["en", "{count} repos", { count: 3 }, "3 repos"],
  ];
  await withI18n("/settings.html", async (page) => {
    const got = await runCases(page, "tr", cases);
    cases.forEach((c, i) => assert.equal(got[i], c.at(-1), `${c[0]} ${c[1]} ${JSON.stringify(c[2])}`));
  });
});

test("trCount: plural rules of each language, English forms and the fallback", async () => {
  const repos = ["{count} repo", "{count} repos"];
  const contributions = ["{count} contribution", "{count} contributions"];
  const cases = [
    ["en", ...repos, 1, undefined, "1 repo"],
    ["en", ...repos, 2, undefined, "2 repos"],
    ["en", ...repos, 0, undefined, "0 repos"],
    ["en", ...contributions, 1, undefined, "1 contribution"],
    ["en", ...contributions, 0, undefined, "0 contributions"],
    ["ru", ...repos, 1, undefined, "1 репозиторий"],
    ["ru", ...repos, 3, undefined, "3 репозитория"],
    ["ru", ...repos, 5, undefined, "5 репозиториев"],
    ["ru", ...repos, 21, undefined, "21 репозиторий"],
    ["ru", ...repos, 1.5, undefined, "1.5 репозитория"],
    ["ar", ...repos, 0, undefined, "0 مستودع"],
    ["ar", ...repos, 1, undefined, "مستودع واحد"],
    ["ar", ...repos, 2, undefined, "مستودعان"],
    ["ar", ...repos, 3, undefined, "3 مستودعات"],
    ["ar", ...repos, 11, undefined, "11 مستودعًا"],
    ["ar", ...repos, 100, undefined, "100 مستودع"],
    ["fr", ...repos, 2, undefined, "2 dépôts"],
    ["fr", ...contributions, 0, undefined, "0 contribution"],
    ["ru", ...contributions, 5, undefined, "5 вкладов"],
    ["hi", ...contributions, 1, undefined, "1 योगदान"],
    ["zh-Hans", ...repos, 1, undefined, "1 个仓库"],
    ["id", ...repos, 1, undefined, "1 repositori"],
    ["fr", "{count} file", "{count} files", 1, undefined, "1 file"],
    ["fr", "{count} file", "{count} files", 3, undefined, "3 files"],
    ["fr", "{count} repo in {org}", "{count} repos in {org}", 2, { org: "Nimbar" }, "2 repos in Nimbar"],
    ["en", "{count} Pudlet", "{count} Pudlets", 2, undefined, "2 Pimus"],
  ];
  await withI18n("/settings.html", async (page) => {
    const got = await runCases(page, "trCount", cases);
    cases.forEach((c, i) => assert.equal(got[i], c.at(-1), `${c[0]} ${c[2]} ${c[3]}`));
  });
});

test("every shipped translation reaches the page, with the back end's product names", async () => {
  const { second, product } = backendArabicNames();
  const catalog = shippedCatalog();
  const rename = (t) => t.split("Nimbar").join("Pimu").split("nimbar").join("pimu").split("Pudlet").join("Pimu").split(second).join(product);
  await withI18n("/settings.html", async (page) => {
    assert.equal(await page.evaluate((w) => I.renameProductWords(w), second), product);
    const shown = await page.evaluate(
      ([keys, languages]) => {
        const out = {};
        for (const lang of languages) {
          I.setLanguage(lang);
          out[lang] = keys.map((k) => I.tr(k, { count: 2 }));
        }
        return out;
      },
      [[...catalog.keys()], LANGUAGES],
    );
    for (const lang of LANGUAGES) {
      [...catalog.entries()].forEach(([key, entry], i) => {
        const text = shown[lang][i];
        for (const word of ["Nimbar", "nimbar", "Pudlet", second]) assert.ok(!text.includes(word), `${lang} ${key}: ${text}`);
        if (lang !== "en" && typeof entry[lang] === "string") {
          assert.equal(text, rename(entry[lang]).split("{count}").join("2"), `${lang} ${key}`);
        }
      });
    }
  });
});

test("language choice, document direction, change hooks, messages and date names", async () => {
  await withI18n("/settings.html", async (page) => {
    const resolved = await page.evaluate(() =>
      [
        ["", ["zh-TW", "pt_PT"]],
        ["", ["de-DE"]],
        ["fr", ["ru", "es"]],
        ["zh-hans", []],
        ["FR", ["id-ID"]],
        ["", ["zh-Hant-TW", "zh_CN"]],
        ["", ["ZH-HK", "zh-MO", "ar-EG"]],
        ["", [null, "", "RU-ru"]],
        ["", ["zh-twx"]],
        ["", ["es-419", "fr"]],
        ["", []],
      ].map(([requested, candidates]) => I.resolveLanguage(requested, candidates)),
    );
    assert.deepEqual(resolved, ["pt-BR", "en", "fr", "en", "id", "zh-Hans", "ar", "ru", "zh-Hans", "es", "en"]);

    const state = await page.evaluate(() => {
      const seen = [];
      const removeA = I.onLanguageChange((code) => seen.push("a:" + code));
      const removeSelf = I.onLanguageChange((code) => {
        seen.push("once:" + code);
        removeSelf();
      });
      const weekly = I.msg("Weekly recap");
      const labels = I.translatedGetters({ recap: "Weekly recap", quit: "Quit" });
      const root = document.documentElement;
      const out = { steps: [] };
      const step = (what, answer) =>
        out.steps.push([what, answer, I.getLanguage(), root.lang, root.dataset.dir, String(weekly), labels.recap, I.isRtl()]);
      step("ar", I.setLanguage("ar"));
      step("ar again", I.setLanguage("ar"));
      step("de", I.setLanguage("de"));
      step("ru", I.setLanguage("ru"));
      removeA();
      step("en", I.setLanguage("en"));
      out.seen = seen;
      out.dates = {
        en: [I.weekdayShort(0), I.weekdayShort(6), I.weekdayShort(7), I.weekdayShort(-1), I.monthDay(2, 5), I.monthDay(11, 31)],
      };
      I.setLanguage("fr");
      out.dates.fr = [I.weekdayShort(1), I.monthDay(2, 5), I.weekdayShort(7)];
      out.title = document.title;
      out.dir = root.dir;
      I.setLanguage("en");
      out.languages = I.LANGUAGES.map((l) => l.code + "=" + l.name);
      return out;
    });
    assert.deepEqual(state.steps, [
      ["ar", true, "ar", "ar", "rtl", "الملخص الأسبوعي", "الملخص الأسبوعي", true],
      ["ar again", false, "ar", "ar", "rtl", "الملخص الأسبوعي", "الملخص الأسبوعي", true],
      ["de", false, "ar", "ar", "rtl", "الملخص الأسبوعي", "الملخص الأسبوعي", true],
      ["ru", true, "ru", "ru", "ltr", "Итоги недели", "Итоги недели", false],
      ["en", true, "en", "en", "ltr", "Weekly recap", "Weekly recap", false],
    ]);
    assert.deepEqual(state.seen, ["a:ar", "once:ar", "a:ru"]);
    assert.deepEqual(state.dates.en, ["Sun", "Sat", "", "", "Mar 5", "Dec 31"]);
    assert.deepEqual(state.dates.fr, ["lun.", "5 mars", ""]);
    // The settings window's own hook: its title and direction follow.
    assert.equal(state.title, "Réglages — Pimu");
    assert.equal(state.dir, "ltr");
    assert.equal(state.languages.length, 10);
    assert.equal(state.languages[4], "ar=العربية");
  });
});

// The settings a test hands the page through `boot`, and the system languages its web view reports.
function shellPlan(settings, languages) {
  return async (page) => {
    await page.addInitScript(
      ([settings, languages]) => {
        __shellRecord.answers.boot = { ok: { settings, version: "1.0.0" } };
        Object.defineProperty(navigator, "languages", { get: () => languages });
        Object.defineProperty(navigator, "language", { get: () => languages[0] ?? "" });
      },
      [settings, languages],
    );
  };
}

test("a language change re-renders the settings window", async () => {
  await withI18n(
    "/settings.html",
    async (page) => {
      const look = () =>
        page.evaluate(() => [document.title, document.documentElement.lang, document.documentElement.dir, document.documentElement.dataset.dir]);
      await page.waitForFunction(() => document.documentElement.lang === "fr");
      assert.deepEqual(await look(), ["Réglages — Pimu", "fr", "ltr", "ltr"]);

      await page.evaluate(() => __shellRecord.fire("settings-changed", { language: "ar" }));
      assert.deepEqual(await look(), ["الإعدادات — بيمو", "ar", "rtl", "rtl"]);

      // Back to following the system: its first usable language is Portuguese.
      await page.evaluate(() => __shellRecord.fire("settings-changed", { language: "" }));
      assert.deepEqual(await look(), ["Configurações — Pimu", "pt-BR", "ltr", "ltr"]);
    },
    { before: shellPlan({ language: "fr" }, ["zh-TW", "pt-PT", "en"]) },
  );
});

test("the island takes its language from the settings and reports the system languages", async () => {
  await withI18n(
    "/index.html",
    async (page) => {
      await page.waitForFunction(() => __shellRecord.calls.some((c) => c.command === "set_system_languages"));
      const state = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        dir: document.documentElement.dataset.dir,
        reported: __shellRecord.calls.filter((c) => c.command === "set_system_languages").map((c) => c.args),
      }));
      assert.deepEqual(state, { lang: "ru", dir: "ltr", reported: [{ languages: ["de-AT", "ru-RU"] }] });

      await page.evaluate(() => __shellRecord.fire("settings-changed", { language: "" }));
      assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
      await page.evaluate(() => __shellRecord.fire("settings-changed", { language: "es" }));
      assert.equal(await page.evaluate(() => document.documentElement.lang), "es");
    },
    { before: shellPlan({ language: "", soundEnabled: true }, ["de-AT", "ru-RU"]) },
  );
});

// A path filled into an Arabic text keeps its own order: its leading "/" stays left of its first
// name instead of moving to the right-to-left sentence's side.
test("every Arabic text with a path shows the path left to right", async () => {
  const keys = [...shippedCatalog()].filter(([key, entry]) => key.includes("{path}") && entry.ar).map(([key]) => key);
  assert.ok(keys.length > 5);
  await withI18n("/settings.html", async (page) => {
    const wrong = await page.evaluate((keys) => {
      I.setLanguage("ar");
      const out = [];
      for (const key of keys) {
        const box = document.createElement("div");
        box.dir = "rtl";
        box.style.cssText = "position:absolute;top:0;left:0;width:2000px;font:16px sans-serif;white-space:nowrap";
        box.textContent = I.tr(key, { path: "/home/u/Notes", error: "EACCES" });
        document.body.append(box);
        const node = box.firstChild;
        const rect = (text) => {
          const i = node.data.indexOf(text);
          const r = document.createRange();
          r.setStart(node, i);
          r.setEnd(node, i + 1);
          return r.getBoundingClientRect();
        };
        if (!(rect("/home").right <= rect("home").left + 0.5)) out.push(key);
        box.remove();
      }
      return out;
    }, keys);
    assert.deepEqual(wrong, []);
  });
});
