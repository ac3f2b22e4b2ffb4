// scripts/check-catalog on small trees: which uses it reads from page and back-end sources, and
// which faults fail it (a key used but missing, an entry no code uses, a malformed entry).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";

const run = promisify(execFile);
const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const checker = path.join(source, "scripts", "check-catalog");
let work;

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "pimu-catalog-"));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

const NINE = ["zh-Hans", "hi", "es", "ar", "fr", "bn", "pt-BR", "ru", "id"];
const every = (text) => Object.fromEntries(NINE.map((code) => [code, text]));

function mainDocument() {
  return {
    note: "test catalog",
    strings: {
      "Hello {name}": every("¡Hola {name}!"),
      "Open Nimbar": every("Abrir Nimbar"),
      Loading: every("…"),
      "{count} files": {
        ...every({ one: "{count} archivo", other: "{count} archivos" }),
        "zh-Hans": { other: "{count} 个文件" },
        id: "{count} berkas",
        ar: { zero: "{count} ملفات", one: "ملف واحد", two: "ملفان", few: "{count} ملفات", many: "{count} ملفًا", other: "{count} ملف" },
        ru: { one: "{count} файл", few: "{count} файла", many: "{count} файлов", other: "{count} файла" },
        en: { one: "{count} file", other: "{count} files" },
      },
    },
  };
}
const secondDocument = () => ({ strings: { "Network error: {error}": every("Error de red: {error}") } });

const PAGE = `// The page: every way a key reaches translation.
import { tr, trCount, msg, markKey } from "./i18n.js";
import { el } from "./shortcuts.js";
// tr("In a comment") is not a use, nor is a string that mentions one:
const note = "tr(\\"In a string\\")";
const pattern = /tr\\("In a regex"\\)/g;
const ratio = total / tr("Hello {name}", { name }) / 2;
export const TITLES = [markKey("Table title"), markKey('Other title')];
el("p", { class: "x", text: msg("Loading"), title: "+" }, tr("Not yet translated"));
document.title = \`\${tr("Inside a template")} — \${trCount("{count} file", "{count} files", n)}\`;
msg("Hello {name}", { "name": who, ...more });
tr(someKey);
tr(\`Computed \${x}\`);
trCount("{count} repo in {org}", "{count} repos in {org}", 2, { org });
`;

const BACKEND = `// The back end.
#include "i18n.hpp"
std::string translate(std::string_view message, std::span<const Pair> pairs);
std::string a() { return i18n::translate("Network error: {error}", {{"error", e}}); }
std::string b() { return i18n::translate("Missing " "and joined"); }
std::string c() { return translate(message, pairs); }
// translate("In a comment")
const char* d = R"(translate("In a raw string"))";
std::string e() { return translate("Open Nimbar"); }
constexpr std::string_view kRow = i18n::mark_key("Back-end table text");
constexpr std::string_view mark_key(std::string_view text);
`;

// Writes a tree; `change` may edit the texts before they are written.
function tree(name, change = (t) => t) {
  const root = path.join(work, name);
  const texts = change({
    "web/i18n/strings.json": JSON.stringify(mainDocument(), null, 2),
    "web/i18n/strings-extra.json": JSON.stringify(secondDocument(), null, 2),
    "web/src/page.js": PAGE,
    "src/thing.cpp": BACKEND,
  });
  for (const [file, text] of Object.entries(texts)) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  }
  return root;
}

async function check(root) {
  try {
    const { stdout } = await run("python3", [checker, "--root", root]);
    return { code: 0, stdout };
  } catch (e) {
    return { code: e.code, stdout: e.stdout + e.stderr };
  }
}

// The keys the fixtures use that the main document lacks; the complete tree adds them.
const LACKING = ["Inside a template", "Missing and joined", "Not yet translated", "Other title", "Table title", "Back-end table text"];
const complete = (t) => {
  const extra = { strings: { ...secondDocument().strings, ...Object.fromEntries(LACKING.map((k) => [k, every("x")])) } };
  extra.strings["{count} repos in {org}"] = {
    ...every({ one: "{count} repo en {org}", other: "{count} repos en {org}" }),
    "zh-Hans": "{org} 中的 {count} 个仓库",
    id: "{count} repo di {org}",
    ar: Object.fromEntries(["zero", "one", "two", "few", "many", "other"].map((c) => [c, "{count} في {org}"])),
    ru: { one: "{count} в {org}", few: "{count} в {org}", many: "{count} в {org}", other: "{count} в {org}" },
  };
  return { ...t, "web/i18n/strings-extra.json": JSON.stringify(extra, null, 2) };
};

