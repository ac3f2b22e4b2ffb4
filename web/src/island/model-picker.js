// The chat's provider and model picker: chips for the providers the user can use, and the chosen
// provider's models (fixed lists are kept once fetched; a provider with a server address is asked
// each time). A request counter drops the answers of requests that were overtaken.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { msg, tr } from "../i18n.js";
import { clear, currentModel, dot, el, icon, modelLabel, pickModel, providerById, store, visibleProviders, withModel } from "../shortcuts.js";

export const errorText = (error) => String(error instanceof Error ? error.message : (error ?? "")).replace(/^Error: /, "");

const isList = (v) => Array.isArray(v);

export class ModelPicker {
  // `onChange()` is called when the picker opens or closes or the current model changes.
  constructor({ onChange = () => {}, onClose = () => {} } = {}) {
    this.onChange = onChange;
    this.onClose = onClose;
    this.open = false;
    this.cache = new Map(); // provider id -> [{id, label, detail}]
    this.request = 0;
    this.chips = el("div", { class: "picker-chips" });
    this.body = el("div", { class: "picker-body" });
    this.node = el("div", { class: "chat-picker" }, this.chips, this.body);
  }

  provider() {
    return providerById(store.settings.chatProvider);
  }

  // The model button's label: the current model's label from the kept list, else its id.
  label() {
    const provider = this.provider();
    const model = currentModel(store.settings);
    if (!model) return tr("Choose a model");
    return modelLabel(this.cache.get(provider.id), model);
  }

  // Fetched in the background when the chat is built, so that the model button shows labels.
  prefetch() {
    const provider = this.provider();
    if ((provider.id === "claude-code" || provider.id === "codex") && !this.cache.has(provider.id)) {
      bridge
        .chatModels(provider.id)
        .then((list) => {
          if (isList(list)) this.cache.set(provider.id, list);
          this.onChange();
        })
        .catch(() => {});
    }
  }

  toggle() {
    if (this.open) this.close();
    else this.show();
  }

  show() {
    this.open = true;
    this.node.classList.add("on");
    this.renderChips();
    this.load();
    this.onChange();
  }

  close() {
    if (!this.open) return;
    this.open = false;
    this.request++;
    this.node.classList.remove("on");
    this.onChange();
  }

  renderChips() {
    const current = this.provider().id;
    clear(this.chips).append(
      ...visibleProviders(store.settings).map((p) =>
        el(
          "button",
          { class: "picker-chip" + (p.id === current ? " current" : ""), "data-provider": p.id, onclick: () => this.choose(p.id) },
          dot(p.accent, 6),
          el("span", { text: tr(p.name) }),
        ),
      ),
    );
  }

  choose(id) {
    if (id === this.provider().id) return;
    store.settings.chatProvider = id;
    bridge.saveSettings(store.settings);
    soundPlayer.play("pop");
    this.renderChips();
    this.load();
    this.onChange();
  }

  note(text, withSettingsLink) {
    clear(this.body).append(el("div", { class: "picker-note", text }));
    if (withSettingsLink) this.body.append(el("button", { class: "picker-link", text: msg("Open Settings"), onclick: () => bridge.openSettingsWindow() }));
  }

  async load() {
    const provider = this.provider();
    const ask = ++this.request;
    const current = () => ask === this.request && this.open;
    if (!provider.urlField && this.cache.has(provider.id)) {
      this.showList(provider, this.cache.get(provider.id));
      return;
    }
    if (provider.key) {
      const present = await bridge.secretPresent(provider.key);
      if (!current()) return;
      if (present !== true) {
        this.note(tr("No API key — add it in Settings."), true);
        return;
      }
    }
    this.note(tr("Loading models…"), false);
    let list;
    try {
      list = await bridge.chatModels(provider.id);
    } catch (error) {
      if (current()) this.note(errorText(error), Boolean(provider.key));
      return;
    }
    if (!current()) return;
    const models = isList(list) ? list.filter((m) => m && typeof m.id === "string") : [];
    if (!provider.urlField) this.cache.set(provider.id, models);
    this.showList(provider, models);
  }

  showList(provider, models) {
    const picked = pickModel(provider, models.map((m) => m.id), currentModel(store.settings));
    if (picked !== null && picked !== currentModel(store.settings)) this.setModel(provider.id, picked);
    const chosen = currentModel(store.settings);
    clear(this.body).append(
      ...models.map((m) =>
        el(
          "button",
          { class: "picker-model" + (m.id === chosen ? " current" : ""), "data-model": m.id, onclick: () => this.pick(provider.id, m.id) },
          el("span", { class: "model-label", text: m.label || m.id }),
          m.detail ? el("span", { class: "model-detail", text: m.detail }) : null,
          m.id === chosen ? icon("check", 12) : null,
        ),
      ),
    );
    this.onChange();
  }

  setModel(providerId, model) {
    Object.assign(store.settings, withModel(store.settings, providerId, model));
    bridge.saveSettings(store.settings);
  }

  pick(providerId, model) {
    this.setModel(providerId, model);
    soundPlayer.play("blip");
    this.close();
    this.onClose();
  }
}
