// The island's chat in Chromium under a controlled clock: the answer text renderer as a table of
// inputs and the DOM they give (hostile links and HTML included), the sentence splitter as a table,
// copying, and the chat view built from the page's own modules over the recorded shell: sending,
// streaming (one render per frame), steps, stopping, the saved chats' day groups and the model
// picker's answers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, serveSources } from "./harness.mjs";

const harness = new Harness();
// 2026-03-10 12:00 local time: the history groups are counted from local midnight.
const NOON = new Date(2026, 2, 10, 12, 0, 0).getTime();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: NOON - 60_000 });
  await harness.context.clock.pauseAt(NOON);
});
after(() => harness.stop());

// A page with the island controller and the chat view built as the island's boot builds them.
async function withChat(body, { settings = {}, answers = {} } = {}) {
  const { page, seen } = await harness.open("/chat.html", {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), answers);
      await serveSources(harness, p, "/chat.html");
    },
  });
  try {
    await page.evaluate(async (settings) => {
      const [{ IslandController }, { ChatView, listenChatEvents }, shortcuts, sound, { onEvent }, md, sentences, history] = await Promise.all([
        import("/src/island/controller.js"),
        import("/src/island/chat-view.js"),
        import("/src/shortcuts.js"),
        import("/src/sound.js"),
        import("/src/bridge.js"),
        import("/src/island/markdown.js"),
        import("/src/island/sentences.js"),
        import("/src/island/chat-history.js"),
      ]);
      const store = shortcuts.store;
      Object.assign(store.settings, settings);
      store.loadIntegrationTasks();
      window.store = store;
      window.md = md;
      window.sentences = sentences;
      window.groups = history;
      window.island = new IslandController(document.getElementById("root"));
      window.chat = new ChatView(window.island);
      await listenChatEvents(window.chat, onEvent);
      window.__sounds = [];
      sound.soundPlayer.play = (name) => window.__sounds.push(name);
      window.__renders = 0;
      const render = window.chat.renderStream.bind(window.chat);
      window.chat.renderStream = () => {
        window.__renders++;
        render();
      };
      window.island.setView("prompt");
    }, settings);
    const chat = new ChatPage(page);
    await chat.run(300);
    await page.evaluate(() => window.__sounds.splice(0));
    await body(chat);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

class ChatPage extends ShellPage {
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  settle(command, plan) {
    return this.page.evaluate(([c, p]) => __shellRecord.settle(c, p), [command, plan]);
  }
  bubbles() {
    return this.page.evaluate(() => store.chatHistory.map((b) => [b.role, b.content]));
  }
  shown() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll(".chat-log > *")].map((n) => n.className.replace(/^bubble /, "") + ":" + (n.classList.contains("typing") ? "" : n.firstChild?.textContent ?? "")),
    );
  }
  async ask(text) {
    await this.page.fill(".chat-input", text);
    await this.page.press(".chat-input", "Enter");
  }
  // Lets the page's pending promise chains run (the clock is paused: no timers).
  flush() {
    return this.page.evaluate(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
  }
}

// ---- the answer text renderer ------------------------------------------------------------------------

// The rendered DOM as nested arrays: [name, ...children], text as strings. Names: the tag, "h<level>",
// "li <bullet> <indent>", "pre <lang>" (its code as the one child), "a <href>", "plain" for a link
// whose address was refused, "host" for the host a link names beside its text.
const SHAPE = (text) => {
  const shape = (n) => {
    if (n.nodeType === 3) return n.data;
    const c = n.classList;
    if (c.contains("md-pre")) return ["pre " + n.querySelector(".md-lang").textContent, n.querySelector("pre code").textContent];
    let name = n.tagName.toLowerCase();
    if (c.contains("md-h")) name = "h" + [...c].find((x) => /^md-h\d$/.test(x)).slice(4);
    if (c.contains("md-item")) return ["li " + n.querySelector(".md-bullet").textContent + " " + (parseInt(n.style.marginInlineStart, 10) / 12), ...[...n.querySelector(".md-item-text").childNodes].map(shape)];
    if (c.contains("md-link-text")) name = "plain";
    if (c.contains("md-link-host")) name = "host";
    if (name === "a") name = "a " + n.getAttribute("href");
    return [name, ...[...n.childNodes].map(shape)];
  };
  const root = md.markdownElement(text);
  window.__last = root;
  return [...root.childNodes].map(shape);
};

