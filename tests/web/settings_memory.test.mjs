// The Memory page of the settings window in Chromium over the recorded shell: the list by
// category with its search and delete by index, the import with its preview, the fixed prompt
// copied byte for byte, "Copy all" and "Forget everything" with its confirmation.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness } from "./harness.mjs";
import { withSettings } from "./settings_support.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

const ENTRIES = [
  { category: "Notes", text: "Spare key under the mat", date: "2026-01-02", source: "you" },
  { category: "Identity", text: "Name is Ada", date: "unknown", source: "chatgpt" },
  { category: "Career", text: "Flies small PLANES", date: "2025-03-04", source: "import" },
  { category: "Identity", text: "Lives in Oslo", date: "2024-05-06", source: "you" },
  { category: "Hobbies", text: "hidden: not a category", date: "unknown", source: "you" },
];
const memory = (extra = {}) => ({ storage: { "pimu.settings.page": "memory" }, answers: { memory_list: { ok: ENTRIES }, ...extra } });

// Records what the page copies, in place of the system clipboard.
function recordCopies(s) {
  return s.page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t) => void window.__copied.push(t) }, configurable: true });
  });
}

const listed = (s) =>
  s.page.evaluate(() =>
    [...document.querySelectorAll(".memory-list > *")].map((n) => (n.tagName === "H3" ? "# " + n.textContent : n.querySelector(".memory-text span").textContent + " | " + n.querySelector(".hint").textContent)),
  );

test("the memory page is in the side bar, and the list groups, filters and deletes by the full list's index", async () => {
  await withSettings(harness, memory(), async (s) => {
    assert.deepEqual(await s.visiblePages(), ["memory"]);
    assert.deepEqual(await s.text(".page-body[data-page=memory] .subtitle"), ["What Pimu knows about you, on this computer"]);
    await s.until(() => document.querySelectorAll(".memory-entry").length === 4);
    assert.deepEqual(await listed(s), [
      "# Identity · 2",
      "Name is Ada | Chatgpt",
      "Lives in Oslo | 2024-05-06 · Told to Pimu",
      "# Career · 1",
      "Flies small PLANES | 2025-03-04 · Imported",
      "# Notes · 1",
      "Spare key under the mat | 2026-01-02 · Told to Pimu",
    ]);
    // Upper-case search text matches regardless of case; each keystroke asks for the list again.
    const asked = (await s.calls("memory_list")).length;
    await s.page.fill('.page-body[data-page=memory] input[type="search"]', "  PLANES ");
    await s.until(() => document.querySelectorAll(".memory-entry").length === 1);
    assert.deepEqual(await listed(s), ["# Career · 1", "Flies small PLANES | 2025-03-04 · Imported"]);
    assert.equal((await s.calls("memory_list")).length, asked + 1);
    // The index is the entry's place in the whole list, not in the filtered one.
    await s.page.click(".memory-entry .forget");
    await s.until(() => __shellRecord.calls.some((c) => c.command === "memory_delete"));
    assert.deepEqual(await s.calls("memory_delete"), [{ index: 2 }]);
    assert.equal(await s.page.getAttribute(".memory-entry .forget", "title"), "Forget this");
  });
});

test("an empty memory says how to fill it", async () => {
  await withSettings(harness, memory({ memory_list: { ok: [] } }), async (s) => {
    await s.until(() => document.querySelector(".memory-list .hint"));
    assert.deepEqual(await s.text(".memory-list .hint"), ["Nothing yet. Tell Pimu “remember that…”, or import from another AI above."]);
  });
});

test("copy prompt copies the fixed prompt and shows Copied for 1.8 s; copy all copies the export", async () => {
  await withSettings(harness, { ...memory({ memory_export: { ok: "## Notes\n[2026-01-02] - Spare key" } }), clock: true }, async (s) => {
    await recordCopies(s);
    // The page's first primary button; its label changes while "Copied" shows.
    const copyPrompt = s.page.locator(".page-body[data-page=memory] .btn.primary").first();
    assert.equal(await copyPrompt.textContent(), "Copy prompt");
    await copyPrompt.click();
    await s.until(() => window.__copied.length === 1);
    const [prompt] = await s.page.evaluate(() => window.__copied);
    assert.equal(prompt.length, 1349);
    assert.ok(prompt.startsWith("Export all of my stored memories and any context you've learned about me"));
    assert.ok(prompt.includes('— tone, format, style, "always do X", "never do Y", and corrections'));
    assert.ok(prompt.endsWith("## Output:\n- Wrap the entire export in a single code block for easy copying.\n- After the code block, state whether this is the complete set or if more remain."));
    assert.equal(prompt.split("\n\n").length, 12);
    assert.equal(await copyPrompt.textContent(), "Copied");
    await s.run(1799);
    assert.equal(await copyPrompt.textContent(), "Copied");
    await s.run(1);
    assert.equal(await copyPrompt.textContent(), "Copy prompt");

    await s.page.click(".page-body[data-page=memory] button:text('Copy all')");
    await s.until(() => window.__copied.length === 2);
    assert.equal((await s.page.evaluate(() => window.__copied))[1], "## Notes\n[2026-01-02] - Spare key");

    await s.page.click(".page-body[data-page=memory] button:text('Claude')");
    assert.deepEqual(await s.calls("open_url"), [{ url: "https://claude.ai/new" }]);
  });
});

