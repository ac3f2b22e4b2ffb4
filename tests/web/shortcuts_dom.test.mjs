// The DOM helpers of the shared model in Chromium, on the settings page (whose policy carries a
// style nonce): outside text only ever becomes text, styles go through the CSSOM, and messages
// follow a language change.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, modulePath } from "./harness.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

async function withModel(body) {
  const { page, seen } = await harness.open("/settings.html");
  try {
    await page.evaluate(
      async ([model, i18n]) => {
        window.M = await import(model);
        window.I = await import(i18n);
      },
      [modulePath("shortcuts"), modulePath("i18n")],
    );
    await body(page);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

const PAYLOADS = [
  '<img src="x" onerror="window.__pwned = 1">',
  "<script>window.__pwned = 2</script>",
  '"><svg onload="window.__pwned = 3"></svg>',
  "<b>bold</b> &amp; &lt;i&gt;",
  "</textarea><iframe srcdoc=\"<script>parent.__pwned = 4</script>\"></iframe>",
];

test("payloads given to el, icon and dot render as text, never as markup", async () => {
  await withModel(async (page) => {
    const result = await page.evaluate(async (payloads) => {
      const { el, icon, dot, clear } = M;
      const box = el("section", { id: "box" });
      document.body.append(box);
      const out = [];
      for (const p of payloads) {
        clear(box);
        const made = [
          el("div", { class: p, title: p, "data-x": p, text: p }),
          el("p", null, p, [p, [p]], null, false, 12),
          el("a", { href: "#", onclick: p, onmouseover: p, ONFOCUS: p }, p),
          el("span", { title: I.msg(p) }, I.msg(p)),
          icon(p, 16),
          icon("gear", 20, { fill: p }),
          dot(p, 9),
        ];
        box.append(...made);
        const a = made[2];
        a.dispatchEvent(new MouseEvent("click", { bubbles: true }));
        a.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
        out.push({
          tags: [...box.querySelectorAll("*")].map((n) => n.localName),
          divText: made[0].textContent,
          divTitle: made[0].getAttribute("title"),
          divClass: made[0].className,
          pText: made[1].textContent,
          aAttributes: a.getAttributeNames(),
          spanText: made[3].textContent,
          spanTitle: made[3].getAttribute("title"),
          iconPath: made[4].querySelector("path").getAttribute("d"),
        });
      }
      // Give any handler or resource a chance to run.
      await new Promise((resolve) => setTimeout(resolve, 200));
      return { out, pwned: window.__pwned ?? null };
    }, PAYLOADS);

    assert.equal(result.pwned, null);
    result.out.forEach((r, i) => {
      const p = PAYLOADS[i];
      assert.deepEqual(r.tags, ["div", "p", "a", "span", "svg", "path", "svg", "path", "i"], p);
      assert.equal(r.divText, p);
      assert.equal(r.divTitle, p);
      assert.equal(r.divClass, p);
      assert.equal(r.pText, p + p + p + "12");
      // A handler given as text is never written: it would be script.
      assert.deepEqual(r.aAttributes, ["href"], p);
      assert.equal(r.spanText, p);
      assert.equal(r.spanTitle, p);
      assert.equal(r.iconPath, p);
    });
  });
});

test("el: listeners, flags, styles through the CSSOM, icons and dots", async () => {
  await withModel(async (page) => {
    const r = await page.evaluate(() => {
      const { el, icon, dot, clear, ICONS } = M;
      let clicks = 0;
      const button = el("button", { onClick: () => clicks++, disabled: false, hidden: null, "aria-pressed": true, tabindex: 0, style: "width: 37px; height: 11px" }, "Go");
      document.body.append(button);
      button.click();
      const stroked = icon("chevronRight", 18, { stroke: 2.5 });
      const filled = icon("gear", undefined, { evenOdd: true });
      const d = dot("#ff0000");
      document.body.append(d);
      const list = el("ul", null, el("li", null, "a"), el("li", null, "b"));
      clear(list);
      return {
        clicks,
        attributes: button.getAttributeNames().sort(),
        pressed: button.getAttribute("aria-pressed"),
        width: getComputedStyle(button).width,
        stroked: ["width", "height", "viewBox", "aria-hidden"].map((n) => stroked.getAttribute(n)).concat(
          ["fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin"].map((n) => stroked.firstChild.getAttribute(n)),
        ),
        strokedPath: stroked.firstChild.getAttribute("d") === ICONS.chevronRight,
        filled: [filled.getAttribute("width"), filled.firstChild.getAttribute("fill"), filled.firstChild.getAttribute("fill-rule")],
        icons: Object.keys(ICONS).length,
        dot: [d.localName, d.className, getComputedStyle(d).width, getComputedStyle(d).backgroundColor, getComputedStyle(d).borderRadius],
        emptied: list.childNodes.length,
      };
    });
    assert.equal(r.clicks, 1);
    // No style attribute reaches the markup as such; the policy would refuse it on this page.
    assert.deepEqual(r.attributes, ["aria-pressed", "style", "tabindex"]);
    assert.equal(r.pressed, "");
    assert.equal(r.width, "37px");
    assert.deepEqual(r.stroked, ["18", "18", "0 0 24 24", "true", "none", "currentColor", "2.5", "round", "round"]);
    assert.equal(r.strokedPath, true);
    assert.deepEqual(r.filled, ["14", "currentColor", "evenodd"]);
    assert.equal(r.icons, 46);
    assert.deepEqual(r.dot, ["i", "dot", "7px", "rgb(255, 0, 0)", "50%"]);
    assert.equal(r.emptied, 0);
  });
});

test("messages placed by el follow a language change unless something else rewrote them", async () => {
  await withModel(async (page) => {
    const r = await page.evaluate(() => {
      const { el } = M;
      I.setLanguage("en");
      const kept = el("button", { title: I.msg("Weekly recap") }, I.msg("Pause"));
      const textAttr = el("h2", { text: I.msg("Weekly recap") });
      const rewritten = el("span", null, I.msg("Quit"));
      const plain = el("span", { text: "Pause" }, "Pause");
      document.body.append(kept, textAttr, rewritten, plain);
      const before = M.retranslationRecords();
      rewritten.firstChild.data = "3 files";
      I.setLanguage("es");
      const es = [kept.textContent, kept.title, textAttr.textContent, rewritten.textContent, plain.textContent];
      I.setLanguage("en");
      const en = [kept.textContent, kept.title, textAttr.textContent, rewritten.textContent];
      return { before, after: M.retranslationRecords(), es, en };
    });
    // The Spanish texts come from the catalog; the rewritten node and plain strings stay as they are.
    assert.equal(r.before - r.after, 1);
    assert.equal(r.es[3], "3 files");
    assert.equal(r.es[4], "PausePause");
    assert.deepEqual(r.es.slice(0, 3), ["Pausar", "Resumen semanal", "Resumen semanal"]);
    assert.deepEqual(r.en, ["Pause", "Weekly recap", "Weekly recap", "3 files"]);
  });
});
