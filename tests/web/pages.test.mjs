// The four pages loaded by Chromium from the program's asset table, with their real policy.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Harness, manifest } from "./harness.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

// Each page, what its document must hold, and the modules it preloads (in order).
const PAGES = [
  {
    path: "/index.html",
    title: "Pimu",
    entry: "island",
    preloads: ["bridge", "sound", "i18n", "shortcuts", "desktop-logic"],
    styles: ["island.css"],
    check: () => document.getElementById("root") !== null && document.body.children.length === 1,
  },
  {
    path: "/settings.html",
    title: "Settings — Pimu",
    entry: "settings",
    preloads: ["bridge", "i18n", "shortcuts", "sound"],
    styles: ["settings.css"],
    // The nonce'd inline style block applies: the body is painted before the style sheet matters.
    check: () =>
      document.body.classList.contains("settings-window") &&
      getComputedStyle(document.body).backgroundColor ===
        (matchMedia("(prefers-color-scheme: light)").matches ? "rgb(242, 242, 247)" : "rgb(11, 12, 14)") &&
      // "Loading…" until the page has built the window in its place.
      ((document.querySelector("#settings-root > p")?.textContent === "Loading…" &&
        getComputedStyle(document.querySelector("#settings-root > p")).paddingTop === "24px") ||
        document.querySelector("#settings-root > .sidebar") !== null),
  },
  {
    path: "/overlay.html",
    title: "Pimu",
    entry: "overlay",
    preloads: ["bridge", "i18n"],
    styles: ["overlay.css"],
    check: () =>
      document.body.classList.contains("overlay") &&
      ["edge", "ring", "cursor", "face", "label", "ripple", "pill", "dot", "status", "stop"].every((id) =>
        document.getElementById(id),
      ) &&
      document.getElementById("stop").textContent === "Stop Pimu",
  },
  {
    path: "/pudlet.html",
    title: "Pimu",
    entry: "pudlet",
    preloads: ["bridge", "sound", "desktop-logic"],
    styles: [],
    check: () => {
      const canvas = document.getElementById("pudlet");
      const style = getComputedStyle(canvas);
      return (
        style.width === "120px" &&
        style.height === "120px" &&
        style.transitionDuration === "0.45s" &&
        getComputedStyle(document.body).overflow === "hidden"
      );
    },
  },
];

for (const shell of [true, false]) {
  describe(shell ? "inside the recorded shell" : "in a plain browser", () => {
    for (const p of PAGES) {
      test(`${p.path} loads under its own policy`, async () => {
        const { page, response, seen } = await harness.open(p.path, { shell });
        try {
          assert.equal(response.status(), 200);
          const policy = response.headers()["content-security-policy"];
          assert.match(policy, /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; style-src /);
          for (const h of manifest.scriptHashes) assert.ok(policy.includes(h), `policy lacks ${h}`);

          assert.equal(await page.title(), p.title);
          assert.ok(await page.evaluate(p.check), "the document is not as the page describes it");

          // Entry, preloads and styles, as the document declares them.
          const declared = await page.evaluate(() => ({
            entry: [...document.querySelectorAll('script[type="module"]')].map((s) => [s.getAttribute("src"), s.crossOrigin]),
            preloads: [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.getAttribute("href")),
            styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
            inline: document.querySelectorAll("script:not([src])").length,
          }));
          assert.deepEqual(declared.entry, [["/assets/" + manifest.modules[p.entry], "anonymous"]]);
          assert.deepEqual(declared.preloads, p.preloads.map((m) => "/assets/" + manifest.modules[m]));
          assert.deepEqual(declared.styles, p.styles.map((m) => "/assets/" + manifest.modules[m]));
          assert.equal(declared.inline, 0);

          // Every script the page loads is served as JavaScript.
          for (const url of [...declared.preloads, declared.entry[0][0]]) {
            const r = seen.responses.find((x) => x.url() === harness.origin + url);
            assert.ok(r, `${url} was not fetched`);
            assert.equal(r.status(), 200);
            assert.equal(r.headers()["content-type"], "text/javascript; charset=utf-8");
          }

          assert.equal(await page.evaluate(() => document.querySelector('script[type="module"]') !== null), true);
          assert.deepEqual(await page.evaluate(() => window.__violations), []);
          assert.deepEqual(seen.errors, []);
          assert.deepEqual(seen.console.filter((m) => m.type === "error"), []);
        } finally {
          await page.close();
        }
      });
    }
  });
}