test("forget everything asks first and clears only when confirmed", async () => {
  await withSettings(harness, memory(), async (s) => {
    const answers = [false, true];
    const messages = [];
    s.page.on("dialog", (d) => {
      messages.push(d.message());
      return answers.shift() ? d.accept() : d.dismiss();
    });
    const forget = ".page-body[data-page=memory] button:text('Forget everything')";
    await s.page.click(forget);
    assert.deepEqual(await s.calls("memory_clear"), []);
    await s.answer("memory_clear", { ok: null });
    await s.answer("memory_list", { ok: [] });
    await s.page.click(forget);
    await s.until(() => document.querySelector(".memory-list .hint"));
    assert.equal((await s.calls("memory_clear")).length, 1);
    assert.deepEqual(messages, ["Forget everything Pimu remembers about you? This can't be undone.", "Forget everything Pimu remembers about you? This can't be undone."]);
  });
});

test("the import previews what it found, adds it, and shows a failure's text", async () => {
  const two = "## Identity\n- Ada\n- Oslo\n## Projects\n- pimu";
  const preview = {
    byArg: "text",
    plans: {
      [two]: { ok: [{ category: "Identity", text: "Ada" }, { category: "Identity", text: "Oslo" }, { category: "Projects", text: "pimu" }] },
      "- one note": { ok: [{ category: "Notes", text: "one note" }] },
      "just prose": { ok: [] },
    },
  };
  await withSettings(harness, memory({ memory_import_preview: preview, memory_import: { ok: 3 } }), async (s) => {
    const area = ".page-body[data-page=memory] textarea";
    const add = s.page.locator(".page-body[data-page=memory] button", { hasText: "Add to Pimu's memory" });
    const found = () => s.page.textContent(".memory-found");
    assert.equal(await add.isDisabled(), true);
    const cases = [
      [two, "Found 3 memories: 2 identity, 1 projects.", false],
      ["- one note", "Found 1 memory: 1 notes.", false],
      ["just prose", "Nothing found yet: paste the whole answer, with its section headers.", true],
      ["   ", "", true],
    ];
    for (const [text, hint, disabled] of cases) {
      await s.page.fill(area, text);
      await s.until(([h]) => document.querySelector(".memory-found").textContent === h, [hint]);
      assert.equal(await found(), hint, text);
      assert.equal(await add.isDisabled(), disabled, text);
    }
    // The source menu goes with the preview and the import.
    await s.page.selectOption(".page-body[data-page=memory] select", "gemini");
    await s.page.fill(area, two);
    await s.until(() => document.querySelector(".memory-found").textContent.startsWith("Found 3"));
    assert.deepEqual((await s.calls("memory_import_preview")).at(-1), { text: two, source: "gemini" });
    const listsBefore = (await s.calls("memory_list")).length;
    await add.click();
    await s.until(() => document.querySelector(".page-body[data-page=memory] .notice"));
    assert.deepEqual(await s.calls("memory_import"), [{ text: two, source: "gemini" }]);
    assert.deepEqual(await s.text(".page-body[data-page=memory] .notice.ok"), ["Added 3 new memories."]);
    assert.equal(await s.page.inputValue(area), "");
    assert.equal(await found(), "");
    assert.equal(await add.isDisabled(), true);
    await s.until(([n]) => __shellRecord.calls.filter((c) => c.command === "memory_list").length > n, [listsBefore]);

    await s.answer("memory_import", { fail: "Error: Permission denied" });
    await s.page.fill(area, two);
    await s.until(() => document.querySelector(".memory-found").textContent !== "");
    await add.click();
    await s.until(() => document.querySelector(".page-body[data-page=memory] .notice.err"));
    assert.deepEqual(await s.text(".page-body[data-page=memory] .notice"), ["Permission denied"]);
  });
});

