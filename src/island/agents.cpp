/*
 * Turns an agent id and an install flag into edits of that agent's own files, and reports which
 * agents have our hooks. A Kind selects a row of one static table, the row's targets become paths,
 * and each path becomes a plan holding a closure that computes the file's next text. Preview and
 * apply build their plans the same way, then hand them to preview_diff or, with a fingerprint, to
 * write_checked. The recognisers that decide what an edit may replace also decide what counts as
 * installed, so a change to the written commands has to keep matching them.
 */
#include "island/agents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/i18n_key.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "island/hooks.hpp"

namespace fs = std::filesystem;

namespace pimu::agents {

// ---- The table ----------------------------------------------------------------------------

namespace {

// Rows must stand in the order of the Kind enumerators, because info() uses the enumerator's value
// as the index. The last field is true for the agents whose event list holds a permission request:
// Codex, Copilot and Muse.
const std::vector<AgentInfo>& table() {
    static const std::vector<AgentInfo> agents = {
        {Kind::Gemini,
         "gemini",
         "Gemini CLI",
         {".gemini/settings.json"},
         i18n::mark_key("Start a new Gemini CLI session to pick the hooks up."),
         false},
        {Kind::Antigravity,
         "antigravity",
         "Antigravity",
         {".gemini/config/hooks.json"},
         i18n::mark_key("Start a new Antigravity conversation to pick the hooks up."),
         false},
        {Kind::Cursor,
         "cursor",
         "Cursor Agent",
         {".cursor/hooks.json"},
         i18n::mark_key("Restart Cursor to pick the hooks up."),
         false},
        {Kind::Codex,
         "codex",
         "Codex",
         {".codex/hooks.json"},
         i18n::mark_key("Codex runs new hooks only once you trust them: start Codex and review them once with /hooks."),
         true},
        {Kind::Copilot,
         "copilot",
         "GitHub Copilot CLI",
         {".copilot/hooks/pimu.json"},
         i18n::mark_key("Start a new Copilot CLI session to pick the hooks up."),
         true},
        {Kind::Muse,
         "muse",
         "Muse Code",
         {".config/muse/settings.json"},
         i18n::mark_key("Start a new Muse Code session to pick the hooks up."),
         true},
        {Kind::OpenCode,
         "opencode",
         "OpenCode",
         {".config/opencode/plugins/pimu.js"},
         i18n::mark_key("Restart OpenCode to load the plugin."),
         false},
        {Kind::Amp,
         "amp",
         "Amp",
         {".config/amp/plugins/pimu.ts"},
         i18n::mark_key("Restart Amp to load the plugin."),
         false},
        {Kind::Hermes,
         "hermes",
         "Hermes Agent",
         {".hermes/plugins/pimu/__init__.py", ".hermes/plugins/pimu/plugin.yaml"},
         i18n::mark_key("Turn it on once with `hermes plugins enable pimu`, then start a new Hermes session."),
         false},
    };
    return agents;
}

}  // namespace

// The lookup has no bounds check, so a new Kind needs its row in table() at the same position. The
// reference stays valid for the whole run, which lets callers keep the string views inside it.
const AgentInfo& info(Kind kind) {
    return table()[static_cast<std::size_t>(kind)];
}

// This order is for display and for the search in find_kind(), and is independent of the table's
// order. A Kind left out here could not be found by id and would get no row in describe().
const std::vector<Kind>& listing_order() {
    static const std::vector<Kind> order = {Kind::Codex,  Kind::Copilot,  Kind::Muse, Kind::Gemini, Kind::Antigravity,
                                            Kind::Cursor, Kind::OpenCode, Kind::Amp,  Kind::Hermes};
    return order;
}

std::expected<Kind, std::string> find_kind(std::string_view id) {
    for (Kind kind : listing_order())
        if (info(kind).id == id)
            return kind;
    return std::unexpected(i18n::translate("Unknown agent \"{id}\".", {{"id", std::string(id)}}));
}

// Splits each target at its slashes. For ".cursor/hooks.json" the first pass appends ".cursor" and
// leaves "hooks.json"; the second finds no slash, appends the rest and empties the view, which
// ends the loop.
std::vector<fs::path> config_target(Kind kind, const fs::path& home) {
    std::vector<fs::path> paths;
    for (std::string_view target : info(kind).targets) {
        fs::path path = home;
        while (!target.empty()) {
            std::size_t slash = target.find('/');
            path /= std::string(target.substr(0, slash));
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

// The result ends up in JSON text and generated plugin source, so it has to be text and not the
// raw bytes of the path.
std::string hook_program_text() {
    return text::lossy_utf8(hooks::hook_path().native());
}

// Inside single quotes a POSIX shell treats every character literally except the quote itself, so
// a quote has to close the string, add an escaped quote and open it again: /a/it's becomes
// '/a/it'\''s'. The argument is appended as it stands, so it must already be fit for a shell; the
// callers here pass fixed words from the tables.
std::string quote_for_shell(std::string_view path, std::string_view argument) {
    std::string command = "'";
    for (char c : path) {
        if (c == '\'')
            command += "'\\''";
        else
            command += c;
    }
    command += "' ";
    command += argument;
    return command;
}

// ---- Recognising our entries --------------------------------------------------------------

namespace {

// The string check has to come before get_ref, which throws when the value has another type. A
// missing member or a number simply counts as not ours.
bool own_command_member(const Json& object, std::string_view member, std::string_view id) {
    auto it = object.find(member);
    return it != object.end() && it->is_string() && is_own_agent_command(it->get_ref<const std::string&>(), id);
}

}  // namespace

// Both tests are needed: the first finds our program, the second ties the command to one agent. A
// command ending in "--agent gemini PreToolUse" is ours for gemini and foreign for codex.
bool is_own_agent_command(std::string_view text, std::string_view id) {
    return hooks::is_own_command(text) && text.find("--agent " + std::string(id)) != std::string_view::npos;
}

// We write the command under "bash", but an entry that names our program under "powershell" or
// "command" is recognised as well, and so is filtered out on install and removal.
bool is_own_copilot_entry(const Json& entry) {
    return entry.is_object() &&
           (own_command_member(entry, "bash", "copilot") || own_command_member(entry, "powershell", "copilot") ||
            own_command_member(entry, "command", "copilot"));
}

// Searches the serialised group, so the depth at which a command sits does not matter; it differs
// between events with and without a matcher. One match makes the whole group count as ours, and it
// is then replaced or removed as a unit.
bool is_own_antigravity_group(const Json& group) {
    const std::string text = json::dump(group);
    return hooks::is_own_command(text) && text.find("--agent antigravity") != std::string::npos;
}

// Either marker will do, so files written under both names stay ours. Generated plugin text has to
// carry one of them: without it plugin_file_edit() would refuse to update or remove the file, and
// is_installed() would report it as absent.
bool is_generated(std::string_view text) {
    return text.find("generated by Pimu") != std::string_view::npos ||
           text.find("generated by Nimbar") != std::string_view::npos;
}

// Handles both shapes an event list can have: entries with the command directly in them, and
// groups with a nested "hooks" list. From a group holding [ours, theirs] the group stays with
// [theirs]; a group holding only ours disappears. Whatever is not recognised is copied unchanged
// and in order.
Json remove_entries(const Json& list, std::string_view id) {
    Json kept = Json::array();
    for (const Json& element : list) {
        if (!element.is_object()) {
            kept.push_back(element);
            continue;
        }
        if (own_command_member(element, "command", id))
            continue;
        auto inner = element.find("hooks");
        // A group that was already empty is kept. Without this test it would reach the size
        // comparison below with nothing removed, and a missing or non-array "hooks" could not be
        // walked at all.
        if (inner == element.end() || !inner->is_array() || inner->empty()) {
            kept.push_back(element);
            continue;
        }
        Json others = Json::array();
        for (const Json& hook : *inner)
            if (!(hook.is_object() && own_command_member(hook, "command", id)))
                others.push_back(hook);
        // Equal sizes mean nothing in the group was ours, so the original element is kept as it
        // is. When all its hooks were ours, neither branch runs and the group is dropped.
        if (others.size() == inner->size()) {
            kept.push_back(element);
        } else if (!others.empty()) {
            Json shorter = element;
            shorter["hooks"] = std::move(others);
            kept.push_back(std::move(shorter));
        }
    }
    return kept;
}

// ---- The JSON agents' entries -------------------------------------------------------------

namespace {

struct EventSpec {
    std::string_view key;       // the event as the agent's file names it
    std::string_view argument;  // the event name passed to the hook program; empty: none
    int timeout;                // in the unit the agent's file uses
};

const std::vector<EventSpec>& events_of(Kind kind) {
    // Gemini has its own event names, and the second column translates them to the names Muse's
    // list also uses: BeforeTool reaches the hook program as PreToolUse, AfterAgent as Stop.
    static const std::vector<EventSpec> gemini = {
        {"SessionStart", "SessionStart", 10000},
        {"SessionEnd", "SessionEnd", 10000},
        {"BeforeTool", "PreToolUse", 10000},
        {"AfterTool", "PostToolUse", 5000},
        {"BeforeAgent", "UserPromptSubmit", 5000},
        {"AfterAgent", "Stop", 5000},
        // Sent when Gemini asks its own user about a tool: the island shows the session waiting.
        {"Notification", "Notification", 5000},
    };
    static const std::vector<EventSpec> muse = {
        {"SessionStart", "SessionStart", 10000}, {"UserPromptSubmit", "UserPromptSubmit", 5000},
        {"PreToolUse", "PreToolUse", 5000},      {"PermissionRequest", "PermissionRequest", 120000},
        {"PostToolUse", "PostToolUse", 5000},    {"Stop", "Stop", 5000},
        {"SessionEnd", "SessionEnd", 3000},
    };
    // The argument is empty here, so the command ends after "--agent codex" and names no event.
    // The permission request gets 120 where the others get 10 or 3, since its status message says
    // it is waiting for the user's answer.
    static const std::vector<EventSpec> codex = {
        {"SessionStart", "", 10},       {"UserPromptSubmit", "", 10}, {"PreToolUse", "", 10},
        {"PermissionRequest", "", 120}, {"PostToolUse", "", 10},      {"Stop", "", 10},
        {"SubagentStart", "", 10},      {"SubagentStop", "", 10},     {"Interrupt", "", 3},
        {"SessionEnd", "", 3},
    };
    // The zero timeouts do not reach the file: the entry built for Cursor holds nothing but a
    // command.
    static const std::vector<EventSpec> cursor = {
        {"sessionStart", "", 0}, {"sessionEnd", "", 0},  {"beforeSubmitPrompt", "", 0},
        {"preToolUse", "", 0},   {"postToolUse", "", 0}, {"postToolUseFailure", "", 0},
        {"stop", "", 0},
    };
    static const std::vector<EventSpec> copilot = {
        {"sessionStart", "sessionStart", 10}, {"userPromptSubmitted", "userPromptSubmitted", 10},
        {"preToolUse", "preToolUse", 10},     {"permissionRequest", "permissionRequest", 120},
        {"postToolUse", "postToolUse", 10},   {"agentStop", "agentStop", 10},
        {"sessionEnd", "sessionEnd", 3},      {"notification", "notification", 10},
    };
    static const std::vector<EventSpec> antigravity = {
        {"PreToolUse", "PreToolUse", 10},
        {"PostToolUse", "PostToolUse", 10},
        {"PreInvocation", "PreInvocation", 10},
        {"PostInvocation", "PostInvocation", 10},
        {"Stop", "Stop", 10},
    };
    // Plugin agents end up with this empty list. Their files are generated whole, so
    // write_plugin_sources() does not ask for their events.
    static const std::vector<EventSpec> none;
    switch (kind) {
        case Kind::Gemini:
            return gemini;
        case Kind::Muse:
            return muse;
        case Kind::Codex:
            return codex;
        case Kind::Cursor:
            return cursor;
        case Kind::Copilot:
            return copilot;
        case Kind::Antigravity:
            return antigravity;
        default:
            return none;
    }
}

// For Gemini's BeforeTool this gives '/path/hook' --agent gemini PreToolUse. The "--agent <id>"
// part is what is_own_agent_command() searches for later, so its spelling and single space must
// stay in step with that function.
std::string agent_command(std::string_view hook_program, Kind kind, std::string_view event) {
    std::string argument = "--agent " + std::string(info(kind).id);
    if (!event.empty())
        argument += " " + std::string(event);
    return quote_for_shell(hook_program, argument);
}

Json command_entry(std::string_view hook_program, Kind kind, const EventSpec& event) {
    Json entry = Json::object();
    entry["type"] = "command";
    entry["command"] = agent_command(hook_program, kind, event.argument);
    entry["timeout"] = event.timeout;
    return entry;
}

// The "*" matcher makes the group apply to all tools. Json::array states outright that "hooks" is
// a list with one element, where a bare brace could be taken as a copy of the entry.
Json matcher_group(Json entry) {
    Json group = Json::object();
    group["matcher"] = "*";
    group["hooks"] = Json::array({std::move(entry)});
    return group;
}

// What one event's list gets from us.
Json new_item(std::string_view hook_program, Kind kind, const EventSpec& event) {
    // Each agent expects its own shape: Gemini and Muse a group with a matcher, Codex a group
    // without one, Cursor a bare command, and Copilot an entry with "bash" and "timeoutSec". A new
    // shape has to be one that the matching filter in others_of() can recognise, or it could not
    // be removed again.
    switch (kind) {
        case Kind::Gemini:
        case Kind::Muse:
            return matcher_group(command_entry(hook_program, kind, event));
        case Kind::Codex: {
            Json entry = command_entry(hook_program, kind, event);
            if (event.key == "PermissionRequest")
                entry["statusMessage"] = "Waiting for your answer in the island (Pimu)";
            Json group = Json::object();
            group["hooks"] = Json::array({std::move(entry)});
            return group;
        }
        case Kind::Cursor: {
            Json entry = Json::object();
            entry["command"] = agent_command(hook_program, kind, "");
            return entry;
        }
        case Kind::Copilot: {
            Json entry = Json::object();
            entry["type"] = "command";
            entry["bash"] = agent_command(hook_program, kind, event.argument);
            entry["timeoutSec"] = event.timeout;
            return entry;
        }
        default:
            return Json::object();
    }
}

// The two tool events get a group with a matcher around the entry, while the other three events
// list the entry directly.
Json antigravity_group(std::string_view hook_program) {
    Json group = Json::object();
    for (const EventSpec& event : events_of(Kind::Antigravity)) {
        Json entry = command_entry(hook_program, Kind::Antigravity, event);
        const bool with_matcher = event.key == "PreToolUse" || event.key == "PostToolUse";
        group[std::string(event.key)] =
            Json::array({with_matcher ? matcher_group(std::move(entry)) : std::move(entry)});
    }
    return group;
}

std::string type_error(const std::string& what) {
    return i18n::translate("{what} has an unexpected type — Nimbar has not touched it.", {{"what", what}});
}

// nothing: the file is to be removed.
using Transformed = std::expected<std::optional<Json>, std::string>;

// Picks the filter that strips our entries from an event list, for install and removal alike.
// Copilot needs its own because its command sits under "bash", while remove_entries() looks under
// "command". The other lambda holds a view into the static agent table, so it stays valid however
// long the filter is kept.
hooks::KeepOthers others_of(Kind kind) {
    if (kind == Kind::Copilot)
        return [](const Json& list) {
            Json kept = Json::array();
            for (const Json& entry : list)
                if (!is_own_copilot_entry(entry))
                    kept.push_back(entry);
            return kept;
        };
    return [id = info(kind).id](const Json& list) { return remove_entries(list, id); };
}

Transformed install_hooks(Json root, Kind kind, std::string_view hook_program) {
    // Has to be read before the hooks are added, since root is no longer empty afterwards and the
    // Muse case below depends on it.
    const bool was_empty = root.empty();
    std::vector<std::pair<std::string, Json>> ours;
    for (const EventSpec& event : events_of(kind))
        ours.emplace_back(std::string(event.key), new_item(hook_program, kind, event));
    if (auto added = hooks::add_to_hooks_object(root, ours, others_of(kind), type_error); !added)
        return std::unexpected(added.error());
    // The version members follow three rules. Muse gets one just when the object started out
    // empty, Cursor when none is present, so a user's value survives, and Copilot each time,
    // because pimu.json is a file of our own.
    if (kind == Kind::Muse && was_empty)
        root["schema_version"] = 1;
    if (kind == Kind::Cursor && !root.contains("version"))
        root["version"] = 1;
    if (kind == Kind::Copilot)
        root["version"] = 1;
    return root;
}

Transformed remove_hooks(Json root, Kind kind) {
    if (auto removed = hooks::remove_from_hooks_object(root, others_of(kind), type_error); !removed)
        return std::unexpected(removed.error());
    // When nothing but the version is left, as in {"version": 1}, the file has no more use and
    // nullopt asks for its removal. The other agents' files are shared with the user's settings
    // and are written back even when little remains.
    if (kind == Kind::Copilot && (root.empty() || (root.size() == 1 && root.contains("version"))))
        return std::nullopt;
    return root;
}

// A "pimu" group that fails the recogniser belongs to someone else and stops the install with an
// error. One of ours is overwritten whole, so repeating the install leaves a single group.
Transformed install_antigravity(Json root, std::string_view hook_program) {
    if (auto it = root.find("pimu"); it != root.end() && !is_own_antigravity_group(*it))
        return std::unexpected(i18n::translate(
            "A hook group named \"pimu\" that Nimbar did not write is already there — Nimbar has not touched it."));
    root["pimu"] = antigravity_group(hook_program);
    return root;
}

// A foreign "pimu" group is not an error here: the root comes back unchanged, as it does when the
// group is absent.
Transformed remove_antigravity(Json root) {
    if (auto it = root.find("pimu"); it != root.end() && is_own_antigravity_group(*it))
        config_file::remove_member_moving_last(root, "pimu");
    return root;
}

// Builds the closure and reads nothing yet. The label and the program path are captured by value
// because the closure goes into a plan that outlives this call.
config_file::Edit json_edit(const fs::path& path, Kind kind, std::string hook_program, bool install) {
    return [label = path.string(), kind, hook_program = std::move(hook_program),
            install](const std::optional<std::string>& contents) -> std::expected<config_file::Edited, std::string> {
        auto object = config_file::read_json_object(contents, label);
        if (!object)
            return std::unexpected(object.error());
        // The transformations take their root by value, so *object is copied and still holds the
        // old state for the first text of the edit below.
        Transformed next = kind == Kind::Antigravity
                               ? (install ? install_antigravity(*object, hook_program) : remove_antigravity(*object))
                               : (install ? install_hooks(*object, kind, hook_program) : remove_hooks(*object, kind));
        if (!next)
            return std::unexpected(next.error());
        // Old and new state go through the same printer, so apart from the final line feed the two
        // texts differ only where the objects do, whatever the file's own formatting was. An
        // absent file gives an empty first text, and "after" left unset means the file is to be
        // removed.
        config_file::Edited edited{contents ? config_file::pretty(*object) : std::string(), std::nullopt};
        if (*next)
            edited.after = config_file::pretty(**next) + "\n";
        return edited;
    };
}

// Here the whole file is ours, so nothing is merged. An existing file must be UTF-8 and carry our
// marker before it is replaced or removed, while an absent one passes both checks. Without
// install, "after" stays unset, which asks for removal.
config_file::Edit plugin_file_edit(const fs::path& path, std::string generated, bool install) {
    return [label = path.string(), generated = std::move(generated),
            install](const std::optional<std::string>& contents) -> std::expected<config_file::Edited, std::string> {
        if (contents && !text::valid_utf8(*contents))
            return std::unexpected(
                i18n::translate("{file} isn't UTF-8 text — Nimbar won't touch it.", {{"file", label}}));
        if (contents && !is_generated(*contents))
            return std::unexpected(
                i18n::translate("{name} wasn't written by Nimbar — Nimbar has not touched it.", {{"name", label}}));
        config_file::Edited edited{contents.value_or(""), std::nullopt};
        if (install)
            edited.after = generated;
        return edited;
    };
}

bool is_plugin_agent(Kind kind) {
    return kind == Kind::OpenCode || kind == Kind::Amp || kind == Kind::Hermes;
}

}  // namespace

// Serves the JSON agents as well as the plugin agents, and writes nothing itself: the files are
// touched when a caller runs the plans.
std::vector<config_file::Plan> write_plugin_sources(Kind kind, const fs::path& home, std::string_view hook_program,
                                                    bool install) {
    const auto targets = config_target(kind, home);
    std::vector<config_file::Plan> plans;
    if (!is_plugin_agent(kind)) {
        plans.push_back({targets[0], json_edit(targets[0], kind, std::string(hook_program), install)});
        return plans;
    }
    // The texts are paired with the targets by index, so they need the same number and order as
    // the table row. For Hermes that is the module for __init__.py first, then the manifest for
    // plugin.yaml.
    std::vector<std::string> texts;
    if (kind == Kind::OpenCode)
        texts = {opencode_plugin(hook_program)};
    else if (kind == Kind::Amp)
        texts = {amp_plugin(hook_program)};
    else
        texts = {hermes_plugin_module(hook_program), hermes_plugin_manifest()};
    for (std::size_t k = 0; k < targets.size(); ++k)
        plans.push_back({targets[k], plugin_file_edit(targets[k], std::move(texts[k]), install)});
    return plans;
}

// ---- What is installed --------------------------------------------------------------------

namespace {

// An unreadable or malformed file is treated like an empty object, so the report shows the agent
// as not installed instead of failing. The edits read the file by their own route and do return
// such errors.
Json object_or_empty(const fs::path& path) {
    auto contents = config_file::read_text(path);
    if (!contents)
        return Json::object();
    auto object = config_file::read_json_object(*contents, path.string());
    return object ? std::move(*object) : Json::object();
}

// Looks in the same two places as remove_entries(): directly in the element, as Cursor has it, and
// in the nested "hooks" of a group. The first match answers, so one remaining entry is enough to
// count as installed.
bool has_own_command(const Json& root, std::string_view id) {
    auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object())
        return false;
    for (const Json& list : *hooks) {
        if (!list.is_array())
            continue;
        for (const Json& element : list) {
            if (!element.is_object())
                continue;
            if (own_command_member(element, "command", id))
                return true;
            if (auto inner = element.find("hooks"); inner != element.end() && inner->is_array())
                for (const Json& hook : *inner)
                    if (hook.is_object() && own_command_member(hook, "command", id))
                        return true;
        }
    }
    return false;
}

bool has_own_copilot_entry(const Json& root) {
    auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object())
        return false;
    for (const Json& list : *hooks)
        if (list.is_array())
            for (const Json& entry : list)
                if (is_own_copilot_entry(entry))
                    return true;
    return false;
}

bool is_installed(Kind kind, const fs::path& first_target) {
    switch (kind) {
        case Kind::Copilot:
            return has_own_copilot_entry(object_or_empty(first_target));
        case Kind::Antigravity: {
            const Json root = object_or_empty(first_target);
            auto group = root.find("pimu");
            return group != root.end() && is_own_antigravity_group(*group);
        }
        case Kind::OpenCode:
        case Kind::Amp:
        case Kind::Hermes: {
            // The tests run from the outside in: the read succeeded, the file exists, its bytes
            // are UTF-8, and it bears our marker. For Hermes this looks at __init__.py alone, the
            // first target; the manifest is not consulted.
            auto contents = config_file::read_text(first_target);
            return contents && *contents && text::valid_utf8(**contents) && is_generated(**contents);
        }
        default:
            return has_own_command(object_or_empty(first_target), info(kind).id);
    }
}

// Claude Code, as this report has always recognised it: a SessionStart group that runs a
// command naming the program under any of its names.
bool claude_hooks_present() {
    auto contents = config_file::read_text(hooks::claude_settings_path());
    if (!contents || !*contents)
        return false;
    std::string_view text = **contents;
    // Drops a UTF-8 byte order mark before parsing. Only the view moves; the string it points into
    // stays alive in contents until the function ends.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    auto root = json::parse(text);
    if (!root || !root->is_object())
        return false;
    auto hooks = root->find("hooks");
    if (hooks == root->end() || !hooks->is_object())
        return false;
    auto start = hooks->find("SessionStart");
    if (start == hooks->end() || !start->is_array())
        return false;
    for (const Json& group : *start) {
        if (!group.is_object())
            continue;
        auto inner = group.find("hooks");
        if (inner == group.end() || !inner->is_array())
            continue;
        for (const Json& hook : *inner) {
            if (!hook.is_object())
                continue;
            auto command = hook.find("command");
            if (command == hook.end() || !command->is_string())
                continue;
            const auto& text_command = command->get_ref<const std::string&>();
            // A plain, case-sensitive search anywhere in the command, directories included:
            // "/opt/pimu/hook" matches through its path.
            for (std::string_view name : {"Toplark", "nimbar", "pimu"})
                if (text_command.find(name) != std::string::npos)
                    return true;
        }
    }
    return false;
}

// Puts the line feed before every path except the first, so one path comes out bare and an empty
// list gives an empty string.
std::string join_paths(const std::vector<fs::path>& paths) {
    std::string out;
    for (std::size_t k = 0; k < paths.size(); ++k)
        out += (k ? "\n" : "") + paths[k].string();
    return out;
}

}  // namespace

// The hook program is looked up once and its answer repeated in each row. It tells that the path
// exists, not that it can be executed. "installed" depends on the first target, while "path" lists
// them all.
Json describe() {
    struct stat st {};
    const bool hook_ready = ::stat(hooks::hook_path().c_str(), &st) == 0;
    const fs::path home = home_dir();
    Json rows = Json::array();
    for (Kind kind : listing_order()) {
        const AgentInfo& agent = info(kind);
        const auto targets = config_target(kind, home);
        Json row = Json::object();
        row["id"] = agent.id;
        row["name"] = agent.name;
        row["installed"] = is_installed(kind, targets.front());
        row["path"] = join_paths(targets);
        row["hookReady"] = hook_ready;
        row["approvals"] = agent.approvals;
        row["note"] = i18n::translate(agent.hint);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::expected<Json, std::string> agent_hooks_list() {
    return describe();
}

// Builds the keys from the rows, so "codex" becomes "agent_codex". The Cursor override comes after
// the loop because the loop would otherwise overwrite it, and it can turn the value to true but
// not to false.
std::expected<Json, std::string> agent_hooks_status() {
    const bool claude = claude_hooks_present();
    Json report = Json::object();
    report["integration_claude"] = claude;
    for (const Json& row : describe())
        report["agent_" + row["id"].get<std::string>()] = row["installed"];
    // A Claude Code session running inside the Cursor editor reports itself as Cursor's.
    if (claude)
        report["agent_cursor"] = true;
    return report;
}

// Runs the plans for their diff alone. The answer includes the fingerprint that
// agent_hooks_apply() expects back.
std::expected<Json, std::string> agent_hooks_preview(const std::string& agent, bool install) {
    auto kind = find_kind(agent);
    if (!kind)
        return std::unexpected(kind.error());
    auto preview = config_file::preview_diff(write_plugin_sources(*kind, home_dir(), hook_program_text(), install));
    if (!preview)
        return std::unexpected(preview.error());
    return config_file::preview_answer(*preview, "path");
}

std::expected<Json, std::string> agent_hooks_apply(const std::string& agent, bool install,
                                                   const std::string& fingerprint) {
    auto kind = find_kind(agent);
    if (!kind)
        return std::unexpected(kind.error());
    // The plans are built anew and not carried over from the preview; the fingerprint is what
    // links this write to the one the user was shown.
    const auto plans = write_plugin_sources(*kind, home_dir(), hook_program_text(), install);
    auto backups = config_file::write_checked(plans, fingerprint);
    if (!backups)
        return std::unexpected(backups.error());
    // The front plan is __init__.py, so its parent is the .hermes/plugins/pimu folder. This has to
    // follow the write, since rmdir refuses a folder that still has files in it, and that also
    // preserves anything the user put there.
    if (*kind == Kind::Hermes && !install)
        ::rmdir(plans.front().path.parent_path().c_str());  // only when empty; failures do not matter
    append_log("agent hooks " + std::string(install ? "installed" : "removed") + " for " + std::string(info(*kind).id));
    return Json(join_paths(*backups));
}

}  // namespace pimu::agents
