// The Pimu AI page: whether the assistant may act on this computer and where its screenshots go,
// the chat providers' keys, the local model servers and the Anthropic key and model.
import { bridge } from "../bridge.js";
import { markKey, tr } from "../i18n.js";
import { CUSTOM_SERVER_KEY, classifyServerAddress, clear, dot, el, providerById } from "../shortcuts.js";
import { DOT_FAILED, DOT_BAD, DOT_IDLE, DOT_OK, button, fill, hint, input, notice, paintDot, row, section, statusDot, storedPlaceholder, switchControl } from "./controls.js";
import { keyChanged, saveWorkingSettings, state, storeName, stripErrorPrefix } from "./state.js";

// Cloud providers offered for keys: id, shown name, placeholder, where keys are made.
export const KEY_PROVIDERS = [
  ["google", "Google AI", "AIza…", "aistudio.google.com"],
  ["openai", "OpenAI", "sk-…", "platform.openai.com"],
  ["openrouter", "OpenRouter", "sk-or-…", "openrouter.ai"],
].map(([id, name, placeholder, site]) => ({ id, name, placeholder, site, key: providerById(id).key, accent: providerById(id).accent }));

// Local model servers: id, name, usual address.
export const LOCAL_SERVERS = [
  { id: "ollama", name: "Ollama", usual: "http://127.0.0.1:11434" },
  { id: "lmstudio", name: "LM Studio", usual: "http://127.0.0.1:1234" },
  { id: "custom", name: markKey("OpenAI-compatible"), usual: "" },
];

export const ANTHROPIC_MODELS = [
  ["claude-opus-5", "Claude Opus 5"],
  ["claude-sonnet-5", "Claude Sonnet 5"],
  ["claude-haiku-4-5", "Claude Haiku 4.5"],
];

function agentSection() {
  const w = state.working;
  return section(
    tr("Agent mode"),
    row(tr("Let Pimu act on this computer"), switchControl(w.agentEnabled !== false, (on) => {
      w.agentEnabled = on;
      saveWorkingSettings();
    })),
    hint(tr("Ask Pimu to open apps and websites, search Google or YouTube, play or pause music and videos, set the volume, open your folders, or type for you. Before anything opens, types or presses a key, the island asks you to allow it. Pimu never types passwords, pays, or sends messages.")),
    hint(tr("Works with “Claude (your plan)”, Anthropic and OpenAI-compatible providers.")),
    ...screenshotRows(),
    row(tr("Use the connectors of your Claude account"), switchControl(w.connectorsEnabled === true, (on) => {
      w.connectorsEnabled = on;
      saveWorkingSettings();
    })),
    hint(tr("Gmail, Google Calendar and the other connectors you added in your Claude account (Customize → Connectors), with “Claude (your plan)”. Pimu asks before each of their actions, like sending an email. A new chat starts a few seconds slower.")),
  );
}

// Where the agent's take_screenshot saves, unless the request names a place.
function screenshotRows() {
  const w = state.working;
  // A folder name as the files know it, never translated.
  const field = input("text", "Desktop", w.screenshotDir || "Desktop");
  field.classList.add("screenshot-dir");
  field.setAttribute("aria-label", tr("Save screenshots to"));
  field.addEventListener("change", () => {
    w.screenshotDir = field.value.trim() || "Desktop";
    field.value = w.screenshotDir;
    saveWorkingSettings();
  });
  return [
    row(tr("Save screenshots to"), field),
    hint(tr("A folder name like Downloads, or a path like ~/Pictures/Shots. Say “take a screenshot and save it in Documents” to pick another place once.")),
  ];
}

function providerRow(p) {
  const box = input("password", "");
  const status = statusDot(false);
  const holder = el("span", { class: "provider-buttons" });
  const draw = () => {
    const has = state.providerKeys[p.key] === true;
    box.placeholder = storedPlaceholder(has, p.placeholder);
    paintDot(status, has ? DOT_OK : DOT_BAD);
    fill(
      holder,
      button(tr("Save"), async () => {
        const value = box.value.trim();
        if (value === "") return;
        try {
          await bridge.secretSet(p.key, value);
        } catch {
          paintDot(status, DOT_FAILED);
          return;
        }
        state.providerKeys[p.key] = true;
        box.value = "";
        draw();
        keyChanged(p.key, true);
      }),
      has
        ? button(
            tr("Remove"),
            async () => {
              try {
                await bridge.secretClear(p.key);
              } catch {
                paintDot(status, DOT_FAILED);
                return;
              }
              state.providerKeys[p.key] = false;
              draw();
              keyChanged(p.key, false);
            },
            "danger",
          )
        : null,
    );
  };
  draw();
  const node = el("div", { class: "provider", "data-provider": p.id }, el("div", { class: "row" }, el("label", {}, dot(p.accent), " " + p.name), box, holder, status), hint(tr("Key from {site}", { site: p.site })));
  return node;
}