const MARKDOWN = [
  ["paragraphs join their lines until a blank line", "one\ntwo\n\nthree", [["p", "one\ntwo"], ["p", "three"]]],
  ["CR LF and CR become line breaks", "a\r\nb\rc", [["p", "a\nb\nc"]]],
  [
    "headings: levels capped at 6, an empty one dropped, no blank after the marks is text",
    "# One\n## Two\n######## Eight\n#\n#tag",
    [["h1", "One"], ["h2", "Two"], ["h6", "Eight"], ["p", "#tag"]],
  ],
  ["rules of three marks, trimmed", "text\n---\n  ***  \n___\n----", [["p", "text"], ["hr"], ["hr"], ["hr"], ["p", "----"]]],
  ["quotes with and without text", "> said *so*\n>", [["blockquote", "said ", ["em", "so"]], ["blockquote"]]],
  [
    "bullets and numbers with the indent of leading blanks over two",
    "- a\n* b\n+ c\n  - d\n     - e\n1. f\n12. g\n-no",
    [["li • 0", "a"], ["li • 0", "b"], ["li • 0", "c"], ["li • 1", "d"], ["li • 2", "e"], ["li 1. 0", "f"], ["li 12. 0", "g"], ["p", "-no"]],
  ],
  ["a list item ends a paragraph", "intro\n- item", [["p", "intro"], ["li • 0", "item"]]],
  [
    "a fence runs to the next fence, its language trimmed, nothing inside parsed",
    "```js \nlet a = *1*;\n# no\n```\nafter",
    [["pre js", "let a = *1*;\n# no"], ["p", "after"]],
  ],
  ["an unclosed fence runs to the end", "```\ncode\n\nmore", [["pre ", "code\n\nmore"]]],
  ["inline code on one line only", "use `a*b*` and `not\nclosed`", [["p", "use ", ["code", "a*b*"], " and `not\nclosed`"]]],
  ["strong with two asterisks or underscores", "**bold** and __also__", [["p", ["strong", "bold"], " and ", ["strong", "also"]]]],
  [
    "emphasis: not after a blank; underscores at word boundaries only",
    "*em* _em_ snake_case_name * not* _x_y 2*3*4",
    [["p", ["em", "em"], " ", ["em", "em"], " snake_case_name * not* _x_y 2", ["em", "3"], "4"]],
  ],
  [
    "nested forms inside strong, emphasis and link text",
    "**a _b_ [c `d`](https://x.test/p)**",
    [["p", ["strong", "a ", ["em", "b"], " ", ["a https://x.test/p", "c ", ["code", "d"], ["host", "x.test"]]]]],
  ],
  [
    "links only for http and https",
    "[ok](https://example.com/a?b=1) [plain](http://example.com) [js](javascript:alert(1)) [data](data:text/html,x) [file](file:///etc/passwd) [rel](/x)",
    [
      [
        "p",
        ["a https://example.com/a?b=1", "ok", ["host", "example.com"]],
        " ",
        ["a http://example.com/", "plain", ["host", "example.com"]],
        " ",
        ["plain", "js"],
        ") ",
        ["plain", "data"],
        " ",
        ["plain", "file"],
        " ",
        ["plain", "rel"],
      ],
    ],
  ],
  ["a link's address with mixed case schemes is still checked", "[x](JaVaScRiPt:alert(1)) [y](HTTPS://EXAMPLE.COM)", [["p", ["plain", "x"], ") ", ["a https://example.com/", "y", ["host", "example.com"]]]]],
  [
    "a link names the host it opens beside its text, unless the text is that host",
    "[bank](https://bank.example@evil.example/login) [p\u0430ypal](https://p\u0430ypal.example/) [Example.com](https://example.com/x) [www.example.com](https://example.com/)",
    [
      [
        "p",
        ["a https://bank.example@evil.example/login", "bank", ["host", "evil.example"]],
        " ",
        ["a https://xn--pypal-4ve.example/", "p\u0430ypal", ["host", "xn--pypal-4ve.example"]],
        " ",
        ["a https://example.com/x", "Example.com"],
        " ",
        ["a https://example.com/", "www.example.com"],
      ],
    ],
  ],
  [
    "HTML in an answer stays text",
    "<img src=x onerror=\"document.title='hit'\"> <script>document.title='hit'</script>\n# <b>bold?</b>",
    [["p", "<img src=x onerror=\"document.title='hit'\"> <script>document.title='hit'</script>"], ["h1", "<b>bold?</b>"]],
  ],
];

