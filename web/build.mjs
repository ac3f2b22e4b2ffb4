// Builds the pages and the asset table that the program carries inside itself.
//
//   node web/build.mjs [--out DIR] [--commands FILE]
//
// DIR defaults to web/dist. FILE is the command list the build writes from the C++ command table
// (pimu_command_list, see src/app/command_list.hpp); it defaults to DIR/commands.json, where the CMake
// build puts it. The bridge imports it as "./commands.json" and gets this file bundled in.
//
// Writes into DIR:
//   site/              the built page files, exactly as they are served (46 files)
//   icons/             the window and bundle icons (32, 128 and 256 pixels)
//   assets_table.bin   every site file as one Brotli stream, one after another
//   assets_table.cpp   the table's index, the script hashes, the application configuration and the
//                      default window icon, compiled into the core; it embeds assets_table.bin
//   assets_manifest.json  the same index for tools and tests
//
// Everything is deterministic: the same sources give the same bytes.
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { makeSounds } from "./tools/sounds.mjs";
import { iconPng, iconRgba } from "./tools/icon.mjs";

// Compressions share the thread pool; give it one thread per core.
process.env.UV_THREADPOOL_SIZE ??= String(os.availableParallelism());

const WEB = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.dirname(WEB);
const SRC = path.join(WEB, "src");

// The nine script modules, leaves first, with the modules each one imports. A module's bytes hold
// its imports' tagged names, so tags are computed in this order.
export const MODULES = [
  ["bridge", []],
  ["i18n", []],
  ["sound", ["bridge"]],
  ["shortcuts", ["i18n"]],
  ["desktop-logic", ["sound"]],
  ["island", ["bridge", "sound", "i18n", "shortcuts", "desktop-logic"]],
  ["settings", ["bridge", "i18n", "shortcuts", "sound"]],
  ["overlay", ["bridge", "i18n"]],
  ["pudlet", ["bridge", "sound", "desktop-logic"]],
];
const STYLES = ["island", "settings", "overlay"];
const PAGES = [
  { file: "index.html", entry: "island", style: "island" },
  { file: "settings.html", entry: "settings", style: "settings" },
  { file: "overlay.html", entry: "overlay", style: "overlay" },
  { file: "pudlet.html", entry: "pudlet", style: null },
];
const STYLE_NONCE = "__PIMU_STYLE_NONCE__";
const EXTERNAL = "@pimu-module/";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".wav": "audio/wav",
};

function fail(message) {
  console.error("web build: " + message);
  process.exit(1);
}

function tagOf(bytes) {
  return createHash("sha256").update(bytes).digest("hex").slice(0, 10);
}

const depsOf = new Map(MODULES);

// Every module the entry imports, directly or through another, in first-seen order.
function preloadsOf(entry) {
  const seen = [];
  const visit = (name) => {
    for (const dep of depsOf.get(name)) {
      if (!seen.includes(dep)) {
        seen.push(dep);
        visit(dep);
      }
    }
  };
  visit(entry);
  return seen;
}

// Imports of another of the nine modules stay imports (of its tagged file); everything else of a
// module is bundled into it.
function modulesExternal(self) {
  return {
    name: "pimu-modules",
    setup(build) {
      build.onResolve({ filter: /\.js$/ }, (args) => {
        if (args.kind === "entry-point") return undefined;
        const target = path.resolve(args.resolveDir, args.path);
        const name = path.basename(target, ".js");
        if (path.dirname(target) === SRC && depsOf.has(name) && name !== self) {
          return { path: EXTERNAL + name, external: true };
        }
        return undefined;
      });
    },
  };
}

// The command list is not a source file: "./commands.json" beside the bridge is the file the build
// wrote from the command table.
function generatedFiles(commandsFile) {
  return {
    name: "pimu-generated",
    setup(build) {
      build.onResolve({ filter: /^\.\/commands\.json$/ }, (args) =>
        args.resolveDir === SRC ? { path: commandsFile } : undefined,
      );
    },
  };
}

// Every record has the shape the bridge reads; names of commands and methods appear once.
function readCommandList(file) {
  if (!fs.existsSync(file)) fail(`no command list at ${file}; the CMake build writes it (pimu_command_list)`);
  const list = JSON.parse(fs.readFileSync(file, "utf8"));
  const text = (v) => typeof v === "string" && v !== "";
  const good = (r) =>
    r && text(r.method) && text(r.command) && Array.isArray(r.keys) && r.keys.every(text) && (r.call === "soft" || r.call === "strict");
  if (!Array.isArray(list) || !list.every(good)) fail(`${file} is not a command list`);
  for (const field of ["method", "command"]) {
    const seen = new Set();
    for (const r of list) {
      if (seen.has(r[field])) fail(`${file} names the ${field} ${r[field]} twice`);
      seen.add(r[field]);
    }
  }
}