test("the policy is enforced: an injected inline script is refused and reported", async () => {
  const { page } = await harness.open("/index.html");
  try {
    const ran = await page.evaluate(async () => {
      window.__ran = false;
      const s = document.createElement("script");
      s.textContent = "window.__ran = true";
      document.head.append(s);
      const el = document.createElement("div");
      el.setAttribute("style", "color: red");
      document.body.append(el);
      await new Promise((r) => setTimeout(r, 50));
      return window.__ran;
    });
    assert.equal(ran, false);
    const violations = await page.evaluate(() => window.__violations);
    assert.ok(violations.some((v) => v.directive.startsWith("script-src")), JSON.stringify(violations));
  } finally {
    await page.close();
  }
});

test("the icon and all 29 sounds decode in the browser", async () => {
  const { page } = await harness.open("/index.html");
  try {
    const sounds = manifest.entries.filter((e) => e.path.startsWith("/sounds/")).map((e) => e.path);
    assert.equal(sounds.length, 29);
    const result = await page.evaluate(async (paths) => {
      const img = new Image();
      img.src = "/pimu-icon.png";
      await img.decode();
      const ctx = new OfflineAudioContext(2, 48000, 48000);
      const out = {};
      for (const p of paths) {
        const r = await fetch(p);
        const buffer = await ctx.decodeAudioData(await r.arrayBuffer());
        out[p] = { type: r.headers.get("content-type"), channels: buffer.numberOfChannels, rate: buffer.sampleRate, seconds: buffer.duration };
      }
      return { icon: [img.naturalWidth, img.naturalHeight], sounds: out };
    }, sounds);
    assert.deepEqual(result.icon, [256, 256]);
    const lengths = {
      peek: 0.446, open: 0.503, close: 0.429, hover: 0.084, blip: 0.102, slap: 0.602, annoyed: 0.592, dizzy: 0.982,
      greet: 0.751, work: 0.376, finish: 1.159, error: 0.838, approval: 0.877, question: 0.704, approve: 0.596,
      gulp: 0.749, tick: 0.072, send: 0.479, love: 0.791, pop: 0.38, proud: 0.864, wink: 0.213, yawn: 0.73,
      attach: 0.903, think: 0.44, search: 0.457, rate: 0.674, sleep: 0.453, greeting: 4.173,
    };
    for (const [p, s] of Object.entries(result.sounds)) {
      const name = p.slice("/sounds/".length, -".wav".length);
      assert.equal(s.type, "audio/wav", p);
      assert.equal(s.channels, 2, p);
      assert.equal(s.rate, 48000, p);
      assert.ok(Math.abs(s.seconds - lengths[name]) <= 0.001, `${p}: ${s.seconds} s`);
    }
  } finally {
    await page.close();
  }
});

test("styles set by page code pass the nonce'd policy of the settings and pet pages", async () => {
  for (const path of ["/settings.html", "/pudlet.html"]) {
    const { page } = await harness.open(path);
    try {
      const width = await page.evaluate(async (p) => {
        const { el } = await import(p);
        const node = el("div", { style: "width: 7px; height: 3px" }, "text");
        document.body.append(node);
        await new Promise((r) => setTimeout(r, 20));
        return getComputedStyle(node).width;
      }, "/assets/" + manifest.modules.shortcuts);
      assert.equal(width, "7px", path);
      assert.deepEqual(await page.evaluate(() => window.__violations), [], path);
    } finally {
      await page.close();
    }
  }
});