test("the answer text renderer gives the DOM of each input", async () => {
  await withChat(async (chat) => {
    for (const [name, input, expected] of MARKDOWN) {
      assert.deepEqual(await chat.page.evaluate(SHAPE, input), expected, name);
    }
    // Nothing an answer says became an element or ran.
    const hostile = await chat.page.evaluate((t) => {
      const root = md.markdownElement(t);
      document.body.append(root);
      return { elements: root.querySelectorAll("img, script, b").length, hit: document.title === "hit" };
    }, MARKDOWN.at(-1)[1]);
    assert.deepEqual(hostile, { elements: 0, hit: false });
  });
});

test("a streamed answer re-renders only the blocks that changed", async () => {
  await withChat(async (chat) => {
    const same = await chat.page.evaluate(() => {
      const into = document.createElement("div");
      md.renderMarkdown(into, "# Title\n\nfirst paragraph\n\nsecond");
      const [h, p] = into.children;
      md.renderMarkdown(into, "# Title\n\nfirst paragraph\n\nsecond and more\n\n- item");
      return [into.children[0] === h, into.children[1] === p, into.children.length, into.children[2].textContent];
    });
    assert.deepEqual(same, [true, true, 4, "second and more"]);
  });
});

test("a link opens through open_url and the page stays where it is", async () => {
  await withChat(async (chat) => {
    await chat.page.evaluate(() => {
      const root = md.markdownElement("[site](https://example.com/x)", { openUrl: (u) => window.__shellRecord && __PIMU__.invoke("open_url", { url: u }) });
      root.id = "answer";
      document.body.append(root);
    });
    const before = chat.page.url();
    await chat.page.click("#answer a");
    assert.deepEqual(await chat.calls("open_url"), [{ url: "https://example.com/x" }]);
    assert.equal(chat.page.url(), before);
  });
});

test("a code block's copy button copies through the fallback and shows Copied for 1.5 s", async () => {
  await withChat(async (chat) => {
    await chat.page.evaluate(() => {
      // No clipboard interface: the hidden text field and the copy command carry the text.
      Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
      window.__copied = [];
      document.addEventListener("copy", () => window.__copied.push(String(document.getSelection() || document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd))));
      const root = md.markdownElement("```sh\necho hi\n```");
      root.id = "answer";
      document.body.append(root);
    });
    await chat.page.click("#answer .copy-button");
    await chat.flush();
    assert.deepEqual(await chat.page.evaluate(() => window.__copied), ["echo hi"]);
    const label = () => chat.page.evaluate(() => document.querySelector("#answer .copy-button").textContent);
    assert.equal(await label(), "Copied");
    assert.equal(await chat.page.evaluate(() => document.querySelectorAll(".clipboard-field").length), 0);
    await chat.run(1499);
    assert.equal(await label(), "Copied");
    await chat.run(2);
    assert.equal(await label(), "Copy");
  });
});

// ---- the sentence splitter ---------------------------------------------------------------------------

