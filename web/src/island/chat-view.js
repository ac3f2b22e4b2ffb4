// The island's chat view ("prompt"): the bubbles of the conversation, a typed question sent to the
// chat back end with its answer streamed in ("chat-delta", one render per animation frame) and the
// assistant's steps ("agent-step"), stopping an answer, the saved chats and the model picker.
//
// Answers are outside text: they reach the page through the Markdown renderer, as text nodes only.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { getLanguage, msg, tr } from "../i18n.js";
import { clear, el, icon, providerById, store } from "../shortcuts.js";
import { AssistantPill } from "./assistant-pill.js";
import { filterChats, groupChats } from "./chat-history.js";
import { copyText, markdownElement, renderMarkdown } from "./markdown.js";
import { ModelPicker, errorText } from "./model-picker.js";

export const Timing = {
  // How long Copy and Remember show their check.
  actionDoneMs: 1600,
};

// The log follows new text while it was this close to its bottom.
const STICK_PX = 48;
const BOOKMARK_FILLED = "M5 3L19 3L19 21.5L12 16.5L5 21.5Z";

let nextBubbleId = 1;
export const bubble = (role, content) => ({ id: nextBubbleId++, role, content });
// The note that goes under an answer whose chat could not be saved (chat_send's "unsaved").
export const unsavedNotice = (answer) => (answer && typeof answer.unsaved === "string" && answer.unsaved !== "" ? [bubble("notice", answer.unsaved)] : []);

export class ChatView {
  constructor(controller, { pill = new AssistantPill(), now = () => Date.now() } = {}) {
    this.controller = controller;
    this.pill = pill;
    this.now = now;
    this.busy = false;
    this.generation = 0;
    this.stream = null; // {text, row, md} while an answer streams in
    this.frame = null; // the pending render's animation frame
    this.openStep = null; // the step row waiting for its result
    this.dots = null; // the typing dots while an answer is awaited
    this.pickerShown = false;
    this.historyOpen = false;
    this.chats = [];
    this.shown = { history: null, count: -1 };
    this.picker = new ModelPicker({ onChange: () => this.syncBar(), onClose: () => this.focusInput() });
    this.build(controller.views.get("prompt"));

    const extra = controller.extra;
    Object.defineProperty(extra, "chatBubbles", { get: () => this.bubbleCount(), enumerable: true, configurable: true });
    Object.defineProperty(extra, "modelPickerOpen", { get: () => this.picker.open, enumerable: true, configurable: true });

    const parts = controller.parts;
    parts.chatBusy = () => this.busy;
    parts.clearChat = () => this.afterNewChat();
    parts.focusPrompt = () => this.focusInput();
    const escape = parts.viewEscape;
    parts.viewEscape = () => this.escape() || escape();
    controller.followStore(() => this.sync());
    this.picker.prefetch();
    this.sync();
  }

  // ---- the elements -------------------------------------------------------------------------------

