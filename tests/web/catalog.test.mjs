// scripts/check-catalog on small trees: which uses it reads from page and back-end sources, that
// missing translations are listed without failing, and which faults fail it.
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
        ar: { zero: "{count} ملفات", one: "ملف واحد", two: "ملفان", few: "{count} ملفات", many: "{count} ملفًا", other: "{count} ملف" },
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

test("reads the keys the pages and the back end use and lists those without translations", async () => {
  const { code, stdout } = await check(tree("good"));
  assert.equal(code, 0, stdout);
  const missing = stdout
    .split("\n")
    .filter((l) => l.startsWith("  "))
    .map((l) => l.trim());
  assert.deepEqual(missing, [
    '"Inside a template"  web/src/page.js:10',
    '"Missing and joined"  src/thing.cpp:5',
    '"Not yet translated"  web/src/page.js:9',
    '"Other title"  web/src/page.js:8',
    '"Table title"  web/src/page.js:8',
    '"{count} repos in {org}"  web/src/page.js:14',
  ]);
  assert.match(stdout, /catalog: 5 entries in 2 documents/);
  assert.match(stdout, /used: 8 keys in the pages, 3 in the back end \(3 computed at run time, not checked\)/);
  assert.match(stdout, /check-catalog: ok/);
});

test("fails for malformed entries and for uses whose placeholders do not match", async () => {
  const edit = (file, fn) => (t) => ({ ...t, [file]: fn(t[file]) });
  const catalog = (fn) =>
    edit("web/i18n/strings.json", () => {
      const doc = mainDocument();
      fn(doc.strings);
      return JSON.stringify(doc);
    });
  const cases = [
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
    ["a key in both documents", edit("web/i18n/strings-extra.json", () => JSON.stringify({ strings: { Loading: every("…") } })),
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
