// The island's quick settings (view "settings", behind the header's gear): the sound with its
// volume, how soon the open island folds back, whether the hooks are in, and the way to Settings.
// Where the desktop shows no tray icon (GNOME without its AppIndicator extension), the tray menu's
// other items are here too.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { msg, tr } from "../i18n.js";
import { clear, dot, el, icon, store } from "../shortcuts.js";

export const VOLUME = Object.freeze({ min: 0, max: 0.2, step: 0.005 });
export const AUTO_CLOSE_CHOICES = Object.freeze([10, 15, 30]);
// The tray menu's items the island offers when no tray shows them ("open" is the island itself,
// "settings" has its own link).
export const TRAY_ITEMS = Object.freeze([
  ["recap", "Weekly recap"],
  ["wardrobe", "Wardrobe…"],
  ["pause", "Pause"],
  ["quit", "Quit"],
]);
const GREEN = "#22C55E";
const RED = "#F4505E";

export class QuickSettings {
  constructor(controller) {
    this.controller = controller;
    this.build(controller.views.get("settings"));
    controller.followStore(() => this.sync());
    this.sync();
    // A tray host may come or go (an extension turned on): asked again each time the gear opens.
    this.refreshTray();
    controller.settingsButton?.addEventListener("click", () => this.refreshTray());
  }

  async refreshTray() {
    let shown = true;
    try {
      shown = await bridge.trayIconShown();
    } catch {
      shown = true;
    }
    const hidden = shown !== false;
    if (this.trayRow.hidden === hidden) return;
    this.trayRow.hidden = hidden;
    this.controller.extra.trayItems = !hidden;
    if (store.view === "settings") this.controller.animateGeometry("ease");
  }

  build(root) {
    clear(root);
    this.soundSwitch = el("input", { type: "checkbox", class: "qs-sound", role: "switch", "aria-label": msg("Sound") });
    this.soundSwitch.addEventListener("change", () => this.controller.toggleSound());
    this.volume = el("input", { type: "range", class: "qs-volume", min: VOLUME.min, max: VOLUME.max, step: VOLUME.step, "aria-label": msg("Volume") });
    this.volume.addEventListener("input", () => this.setVolume(Number(this.volume.value)));
    this.autoLabel = el("span", { class: "qs-auto-label" });
    this.choices = AUTO_CLOSE_CHOICES.map((seconds) => {
      const b = el("button", { class: "qs-choice", type: "button", "data-seconds": seconds });
      b.addEventListener("click", () => this.setAutoClose(seconds));
      return b;
    });
    this.hooksDot = el("span", { class: "qs-dot" });
    const link = el("button", { class: "link qs-settings", type: "button", text: msg("Settings…") });
    link.addEventListener("click", () => bridge.openSettingsWindow());
    this.trayRow = el(
      "div",
      { class: "qs-row qs-tray" },
      TRAY_ITEMS.map(([id, label]) => {
        const b = el("button", { class: "link qs-tray-item", type: "button", "data-tray": id, text: msg(label) });
        b.addEventListener("click", () => (id === "quit" ? bridge.quit() : this.controller.onTray(id)));
        return b;
      }),
    );
    this.trayRow.hidden = true;
    root.append(
      el(
        "div",
        { class: "card qs-card" },
        el("div", { class: "qs-row qs-sound-row" }, el("label", { class: "qs-switch" }, this.soundSwitch, el("span", { text: msg("Sound") })), this.volume),
        el("div", { class: "qs-row" }, icon("timer", 14), this.autoLabel, el("span", { class: "qs-choices" }, this.choices)),
        el(
          "div",
          { class: "qs-row qs-badges" },
          el("span", { class: "qs-badge qs-hooks" }, this.hooksDot, "Claude Code"),
          el("span", { class: "qs-badge qs-api" }, dot(RED), "API"),
          link,
        ),
        this.trayRow,
      ),
    );
  }

  sync() {
    const s = store.settings;
    const on = s.soundEnabled !== false;
    this.soundSwitch.checked = on;
    const volume = typeof s.soundVolume === "number" ? s.soundVolume : 0.12;
    if (document.activeElement !== this.volume) this.volume.value = String(volume);
    this.volume.classList.toggle("dim", !on);
    const seconds = Number(s.autoCloseInterval) || 15;
    this.autoLabel.textContent = tr("Auto-close · {seconds}s", { seconds });
    for (const b of this.choices) {
      b.textContent = tr("{seconds}s", { seconds: Number(b.dataset.seconds) });
      b.classList.toggle("active", Number(b.dataset.seconds) === seconds);
    }
    clear(this.hooksDot).append(dot(s.hooksInstalled ? GREEN : RED));
  }

  setVolume(level) {
    const v = Math.min(VOLUME.max, Math.max(VOLUME.min, level));
    store.settings.soundVolume = v;
    soundPlayer.setVolume(v);
    bridge.saveSettings(store.settings);
    store.notify();
  }

  setAutoClose(seconds) {
    store.settings.autoCloseInterval = seconds;
    this.controller.fsm.setHomeToPetitDelay(seconds);
    bridge.saveSettings(store.settings);
    store.notify();
  }
}