const SENTENCES = [
  ["two complete sentences and an unfinished rest", "Hello there. How are you today? Fine", 0, ["Hello there.", "How are you today?"], "Fine"],
  ["a first sentence of two words is taken", "Yes indeed. More text follows here. ", 0, ["Yes indeed.", "More text follows here."], ""],
  ["a first sentence of one short word joins the next", "Hi. I am fine, thanks. ", 0, ["Hi. I am fine, thanks."], ""],
  ["a later short sentence stays joined to what follows", "The first sentence is long. Ok sure. And the rest is long enough. ", 0, ["The first sentence is long.", "Ok sure. And the rest is long enough."], ""],
  ["Dr. before a name does not end the sentence", "The visit is confirmed. You will see Dr. Smith at noon tomorrow.", 0, ["The visit is confirmed."], "You will see Dr. Smith at noon tomorrow."],
  ["abbreviations with inner stops, and after brackets", "Bring fruit, e.g. apples (approx. three of them). Then go home now. ", 0, ["Bring fruit, e.g. apples (approx. three of them).", "Then go home now."], ""],
  ["a single letter before a stop does not end it", "We try plan A. Then plan B fails too. ", 0, ["We try plan A. Then plan B fails too."], ""],
  ["a line break ends a sentence; short lines join, blank ones only move", "Title\nThis line is long enough.\n\nShort\n", 0, ["Title\nThis line is long enough."], "Short\n"],
  ["ellipsis, exclamation and the danda end sentences", "Wait for it… Here it comes! यह एक लंबा वाक्य है। rest", 0, ["Wait for it…", "Here it comes!", "यह एक लंबा वाक्य है।"], "rest"],
  ["a stop without white space after it ends nothing", "Version 2.5 is out.", 0, [], "Version 2.5 is out."],
  ["from a start index: not the first sentence any more", "Hello there. Ok then. That was all of it. ", 13, ["Ok then. That was all of it."], ""],
];

test("the sentence splitter cuts each text as expected", async () => {
  await withChat(async (chat) => {
    for (const [name, text, start, sentences, rest] of SENTENCES) {
      const got = await chat.page.evaluate(([t, s]) => window.sentences.splitSentences(t, s), [text, start]);
      assert.deepEqual(got.sentences, sentences, name);
      assert.equal(text.slice(got.next), rest, name);
    }
  });
});

// ---- sending, streaming and stopping -----------------------------------------------------------------

test("a question streams its answer, one render per frame, and ends as an answer bubble", async () => {
  await withChat(
    async (chat) => {
      await chat.ask("What is up?");
      await chat.flush();
      assert.deepEqual(await chat.calls("chat_send"), [{ query: "What is up?", context: null, voice: false }]);
      assert.deepEqual(await chat.shown(), ["user:What is up?", "typing:"]);
      assert.equal(await chat.page.evaluate(() => store.stateOverride), "thinking");
      assert.equal(await chat.page.evaluate(() => document.querySelector(".chat-input").disabled), true);

      // A burst of deltas between two frames gives one render of the last one.
      await chat.fireAll([
        ["chat-delta", "Hel"],
        ["chat-delta", "Hello **wor"],
        ["chat-delta", "Hello **world**"],
      ]);
      assert.deepEqual(await chat.shown(), ["user:What is up?", "assistant streaming:"]);
      await chat.run(20);
      assert.equal(await chat.page.evaluate(() => window.__renders), 1);
      assert.equal(await chat.page.evaluate(() => document.querySelector(".streaming .md").innerHTML), '<p class="md-p">Hello <strong>world</strong></p>');

      // Steps: a running one, its result, and a line that closes nothing.
      await chat.fire("agent-step", "Opening Safari…");
      await chat.fire("agent-step", "✓ Opened Safari");
      await chat.fire("agent-step", "Clicking…");
      await chat.fire("agent-step", "✕ Could not click");
      const steps = await chat.page.evaluate(() => [...document.querySelectorAll(".step-row")].map((r) => [r.textContent, r.className]));
      assert.deepEqual(steps, [
        ["✓ Opened Safari", "step-row done"],
        ["✕ Could not click", "step-row failed"],
      ]);

      await chat.settle("chat_send", { ok: { text: "Hello **world**, done." } });
      await chat.flush();
      assert.deepEqual(await chat.bubbles(), [
        ["user", "What is up?"],
        ["assistant", "Hello **world**, done."],
      ]);
      assert.deepEqual(await chat.shown(), ["user:What is up?", "assistant:Hello world, done."]);
      assert.equal(await chat.page.evaluate(() => store.stateOverride), null);
      assert.equal(await chat.page.evaluate(() => store.task("ai_pimu").state), "finished");
      assert.deepEqual(await chat.page.evaluate(() => window.__sounds), ["send", "finish"]);
      assert.equal(await chat.page.evaluate(() => document.activeElement.className), "chat-input");
      assert.equal(await chat.page.evaluate(() => document.querySelector(".chat-input").placeholder), "Continue…");
      await chat.run(2601);
      assert.equal(await chat.page.evaluate(() => store.task("ai_pimu").state), "idle");
    },
    { answers: { chat_send: { hold: true } } },
  );
});

