// The Shortcuts page: the global shortcuts with their switches, key caps and the desktop's report,
// recording new keys, and the island's own keys for reference.
import { bridge } from "../bridge.js";
import { tr } from "../i18n.js";
import { ISLAND_KEYS, PLATFORM, SHORTCUT_ACTIONS, activeBindings, bindingFor, captureKey, clear, displayAccelerator, duplicateBindings, el } from "../shortcuts.js";
import { button, hint, notice, redrawKeepingFocus, section, switchControl } from "./controls.js";
import { isRecord, saveWorkingSettings, state } from "./state.js";

const META_NAME = PLATFORM === "linux" ? "Super" : "Win";

// The accelerator as a key cap shows it.
export function keyCapText(keys) {
  return displayAccelerator(keys, { metaName: META_NAME });
}

export function supportedActions() {
  return SHORTCUT_ACTIONS.filter((a) => a.supported);
}

// The tag beside an enabled shortcut: [text, style] or null.
export function shortcutTag(actionId, stored, report) {
  if (duplicateBindings(activeBindings(stored)).has(actionId)) return [tr("Used twice"), "err"];
  const entry = isRecord(report) && Array.isArray(report.actions) ? report.actions.find((a) => a && a.id === actionId) : null;
  switch (entry?.status) {
    case "inUse":
      return [tr("In use by another app"), "warn"];
    case "duplicate":
      return [tr("Used twice"), "err"];
    case "invalid":
      return [tr("Not a valid shortcut"), "err"];
    case "typesCharacter":
      return [tr("Types “{char}”", { char: entry.typed || "?" }), "warn"];
    case "unsupported":
      return [tr("Not available"), ""];
    case "refused":
      return [tr("Not set by your desktop"), "warn"];
    case "active":
      return entry.trigger ? [tr("Desktop: {keys}", { keys: entry.trigger }), ""] : null;
    default:
      return null;
  }
}

function lineList(lines) {
  const box = el("div", { class: "diff commands", dir: "ltr" });
  for (const line of lines) box.append(el("div", { class: "ctx", text: line }));
  return box;
}

function commandList(report) {
  return lineList(supportedActions().map((a) => report.command + " " + a.id));
}

// GNOME's own key bindings, added or removed with the user's click.
function gnomeNotes(report, added, changeDesktopKeys) {
  if (added) {
    return [
      notice("ok", tr("These shortcuts are in GNOME's keyboard settings (Custom Shortcuts), so they work whichever window is in front.")),
      el("div", { class: "row buttons" }, button(tr("Remove from GNOME's shortcuts"), () => changeDesktopKeys(false))),
    ];
  }
  return [
    notice("warn", tr("GNOME sends keys only to the window in front. Pimu can add these shortcuts to GNOME's keyboard settings (Custom Shortcuts), each running its command:")),
    commandList(report),
    el("div", { class: "row buttons" }, button(tr("Add to GNOME's shortcuts"), () => changeDesktopKeys(true), "primary")),
  ];
}

function reportNotes(report, changeDesktopKeys) {
  if (!isRecord(report)) return [];
  if (report.portal) {
    const active = report.portal === "active";
    return [
      notice(
        active ? "ok" : "",
        active
          ? tr("These shortcuts are registered with your desktop. It may ask you to confirm them or to pick other keys; when it says which keys it uses, they show next to each shortcut.")
          : tr("Asking your desktop to register the shortcuts. It may show its own window to confirm them."),
      ),
      hint(tr("If one doesn't work, you can also add it in your system's keyboard settings with these commands:")),
      commandList(report),
    ];
  }
  const desktop = isRecord(report.desktopKeys) ? report.desktopKeys : null;
  if (report.blocked === "wayland" && desktop && desktop.desktop === "sway" && Array.isArray(desktop.lines)) {
    return [
      notice("warn", tr("On sway, add these lines to its config (~/.config/sway/config), then reload it with swaymsg reload:")),
      lineList(desktop.lines.map(String)),
    ];
  }
  if (report.blocked === "wayland" && desktop && desktop.desktop === "gnome" && typeof desktop.added === "boolean") {
    return gnomeNotes(report, desktop.added, changeDesktopKeys);
  }
  if (report.blocked === "wayland") {
    return [
      notice("warn", tr("Your Wayland desktop doesn't let apps listen for keys outside their own windows. Add the shortcuts in your system's keyboard settings instead, with these commands:")),
      commandList(report),
    ];
  }
  if (report.blocked) return [notice("warn", tr("No display server was found, so global shortcuts are off."))];
  return [];
}

