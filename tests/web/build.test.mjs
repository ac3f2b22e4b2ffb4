// The web build: the same sources give the same bytes, and sources that would break the pages'
// policy, their module graph or the rule that outside text is never HTML are refused.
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
const cmakeOut = process.env.PIMU_WEB_OUT || path.join(source, "build", "generated");
let work;

// A copy of the sources the build reads, so a test can change them.
function copyTree(to) {
  fs.mkdirSync(path.join(to, "web"), { recursive: true });
  for (const item of ["build.mjs", "package.json", "src", "styles", "pages", "tools", "i18n"]) {
    fs.cpSync(path.join(source, "web", item), path.join(to, "web", item), { recursive: true });
  }
  fs.symlinkSync(path.join(source, "web", "node_modules"), path.join(to, "web", "node_modules"));
  fs.cpSync(path.join(source, "config"), path.join(to, "config"), { recursive: true });
  return to;
}

// The command list is the one the CMake build wrote from the command table.
async function build(tree, out, commands = path.join(cmakeOut, "commands.json")) {
  return run(process.execPath, [path.join(tree, "web", "build.mjs"), "--out", out, "--commands", commands]);
}

function listFiles(dir) {
  return fs.readdirSync(dir, { recursive: true }).filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "pimu-webbuild-"));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

// The build CMake made, and a build of a copy of the same sources elsewhere, are byte for byte equal;
// a changed module then renames the modules that import it, and only those.
test("the same sources give the same bytes; a change renames exactly its importers", async () => {
  const tree = copyTree(path.join(work, "copy"));
  const copyOut = path.join(tree, "out");
  await build(tree, copyOut);
  const files = listFiles(cmakeOut).filter((f) => f === "assets_table.bin" || f === "assets_manifest.json" || f.startsWith("site" + path.sep) || f.startsWith("icons" + path.sep));
  assert.deepEqual(files, listFiles(copyOut).filter((f) => files.includes(f)));
  assert.equal(files.filter((f) => f.startsWith("site" + path.sep)).length, 46);
  for (const f of files) {
    assert.ok(fs.readFileSync(path.join(cmakeOut, f)).equals(fs.readFileSync(path.join(copyOut, f))), `${f} differs`);
  }
  const cpp = (dir) => fs.readFileSync(path.join(dir, "assets_table.cpp"), "utf8").split(dir).join("OUT");
  assert.equal(cpp(cmakeOut), cpp(copyOut));

  fs.appendFileSync(path.join(tree, "web", "src", "i18n.js"), "\nexport const CHANGED = 1;\n");
  const changedOut = path.join(tree, "changed");
  await build(tree, changedOut);
  const manifestOf = (dir) => JSON.parse(fs.readFileSync(path.join(dir, "assets_manifest.json"), "utf8"));
  const was = manifestOf(copyOut);
  const now = manifestOf(changedOut);
  // i18n itself and every module that imports it, directly or through another.
  const renamed = Object.keys(was.modules).filter((k) => was.modules[k] !== now.modules[k]).sort();
  assert.deepEqual(renamed, ["i18n", "island", "overlay", "settings", "shortcuts"]);
  // Their hashes in the policy change with them; the other four stay.
  assert.equal(now.scriptHashes.length, 9);
  assert.equal(now.scriptHashes.filter((h) => was.scriptHashes.includes(h)).length, 4);
});

test("sources that would break the pages are refused", async () => {
  const cases = [
    ["an inline script", "web/pages/index.html", (t) => t.replace("</head>", "<script>alert(1)</script>\n</head>"), /inline script/],
    ["a style attribute", "web/pages/pudlet.html", (t) => t.replace('<canvas id="pudlet">', '<canvas id="pudlet" style="left:0">'), /style attribute/],
    ["an undeclared import", "web/src/overlay.js", (t) => 'import "./sound.js";\n' + t, /overlay imports/],
    ["HTML from text", "web/src/island.js", (t) => t + "\nroot.innerHTML = location.hash;\n", /island writes HTML \(innerHTML\)/],
    ["a style attribute from script", "web/src/overlay.js", (t) => t + '\ndocument.body.setAttribute("style", "x");\n', /overlay sets a style attribute/],
    ["a missing import", "web/src/shortcuts.js", () => "export const nothing = 0;\n", /shortcuts imports/],
  ];
  for (const [name, file, change, message] of cases) {
    const tree = copyTree(path.join(work, name.replace(/\W+/g, "-")));
    const target = path.join(tree, file);
    fs.writeFileSync(target, change(fs.readFileSync(target, "utf8")));
    await assert.rejects(build(tree, path.join(tree, "out")), (e) => {
      assert.match(e.stderr, message, name);
      return true;
    });
  }
});

test("a command list that is missing or malformed is refused", async () => {
  const list = JSON.parse(fs.readFileSync(path.join(cmakeOut, "commands.json"), "utf8"));
  const cases = [
    ["no list", null, /no command list at/],
    ["a method twice", [...list, { ...list[1], command: "another_command" }], new RegExp(`names the method ${list[1].method} twice`)],
    ["a command twice", [...list, { ...list[1], method: "anotherMethod" }], new RegExp(`names the command ${list[1].command} twice`)],
    ["a record without its call", [...list.slice(1), { ...list[0], call: undefined }], /is not a command list/],
    ["keys that are not names", [{ ...list[0], keys: [1] }, ...list.slice(1)], /is not a command list/],
  ];
  const tree = copyTree(path.join(work, "lists"));
  for (const [name, records, message] of cases) {
    const file = path.join(tree, name.replace(/\W+/g, "-") + ".json");
    if (records) fs.writeFileSync(file, JSON.stringify(records));
    await assert.rejects(build(tree, path.join(tree, "out"), file), (e) => {
      assert.match(e.stderr, message, name);
      return true;
    });
  }
});
