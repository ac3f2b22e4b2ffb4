// The one door from the pages to the back end.
//
// Every page, and the sound player, reaches the back end only through this module: one method per
// back-end command, a listener for events, a sender for page-to-page events and a follower for
// files dragged over the window. Underneath sits the small interface that the desktop shell injects
// into every page before any module runs, `globalThis.__PIMU__` (see web/README.md):
//
//   invoke(command, args)        -> Promise of the JSON answer (an ArrayBuffer for raw bytes);
//                                   rejects with the back end's error text
//   listen(event, callback)      -> Promise of a listener id; callback({event, id, payload})
//   unlisten(event, id)          -> Promise
//   emitTo(label, event, payload) -> Promise; to the pages of the window `label`
//
// Files dragged over the window arrive as the four events named in DRAG_EVENTS.
//
// A payload is data: nothing here, nor in the pages, ever writes one into the document as HTML.

installModulePreloadFallback();

// Web views without module-preload support still get the declared preloads fetched at once, with the
// link's integrity, referrer policy and credentials mode; links added later are followed too.
function installModulePreloadFallback() {
  if (typeof document === "undefined") return;
  const probe = document.createElement("link").relList;
  if (probe && probe.supports && probe.supports("modulepreload")) return;
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.tagName === "LINK" && node.rel === "modulepreload") preload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });

  function preload(link) {
    if (link.ep) return;
    link.ep = true;
    const init = {};
    if (link.integrity) init.integrity = link.integrity;
    if (link.referrerPolicy) init.referrerPolicy = link.referrerPolicy;
    if (link.crossOrigin === "use-credentials") init.credentials = "include";
    else if (link.crossOrigin === "anonymous") init.credentials = "omit";
    else init.credentials = "same-origin";
    fetch(link.href, init).catch(() => {});
  }
}

function shell() {
  const s = globalThis.__PIMU__;
  return s !== null && typeof s === "object" ? s : null;
}

// True when the page runs in a window of the desktop shell; false in a plain browser.
export const insideShell = shell() !== null;

const NOT_INSIDE = "not running inside Pimu";

async function softCall(command, args) {
  if (!insideShell) return null;
  try {
    return await shell().invoke(command, args);
  } catch (error) {
    console.error("[nimbar] " + command + " failed", error);
    return null;
  }
}

// The shell's answer as it is; a shell that throws instead of rejecting still gives a rejection.
async function strictCall(command, args) {
  if (!insideShell) throw new Error(NOT_INSIDE);
  return shell().invoke(command, args);
}