test("Escape while an answer streams stops it and keeps the streamed text; its late result is dropped", async () => {
  await withChat(
    async (chat) => {
      await chat.ask("Tell me a story");
      await chat.flush();
      await chat.fire("chat-delta", "Once upon a time  ");
      await chat.run(20);
      await chat.page.keyboard.press("Escape");
      assert.deepEqual(await chat.bubbles(), [
        ["user", "Tell me a story"],
        ["assistant", "Once upon a time"],
      ]);
      assert.equal(await chat.page.evaluate(() => document.body.dataset.mode), "expanded", "the island stays open");
      // chat_stop goes out on the next frame.
      assert.deepEqual(await chat.calls("chat_stop"), []);
      await chat.run(20);
      assert.deepEqual(await chat.calls("chat_stop"), [{}]);
      assert.equal(await chat.page.evaluate(() => store.task("ai_pimu").state), "idle");
      // The stopped question's answer arrives later and changes nothing; deltas after it too.
      await chat.fire("chat-delta", "Once upon a time there was");
      await chat.settle("chat_send", { ok: { text: "Once upon a time there was a full answer." } });
      await chat.flush();
      await chat.run(20);
      assert.deepEqual(await chat.bubbles(), [
        ["user", "Tell me a story"],
        ["assistant", "Once upon a time"],
      ]);
      assert.deepEqual(await chat.page.evaluate(() => window.__sounds), ["send"]);
    },
    { answers: { chat_send: { hold: true } } },
  );
});

test("a failed question shows its error in the note view; only the first question carries the dropped file", async () => {
  await withChat(
    async (chat) => {
      await chat.page.evaluate(() => {
        store.droppedFile = { name: "notes.pdf", path: "/home/me/.local/share/Pimu/inbox/notes.pdf" };
        store.notify();
      });
      assert.equal(await chat.page.evaluate(() => document.querySelector(".chat-chips").textContent), "notes.pdf");
      await chat.ask("Summarise it");
      await chat.settle("chat_send", { fail: "Error: Anthropic rejected the API key (401). Check it in Settings." });
      await chat.flush();
      await chat.run(20);
      assert.equal(await chat.page.evaluate(() => store.view), "note");
      assert.equal(await chat.page.evaluate(() => document.querySelector(".note-card .title").textContent), "Anthropic rejected the API key (401). Check it in Settings.");
      assert.equal(await chat.page.evaluate(() => store.task("ai_pimu").state), "error");
      await chat.page.evaluate(() => island.setView("prompt"));
      await chat.run(200);
      await chat.ask("And now?");
      await chat.settle("chat_send", { ok: { text: "ok" } });
      await chat.flush();
      const sent = (await chat.calls("chat_send")).map((a) => a.context);
      assert.deepEqual(sent, [{ kind: "file", name: "notes.pdf", path: "/home/me/.local/share/Pimu/inbox/notes.pdf" }, null]);
      assert.deepEqual(await chat.page.evaluate(() => window.__sounds), ["send", "error", "send", "finish"]);
    },
    { answers: { chat_send: { hold: true } } },
  );
});

test("input keys: blank text is not sent, Up recalls the last question, Ctrl+K starts a new chat", async () => {
  await withChat(
    async (chat) => {
      await chat.ask("   ");
      assert.deepEqual(await chat.calls("chat_send"), []);
      await chat.ask("first");
      await chat.flush();
      await chat.ask("second");
      await chat.flush();
      await chat.page.press(".chat-input", "ArrowUp");
      assert.equal(await chat.page.inputValue(".chat-input"), "second");
      await chat.page.fill(".chat-input", "");
      await chat.page.keyboard.press("Control+k");
      await chat.flush();
      assert.deepEqual(await chat.bubbles(), []);
      assert.deepEqual(await chat.calls("chat_reset"), [{}]);
      assert.equal(await chat.page.evaluate(() => document.querySelector(".chat-input").placeholder), "Ask Pimu anything…");
    },
    { answers: { chat_send: { ok: { text: "answer" } } } },
  );
});

