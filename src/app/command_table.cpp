// The rows of the command table, in their fixed order. Each row: name, where the body runs, the
// window guard, the managed states by key, the page values in declaration order, the area whose
// module builds the body, and how the pages' bridge calls it (soft or strict, and the method's name
// where it is not the name in camelCase). Bodies are plugged in separately (command_bodies.cpp), so
// this file only changes when a command's signature does.
//
// This is the one list of commands: the build writes the pages' bridge list from it
// (pimu_command_list, see command_list.hpp), so adding a command is adding its row here.
#include <unordered_map>

#include "pages/commands.hpp"

namespace pimu::commands {

namespace {

constexpr RunsOn M = RunsOn::Main;
constexpr RunsOn T = RunsOn::Task;
constexpr Guard any = Guard::None;
constexpr Guard settings_only = Guard::Settings;
constexpr Guard island_only = Guard::Island;
constexpr PageCall soft = PageCall::Soft;
constexpr PageCall strict = PageCall::Strict;

Arg text(std::string_view key) {
    return {key, Type::Text};
}
Arg boolean(std::string_view key) {
    return {key, Type::Boolean};
}
Arg number(std::string_view key) {
    return {key, Type::Number};
}
Arg integer(std::string_view key) {
    return {key, Type::Integer};
}
Arg text_list(std::string_view key) {
    return {key, Type::TextList};
}
Arg object(std::string_view key) {
    return {key, Type::Object};
}
Arg record(std::string_view key, std::string_view name) {
    return {key, Type::Record, false, name};
}
Arg record_list(std::string_view key, std::string_view name) {
    return {key, Type::RecordList, false, name};
}
Arg optional(Arg a) {
    a.optional = true;
    return a;
}

using S = std::vector<std::string_view>;
using A = std::vector<Arg>;

namespace area {
constexpr std::string_view core = "core commands";
constexpr std::string_view secrets = "secret store";
constexpr std::string_view settings = "settings";
constexpr std::string_view approvals = "approvals";
constexpr std::string_view recap = "recap";
constexpr std::string_view windows = "native windows";
constexpr std::string_view hooks = "claude code hooks";
constexpr std::string_view agent_hooks = "agent hooks";
constexpr std::string_view island = "island";
constexpr std::string_view opening = "opening sessions";
constexpr std::string_view codex_plan = "codex plan";
constexpr std::string_view chat = "chat";
constexpr std::string_view chat_turn = "chat turn";
constexpr std::string_view files = "dropped files";
constexpr std::string_view local_chat = "local models";
constexpr std::string_view models = "model lists";
constexpr std::string_view claude_code = "claude code";
constexpr std::string_view agent = "computer-use agent";
constexpr std::string_view voice = "voice";
constexpr std::string_view phone = "phone link";
constexpr std::string_view integrations = "integrations";
constexpr std::string_view pet = "desktop pet";
}  // namespace area

std::vector<Row> build() {
    const auto xy = [] { return A{number("x"), number("y")}; };
    return {
        {"boot", M, any, S{"shared"}, A{}, area::core},
        {"focus_window", M, any, S{}, A{boolean("focused")}, area::core},
        {"open_url", M, any, S{}, A{text("url")}, area::core},
        {"quit_app", M, any, S{}, A{}, area::core, soft, "quit"},
        {"log_line", M, any, S{}, A{text("message")}, area::core, soft, "log"},
        {"set_paused", M, any, S{}, A{boolean("paused")}, area::core},
        {"open_settings_window", M, any, S{}, A{}, area::core},
        {"open_claude_desktop", M, any, S{}, A{}, area::core},
        {"set_system_languages", M, any, S{}, A{text_list("languages")}, area::core},
        {"custom_sounds", M, any, S{}, A{text_list("names")}, area::core},
        {"custom_sound", M, any, S{}, A{text("name")}, area::core},
        {"reveal_sounds_folder", T, any, S{}, A{}, area::core, strict},
        {"reveal_data_folder", T, any, S{}, A{}, area::core, strict},
        {"reload_sounds", M, any, S{}, A{}, area::core},
        {"shortcuts_status", M, any, S{}, A{}, area::core},
        {"shortcuts_suspend", M, any, S{"shared"}, A{boolean("suspended")}, area::core},
        {"phone_services_status", M, any, S{"shared"}, A{}, area::core},
        {"secret_set", T, any, S{}, A{text("key"), text("value")}, area::secrets, strict},
        {"secret_clear", T, any, S{}, A{text("key")}, area::secrets, strict},
        {"secret_present", T, any, S{}, A{text("key")}, area::secrets},
        {"secret_store", T, any, S{}, A{}, area::secrets},
        {"save_settings", T, any, S{"shared"}, A{record("settings", "Settings")}, area::settings},
        {"approval_ack", M, any, S{}, A{text("requestId")}, area::approvals},
        {"approval_answer", M, any, S{}, A{text("requestId"), object("answers")}, area::approvals},
        {"approval_decision", M, any, S{}, A{text("requestId"), text("decision")}, area::agent},
        {"approval_decline", M, any, S{}, A{text("requestId")}, area::approvals},
        {"recap_history", M, any, S{"store"}, A{integer("since")}, area::recap},
        {"recap_prefs", M, any, S{"store"}, A{}, area::recap},
        {"recap_set_enabled", M, any, S{"store"}, A{boolean("enabled")}, area::recap},
        {"recap_set_hide_projects", M, any, S{"store"}, A{boolean("hide")}, area::recap},
        {"recap_mark_shown", M, any, S{"store"}, A{text("week")}, area::recap},
        {"recap_clear", M, any, S{"store"}, A{}, area::recap},
        {"recap_save_png", T, any, S{"store"}, A{text("data"), text("week")}, area::recap, strict},
        {"recap_copy_png", T, any, S{}, A{text("data")}, area::recap, strict},
        {"recap_reveal_saved", T, any, S{"store"}, A{}, area::recap, strict},
        {"notch_info", T, any, S{}, A{}, area::windows},
        {"mac_permissions", M, any, S{}, A{}, area::windows},
        {"mac_open_privacy", M, any, S{}, A{text("kind")}, area::windows},
        {"hooks_status", M, any, S{}, A{}, area::hooks},
        {"hooks_preview", M, any, S{}, A{boolean("install")}, area::hooks, strict},
        {"hooks_apply", T, any, S{"shared"}, A{boolean("install"), text("fingerprint")}, area::hooks, strict},
        {"status_line_preview", M, any, S{}, A{boolean("install")}, area::hooks, strict},
        {"status_line_apply", T, any, S{"shared"}, A{boolean("install"), text("fingerprint")}, area::hooks, strict},
        {"agent_hooks_status", M, any, S{}, A{}, area::agent_hooks},
        {"agent_hooks_list", M, any, S{}, A{}, area::agent_hooks},
        {"agent_hooks_preview", M, any, S{}, A{text("agent"), boolean("install")}, area::agent_hooks, strict},
        {"agent_hooks_apply", T, any, S{}, A{text("agent"), boolean("install"), text("fingerprint")}, area::agent_hooks,
         strict},
        {"set_collapsed", M, any, S{"shared"}, A{boolean("collapsed")}, area::island},
        {"reposition", M, any, S{"shared"}, A{}, area::island},
        {"set_island_rect", M, any, S{"shared"},
         A{number("x"), number("y"), number("width"), number("height"), optional(number("radius"))}, area::island},
        {"list_monitors", M, any, S{}, A{}, area::island},
        {"open_session", T, any, S{}, A{optional(text("sessionId")), optional(text("path"))}, area::opening, strict},
        {"open_in_vscode", T, any, S{}, A{optional(text("path"))}, area::opening, strict, "openInVSCode"},
        {"open_file_in_vscode", T, any, S{}, A{text("path")}, area::opening, strict, "openFileInVSCode"},
        {"codex_plan_usage", T, any, S{}, A{}, area::codex_plan},
        {"chats_list", T, any, S{}, A{}, area::chat},
        {"chat_open", T, any, S{"chat"}, A{text("id")}, area::chat, strict},
        {"chat_delete", T, any, S{}, A{text("id")}, area::chat, strict},
        {"chats_delete_all", T, any, S{}, A{}, area::chat, strict},
        {"chat_reset", T, any, S{"shared", "chat"}, A{}, area::chat},
        {"chat_stop", T, any, S{"shared"}, A{}, area::chat},
        {"chat_send", T, any, S{"shared", "chat"},
         A{text("query"), optional(record("context", "ChatContext")), optional(boolean("voice"))}, area::chat_turn,
         strict},
        {"ingest_file", T, any, S{}, A{text("path")}, area::files, strict},
        {"local_connect", T, any, S{}, A{text("provider"), text("url")}, area::local_chat, strict},
        {"local_set_key", T, any, S{}, A{text("url"), text("key")}, area::local_chat},
        {"chat_models", T, any, S{"shared"}, A{text("provider")}, area::models, strict},
        {"chat_prewarm_voice", M, any, S{"shared"}, A{}, area::claude_code},
        {"agent_quick", T, any, S{}, A{text("text")}, area::agent},
        {"agent_stop", M, any, S{}, A{}, area::agent},
        {"memory_list", T, any, S{}, A{}, area::agent},
        {"memory_remember", T, any, S{}, A{text("text")}, area::agent, strict},
        {"memory_delete", T, any, S{}, A{integer("index")}, area::agent, strict},
        {"memory_clear", T, any, S{}, A{}, area::agent, strict},
        {"memory_export", T, any, S{}, A{}, area::agent},
        {"memory_import_preview", T, any, S{}, A{text("text"), text("source")}, area::agent},
        {"memory_import", T, any, S{}, A{text("text"), text("source")}, area::agent, strict},
        {"voice_status", M, any, S{}, A{}, area::voice},
        {"voice_download", T, any, S{}, A{}, area::voice, strict},
        {"voice_listen_again", M, any, S{}, A{}, area::voice},
        {"voice_mute", M, any, S{}, A{boolean("muted")}, area::voice},
        {"voice_monitor", M, any, S{}, A{boolean("on")}, area::voice},
        {"voice_speak", M, any, S{}, A{text("text")}, area::voice},
        {"voice_speak_append", M, any, S{}, A{text("text"), boolean("last")}, area::voice},
        {"voice_stop_speaking", M, any, S{}, A{}, area::voice},
        {"phone_link_status", M, any, S{"link", "shared"}, A{}, area::phone},
        // Starting the link, pairing and the relay's keys reach the keyring, which may wait on a
        // prompt: tasks, never the main thread.
        {"phone_link_set_enabled", T, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_link_pairing", T, settings_only, S{"link"}, A{}, area::phone, strict},
        {"phone_link_new_pairing", T, settings_only, S{"link"}, A{}, area::phone, strict},
        {"phone_link_publish", M, island_only, S{"link"},
         A{record_list("sessions", "SessionIn"), optional(record("approval", "ApprovalIn"))}, area::phone},
        {"phone_link_publish_question", M, island_only, S{"link"}, A{optional(record("question", "QuestionIn"))},
         area::phone},
        {"phone_link_publish_prefs", M, island_only, S{"link"}, A{text("outfit")}, area::phone},
        {"phone_link_publish_usage", M, island_only, S{"link"}, A{record("usage", "UsageIn")}, area::phone},
        {"phone_link_publish_services", M, island_only, S{"link"}, A{record_list("services", "ServiceIn")},
         area::phone},
        {"phone_link_send_diff", M, island_only, S{"link"}, A{integer("conn"), record("diff", "DiffIn")}, area::phone},
        {"phone_answers_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_answers_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone,
         strict},
        {"phone_diffs_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_diffs_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_usage_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_usage_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_details_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_details_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone,
         strict},
        {"phone_chat_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_chat_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_chat_set_models", M, settings_only, S{"shared"}, A{text_list("models")}, area::phone, strict},
        {"phone_services_set", M, settings_only, S{"link", "shared"}, A{text_list("services")}, area::phone, strict},
        {"phone_relay_status", T, any, S{"link", "shared"}, A{}, area::phone},
        {"phone_relay_set", T, settings_only, S{"link", "shared"}, A{boolean("enabled"), text("url")}, area::phone,
         strict},
        {"phone_relay_set_access", T, settings_only, S{"link", "shared"}, A{text("access")}, area::phone, strict},
        {"refresh_integration", T, any, S{}, A{text("id")}, area::integrations},
        {"github_refresh", M, any, S{}, A{text("section")}, area::integrations},
        {"open_n8n", M, any, S{}, A{}, area::integrations},
        {"account_status", T, any, S{}, A{}, area::integrations},
        {"account_sign_in", T, any, S{}, A{}, area::integrations, strict},
        {"account_sign_out", T, any, S{}, A{}, area::integrations, strict},
        {"spotify_installed", M, any, S{}, A{}, area::integrations},
        {"spotify_open", T, any, S{}, A{}, area::integrations},
        {"spotify_refresh", T, any, S{}, A{}, area::integrations},
        {"spotify_control", T, any, S{}, A{text("action"), optional(number("value"))}, area::integrations},
        {"video_open", T, any, S{}, A{}, area::integrations},
        {"video_refresh", T, any, S{}, A{}, area::integrations},
        {"video_control", T, any, S{}, A{text("action"), optional(number("value"))}, area::integrations},
        {"desktop_pudlet_info", M, any, S{"desktop"}, A{}, area::pet, soft, "desktopInfo"},
        {"desktop_pudlet_set_asleep", M, any, S{"desktop"}, A{boolean("asleep")}, area::pet, soft, "desktopSetAsleep"},
        {"desktop_pudlet_fly_out", T, any, S{}, A{optional(boolean("anywhere"))}, area::pet, soft, "desktopFlyOut"},
        {"desktop_pudlet_fly_home", T, any, S{}, A{boolean("forget")}, area::pet, soft, "desktopFlyHome"},
        {"desktop_pudlet_drag_begin", T, any, S{}, A{}, area::pet, soft, "desktopDragBegin"},
        {"desktop_pudlet_drag_move", T, any, S{}, xy(), area::pet, soft, "desktopDragMove"},
        {"desktop_pudlet_drag_end", T, any, S{}, xy(), area::pet, soft, "desktopDragEnd"},
        {"desktop_pudlet_pick_up", T, any, S{}, xy(), area::pet, soft, "desktopPickUp"},
        {"desktop_pudlet_carry", T, any, S{}, xy(), area::pet, soft, "desktopCarry"},
        {"desktop_pudlet_carry_end", T, any, S{}, xy(), area::pet, soft, "desktopCarryEnd"},
    };
}

struct Index {
    std::vector<Row> rows = build();
    std::unordered_map<std::string_view, std::size_t> by_name = [this] {
        std::unordered_map<std::string_view, std::size_t> m;
        for (std::size_t i = 0; i < rows.size(); ++i)
            m.emplace(rows[i].name, i);
        return m;
    }();
};

const Index& index() {
    static const Index instance;
    return instance;
}

}  // namespace

const std::vector<Row>& table() {
    return index().rows;
}

const Row* find(std::string_view name) {
    const auto& idx = index();
    auto it = idx.by_name.find(name);
    return it == idx.by_name.end() ? nullptr : &idx.rows[it->second];
}

std::string page_method(const Row& row) {
    if (!row.method.empty())
        return std::string(row.method);
    std::string out;
    bool upper = false;
    for (char c : row.name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

}  // namespace pimu::commands