export function shortcutsPage() {
  const list = el("div", { class: "shortcut-list" });
  const notes = el("div", { class: "shortcut-notes" });
  const messages = el("div", { class: "messages" });
  let report = state.shortcutReport;
  let recording = null; // {stop}

  const store = (id, binding) => {
    state.working.shortcuts = { ...(isRecord(state.working.shortcuts) ? state.working.shortcuts : {}), [id]: binding };
    saveWorkingSettings();
  };

  const endRecording = () => {
    if (!recording) return;
    const r = recording;
    recording = null;
    r.stop();
    bridge.shortcutsSuspend(false);
    draw();
  };

  const say = (text) => messages.replaceChildren(notice("warn", text));

  const record = (action, cap) => {
    endRecording();
    clear(messages);
    cap.classList.add("recording");
    cap.textContent = tr("Press keys…");
    bridge.shortcutsSuspend(true);
    const binding = bindingFor(action, state.working.shortcuts);
    const onKey = (e) => {
      e.preventDefault();
      e.stopPropagation();
      const got = captureKey(e);
      switch (got.kind) {
        case "keys":
          store(action.id, { keys: got.keys, enabled: true });
          endRecording();
          break;
        case "clear":
          store(action.id, { keys: "", enabled: binding.enabled });
          endRecording();
          break;
        case "typesCharacter":
          endRecording();
          say(tr("{keys} types “{char}” on your keyboard, so it can't be a shortcut. Pick another key.", { keys: keyCapText(got.keys), char: got.typed }));
          break;
        case "needsModifier":
          say(PLATFORM === "mac" ? tr("Hold Control, Option or Command with it.") : tr("Hold Ctrl, Alt or Super with it."));
          break;
        case "unsupported":
          say(tr("That key can't be used in a shortcut."));
          break;
        case "cancel":
          endRecording();
          break;
        default:
          break;
      }
    };
    const onBlur = () => endRecording();
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    recording = {
      stop: () => {
        window.removeEventListener("keydown", onKey, true);
        window.removeEventListener("blur", onBlur);
      },
    };
  };

  // The answer comes back as a new report ("shortcuts-status"); a failure is said under the notes.
  const changeDesktopKeys = async (add) => {
    clear(messages);
    try {
      await (add ? bridge.shortcutsDesktopAdd() : bridge.shortcutsDesktopRemove());
    } catch (e) {
      say(String(e?.message ?? e));
    }
  };

  function draw() {
    redrawKeepingFocus(list, drawRows);
    notes.replaceChildren(...reportNotes(report, changeDesktopKeys));
  }

  function drawRows() {
    clear(list);
    const stored = state.working.shortcuts;
    for (const action of supportedActions()) {
      const binding = bindingFor(action, stored);
      const tag = binding.enabled ? shortcutTag(action.id, stored, report) : null;
      const cap = el("button", { type: "button", class: "keycap", dir: "ltr", text: binding.keys ? keyCapText(binding.keys) : tr("None") });
      cap.disabled = !binding.enabled;
      cap.addEventListener("click", () => record(action, cap));
      list.append(
        el(
          "div",
          { class: binding.enabled ? "row shortcut" : "row shortcut off", "data-action": action.id },
          switchControl(binding.enabled, (on) => {
            store(action.id, { keys: binding.keys, enabled: on });
            draw();
          }, tr(action.label)),
          el("span", { class: "label", text: tr(action.label) }),
          tag ? el("span", { class: tag[1] ? "tag " + tag[1] : "tag", text: tag[0] }) : null,
          cap,
        ),
      );
    }
  }
  draw();

  state.shortcutsView = {
    report(next) {
      report = next;
      state.shortcutReport = next;
      if (!recording) draw();
    },
    settingsChanged() {
      if (!recording) draw();
    },
  };

  const reset = button(tr("Reset to defaults"), () => {
    endRecording();
    state.working.shortcuts = {};
    clear(messages);
    saveWorkingSettings();
    draw();
  });

  const islandKeys = el("div", { class: "island-keys" });
  for (const k of ISLAND_KEYS) islandKeys.append(el("div", { class: "row" }, el("span", { class: "label", text: tr(k.description) }), el("span", { class: "keycap static", dir: "ltr", text: k.keys })));

  return [
    section(
      tr("Shortcuts"),
      hint(tr("Work from any app. Click a shortcut to change it, then press the new keys — Esc cancels, Backspace removes it.")),
      el("h3", { text: tr("From anywhere") }),
      list,
      notes,
      messages,
      el("div", { class: "row buttons" }, reset),
      el("h3", { text: tr("In the open island") }),
      islandKeys,
    ),
  ];
}