test("the Ask tab takes the keyboard and puts it in the chat input, not the history's search field", async () => {
  await withChat(async (chat) => {
    await chat.page.evaluate(() => {
      island.setView("overview");
      island.setMode("expanded");
    });
    await chat.run(300);
    await chat.page.evaluate(() => __shellRecord.calls.splice(0));
    await chat.page.click(".tab[data-tab=prompt]");
    const focused = () => chat.page.evaluate(() => document.activeElement?.className ?? "");
    // The view shows at the next frame; the input takes the keys 120 ms later.
    await chat.run(40);
    assert.deepEqual(await chat.calls("focus_window"), [{ focused: true }]);
    assert.notEqual(await focused(), "chat-input");
    await chat.run(200);
    assert.equal(await focused(), "chat-input");
    await chat.page.keyboard.type("typed");
    assert.equal(await chat.page.inputValue(".chat-input"), "typed");
    // Clicked again while the chat shows, the tab's button takes the keyboard and gives it back:
    // what the user types next still goes into the input, not to the island's key commands.
    await chat.page.click(".tab[data-tab=prompt]");
    await chat.run(40);
    assert.equal(await focused(), "chat-input");
    await chat.page.keyboard.type(" on");
    assert.equal(await chat.page.inputValue(".chat-input"), "typed on");
  });
});

test("Copy and Remember under an answer show their check for 1.6 s", async () => {
  await withChat(
    async (chat) => {
      await chat.ask("q");
      await chat.flush();
      await chat.page.click(".answer-action:nth-child(2)");
      await chat.flush();
      assert.deepEqual(await chat.calls("memory_remember"), [{ text: "Remember **this**" }]);
      const labels = () => chat.page.evaluate(() => [...document.querySelectorAll(".answer-action")].map((b) => b.textContent));
      assert.deepEqual(await labels(), ["Copy", "Remembered"]);
      await chat.run(1599);
      assert.deepEqual(await labels(), ["Copy", "Remembered"]);
      await chat.run(2);
      assert.deepEqual(await labels(), ["Copy", "Remember"]);
    },
    { answers: { chat_send: { ok: { text: "Remember **this**" } } } },
  );
});

test("a Remember that fails says so until it is tried again", async () => {
  await withChat(
    async (chat) => {
      await chat.ask("q");
      await chat.flush();
      await chat.page.click(".answer-action:nth-child(2)");
      await chat.flush();
      const button = () => chat.page.evaluate(() => {
        const b = document.querySelectorAll(".answer-action")[1];
        return [b.textContent, b.title, b.classList.contains("failed")];
      });
      assert.deepEqual(await button(), ["Not remembered", "No space left on device", true]);
      await chat.run(10_000);
      assert.deepEqual(await button(), ["Not remembered", "No space left on device", true]);
      await chat.page.evaluate(() => (__shellRecord.answers.memory_remember = { ok: "Remembered: x" }));
      await chat.page.click(".answer-action:nth-child(2)");
      await chat.flush();
      assert.deepEqual(await button(), ["Remembered", "", false]);
    },
    { answers: { chat_send: { ok: { text: "Remember **this**" } }, memory_remember: { fail: "No space left on device" } } },
  );
});

test("an answer whose chat could not be saved gets Pimu's note under it", async () => {
  const note = "This chat couldn't be saved: No space left on device. Pimu keeps it and tries again with your next message.";
  await withChat(
    async (chat) => {
      await chat.ask("q");
      await chat.flush();
      assert.deepEqual(await chat.bubbles(), [["user", "q"], ["assistant", "a"], ["notice", note]]);
      const shown = await chat.shown();
      assert.deepEqual(shown.slice(-1), ["chat-notice:"]);
      assert.equal(await chat.page.textContent(".chat-notice"), note);
      // The note is the island's own: it has no Copy or Remember.
      assert.equal(await chat.page.locator(".answer-action").count(), 2);
    },
    { answers: { chat_send: { ok: { text: "a", unsaved: note } } } },
  );
});