// [method, command, argument keys in order, strict]. Soft calls swallow failures (null and one
// console line); strict calls hand the back end's error text to the caller.
const S = false;
const X = true;
const COMMANDS = [
  ["boot", "boot", [], S],
  ["setSystemLanguages", "set_system_languages", ["languages"], S],
  ["saveSettings", "save_settings", ["settings"], S],
  ["setCollapsed", "set_collapsed", ["collapsed"], S],
  ["setIslandRect", "set_island_rect", ["x", "y", "width", "height", "radius"], S],
  ["focusWindow", "focus_window", ["focused"], S],
  ["reposition", "reposition", [], S],
  ["listMonitors", "list_monitors", [], S],
  ["openUrl", "open_url", ["url"], S],
  ["customSounds", "custom_sounds", ["names"], S],
  ["customSound", "custom_sound", ["name"], S],
  ["revealSoundsFolder", "reveal_sounds_folder", [], S],
  ["revealDataFolder", "reveal_data_folder", [], S],
  ["accountStatus", "account_status", [], S],
  ["memoryList", "memory_list", [], S],
  ["memoryRemember", "memory_remember", ["text"], X],
  ["memoryImportPreview", "memory_import_preview", ["text", "source"], S],
  ["memoryImport", "memory_import", ["text", "source"], X],
  ["memoryDelete", "memory_delete", ["index"], X],
  ["memoryClear", "memory_clear", [], X],
  ["memoryExport", "memory_export", [], S],
  ["chatsList", "chats_list", [], S],
  ["chatOpen", "chat_open", ["id"], X],
  ["chatDelete", "chat_delete", ["id"], X],
  ["chatsDeleteAll", "chats_delete_all", [], X],
  ["accountSignIn", "account_sign_in", [], X],
  ["accountSignOut", "account_sign_out", [], X],
  ["voiceStatus", "voice_status", [], S],
  ["macPermissions", "mac_permissions", [], S],
  ["notchInfo", "notch_info", [], S],
  ["agentStop", "agent_stop", [], S],
  ["chatStop", "chat_stop", [], S],
  ["macOpenPrivacy", "mac_open_privacy", ["kind"], S],
  ["voiceDownload", "voice_download", [], S],
  ["voiceListenAgain", "voice_listen_again", [], S],
  ["voiceMonitor", "voice_monitor", ["on"], S],
  ["voiceMute", "voice_mute", ["muted"], S],
  ["agentQuick", "agent_quick", ["text"], S],
  ["voiceSpeak", "voice_speak", ["text"], S],
  ["voiceStopSpeaking", "voice_stop_speaking", [], S],
  ["voiceSpeakAppend", "voice_speak_append", ["text", "last"], S],
  ["chatPrewarmVoice", "chat_prewarm_voice", [], S],
  ["reloadSounds", "reload_sounds", [], S],
  ["openInVSCode", "open_in_vscode", ["path"], S],
  ["openSession", "open_session", ["sessionId", "path"], S],
  ["openClaudeDesktop", "open_claude_desktop", [], S],
  ["openFileInVSCode", "open_file_in_vscode", ["path"], S],
  ["quit", "quit_app", [], S],
  ["openSettingsWindow", "open_settings_window", [], S],
  ["log", "log_line", ["message"], S],
  ["hooksStatus", "hooks_status", [], S],
  ["agentHooksStatus", "agent_hooks_status", [], S],
  ["hooksPreview", "hooks_preview", ["install"], X],
  ["hooksApply", "hooks_apply", ["install", "fingerprint"], X],
  ["agentHooksList", "agent_hooks_list", [], S],
  ["agentHooksPreview", "agent_hooks_preview", ["agent", "install"], X],
  ["agentHooksApply", "agent_hooks_apply", ["agent", "install", "fingerprint"], X],
  ["statusLinePreview", "status_line_preview", ["install"], X],
  ["statusLineApply", "status_line_apply", ["install", "fingerprint"], X],
  ["codexPlanUsage", "codex_plan_usage", [], S],
  ["approvalDecision", "approval_decision", ["requestId", "decision"], S],
  ["approvalAck", "approval_ack", ["requestId"], S],
  ["approvalAnswer", "approval_answer", ["requestId", "answers"], S],
  ["approvalDecline", "approval_decline", ["requestId"], S],
  ["phoneLinkStatus", "phone_link_status", [], S],
  ["phoneLinkSetEnabled", "phone_link_set_enabled", ["enabled"], X],
  ["phoneLinkPairing", "phone_link_pairing", [], X],
  ["phoneLinkNewPairing", "phone_link_new_pairing", [], X],
  ["phoneDetailsStatus", "phone_details_status", [], S],
  ["phoneDetailsSetEnabled", "phone_details_set_enabled", ["enabled"], X],
  ["phoneAnswersStatus", "phone_answers_status", [], S],
  ["phoneAnswersSetEnabled", "phone_answers_set_enabled", ["enabled"], X],
  ["phoneDiffsStatus", "phone_diffs_status", [], S],
  ["phoneDiffsSetEnabled", "phone_diffs_set_enabled", ["enabled"], X],
  ["phoneLinkSendDiff", "phone_link_send_diff", ["conn", "diff"], S],
  ["phoneServicesStatus", "phone_services_status", [], S],
  ["phoneServicesSet", "phone_services_set", ["services"], X],
  ["phoneLinkPublishServices", "phone_link_publish_services", ["services"], S],
  ["phoneRelayStatus", "phone_relay_status", [], S],
  ["phoneRelaySet", "phone_relay_set", ["enabled", "url"], X],
  ["phoneRelaySetAccess", "phone_relay_set_access", ["access"], X],
  ["phoneUsageStatus", "phone_usage_status", [], S],
  ["phoneUsageSetEnabled", "phone_usage_set_enabled", ["enabled"], X],
  ["phoneLinkPublishUsage", "phone_link_publish_usage", ["usage"], S],
  ["phoneChatStatus", "phone_chat_status", [], S],
  ["phoneChatSetEnabled", "phone_chat_set_enabled", ["enabled"], X],
  ["phoneChatSetModels", "phone_chat_set_models", ["models"], X],
  ["phoneLinkPublish", "phone_link_publish", ["sessions", "approval"], S],
  ["phoneLinkPublishQuestion", "phone_link_publish_question", ["question"], S],
  ["phoneLinkPublishPrefs", "phone_link_publish_prefs", ["outfit"], S],
  ["chatSend", "chat_send", ["query", "context", "voice"], X],
  ["chatReset", "chat_reset", [], S],
  ["chatModels", "chat_models", ["provider"], X],
  ["localSetKey", "local_set_key", ["url", "key"], S],
  ["localConnect", "local_connect", ["provider", "url"], X],
  ["ingestFile", "ingest_file", ["path"], X],
  ["secretPresent", "secret_present", ["key"], S],
  ["secretSet", "secret_set", ["key", "value"], X],
  ["secretClear", "secret_clear", ["key"], X],
  ["refreshIntegration", "refresh_integration", ["id"], S],
  ["githubRefresh", "github_refresh", ["section"], S],
  ["openN8n", "open_n8n", [], S],
  ["setPaused", "set_paused", ["paused"], S],
  ["shortcutsStatus", "shortcuts_status", [], S],
  ["shortcutsSuspend", "shortcuts_suspend", ["suspended"], S],
  ["recapHistory", "recap_history", ["since"], S],
  ["recapPrefs", "recap_prefs", [], S],
  ["recapSetEnabled", "recap_set_enabled", ["enabled"], S],
  ["recapSetHideProjects", "recap_set_hide_projects", ["hide"], S],
  ["recapMarkShown", "recap_mark_shown", ["week"], S],
  ["recapClear", "recap_clear", [], S],
  ["recapSavePng", "recap_save_png", ["data", "week"], X],
  ["recapRevealSaved", "recap_reveal_saved", [], S],
  ["desktopInfo", "desktop_pudlet_info", [], S],
  ["desktopPickUp", "desktop_pudlet_pick_up", ["x", "y"], S],
  ["desktopCarry", "desktop_pudlet_carry", ["x", "y"], S],
  ["desktopCarryEnd", "desktop_pudlet_carry_end", ["x", "y"], S],
  ["desktopDragBegin", "desktop_pudlet_drag_begin", [], S],
  ["desktopDragMove", "desktop_pudlet_drag_move", ["x", "y"], S],
  ["desktopDragEnd", "desktop_pudlet_drag_end", ["x", "y"], S],
  ["desktopFlyOut", "desktop_pudlet_fly_out", ["anywhere"], S],
  ["desktopFlyHome", "desktop_pudlet_fly_home", ["forget"], S],
  ["desktopSetAsleep", "desktop_pudlet_set_asleep", ["asleep"], S],
  ["spotifyRefresh", "spotify_refresh", [], S],
  ["spotifyControl", "spotify_control", ["action", "value"], S],
  ["spotifyOpen", "spotify_open", [], S],
  ["spotifyInstalled", "spotify_installed", [], S],
  ["videoRefresh", "video_refresh", [], S],
  ["videoControl", "video_control", ["action", "value"], S],
  ["videoOpen", "video_open", [], S],
];

