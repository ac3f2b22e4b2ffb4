// Page modules import what the build makes from the C++ side by the name they give it in web/src: the
// command list is "./commands.json" beside bridge.js (web/build.mjs hands the bundler the build's file).
// Tests that load page modules unbundled in Node start with `node --import` of this file, which maps
// the same names onto the build's files for Node's loader.
import { register } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { isMainThread } from "node:worker_threads";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const webOut = process.env.PIMU_WEB_OUT || path.join(source, "build", "generated");
const GENERATED = new Map([
  [pathToFileURL(path.join(source, "web", "src", "commands.json")).href, pathToFileURL(path.join(webOut, "commands.json")).href],
]);

export async function resolve(specifier, context, next) {
  if (context.parentURL && (specifier.startsWith("./") || specifier.startsWith("../"))) {
    const url = GENERATED.get(new URL(specifier, context.parentURL).href);
    if (url) return { url, format: "json", shortCircuit: true };
  }
  return next(specifier, context);
}

// The hooks run on a loader thread of their own; only the main thread registers them.
if (isMainThread) register(import.meta.url);