// ---- saved chats ------------------------------------------------------------------------------------

test("saved chats are grouped from local midnight at the day edges", async () => {
  await withChat(async (chat) => {
    const groups = await chat.page.evaluate(() => {
      const midnight = new Date(2026, 2, 10).getTime() / 1000;
      const at = (s) => ({ id: "c" + s, title: "t", updated: s });
      const list = [midnight + 3600, midnight, midnight - 1, midnight - 86_400, midnight - 86_401, midnight - 7 * 86_400, midnight - 7 * 86_400 - 1].map(at);
      return window.groups.groupChats(list, Date.now()).map((g) => [g.group, g.chats.map((c) => c.updated - midnight)]);
    });
    assert.deepEqual(groups, [
      ["Today", [3600, 0]],
      ["Yesterday", [-1, -86_400]],
      ["Previous 7 days", [-86_401, -604_800]],
      ["Older", [-604_801]],
    ]);
  });
});

test("the history panel lists, searches, opens and deletes saved chats", async () => {
  const midnight = new Date(2026, 2, 10).getTime() / 1000;
  await withChat(
    async (chat) => {
      await chat.page.click(".chat-tool.history");
      await chat.flush();
      const rows = () => chat.page.evaluate(() => [...document.querySelectorAll(".history-list > *")].map((n) => n.textContent));
      assert.deepEqual(await rows(), ["Today", "Trip to Lisbon", "Older", "Tax questions"]);
      await chat.page.fill(".chat-search", "LISB");
      assert.deepEqual(await rows(), ["Today", "Trip to Lisbon"]);
      await chat.page.fill(".chat-search", "nothing like it");
      assert.deepEqual(await rows(), ["No saved chats yet."]);
      await chat.page.fill(".chat-search", "");
      await chat.page.click('.history-row[data-id="b"] .history-delete');
      assert.deepEqual(await chat.calls("chat_delete"), [{ id: "b" }]);
      assert.deepEqual(await rows(), ["Today", "Trip to Lisbon"]);
      await chat.page.click('.history-row[data-id="a"]');
      await chat.flush();
      assert.deepEqual(await chat.calls("chat_open"), [{ id: "a" }]);
      assert.deepEqual(await chat.bubbles(), [
        ["user", "Where to eat?"],
        ["assistant", "Try the harbour."],
      ]);
      assert.equal(await chat.page.evaluate(() => document.querySelector(".chat-history").classList.contains("on")), false);
    },
    {
      answers: {
        chats_list: { ok: [{ id: "a", title: "Trip to Lisbon", updated: midnight + 10 }, { id: "b", title: "Tax questions", updated: midnight - 30 * 86_400 }] },
        chat_open: { ok: [{ role: "user", content: "Where to eat?" }, { role: "model", content: "Try the harbour." }] },
        chat_delete: { fail: "gone" },
      },
    },
  );
});

// ---- the model picker -----------------------------------------------------------------------------