// The only argument changes the methods make: each receives the positional values and returns them.
const ADJUST = {
  recapHistory: ([since]) => [Math.floor(since)],
  spotifyControl: ([action, value]) => [action, value === undefined ? null : value],
  videoControl: ([action, value]) => [action, value === undefined ? null : value],
  chatSend: ([query, context, voice]) => [query, context, voice === undefined ? false : voice],
  desktopFlyOut: ([anywhere]) => [anywhere === undefined ? false : anywhere],
};

function method(command, keys, strict, adjust) {
  const call = strict ? strictCall : softCall;
  return (...values) => {
    const given = adjust ? adjust(values) : values;
    const args = {};
    keys.forEach((key, i) => {
      args[key] = given[i];
    });
    return call(command, args);
  };
}

export const bridge = {};
for (const [name, command, keys, strict] of COMMANDS) {
  bridge[name] = method(command, keys, strict, ADJUST[name]);
}

// Follows one event to this window, from the back end or from another page; resolves to a function
// that stops following. The handler receives the payload only.
export async function onEvent(event, handler) {
  if (!insideShell) return () => {};
  const s = shell();
  const id = await s.listen(event, (record) => handler(record ? record.payload : undefined));
  return () => {
    s.unlisten(event, id);
  };
}

// "account-expired" carries no payload; the handler is called with nothing.
bridge.onAccountExpired = (handler) => onEvent("account-expired", () => handler());

// Sends a page-to-page event to the window with the given label. A failure is only written to the
// console; the caller is not told.
export async function emitToWindow(label, event, payload) {
  if (!insideShell) return;
  try {
    await shell().emitTo(label, event, payload);
  } catch (error) {
    console.error("[nimbar] emit " + event + " failed", error);
  }
}

// The shell's four drag-and-drop events of this web view. Positions are physical pixels.
export const DRAG_EVENTS = {
  enter: "pimu:drag-enter",
  over: "pimu:drag-over",
  drop: "pimu:drag-drop",
  leave: "pimu:drag-leave",
};

function dragRecord(type, payload) {
  const p = payload && typeof payload === "object" ? payload : {};
  const position = p.position ? { x: p.position.x, y: p.position.y } : undefined;
  const paths = Array.isArray(p.paths) ? p.paths.slice() : [];
  switch (type) {
    case "enter":
    case "drop":
      return { type, paths, position };
    case "over":
      return { type, position };
    default:
      return { type: "leave" };
  }
}

// Follows files dragged over this window; resolves to a function that stops all four listeners.
export async function onFileDrag(handler) {
  if (!insideShell) return () => {};
  const stops = await Promise.all(
    Object.entries(DRAG_EVENTS).map(([type, event]) => onEvent(event, (payload) => handler(dragRecord(type, payload)))),
  );
  return () => {
    for (const stop of stops) stop();
  };
}