test("reads the keys the pages and the back end use and fails on those the catalog lacks", async () => {
  const { code, stdout } = await check(tree("lacking"));
  assert.equal(code, 1, stdout);
  const listed = stdout
    .split("\n")
    .filter((l) => l.startsWith("  \""))
    .map((l) => l.trim());
  assert.deepEqual(listed, [
    '"Back-end table text"  src/thing.cpp:10',
    '"Inside a template"  web/src/page.js:10',
    '"Missing and joined"  src/thing.cpp:5',
    '"Not yet translated"  web/src/page.js:9',
    '"Other title"  web/src/page.js:8',
    '"Table title"  web/src/page.js:8',
    '"{count} repos in {org}"  web/src/page.js:14',
  ]);
  assert.match(stdout, /missing from the catalog \(7\)/);
  assert.match(stdout, /7 keys missing from the catalog, 0 entries unused/);
  assert.match(stdout, /check-catalog: failed/);

  const whole = await check(tree("complete", complete));
  assert.equal(whole.code, 0, whole.stdout);
  assert.match(whole.stdout, /catalog: 12 entries in 2 documents/);
  assert.match(whole.stdout, /used: 8 keys in the pages, 4 in the back end \(3 computed at run time/);
  assert.match(whole.stdout, /check-catalog: ok/);
});

test("fails for malformed entries and for uses whose placeholders do not match", async () => {
  const edit = (file, fn) => (t) => ({ ...complete(t), [file]: fn(complete(t)[file]) });
  const catalog = (fn) =>
    edit("web/i18n/strings.json", () => {
      const doc = mainDocument();
      fn(doc.strings);
      return JSON.stringify(doc);
    });
  const cases = [
    ["a key used but missing", edit("web/src/page.js", (t) => t + 'tr("Never written down");\n'),
      /missing from the catalog \(1\):\n {2}"Never written down" {2}web\/src\/page\.js:15/],
    ["a key marked in a back-end table but missing", edit("src/thing.cpp", (t) => t.replace("Back-end table text", "Other row")),
      /"Other row" {2}src\/thing\.cpp:10/],
    ["an entry no code uses", catalog((s) => (s["Left behind"] = every("x"))),
      /used by no code \(1\):\n {2}"Left behind" {2}web\/i18n\/strings\.json/],
    ["an entry reached only through an unmarked table", edit("web/src/page.js", (t) => t.replace('markKey("Table title")', '"Table title"')),
      /used by no code \(1\):\n {2}"Table title"/],
    ["a plural form the language needs left out", catalog((s) => delete s["{count} files"].ru.few),
      /"\{count\} files" ru: plural forms \{few\} missing/],
    ["a plural form the language does not use", catalog((s) => (s["{count} files"]["zh-Hans"] = { one: "{count} 个文件", other: "{count} 个文件" })),
      /"\{count\} files" zh-Hans: plural forms \{one\} are not used in this language/],
    ["one text where the language has two plural forms", catalog((s) => (s["{count} files"].hi = "{count} फ़ाइलें")),
      /"\{count\} files" hi: a plural entry needs the forms \{one, other\} here, not one text/],
    ["a value names a placeholder the key lacks", edit("web/src/page.js", (t) => t.replace("{ name }", "{ nme }")),
      /page\.js:7: "Hello \{name\}" is used with values \{nme\}, its placeholders are \{name\}/],
    ["a placeholder gets no value", edit("web/src/page.js", (t) => t + 'tr("Hello {name}");\n'),
      /page\.js:15: "Hello \{name\}" is used without values for its placeholders \{name\}/],
    ["the element helper's message has a placeholder", edit("web/src/page.js", (t) => t.replace('msg("Loading")', 'msg("Hello {name}")')),
      /page\.js:9: "Hello \{name\}" is used without values/],
    ["the element helper is given a plain text", edit("web/src/page.js", (t) => t.replace('msg("Loading")', '"Loading"')),
      /page\.js:9: "Loading" is shown as written in every language; give the element helper msg\("Loading"\)/],
    ["a tooltip is a plain text", edit("web/src/page.js", (t) => t.replace('title: "+"', 'title: "Add one"')),
      /page\.js:9: "Add one" is shown as written in every language/],
    ["a back-end pair with another name", edit("src/thing.cpp", (t) => t.replace('{{"error", e}}', '{{"err", e}}')),
      /thing\.cpp:4: "Network error: \{error\}" is used with values \{err\}, its placeholders are \{error\}/],
    ["a translation with other placeholders", catalog((s) => (s["Hello {name}"].fr = "Bonjour {nom}")),
      /"Hello \{name\}" fr: placeholders \{nom\} differ from the key's \{name\}/],
    ["a plural form without the count", catalog((s) => (s["{count} files"].ru = { one: "файл", other: "{count} файлов" })),
      /"\{count\} files" ru one: placeholders none differ from the key's \{count\}/],
    ["a language left out", catalog((s) => delete s["Open Nimbar"].ru), /"Open Nimbar": no ru/],
    ["an unknown language", catalog((s) => (s["Open Nimbar"].de = "Nimbar öffnen")), /"Open Nimbar": unknown language "de"/],
    ["an unknown plural category", catalog((s) => (s["{count} files"].fr = { several: "{count} fichiers" })), /unknown plural category "several"/],
    ["an English text", catalog((s) => (s["Open Nimbar"].en = "Open Nimbar")), /"Open Nimbar" en: English is the key itself/],
    ["an entry that is not an object", catalog((s) => (s.Loading = "Loading")), /"Loading": the entry is not an object/],
    ["a key in both documents", edit("web/i18n/strings-extra.json", (t) => JSON.stringify({ strings: { ...JSON.parse(t).strings, Loading: every("…") } })),
      /strings-extra\.json: "Loading" is also in web\/i18n\/strings\.json/],
    ["a duplicate key", edit("web/i18n/strings-extra.json", () => '{"strings": {"A": {}, "A": {}}}'), /cannot be read: duplicate key "A"/],
    ["a document that is not JSON", edit("web/i18n/strings.json", (t) => t.slice(0, -3)), /strings\.json: cannot be read/],
    ["no strings object", edit("web/i18n/strings-extra.json", () => '{"strings": []}'), /strings-extra\.json: has no "strings" object/],
  ];
  for (const [name, change, message] of cases) {
    const { code, stdout } = await check(tree(name.replace(/\W+/g, "-"), change));
    assert.equal(code, 1, `${name}\n${stdout}`);
    assert.match(stdout, message, name);
    assert.match(stdout, /check-catalog: failed/, name);
  }
});