test("the model picker drops a late list, picks and saves a model, and shows the key hint", async () => {
  await withChat(
    async (chat) => {
      await chat.page.click(".chat-tool.model");
      await chat.flush();
      assert.equal(await chat.page.evaluate(() => window.island.extra.modelPickerOpen), true);
      // Ollama's list is asked for; before it comes, Codex is chosen: Ollama's answer must not show.
      await chat.page.click('.picker-chip[data-provider="codex"]');
      await chat.flush();
      await chat.settle("chat_models", { ok: [{ id: "llama3", label: "llama3" }] });
      await chat.flush();
      await chat.settle("chat_models", { ok: [{ id: "gpt-6.1-sol", label: "GPT Sol", detail: "fast" }, { id: "gpt-6.1-mini", label: "GPT Mini" }] });
      await chat.flush();
      const models = () => chat.page.evaluate(() => [...document.querySelectorAll(".picker-model")].map((n) => n.dataset.model + (n.classList.contains("current") ? "*" : "")));
      assert.deepEqual(await models(), ["gpt-6.1-sol*", "gpt-6.1-mini"]);
      assert.deepEqual((await chat.calls("chat_models")).map((a) => a.provider), ["ollama", "codex"]);
      await chat.page.click('.picker-model[data-model="gpt-6.1-mini"]');
      const saved = await chat.calls("save_settings");
      assert.equal(saved.at(-1).settings.chatProvider, "codex");
      assert.equal(saved.at(-1).settings.chatModels.codex, "gpt-6.1-mini");
      assert.equal(await chat.page.evaluate(() => document.querySelector(".model-name").textContent), "GPT Mini");
      assert.equal(await chat.page.evaluate(() => window.island.extra.modelPickerOpen), false);

      // Choosing a provider without its key: the hint and its link, and the provider stays chosen.
      await chat.page.click(".chat-tool.model");
      await chat.flush();
      assert.deepEqual(await models(), ["gpt-6.1-sol", "gpt-6.1-mini*"], "Codex's list is kept");
      await chat.page.click('.picker-chip[data-provider="openai"]');
      await chat.flush();
      assert.equal(await chat.page.evaluate(() => document.querySelector(".picker-note").textContent), "No API key — add it in Settings.");
      await chat.page.click(".picker-link");
      assert.equal((await chat.calls("open_settings_window")).length, 1);
      assert.equal(await chat.page.evaluate(() => store.settings.chatProvider), "openai");
      assert.deepEqual(await chat.calls("secret_present"), [{ key: "openai-api-key" }]);
      assert.deepEqual(await chat.page.evaluate(() => window.__sounds), ["pop", "blip", "pop"]);
    },
    {
      settings: { chatProvider: "ollama", ollamaUrl: "http://localhost:11434" },
      answers: { chat_models: { hold: true }, secret_present: { ok: false } },
    },
  );
});

// WebKitGTK draws its overlay scroll bar inside the log's box, over the content at the end side (up
// to 8 px wide while the pointer is on it). The user's bubbles keep clear of that strip: none of
// their pixels lies in it, whatever the scroll bar the browser running the test draws itself.
const OVERLAY_BAR = 8;
test("the user's bubbles keep clear of the overlay scroll bar's strip in a long chat", async () => {
  await withChat(async (chat) => {
    const page = chat.page;
    await page.evaluate(() => {
      store.chatHistory.splice(0);
      for (let i = 0; i < 12; i++) {
        store.chatHistory.push({ role: "user", content: `Question ${i}: ${"a long line that fills the bubble ".repeat(3)}` });
        store.chatHistory.push({ role: "assistant", content: `Answer ${i}` });
      }
      chat.renderLog();
    });
    await chat.run(100);
    const strip = await page.evaluate((bar) => {
      const log = document.querySelector(".chat-log");
      const box = log.getBoundingClientRect();
      const bubble = [...log.querySelectorAll(".bubble.user")].at(-1);
      const b = bubble.getBoundingClientRect();
      // The log's padding box ends where an overlay bar's strip ends: at clientWidth, which a
      // browser with a classic scroll bar keeps left of its own bar.
      const end = box.left + log.clientLeft + log.clientWidth;
      return { scrolls: log.scrollHeight > log.clientHeight, bubbleEnd: b.right, x: end - bar, y: b.top, height: b.height };
    }, OVERLAY_BAR);
    assert.ok(strip.scrolls, "the chat is long enough to scroll");
    assert.ok(strip.bubbleEnd <= strip.x, `the bubble ends at ${strip.bubbleEnd}, inside the bar's strip from ${strip.x}`);
    // The pixels of the strip beside the bubble: no bubble colour (indigo, blue well above red and green).
    const png = await page.screenshot({ clip: { x: strip.x, y: strip.y + 2, width: OVERLAY_BAR, height: strip.height - 4 } });
    const indigo = await page.evaluate(async (data) => {
      const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext("2d");
      ctx.drawImage(bitmap, 0, 0);
      const px = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
      let count = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i + 2] - Math.max(px[i], px[i + 1]) > 40) count++;
      return count;
    }, png.toString("base64"));
    assert.equal(indigo, 0, "bubble pixels in the overlay bar's strip");
  });
});