function providersSection() {
  return section(
    tr("Chat providers"),
    hint(tr("Chat with Google AI, OpenAI or OpenRouter instead of Claude: add a key here, then click the model name above the chat box to switch provider and model. Keys stay in the {store}. These providers get no web search and no tools: they can answer, never act on this computer.", { store: storeName() })),
    ...KEY_PROVIDERS.map(providerRow),
  );
}

// The note under a server address: [style, text] or null.
export function addressNote(text, withKey) {
  const kind = classifyServerAddress(text);
  if (kind === "local") return ["hint", tr("Nothing leaves your PC: the server runs on this computer.")];
  if (kind === "remote") return ["hint", tr("This address is another machine: what you ask is sent to it.")];
  if (kind === "remote-http")
    return withKey
      ? ["warn", tr("Warning: the key would be sent unencrypted (http://) to another machine. Use https://, or a server on this computer.")]
      : ["hint", tr("This address is another machine, over plain http: what you ask travels unencrypted.")];
  if (String(text ?? "").trim() === "") return null;
  return ["err", tr("Not a valid http:// or https:// address.")];
}

function noteNode(note) {
  if (!note) return el("span", { class: "address-note" });
  return el("p", { class: note[0] === "hint" ? "hint address-note" : "notice address-note " + note[0], text: note[1] });
}

function serverBlock(server, box) {
  const w = state.working;
  const field = providerById(server.id).urlField;
  const name = tr(server.name);
  const redraw = () => serverBlock(server, box);
  clear(box);
  const stored = w[field] || "";
  if (stored) {
    const inUse = w.chatProvider === server.id;
    const use = button(inUse ? tr("In use") : tr("Use in chat"), () => {
      w.chatProvider = server.id;
      saveWorkingSettings();
      redraw();
    }, "primary");
    use.disabled = inUse;
    box.append(
      el("div", { class: "row" }, el("label", { text: name }), el("span", { class: "path", dir: "ltr", text: stored }), statusDot(true), use,
        button(tr("Disconnect"), async () => {
          w[field] = "";
          if (w.chatProvider === server.id) w.chatProvider = "anthropic";
          if (server.id === "custom") {
            try {
              await bridge.secretClear(CUSTOM_SERVER_KEY);
            } catch {
              // Gone or not: the server is forgotten either way.
            }
            state.customKey = false;
          }
          saveWorkingSettings();
          redraw();
        }, "danger")),
      noteNode(addressNote(stored, server.id === "custom" && state.customKey)),
    );
    return box;
  }
  const address = input("text", server.usual || "https://llm.example.com/v1");
  const keyBox = server.id === "custom" ? input("password", storedPlaceholder(state.customKey, tr("API key (optional)"))) : null;
  const currentNote = () => addressNote(address.value || server.usual, server.id === "custom" && (state.customKey || (keyBox && keyBox.value.trim() !== "")));
  let note = noteNode(currentNote());
  const status = el("div", { class: "connect-status" });
  const renote = () => {
    const fresh = noteNode(currentNote());
    note.replaceWith(fresh);
    note = fresh;
  };
  address.addEventListener("input", renote);
  keyBox?.addEventListener("input", renote);
  const connect = button(tr("Connect"), async () => {
    connect.disabled = true;
    status.replaceChildren(hint(tr("Connecting…")));
    try {
      const typedKey = keyBox ? keyBox.value.trim() : "";
      if (keyBox && typedKey !== "") {
        await bridge.localSetKey(address.value || server.usual, typedKey);
        keyBox.value = "";
        state.customKey = true;
      }
      const answer = await bridge.localConnect(server.id, address.value);
      const models = Array.isArray(answer?.models) ? answer.models.map((m) => (typeof m === "string" ? m : m?.id)).filter(Boolean) : [];
      if (models.length === 0) {
        status.replaceChildren(notice("err", tr("No models yet. Download one in {name} first.", { name })));
      } else {
        w[field] = typeof answer.url === "string" ? answer.url : address.value;
        const chosen = w.chatModels?.[server.id];
        if (!models.includes(chosen)) w.chatModels = { ...(w.chatModels || {}), [server.id]: models[0] };
        saveWorkingSettings();
        redraw();
        return;
      }
    } catch (error) {
      status.replaceChildren(notice("err", stripErrorPrefix(error)));
    }
    if (box.isConnected) connect.disabled = false;
  }, "primary");
  // The note belongs to the address, so it sits right under it, above the key.
  box.append(el("div", { class: "row" }, el("label", { text: name }), address, connect), note);
  if (keyBox) box.append(el("div", { class: "row" }, el("label", { text: tr("API key") }), keyBox));
  box.append(status);
  return box;
}