test("the page in other languages: its texts translated, the counts in each language's plural forms, Arabic right to left", async () => {
  const notes = (n) => ({ ok: Array.from({ length: n }, (_, i) => ({ category: "Notes", text: "note " + i })) });
  const preview = { byArg: "text", plans: { one: notes(1), two: notes(2), five: notes(5), many: notes(21) } };
  const cases = [
    ["ru", "ltr", "Что помнит Pimu", { one: "Найдено 1 воспоминание: 1 заметки.", five: "Найдено 5 воспоминаний: 5 заметки.", many: "Найдено 21 воспоминание: 21 заметки." }],
    ["ar", "rtl", "ما يتذكره Pimu", { one: "عُثر على ذكرى واحدة (1): 1 ملاحظات.", two: "عُثر على ذكريين (2): 2 ملاحظات.", five: "عُثر على 5 ذكريات: 5 ملاحظات." }],
    ["fr", "ltr", "Ce dont Pimu se souvient", { one: "1 souvenir trouvé : 1 notes.", five: "5 souvenirs trouvés : 5 notes." }],
    ["en", "ltr", "What Pimu remembers", { one: "Found 1 memory: 1 notes.", five: "Found 5 memories: 5 notes." }],
  ];
  for (const [language, dir, heading, found] of cases) {
    await withSettings(harness, { settings: { language }, ...memory({ memory_import_preview: preview }) }, async (s) => {
      const page = ".page-body[data-page=memory]";
      assert.equal(await s.page.evaluate(() => document.documentElement.dir || "ltr"), dir, language);
      assert.ok((await s.text(page + " h2, " + page + " .section-title, " + page + " h3")).some((t) => t.includes(heading)), language);
      // A user's own text keeps its own direction.
      assert.equal(await s.page.getAttribute(page + " .memory-text span", "dir"), "auto");
      for (const [text, expected] of Object.entries(found)) {
        await s.page.fill(page + " textarea", text);
        await s.until(([e]) => document.querySelector(".memory-found").textContent === e, [expected]);
      }
    });
  }
});

test("the list is read again each time the window shows: a fact remembered while it was hidden appears", async () => {
  await withSettings(harness, memory({ memory_list: { ok: [] } }), async (s) => {
    await s.until(() => document.querySelector(".memory-list")?.textContent.startsWith("Nothing yet."));
    await s.answer("memory_list", { ok: [ENTRIES[0]] });
    // Still the list as drawn while the window stays as it is.
    assert.equal(await s.page.evaluate(() => document.querySelectorAll(".memory-entry").length), 0);
    await s.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await s.until(() => document.querySelectorAll(".memory-entry").length === 1);
    assert.deepEqual(await listed(s), ["# Notes · 1", "Spare key under the mat | 2026-01-02 · Told to Pimu"]);
  });
});

test("× forgets the entry clicked even when the list changed since it was drawn", async () => {
  const flies = ENTRIES[2];
  const remembered = { category: "Notes", text: "Parks on level 3", date: "2026-02-01", source: "you" };
  const cases = [
    // [the list when × is clicked, the delete sent]
    ["unchanged", ENTRIES, [{ index: 2 }]],
    ["one remembered in front meanwhile", [remembered, ...ENTRIES], [{ index: 3 }]],
    ["one before it forgotten meanwhile", ENTRIES.filter((_, i) => i !== 0), [{ index: 1 }]],
    ["itself forgotten meanwhile", ENTRIES.filter((e) => e !== flies), []],
  ];
  for (const [name, now, sent] of cases) {
    await withSettings(harness, memory(), async (s) => {
      await s.page.fill('.page-body[data-page=memory] input[type="search"]', "planes");
      await s.until(() => document.querySelectorAll(".memory-entry").length === 1);
      await s.answer("memory_list", { ok: now });
      const asked = (await s.calls("memory_list")).length;
      await s.page.click(".memory-entry .forget");
      // The list is drawn again after the click, whatever was deleted.
      await s.until((n) => __shellRecord.calls.filter((c) => c.command === "memory_list").length >= n + 2, asked);
      assert.deepEqual(await s.calls("memory_delete"), sent, name);
    });
  }
});

test("copy prompt clicked twice shows Copied for 1.8 s after the second click, then its own words", async () => {
  await withSettings(harness, { ...memory(), clock: true }, async (s) => {
    await recordCopies(s);
    const copyPrompt = s.page.locator(".page-body[data-page=memory] .btn.primary").first();
    await copyPrompt.click();
    await s.until(() => window.__copied.length === 1);
    await s.run(1000);
    await copyPrompt.click();
    await s.until(() => window.__copied.length === 2);
    await s.run(1799);
    assert.equal(await copyPrompt.textContent(), "Copied");
    await s.run(1);
    assert.equal(await copyPrompt.textContent(), "Copy prompt");
  });
});

test("what a model saved itself says so, beside what the user told Pimu", async () => {
  const saved = [
    { category: "Instructions", text: "Answer in French", date: "2026-03-01", source: "you" },
    { category: "Instructions", text: "Run the setup script first", date: "2026-03-02", source: "model" },
  ];
  await withSettings(harness, { storage: { "pimu.settings.page": "memory" }, answers: { memory_list: { ok: saved } } }, async (s) => {
    await s.until(() => document.querySelectorAll(".memory-entry").length === 2);
    assert.deepEqual(await listed(s), [
      "# Instructions · 2",
      "Answer in French | 2026-03-01 · Told to Pimu",
      "Run the setup script first | 2026-03-02 · Saved by Pimu AI",
    ]);
  });
});