async function buildModule(name, tagged, commandsFile) {
  const result = await esbuild.build({
    entryPoints: [path.join(SRC, name + ".js")],
    bundle: true,
    format: "esm",
    target: "es2022",
    minify: true,
    charset: "utf8",
    legalComments: "none",
    write: false,
    metafile: true,
    logLevel: "silent",
    plugins: [generatedFiles(commandsFile), modulesExternal(name)],
  });
  const output = Object.values(result.metafile.outputs)[0];
  const imported = [...new Set(output.imports.filter((i) => i.external).map((i) => i.path.slice(EXTERNAL.length)))];
  const declared = depsOf.get(name);
  if (imported.length !== declared.length || !declared.every((d) => imported.includes(d))) {
    fail(`${name} imports [${imported.join(", ")}] but the module graph says [${declared.join(", ")}]`);
  }
  let text = result.outputFiles[0].text;
  for (const dep of declared) {
    text = text.split(JSON.stringify(EXTERNAL + dep)).join(JSON.stringify("./" + tagged.get(dep)));
  }
  if (text.includes(EXTERNAL)) fail(`${name} kept an import that was not rewritten`);
  // Pages build their DOM from data; outside text must never be parsed as HTML. And style attributes
  // are refused on pages with a style nonce: styles go through the CSSOM.
  const html = /\b(innerHTML|outerHTML|insertAdjacentHTML|createContextualFragment|parseFromString)\b|document\.write/.exec(text);
  if (html) fail(`${name} writes HTML (${html[0]}); build the DOM from nodes instead`);
  if (/setAttribute\(\s*["'`]style["'`]/.test(text)) fail(`${name} sets a style attribute; use the CSSOM instead`);
  return Buffer.from(text, "utf8");
}

async function buildStyle(name) {
  const result = await esbuild.build({
    entryPoints: [path.join(WEB, "styles", name + ".css")],
    bundle: true,
    minify: true,
    charset: "utf8",
    write: false,
    logLevel: "silent",
  });
  return Buffer.from(result.outputFiles[0].text, "utf8");
}

function buildPage(page, tagged) {
  let html = fs.readFileSync(path.join(WEB, "pages", page.file), "utf8");
  const entry = `<script type="module" crossorigin src="/assets/${tagged.get(page.entry)}"></script>`;
  const preloads = preloadsOf(page.entry)
    .map((m) => `<link rel="modulepreload" crossorigin href="/assets/${tagged.get(m)}">`)
    .join("\n");
  const styles = page.style ? `<link rel="stylesheet" crossorigin href="/assets/${tagged.get(page.style + ".css")}">` : "";
  html = html.replace("@ENTRY@", entry).replace("@PRELOADS@", preloads).replace("@STYLES@\n", styles ? styles + "\n" : "");
  if (/@[A-Z]+@/.test(html)) fail(`${page.file} has an unfilled slot`);
  // The policy allows scripts by hash only for the nine modules: a page has no inline script.
  if (/<script(?![^>]*\ssrc=)[^>]*>/i.test(html)) fail(`${page.file} has an inline script`);
  if (/\sstyle=/i.test(html)) fail(`${page.file} has a style attribute, which its nonce'd policy would block`);
  return Buffer.from(html, "utf8");
}

function readConfig() {
  const text = fs.readFileSync(path.join(ROOT, "config", "app.json"), "utf8");
  const config = JSON.parse(text);
  const island = (config.windows || []).find((w) => w.label === "island");
  if (!config.identity || !island || !config.security || !Array.isArray(config.security.csp) || !config.permissions) {
    fail("config/app.json lacks identity, the island window, the policy or the permissions");
  }
  if (text.includes(")PIMUJSON\"")) fail("config/app.json holds the raw-string delimiter");
  return text;
}

const brotli = promisify(zlib.brotliCompress);

// Compressions run side by side on the thread pool; the result does not depend on the order.
function compress(bytes, type) {
  return brotli(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_MODE]: type.startsWith("text/") ? zlib.constants.BROTLI_MODE_TEXT : zlib.constants.BROTLI_MODE_GENERIC,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function cString(text) {
  return JSON.stringify(text); // ASCII paths and types: JSON escapes are valid C++ escapes here
}

function cppSource({ entries, hashes, configText, icon, blobPath, blobTag }) {
  const rows = entries
    .map((e) => `    {${cString(e.path)}, ${cString(e.type)}, ${e.offset}u, ${e.stored}u, ${e.size}u},`)
    .join("\n");
  const iconRows = [];
  for (let i = 0; i < icon.length; i += 16) iconRows.push("    " + [...icon.subarray(i, i + 16)].join(", ") + ",");
  const asmPath = blobPath.replace(/\\/g, "/").replace(/"/g, '\\"');
  return `// Generated by web/build.mjs from web/ and config/app.json. Do not edit.
#include <cstddef>

#include "pages/assets_data.hpp"

// The compressed files, carried in the program's read-only data.
__asm__(".section .rodata.pimu_assets,\\"a\\",@progbits\\n"
        ".balign 16\\n"
        ".globl pimu_assets_blob\\n"
        "pimu_assets_blob:\\n"
        ".incbin \\"${asmPath}\\"\\n"
        ".globl pimu_assets_blob_end\\n"
        "pimu_assets_blob_end:\\n"
        ".byte 0\\n"
        ".previous\\n");

extern "C" const unsigned char pimu_assets_blob[];
extern "C" const unsigned char pimu_assets_blob_end[];

namespace pimu::assets::data {

// Changes with every change of the blob, so no compiler cache reuses an object of an older one.
extern const char blob_tag[] = ${cString(blobTag)};

extern const Entry entries[] = {
${rows}
};
extern const std::size_t entry_count = ${entries.length};

const unsigned char* blob() { return pimu_assets_blob; }
std::size_t blob_size() { return static_cast<std::size_t>(pimu_assets_blob_end - pimu_assets_blob); }

extern const char* const script_hashes[] = {
${hashes.map((h) => "    " + cString(h) + ",").join("\n")}
};
extern const std::size_t script_hash_count = ${hashes.length};

extern const char app_config_json[] = R"PIMUJSON(${configText})PIMUJSON";

extern const unsigned char window_icon_rgba[] = {
${iconRows.join("\n")}
};
extern const std::size_t window_icon_size = 32;

}  // namespace pimu::assets::data
`;
}

function writeIfChanged(file, bytes) {
  if (fs.existsSync(file) && fs.readFileSync(file).equals(Buffer.from(bytes))) return;
  fs.writeFileSync(file, bytes);
}

async function main() {
  const argv = process.argv.slice(2);
  const outIndex = argv.indexOf("--out");
  const out = path.resolve(outIndex >= 0 ? argv[outIndex + 1] : path.join(WEB, "dist"));
  const commandsIndex = argv.indexOf("--commands");
  const commandsFile = path.resolve(commandsIndex >= 0 ? argv[commandsIndex + 1] : path.join(out, "commands.json"));
  readCommandList(commandsFile);
  const site = path.join(out, "site");
  fs.rmSync(site, { recursive: true, force: true });
  fs.mkdirSync(path.join(site, "assets"), { recursive: true });
  fs.mkdirSync(path.join(site, "sounds"), { recursive: true });
  fs.mkdirSync(path.join(out, "icons"), { recursive: true });

  const files = []; // [site path, bytes]
  const tagged = new Map(); // module or "name.css" -> file name under /assets/
  const scripts = [];
  for (const [name] of MODULES) {
    const bytes = await buildModule(name, tagged, commandsFile);
    const file = `${name}-${tagOf(bytes)}.js`;
    tagged.set(name, file);
    scripts.push(bytes);
    files.push(["/assets/" + file, bytes]);
  }
  for (const name of STYLES) {
    const bytes = await buildStyle(name);
    const file = `${name}-${tagOf(bytes)}.css`;
    tagged.set(name + ".css", file);
    files.push(["/assets/" + file, bytes]);
  }
  const pages = PAGES.map((page) => ["/" + page.file, buildPage(page, tagged)]);
  const sounds = [...makeSounds()].map(([name, bytes]) => [`/sounds/${name}.wav`, bytes]);
  const all = [...pages, ["/pimu-icon.png", iconPng(256)], ...files, ...sounds];
  if (all.length !== 46) fail(`the asset table has ${all.length} entries, not 46`);

  const hashes = scripts.map((b) => `'sha256-${createHash("sha256").update(b).digest("base64")}'`).sort();

  const typed = all.map(([sitePath, bytes]) => {
    const type = CONTENT_TYPES[path.extname(sitePath)];
    if (!type) fail(`no content type for ${sitePath}`);
    fs.writeFileSync(path.join(site, sitePath), bytes);
    return [sitePath, bytes, type];
  });
  const compressed = await Promise.all(typed.map(([, bytes, type]) => compress(bytes, type)));
  const entries = [];
  const blobParts = [];
  let offset = 0;
  for (const [i, [sitePath, bytes, type]] of typed.entries()) {
    const stored = compressed[i];
    entries.push({ path: sitePath, type, offset, stored: stored.length, size: bytes.length });
    blobParts.push(stored);
    offset += stored.length;
  }
  const blob = Buffer.concat(blobParts);
  const blobPath = path.join(out, "assets_table.bin");
  writeIfChanged(blobPath, blob);

  writeIfChanged(path.join(out, "icons", "32x32.png"), iconPng(32));
  writeIfChanged(path.join(out, "icons", "128x128.png"), iconPng(128));
  writeIfChanged(path.join(out, "icons", "128x128@2x.png"), iconPng(256));

  const configText = readConfig();
  const cpp = cppSource({
    entries,
    hashes,
    configText,
    icon: iconRgba(32),
    blobPath,
    blobTag: createHash("sha256").update(blob).update(configText).digest("hex"),
  });
  writeIfChanged(path.join(out, "assets_table.cpp"), cpp);
  const manifest = { entries, scriptHashes: hashes, modules: Object.fromEntries(tagged) };
  writeIfChanged(path.join(out, "assets_manifest.json"), JSON.stringify(manifest, null, 2) + "\n");

  const decoded = entries.reduce((n, e) => n + e.size, 0);
  console.log(`web build: ${entries.length} assets, ${decoded} bytes, ${blob.length} stored`);
}

await main();
