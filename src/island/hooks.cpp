/*
 * Edits Claude Code's settings as parsed JSON: a transform adds or removes our entries, json_edit
 * wraps it as an edit, and a plan pairs that with the path. The preview commands run a plan for
 * its diff and fingerprint; the apply commands build the plan again and hand that fingerprint to
 * write_checked. Entries are recognised by their command text, with no record of what was
 * installed. The status line is a single slot, so applying it also maintains a file with the
 * user's own one, and the order of those two writes matters.
 */
#include "island/hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/hook_paths.hpp"
#include "core/i18n.hpp"
#include "core/json.hpp"
#include "island/agents.hpp"

namespace fs = std::filesystem;

namespace pimu::hooks {

namespace {

constexpr std::string_view settings_label = "settings.json";

std::string type_error(const std::string& what) {
    return i18n::translate("settings.json: {what} has an unexpected type — Nimbar has not touched it.",
                           {{"what", what}});
}

std::string in_quotes(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

Json our_group(const HookEvent& event) {
    Json entry = Json::object();
    entry["type"] = "command";
    entry["command"] = hook_command(event.name);
    entry["timeout"] = event.timeout_seconds;
    Json group = Json::object();
    group["hooks"] = Json::array({entry});
    return group;
}

// Both edits show the object as read (when the file exists) against the new object.
config_file::Edit json_edit(std::function<std::expected<void, std::string>(Json&)> transform) {
    return [transform = std::move(transform)](
               const std::optional<std::string>& contents) -> std::expected<config_file::Edited, std::string> {
        auto object = config_file::read_json_object(contents, settings_label);
        if (!object)
            return std::unexpected(object.error());
        Json next = *object;
        if (auto done = transform(next); !done)
            return std::unexpected(done.error());
        // Both sides are printed by pretty(), so the user's own spacing does not appear in the
        // diff as changes.
        return config_file::Edited{contents ? config_file::pretty(*object) : std::string(),
                                   config_file::pretty(next) + "\n"};
    };
}

// [A, ours, B] becomes [A, B]. Elements that are not objects stay, since is_own_group answers
// false for them.
Json without_own_groups(const Json& list) {
    Json kept = Json::array();
    for (const Json& group : list)
        if (!is_own_group(group))
            kept.push_back(group);
    return kept;
}

// Installing twice leaves one group of ours per event: the filter drops the earlier group and
// add_to_hooks_object appends a new one with the current command and timeout.
std::expected<void, std::string> install_hooks(Json& root) {
    std::vector<std::pair<std::string, Json>> ours;
    for (const HookEvent& event : claude_hook_events())
        ours.emplace_back(std::string(event.name), our_group(event));
    return add_to_hooks_object(root, ours, without_own_groups, type_error);
}

std::expected<void, std::string> remove_hooks(Json& root) {
    return remove_from_hooks_object(root, without_own_groups, type_error);
}

// Starts from the existing object, so the user's other members survive and a present "type" stays.
// The old command is overwritten, so status_line_apply must have kept the user's line aside before
// this edit is written.
std::expected<void, std::string> install_status_line(Json& root) {
    Json line = Json::object();
    if (auto it = root.find("statusLine"); it != root.end()) {
        if (!it->is_object())
            return std::unexpected(type_error(in_quotes("statusLine")));
        line = *it;
    }
    if (!line.contains("type"))
        line["type"] = "command";
    line["command"] = status_line_command();
    root["statusLine"] = std::move(line);
    return {};
}

// A status line that is not ours, for example one the user set after the installation, is left as
// it is.
void remove_status_line(Json& root, const std::optional<Json>& previous) {
    auto it = root.find("statusLine");
    if (it == root.end() || !is_own_hook_entry(*it))
        return;
    // Without a kept line the member goes and the last one takes its place: {a, statusLine, b, c}
    // becomes {a, c, b}.
    if (previous)
        *it = *previous;
    else
        config_file::remove_member_moving_last(root, "statusLine");
}

// Serves the status report, where an unreadable or malformed file counts as empty. An edit must
// not start from this, as it would write back an object without the user's settings.
Json read_settings_or_empty() {
    auto contents = config_file::read_text(claude_settings_path());
    if (!contents)
        return Json::object();
    auto object = config_file::read_json_object(*contents, settings_label);
    return object ? std::move(*object) : Json::object();
}

std::string first_backup(const std::vector<fs::path>& backups) {
    return backups.empty() ? std::string() : backups.front().string();
}

}  // namespace

std::expected<void, std::string> add_to_hooks_object(Json& root, const std::vector<std::pair<std::string, Json>>& ours,
                                                     const KeepOthers& others, const TypeError& unexpected_type) {
    // The lists are built in a copy and root is assigned at the end, so an unexpected type met
    // midway leaves root unchanged.
    Json hooks = Json::object();
    if (auto it = root.find("hooks"); it != root.end()) {
        if (!it->is_object())
            return std::unexpected(unexpected_type(in_quotes("hooks")));
        hooks = *it;
    }
    for (const auto& [event, entry] : ours) {
        Json list = Json::array();
        if (auto it = hooks.find(event); it != hooks.end()) {
            if (!it->is_array())
                return std::unexpected(unexpected_type(in_quotes("hooks") + "." + in_quotes(event)));
            // With [A, ours] in the file, the filter gives [A] and the push below [A, new ours].
            // Assigning to an existing key keeps its position in the ordered object.
            list = others(*it);
        }
        list.push_back(entry);
        hooks[event] = std::move(list);
    }
    root["hooks"] = std::move(hooks);
    return {};
}

std::expected<void, std::string> remove_from_hooks_object(Json& root, const KeepOthers& others,
                                                          const TypeError& unexpected_type) {
    auto it = root.find("hooks");
    if (it == root.end())
        return {};
    if (!it->is_object())
        return std::unexpected(unexpected_type(in_quotes("hooks")));
    // Filling a new object, rather than erasing members during the walk, keeps the remaining
    // events in order. {"Stop": [ours], "Notification": [A, ours]} becomes {"Notification": [A]};
    // a list that was already empty goes as well.
    Json rebuilt = Json::object();
    for (auto member = it->begin(); member != it->end(); ++member) {
        // Members that are not lists cannot hold our groups, so they are copied over instead of
        // stopping the removal.
        if (!member->is_array()) {
            rebuilt[member.key()] = *member;
            continue;
        }
        Json kept = others(*member);
        if (!kept.empty())
            rebuilt[member.key()] = std::move(kept);
    }
    if (rebuilt.empty())
        config_file::remove_member_moving_last(root, "hooks");
    else
        root["hooks"] = std::move(rebuilt);
    return {};
}

fs::path hook_path() {
    return hook_paths::hook_path();
}

std::string hook_command(std::string_view argument) {
    return agents::quote_for_shell(agents::hook_program_text(), argument);
}

std::string status_line_command() {
    return hook_command("--statusline");
}

// A plain substring search, so the folder and the quoting of the path do not matter. Matching the
// older name lets an install replace entries made under it.
bool is_own_command(std::string_view text) {
    return text.find("pimu-hook") != std::string_view::npos || text.find("nimbar-hook") != std::string_view::npos;
}

bool is_own_hook_entry(const Json& value) {
    if (!value.is_object())
        return false;
    auto command = value.find("command");
    return command != value.end() && command->is_string() && is_own_command(command->get_ref<const std::string&>());
}

bool is_own_group(const Json& group) {
    if (!group.is_object())
        return false;
    auto list = group.find("hooks");
    if (list == group.end() || !list->is_array())
        return false;
    for (const Json& entry : *list)
        if (is_own_hook_entry(entry))
            return true;
    return false;
}

fs::path claude_settings_path() {
    return home_dir() / ".claude" / "settings.json";
}

fs::path previous_status_line_path() {
    return hook_paths::bin_dir() / "statusline-previous.json";
}

std::optional<Json> read_previous_status_line() {
    auto contents = config_file::read_text(previous_status_line_path());
    // Missing, unreadable and malformed files all give none, and a removal then deletes our status
    // line instead of restoring one.
    if (!contents || !*contents)
        return std::nullopt;
    auto parsed = json::parse(**contents);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(*parsed);
}

// An install cleans and writes just the events listed here, whereas a removal walks all lists in
// the file. An event dropped from this table therefore keeps its old group until a removal.
const std::vector<HookEvent>& claude_hook_events() {
    static const std::vector<HookEvent> events = {
        {"SessionStart", 10}, {"SessionEnd", 10},         {"UserPromptSubmit", 10},   {"PreToolUse", 10},
        {"PostToolUse", 10},  {"PostToolUseFailure", 10}, {"PermissionRequest", 120}, {"Notification", 10},
        {"Stop", 10},         {"StopFailure", 10},        {"SubagentStart", 10},      {"SubagentStop", 10},
    };
    return events;
}

config_file::Plan hooks_plan(bool install) {
    return {claude_settings_path(),
            json_edit([install](Json& root) { return install ? install_hooks(root) : remove_hooks(root); })};
}

// The edit owns its copy of `previous`, since a plan runs after this function has returned. An
// install ignores it.
config_file::Plan status_line_plan(bool install, std::optional<Json> previous) {
    return {claude_settings_path(),
            json_edit([install, previous = std::move(previous)](Json& root) -> std::expected<void, std::string> {
                if (install)
                    return install_status_line(root);
                remove_status_line(root, previous);
                return {};
            })};
}

Json inspect_claude_settings() {
    const Json root = read_settings_or_empty();
    bool installed = false;
    if (auto hooks = root.find("hooks"); hooks != root.end() && hooks->is_object())
        for (const Json& list : *hooks)
            if (list.is_array())
                for (const Json& group : list)
                    installed = installed || is_own_group(group);
    auto line = root.find("statusLine");
    struct stat st {};
    Json status = Json::object();
    status["installed"] = installed;
    status["planRelayInstalled"] = line != root.end() && is_own_hook_entry(*line);
    status["settingsPath"] = claude_settings_path().string();
    status["hookPath"] = hook_path().string();
    status["hookReady"] = ::stat(hook_path().c_str(), &st) == 0;
    return status;
}

std::expected<Json, std::string> hooks_status() {
    return inspect_claude_settings();
}

std::expected<Json, std::string> hooks_preview(bool install) {
    auto preview = config_file::preview_diff({hooks_plan(install)});
    if (!preview)
        return std::unexpected(preview.error());
    return config_file::preview_answer(*preview, "settingsPath");
}

std::expected<Json, std::string> hooks_apply(bool install, const std::string& fingerprint, const RecordChoice& record) {
    auto backups = config_file::write_checked({hooks_plan(install)}, fingerprint);
    if (!backups)
        return std::unexpected(backups.error());
    std::string backup = first_backup(*backups);
    // The choice is recorded after the write has succeeded. An empty function is skipped, because
    // calling one throws.
    if (record)
        record({{"hooksInstalled", install}});
    return Json(backup);
}

std::expected<Json, std::string> status_line_preview(bool install) {
    auto preview = config_file::preview_diff({status_line_plan(install, read_previous_status_line())});
    if (!preview)
        return std::unexpected(preview.error());
    return config_file::preview_answer(*preview, "settingsPath");
}

std::expected<Json, std::string> status_line_apply(bool install, const std::string& fingerprint,
                                                   const RecordChoice& record) {
    // The settings are read here, ahead of write_checked, because the user's line must be saved
    // before the edit replaces it.
    auto contents = config_file::read_text(claude_settings_path());
    if (!contents)
        return std::unexpected(contents.error());
    auto root = config_file::read_json_object(*contents, settings_label);
    if (!root)
        return std::unexpected(root.error());
    std::optional<Json> previous = read_previous_status_line();

    // Stays empty when the line is already ours, so installing again does not overwrite the kept
    // copy with the relay.
    std::optional<Json> users_line;
    if (auto it = root->find("statusLine"); it != root->end() && !is_own_hook_entry(*it))
        users_line = *it;

    bool kept_aside = false;
    if (install && users_line) {
        const fs::path kept = previous_status_line_path();
        std::error_code ec;
        fs::create_directories(kept.parent_path(), ec);
        // The copy has to be written before the settings change; if that fails, stopping here
        // leaves the user's line in place.
        if (ec || !write_file_atomic(kept, config_file::pretty(*users_line)))
            return std::unexpected(
                i18n::translate("Could not save your current status line next to the relay; nothing was changed."));
        kept_aside = true;
    }

    auto backups = config_file::write_checked({status_line_plan(install, previous)}, fingerprint);
    if (!backups) {
        if (kept_aside)
            ::unlink(previous_status_line_path().c_str());
        return std::unexpected(backups.error());
    }
    // Deleted after the settings are written: until then this file may be the sole copy of the
    // user's line.
    if (!install)
        ::unlink(previous_status_line_path().c_str());

    std::string backup = first_backup(*backups);
    if (record) {
        if (install)
            record({{"planRelayInstalled", true}});
        else
            record({{"planRelayInstalled", false}, {"showPlanInNotch", false}});
    }
    return Json(backup);
}

}  // namespace pimu::hooks