  build(view) {
    this.chips = el("div", { class: "chat-chips" });
    this.log = el("div", { class: "chat-log" });
    // Whether the log follows new text: read when the log scrolls (layout is fresh then), so that a
    // streamed render never forces a layout of its own; the scroll itself waits for the layout.
    this.stuck = true;
    this.log.addEventListener("scroll", () => {
      const log = this.log;
      this.stuck = log.scrollHeight - log.scrollTop - log.clientHeight <= STICK_PX;
    });
    this.follow = false;
    this.resized = new ResizeObserver(() => {
      if (!this.follow) return;
      this.follow = false;
      this.log.scrollTop = this.log.scrollHeight;
    });
    this.search = el("input", { class: "chat-search", type: "search", spellcheck: "false", placeholder: msg("Search chats") });
    this.search.addEventListener("input", () => this.renderHistory());
    this.search.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Escape") this.closeHistory();
    });
    this.historyList = el("div", { class: "history-list" });
    this.history = el("div", { class: "chat-history" }, this.search, this.historyList);
    this.historyButton = el("button", { class: "chat-tool history", title: msg("Chat history"), onclick: () => this.toggleHistory() }, icon("timer", 14));
    this.newButton = el("button", { class: "chat-tool new", title: msg("New chat"), onclick: () => this.newChat() }, icon("plus", 14));
    this.modelDot = el("span", { class: "model-dot" });
    this.modelLabel = el("span", { class: "model-name" });
    this.modelButton = el(
      "button",
      { class: "chat-tool model", title: msg("Switch provider or model"), onclick: () => this.togglePicker() },
      this.modelDot,
      this.modelLabel,
      icon("chevronUpDown", 12),
    );
    this.input = el("input", { class: "chat-input", type: "text", spellcheck: "false", autocomplete: "off" });
    this.input.addEventListener("keydown", (e) => this.onKey(e));
    this.sendButton = el("button", { class: "chat-send", onclick: () => (this.busy ? this.stop() : this.send(this.input.value)) });
    this.card = el(
      "div",
      { class: "card chat-card wash-indigo" },
      this.chips,
      this.log,
      this.history,
      this.picker.node,
      el("div", { class: "chat-bar" }, this.historyButton, this.newButton, el("span", { class: "spacer" }), this.modelButton),
      el("div", { class: "chat-input-row" }, this.input, this.sendButton),
    );
    view.append(this.card);
  }

  bubbleCount() {
    return store.chatHistory.length + (this.busy ? 0.5 : 0);
  }

  // Brings the elements up to date with the store; the log is rebuilt when its bubbles changed and
  // no answer streams in.
  sync() {
    const history = store.chatHistory;
    const count = this.bubbleCount();
    if (!this.stream && (history !== this.shown.history || count !== this.shown.count)) {
      const resized = count !== this.shown.count;
      this.shown = { history, count };
      this.renderLog();
      if (resized && store.view === "prompt") this.controller.animateGeometry("spring");
    }
    const file = store.droppedFile;
    const chipKey = file ? file.name : "";
    if (this.chips.dataset.file !== chipKey) {
      this.chips.dataset.file = chipKey;
      clear(this.chips);
      if (file) this.chips.append(el("span", { class: "chip file-chip" }, icon("doc", 11), el("span", { text: file.name })));
    }
    this.syncBar();
  }

  syncBar() {
    const empty = store.chatHistory.length === 0;
    this.input.placeholder = empty ? tr("Ask Pimu anything…") : tr("Continue…");
    this.input.disabled = this.busy;
    this.historyButton.disabled = this.busy;
    this.newButton.disabled = this.busy || empty;
    this.historyButton.classList.toggle("active", this.historyOpen);
    this.modelButton.classList.toggle("active", this.picker.open);
    this.modelDot.style.background = providerById(store.settings.chatProvider).accent;
    this.modelLabel.textContent = this.picker.label();
    const key = this.busy ? "stop" : "send";
    // The tooltip follows the language too.
    if (this.sendButton.dataset.kind !== key || this.sendLanguage !== getLanguage()) {
      this.sendButton.dataset.kind = key;
      this.sendLanguage = getLanguage();
      this.sendButton.title = this.busy ? tr("Stop the answer") : tr("Send");
      clear(this.sendButton).append(icon(this.busy ? "stop" : "arrowUp", 14));
    }
    this.card.classList.toggle("picker-open", this.picker.open);
    if (this.pickerShown !== this.picker.open) {
      this.pickerShown = this.picker.open;
      if (store.view === "prompt") this.controller.animateGeometry(this.picker.open ? "spring" : "ease");
    }
  }

  renderLog() {
    clear(this.log);
    for (const b of store.chatHistory) this.log.append(this.bubbleNode(b));
    if (this.busy) this.log.append(this.typingDots());
    this.log.scrollTop = this.log.scrollHeight;
  }

  bubbleNode(b) {
    if (b.role === "user") return el("div", { class: "bubble user", dir: "auto", text: b.content });
    // A note from Pimu itself (the chat could not be saved), not part of the conversation.
    if (b.role === "notice") return el("div", { class: "chat-notice" }, icon("bang", 11), el("span", { dir: "auto", text: b.content }));
    return this.answerNode(b.content);
  }

  typingDots() {
    this.dots = el("div", { class: "typing" }, el("i"), el("i"), el("i"));
    return this.dots;
  }

  answerNode(text) {
    const md = markdownElement(text, { openUrl: (url) => bridge.openUrl(url) });
    // The answer's own language sets its direction, not the page's (an English answer in Arabic).
    md.dir = "auto";
    const copy = this.action("copyLine", msg("Copy"), msg("Copied"), "check", async () => copyText(text));
    const remember = this.action(
      "bookmarkLine",
      msg("Remember"),
      msg("Remembered"),
      BOOKMARK_FILLED,
      async () => {
        await bridge.memoryRemember(text);
        return true;
      },
      msg("Not remembered"),
    );
    return el("div", { class: "bubble assistant" }, md, el("div", { class: "answer-actions" }, copy, remember));
  }

  // An answer's action: shows `doneIcon` and `doneLabel` for a moment when `run` succeeds, and
  // `failLabel` (with the reason as its tooltip) when it fails, so that a failure is never silent.
  action(iconName, label, doneLabel, doneIcon, run, failLabel = null) {
    const button = el("button", { class: "answer-action" });
    let timer = null;
    const show = (state, reason = "") => {
      const [shownIcon, shownLabel] = state === "done" ? [doneIcon, doneLabel] : state === "failed" ? ["bang", failLabel] : [iconName, label];
      clear(button).append(icon(shownIcon, 12), el("span", { text: String(shownLabel) }));
      button.classList.toggle("done", state === "done");
      button.classList.toggle("failed", state === "failed");
      button.title = reason;
    };
    show("idle");
    button.addEventListener("click", async () => {
      let ok = false;
      let reason = "";
      try {
        ok = await run();
      } catch (error) {
        ok = false;
        reason = errorText(error);
      }
      if (!ok && failLabel === null) return;
      show(ok ? "done" : "failed", reason);
      clearTimeout(timer);
      // A failure stays until the next try: it must not pass while the user looks away.
      if (ok) timer = setTimeout(() => show("idle"), Timing.actionDoneMs);
    });
    return button;
  }

  focusInput() {
    this.input.disabled = this.busy;
    this.input.focus();
  }

  // ---- asking ---------------------------------------------------------------------------------------

  async send(raw) {
    const text = String(raw ?? "");
    if (text.trim() === "" || this.busy) return;
    this.picker.close();
    this.input.value = "";
    this.busy = true;
    const generation = ++this.generation;
    soundPlayer.play("send");
    store.chatHistory = [...store.chatHistory, bubble("user", text)];
    store.stateOverride = "thinking";
    this.pill.set("thinking");
    const file = store.droppedFile;
    const context = store.chatHistory.length === 1 && file ? { kind: "file", name: file.name, path: file.path } : null;
    store.notify();
    try {
      const answer = await bridge.chatSend(text, context, false);
      if (generation !== this.generation) return;
      const reply = answer && typeof answer.text === "string" ? answer.text : "";
      store.chatHistory = [...store.chatHistory, bubble("assistant", reply), ...unsavedNotice(answer)];
      store.stateOverride = null;
      this.pill.set("finished");
      soundPlayer.play("finish");
    } catch (error) {
      if (generation !== this.generation) return;
      store.stateOverride = null;
      this.pill.set("error");
      store.noteMessage = errorText(error);
      this.controller.setView("note");
      soundPlayer.play("error");
    } finally {
      if (generation === this.generation) {
        this.busy = false;
        this.endStream();
        store.notify();
        this.focusInput();
      }
    }
  }

  // The whole answer so far, from "chat-delta".
  onDelta(text) {
    if (!this.busy || typeof text !== "string" || text === "") return;
    if (!this.stream) {
      const md = el("div", { class: "md", dir: "auto" });
      const row = el("div", { class: "bubble assistant streaming" }, md);
      if (this.dots && this.dots.parentNode === this.log) this.dots.replaceWith(row);
      else this.log.append(row);
      this.dots = null;
      this.stream = { text, row, md };
      this.resized.disconnect();
      this.resized.observe(md);
    }
    this.stream.text = text;
    if (this.frame === null) this.frame = requestAnimationFrame(() => this.renderStream());
  }

  renderStream() {
    this.frame = null;
    if (!this.stream) return;
    this.follow = this.stuck;
    renderMarkdown(this.stream.md, this.stream.text, { openUrl: (url) => bridge.openUrl(url) });
  }

  // One line of the assistant's steps, from "agent-step".
  onStep(line) {
    if (!this.busy || typeof line !== "string") return;
    const running = line.endsWith("…");
    let row = this.openStep;
    if (running || !row) {
      row = el("div", { class: "step-row" });
      if (this.dots && this.dots.parentNode === this.log) this.log.insertBefore(row, this.dots);
      else this.log.append(row);
    }
    row.textContent = line;
    row.classList.toggle("done", line.startsWith("✓"));
    row.classList.toggle("failed", line.startsWith("✕"));
    this.openStep = running ? row : null;
    this.log.scrollTop = this.log.scrollHeight;
  }

  // Stops the running answer; what streamed in so far stays as the answer.
  stop() {
    if (!this.busy) return;
    this.generation++;
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    requestAnimationFrame(() => bridge.chatStop());
    const kept = this.stream ? this.stream.text.trim() : "";
    if (kept !== "") store.chatHistory = [...store.chatHistory, bubble("assistant", kept)];
    this.busy = false;
    store.stateOverride = null;
    this.pill.set("idle");
    if (this.dots) this.dots.remove();
    this.dots = null;
    this.endStream();
    store.notify();
    this.focusInput();
  }

  endStream() {
    this.stream = null;
    this.openStep = null;
    this.shown.count = -1;
  }

  onKey(e) {
    e.stopPropagation();
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      this.send(this.input.value);
    } else if (e.key === "ArrowUp" && this.input.value === "") {
      const last = [...store.chatHistory].reverse().find((b) => b.role === "user");
      if (last) {
        e.preventDefault();
        this.input.value = last.content;
      }
    }
  }

  // The island's Escape in the chat: closes the picker, else stops the answer, else closes the
  // history; it never folds the island while the chat's own fields have the keyboard.
  escape() {
    if (store.mode !== "expanded" || store.view !== "prompt") return false;
    if (this.picker.open) this.picker.close();
    else if (this.busy) this.stop();
    else if (this.historyOpen) this.closeHistory();
    else return this.card.contains(document.activeElement);
    return true;
  }

  // ---- new chat, saved chats, the picker --------------------------------------------------------------

  newChat() {
    if (this.busy) return;
    store.chatHistory = [];
    store.droppedFile = null;
    bridge.chatReset();
    this.afterNewChat();
  }

  afterNewChat() {
    this.closeHistory();
    store.notify();
    this.focusInput();
  }

  toggleHistory() {
    if (this.historyOpen) this.closeHistory();
    else this.openHistory();
  }

  async openHistory() {
    this.picker.close();
    this.historyOpen = true;
    this.history.classList.add("on");
    this.search.value = "";
    this.chats = [];
    this.renderHistory();
    this.syncBar();
    const list = await bridge.chatsList();
    if (!this.historyOpen) return;
    this.chats = Array.isArray(list) ? list : [];
    this.renderHistory();
    this.search.focus();
  }

  closeHistory() {
    if (!this.historyOpen) return;
    this.historyOpen = false;
    this.history.classList.remove("on");
    this.syncBar();
  }

  renderHistory() {
    const groups = groupChats(filterChats(this.chats, this.search.value), this.now());
    clear(this.historyList);
    if (groups.length === 0) {
      this.historyList.append(el("div", { class: "history-empty", text: msg("No saved chats yet.") }));
      return;
    }
    for (const { group, chats } of groups) {
      this.historyList.append(el("div", { class: "history-group", text: tr(group) }));
      for (const chat of chats) this.historyList.append(this.chatRow(chat));
    }
  }

  chatRow(chat) {
    const row = el("div", { class: "history-row", "data-id": chat.id });
    const remove = el("button", { class: "history-delete", title: msg("Delete chat") }, icon("xmark", 11));
    remove.addEventListener("click", (e) => {
      e.stopPropagation();
      bridge.chatDelete(chat.id).catch(() => {});
      this.chats = this.chats.filter((c) => c !== chat);
      this.renderHistory();
    });
    row.append(el("span", { class: "history-title", text: String(chat.title ?? "") }), remove);
    row.addEventListener("click", () => this.openChat(chat.id));
    return row;
  }

  async openChat(id) {
    let turns;
    try {
      turns = await bridge.chatOpen(id);
    } catch {
      return;
    }
    if (!Array.isArray(turns)) return;
    store.chatHistory = turns
      .filter((t) => t && typeof t.content === "string")
      .map((t) => bubble(t.role === "user" ? "user" : "assistant", t.content));
    this.closeHistory();
    store.notify();
    this.focusInput();
  }

  togglePicker() {
    if (this.busy) return;
    if (!this.picker.open) this.closeHistory();
    this.picker.toggle();
  }
}

// Hooks the chat view to the back end's events (`listen` is the bridge's onEvent).
export function listenChatEvents(chat, listen) {
  listen("chat-delta", (text) => chat.onDelta(text));
  listen("agent-step", (line) => chat.onStep(line));
}
