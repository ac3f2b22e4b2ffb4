// What the user asks of the island from outside the pointer: tray commands, global shortcuts, the
// header's tabs and the island's own keys. Methods of IslandController (see controller.js).
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { byNumber, cycle, defaultView, focusTask, islandKeyCommand, stepSelection, store } from "./deps.js";

function isTextField(node) {
  if (!node || node.nodeType !== 1) return false;
  if (node.isContentEditable) return true;
  if (node.tagName === "TEXTAREA") return true;
  return node.tagName === "INPUT" && !["button", "checkbox", "radio", "range", "submit"].includes(node.type);
}

export const keyMethods = {
  onTray(command) {
    switch (command) {
      case "settings":
        this.unpause();
        this.alert("settings");
        break;
      case "open":
        this.unpause();
        this.alert(defaultView());
        break;
      case "recap":
        this.unpause();
        this.parts.openRecap();
        break;
      case "wardrobe":
        this.unpause();
        this.alert("wardrobe");
        break;
      case "pause":
        this.setPaused(!store.paused);
        break;
    }
  },

  onShortcut(action) {
    const ids = store.tasks.map((t) => t.id);
    switch (action) {
      case "toggleIsland":
        if (store.mode === "expanded") this.collapse();
        else {
          this.unpause();
          this.alert(defaultView());
          this.takeKeyboard();
        }
        break;
      case "openChat":
        this.unpause();
        this.alert("prompt");
        break;
      case "goToAlert": {
        const approval = store.pendingApproval;
        const asking = store.tasks.find((t) => t.state === "question");
        if (approval) {
          this.unpause();
          if (typeof store.setFocus === "function") store.setFocus(approval.pillId);
          this.alert(approval.questions && approval.questions.length ? "question" : "approval");
          this.takeKeyboard();
        } else if (asking) {
          this.unpause();
          if (typeof store.setFocus === "function") store.setFocus(asking.id);
          this.alert("question");
          this.takeKeyboard();
        } else {
          this.emote("annoyed");
          soundPlayer.play("error");
        }
        break;
      }
      case "jumpToTerminal":
        this.openTerminal();
        if (store.mode === "expanded") this.collapse();
        break;
      case "nextPill":
      case "prevPill":
        this.unpause();
        if (this.focusPill(cycle(ids, focusTask()?.id ?? null, action === "nextPill" ? 1 : -1))) this.alert("overview");
        break;
      case "muteToggle": {
        const on = this.toggleSound();
        this.emote(on ? "happy" : "annoyed");
        break;
      }
      case "desktopToggle":
        if (!this.canLeaveIsland()) {
          this.emote("annoyed");
          soundPlayer.play("error");
        } else {
          if (!store.pudletOnDesktop) this.unpause();
          this.flyOutOrHome();
        }
        break;
    }
  },

  onOpenWardrobe() {
    this.unpause();
    this.wardrobeAnywhere();
  },

  onTab(view) {
    soundPlayer.play("blip");
    // Clicked while the chat already shows, the tab's button has just taken the keyboard from the
    // chat's input, and keys typed next would reach the island's own commands: give it back.
    if (view === "prompt" && store.mode === "expanded" && store.view === "prompt") this.parts.focusPrompt();
    this.setView(view);
  },

  onKey(e) {
    if (store.mode !== "expanded") return;
    if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      // A view's own Escape (an open diff closes) comes before the island's.
      if (this.parts.viewEscape()) {
        e.preventDefault();
        e.stopImmediatePropagation();
        return;
      }
      if (store.pendingApproval) this.foldApproval();
      else if (!store.isPinned) this.collapse();
      else return;
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    const inTextField = isTextField(document.activeElement);
    const command = islandKeyCommand(e, { view: store.view, inTextField });
    if (!command) {
      // Typing in one of the island's fields is the user at work in it, wherever the pointer is.
      if (inTextField) this.fsm.typed();
      return;
    }
    const ids = store.tasks.map((t) => t.id);
    let handled = true;
    switch (command.kind) {
      case "cycle":
        if (this.focusPill(cycle(ids, focusTask()?.id ?? null, command.delta))) this.setView("overview");
        break;
      case "pill":
        if (this.focusPill(byNumber(ids, command.number))) this.setView("overview");
        break;
      case "list":
        if (store.view === "overview" && store.cardItemCount > 0) {
          store.cardSelection = stepSelection(store.cardSelection, command.delta, store.cardItemCount);
          store.notify();
        } else handled = false;
        break;
      case "openSelection":
        if (store.cardSelection !== null && store.cardSelection !== undefined) this.viewCommand("openSelection");
        else handled = false;
        break;
      case "diff":
        this.viewCommand("toggleDiff");
        break;
      case "newChat":
        if (this.parts.chatBusy()) handled = false;
        else {
          store.chatHistory = [];
          store.droppedFile = null;
          this.parts.clearChat();
          bridge.chatReset();
          soundPlayer.play("blip");
          this.setView("prompt");
        }
        break;
      case "settings":
        bridge.openSettingsWindow();
        break;
      case "pin":
        if (store.pendingApproval) handled = false;
        else this.setPinned(!store.isPinned);
        break;
      default:
        handled = false;
    }
    if (handled) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  },
};