function localSection() {
  const holder = el("div", { class: "servers" });
  const draw = () => {
    clear(holder);
    for (const server of LOCAL_SERVERS) holder.append(serverBlock(server, el("div", { class: "server", "data-server": server.id })));
  };
  draw();
  state.localModelsRedraw = draw;
  return section(
    tr("Local models"),
    hint(tr("Chat with a model you run yourself: Ollama or LM Studio (leave the address empty for the usual one on this computer), or any server that speaks the OpenAI API, such as vLLM or llama.cpp. Once connected, pick it above the chat box.")),
    holder,
  );
}

function claudeSection() {
  const w = state.working;
  const heading = el("h2", {});
  const keyHint = el("p", { class: "hint" });
  const box = input("password", "");
  const messages = el("div", { class: "messages" });
  const removeHolder = el("span", {});
  const refresh = async () => {
    state.anthropicKey = (await bridge.secretPresent("anthropic-api-key")) === true;
    draw();
  };
  const draw = () => {
    const has = state.anthropicKey;
    // A missing key is a fault only while the chat talks to Anthropic with it.
    const chat = providerById(w.chatProvider);
    const needed = chat.id === "anthropic";
    const mark = statusDot(has);
    if (!has && !needed) paintDot(mark, DOT_IDLE);
    heading.replaceChildren(mark, " Claude");
    keyHint.textContent = has
      ? tr("Key saved in the {store}.", { store: storeName() })
      : needed
        ? tr("No key yet — the chat needs one.")
        : tr("Not needed while the chat uses {provider}.", { provider: tr(chat.name) });
    box.placeholder = storedPlaceholder(has, "sk-ant-…", 12);
    removeHolder.replaceChildren(
      has
        ? button(tr("Remove"), async () => {
            clear(messages);
            try {
              await bridge.secretClear("anthropic-api-key");
              messages.replaceChildren(notice("ok", tr("Key removed.")));
              await refresh();
            } catch (error) {
              messages.replaceChildren(notice("err", tr("Could not remove: {error}", { error: String(error) })));
            }
          }, "danger")
        : "",
    );
  };
  const save = button(tr("Save key"), async () => {
    const value = box.value.trim();
    if (value === "") return;
    clear(messages);
    try {
      await bridge.secretSet("anthropic-api-key", value);
      box.value = "";
      messages.replaceChildren(notice("ok", tr("Saved in the {store}.", { store: storeName() })));
      await refresh();
    } catch (error) {
      messages.replaceChildren(notice("err", tr("Could not save: {error}", { error: String(error) })));
    }
  }, "primary");
  draw();
  state.recordRedraws.push(draw);
  const items = [...ANTHROPIC_MODELS];
  if (!items.some(([v]) => v === w.model)) items.push([w.model, w.model]);
  const models = el("select", {});
  for (const [value, text] of items) {
    const option = el("option", { value, text });
    option.selected = value === w.model;
    models.append(option);
  }
  models.addEventListener("change", () => {
    w.model = models.value;
    saveWorkingSettings();
  });
  const card = el("section", { class: "card claude" }, heading, keyHint, row(tr("API key"), box, save, removeHolder), row(tr("Model"), models), messages);
  return card;
}

export function pimuPage() {
  return [agentSection(), providersSection(), localSection(), claudeSection()];
}
