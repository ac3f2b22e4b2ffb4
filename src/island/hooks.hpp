// Claude Code's hooks and status line: the entries in ~/.claude/settings.json that make Claude
// Code run the hook program for every hook event and for its status line. Every change goes
// through the safe editor (config_file). While our status line is installed, the user's own one
// is kept aside in statusline-previous.json beside the hook program and restored on removal.
//
// Also what the other agents' files share: the hook program's path, the quoting of the command
// lines that run it (agents::quote_for_shell) and the test that recognises such a command.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "island/config_file.hpp"

namespace pimu::hooks {

using Json = nlohmann::ordered_json;

// The installed copy of the hook program: <data folder>/bin/pimu-hook.
[[nodiscard]] std::filesystem::path hook_path();
// `agents::quote_for_shell` of the hook program's path and `argument`.
[[nodiscard]] std::string hook_command(std::string_view argument);
[[nodiscard]] std::string status_line_command();
// True for a command line that runs the hook program (its current or its older name).
[[nodiscard]] bool is_own_command(std::string_view text);
// A hook group whose "hooks" list runs the hook program at least once counts as ours, whole.
[[nodiscard]] bool is_own_group(const Json& group);
// An object whose "command" runs the hook program (a status line or a hook entry).
[[nodiscard]] bool is_own_hook_entry(const Json& value);

// Every agent's file keeps one object "hooks" of event lists, and our edits of it keep whatever is
// not ours. `others` is an event's list without our entries; `unexpected_type` words a member of an
// unexpected type, given as `"hooks"` or `"hooks"."<event>"`.
using KeepOthers = std::function<Json(const Json& list)>;
using TypeError = std::function<std::string(const std::string& what)>;
// Writes `ours` (an event and our entry for it) into the object, after the others of that event.
[[nodiscard]] std::expected<void, std::string> add_to_hooks_object(
    Json& root, const std::vector<std::pair<std::string, Json>>& ours, const KeepOthers& others,
    const TypeError& unexpected_type);
// Takes ours out of every event list; an emptied list goes, and so does an emptied object.
[[nodiscard]] std::expected<void, std::string> remove_from_hooks_object(Json& root, const KeepOthers& others,
                                                                        const TypeError& unexpected_type);

// <home>/.claude/settings.json
[[nodiscard]] std::filesystem::path claude_settings_path();
// <data folder>/bin/statusline-previous.json
[[nodiscard]] std::filesystem::path previous_status_line_path();
// The kept user status line, when the file reads and holds a JSON object.
[[nodiscard]] std::optional<Json> read_previous_status_line();

struct HookEvent {
    std::string_view name;
    int timeout_seconds;
};
// The events our hooks are installed for, in the order they are written.
[[nodiscard]] const std::vector<HookEvent>& claude_hook_events();

// The planned change of Claude Code's settings file: our hook groups added or removed.
[[nodiscard]] config_file::Plan hooks_plan(bool install);
// The planned change of the status line; a removal restores `previous` when it is known.
[[nodiscard]] config_file::Plan status_line_plan(bool install, std::optional<Json> previous);

// {"installed", "planRelayInstalled", "settingsPath", "hookPath", "hookReady"}. Never fails.
[[nodiscard]] Json inspect_claude_settings();

// ---- Command bodies -----------------------------------------------------------------------
//
// After a successful apply the program's own settings record the user's choice: the caller
// passes `RecordChoice`, which must lock the live settings, set the given keys, save the
// settings file (logging "could not save settings: <error>" on failure and going on), copy the
// settings, release the lock and send "settings-changed" with the copy.
using RecordChoice = std::function<void(const std::vector<std::pair<std::string, bool>>& keys)>;

// hooks_status (main thread): the HooksStatus object.
[[nodiscard]] std::expected<Json, std::string> hooks_status();
// hooks_preview {install} (main thread): {"diff", "backup", "settingsPath", "fingerprint"}.
[[nodiscard]] std::expected<Json, std::string> hooks_preview(bool install);
// hooks_apply {install, fingerprint} (task): the first backup's path as a string, or "".
// Records "hooksInstalled" = install.
[[nodiscard]] std::expected<Json, std::string> hooks_apply(bool install, const std::string& fingerprint,
                                                           const RecordChoice& record);
// status_line_preview {install} (main thread): as hooks_preview, for the status line.
[[nodiscard]] std::expected<Json, std::string> status_line_preview(bool install);
// status_line_apply {install, fingerprint} (task): the first backup's path, or "". Records
// "planRelayInstalled" = install and, on removal, "showPlanInNotch" = false.
[[nodiscard]] std::expected<Json, std::string> status_line_apply(bool install, const std::string& fingerprint,
                                                                 const RecordChoice& record);

}  // namespace pimu::hooks
