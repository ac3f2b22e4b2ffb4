// The one list of command bodies. A command whose name is not listed here answers
// "<name> is not built yet".
//
// To plug in a body:
//   1. In your module, write   commands::Result my_command(commands::Call& call);
//      Read page values with call.text("key"), call.boolean("key"), call.number("key"),
//      call.integer("key"), call.text_list("key"), call.value("key") (raw JSON), call.has("key")
//      for optional ones, and states with call.state<Shared>("shared"). Answer with
//      commands::Output::null(), Output::json(value) or Output::bytes(raw), or fail with
//      std::unexpected("the error text").
//   2. Add one line below: {"my_command", &my_module::my_command},
// The window guard, the decoding and the thread are the table's business; a body never repeats them.
// A state key the row declares must be registered once at start-up
// (commands::register_state<T>(states, key)).
#include "pages/commands.hpp"

#include "agent/agent.hpp"
#include "agent/decisions.hpp"
#include "agent/memory_commands.hpp"
#include "agent/permissions.hpp"
#include "agent/quick.hpp"
#include "app/core_commands.hpp"
#include "chat/chat.hpp"
#include "chat/claude_code.hpp"
#include "chat/files.hpp"
#include "chat/local_chat.hpp"
#include "chat/models.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/shared.hpp"
#include "integrations/account.hpp"
#include "integrations/github.hpp"
#include "integrations/pollers.hpp"
#include "integrations/spotify.hpp"
#include "integrations/spotify_mac.hpp"
#include "island/agents.hpp"
#include "island/codex_plan.hpp"
#include "island/hooks.hpp"
#include "island/island.hpp"
#include "island/opening.hpp"
#include "island/pipe.hpp"
#include "island/recap_commands.hpp"
#include "pages/events.hpp"
#include "pages/shortcuts.hpp"
#include "pages/tray.hpp"
#include "pet/pet_commands.hpp"
#include "phone_link/feature_settings.hpp"
#include "phone_link/link_commands.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/publishing.hpp"
#include "phone_link/relay_commands.hpp"
#include "voice/speech_commands.hpp"
#include "voice/voice_commands.hpp"

namespace pimu::commands {

namespace {

// Adapts a module function that answers JSON or an error text to a body.
Result answer(std::expected<json::Json, std::string> r) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    return Output::json(*r);
}

// Records the user's choice in the live settings: sets the keys under the settings lock, saves
// the file while holding it (a failure is logged and the command goes on), then announces the
// copy to every page after the lock is released.
hooks::RecordChoice record_choice(const Call& call) {
    return [app = call.app()](const std::vector<std::pair<std::string, bool>>& keys) mutable {
        auto shared = app.state<Shared>();
        if (!shared)
            return;
        settings::Settings copy;
        {
            auto live = shared->lock_settings();
            auto doc = settings::settings_to_json(*live);
            for (const auto& [key, value] : keys)
                doc[key] = value;
            if (auto changed = settings::read_settings(doc))
                *live = std::move(*changed);
            auto snap = live.snapshot();
            if (auto saved = settings::save_settings_file(snap.settings, snap.generation); !saved)
                append_log("could not save settings: " + saved.error());
            copy = std::move(snap.settings);
        }
        settings::emit_settings_changed(app, std::move(copy));
    };
}

std::string screen_of(const Call& call) {
    return call.state<Shared>("shared")->snapshot().settings.screen;
}

}  // namespace

std::vector<std::pair<std::string_view, Body>> built_bodies() {
    // One line per body, so additions from several modules merge cleanly.
    // clang-format off
    return {
        {"boot", &core_commands::boot},
        {"focus_window", &core_commands::focus_window},
        {"open_url", &core_commands::open_url},
        {"quit_app", &core_commands::quit_app},
        {"log_line", &core_commands::log_line},
        {"set_paused", &core_commands::set_paused},
        {"open_claude_desktop", &core_commands::open_claude_desktop},
        {"set_system_languages", &core_commands::set_system_languages},
        {"custom_sounds", &core_commands::custom_sounds},
        {"custom_sound", &core_commands::custom_sound},
        {"reveal_sounds_folder", &core_commands::reveal_sounds_folder},
        {"reveal_data_folder", &core_commands::reveal_data_folder},
        {"reload_sounds", &core_commands::reload_sounds},
        {"shortcuts_suspend", &core_commands::shortcuts_suspend},
        {"phone_services_status", &core_commands::phone_services_status},
        {"phone_link_status", &phone_link::phone_link_status},
        {"phone_link_set_enabled", &phone_link::phone_link_set_enabled},
        {"phone_link_pairing", &phone_link::phone_link_pairing},
        {"phone_link_new_pairing", &phone_link::phone_link_new_pairing},
        {"phone_link_publish", &phone_link::publishing::phone_link_publish},
        {"phone_link_publish_question", &phone_link::publishing::phone_link_publish_question},
        {"phone_link_publish_prefs", &phone_link::publishing::phone_link_publish_prefs},
        {"phone_link_publish_usage", &phone_link::publishing::phone_link_publish_usage},
        {"phone_link_publish_services", &phone_link::publishing::phone_link_publish_services},
        {"phone_link_send_diff", &phone_link::publishing::phone_link_send_diff},
        {"phone_details_status", phone_link::feature_status(phone_link::Feature::Details)},
        {"phone_answers_status", phone_link::feature_status(phone_link::Feature::Answers)},
        {"phone_diffs_status", phone_link::feature_status(phone_link::Feature::Diffs)},
        {"phone_usage_status", phone_link::feature_status(phone_link::Feature::Usage)},
        {"phone_chat_status", phone_link::feature_status(phone_link::Feature::Chat)},
        {"phone_details_set_enabled", phone_link::feature_set(phone_link::Feature::Details)},
        {"phone_answers_set_enabled", phone_link::feature_set(phone_link::Feature::Answers)},
        {"phone_diffs_set_enabled", phone_link::feature_set(phone_link::Feature::Diffs)},
        {"phone_usage_set_enabled", phone_link::feature_set(phone_link::Feature::Usage)},
        {"phone_chat_set_enabled", phone_link::feature_set(phone_link::Feature::Chat)},
        {"phone_chat_set_models", &phone_link::phone_chat_set_models},
        {"phone_services_set", &phone_link::phone_services_set},
        {"phone_relay_status", &phone_link::phone_relay_status},
        {"phone_relay_set", &phone_link::phone_relay_set},
        {"phone_relay_set_access", &phone_link::phone_relay_set_access},
        {"save_settings", &core_commands::save_settings},
        {"recap_history", &recap::recap_history},
        {"recap_prefs", &recap::recap_prefs},
        {"recap_set_enabled", &recap::recap_set_enabled},
        {"recap_set_hide_projects", &recap::recap_set_hide_projects},
        {"recap_mark_shown", &recap::recap_mark_shown},
        {"recap_clear", &recap::recap_clear},
        {"recap_save_png", &recap::recap_save_png},
        {"recap_copy_png", &recap::recap_copy_png},
        {"recap_reveal_saved", &recap::recap_reveal_saved},
        {"open_session", &opening::open_session},
        {"open_in_vscode", &opening::open_in_vscode},
        {"open_file_in_vscode", &opening::open_file_in_vscode},
        {"open_settings_window", [](Call& c) { tray::show_settings_window(c.app()); return Result(Output::null()); }},
        {"shortcuts_status", [](Call& c) { return Result(Output::json(shortcuts::status_json(shortcuts::status_snapshot(c.app())))); }},
        {"secret_set", [](Call& c) { return answer(secrets::secret_set(c.app(), c.text("key"), c.text("value"))); }},
        {"secret_clear", [](Call& c) { return answer(secrets::secret_clear(c.app(), c.text("key"))); }},
        {"secret_present", [](Call& c) { return answer(secrets::secret_present(c.app(), c.text("key"))); }},
        {"secret_store", [](Call& c) { return answer(secrets::secret_store(c.app())); }},
        {"spotify_installed", &spotify_mac::spotify_installed},
        {"spotify_open", &spotify::spotify_open},
        {"spotify_refresh", &spotify::spotify_refresh},
        {"spotify_control", &spotify::spotify_control},
        {"video_open", &spotify::video_open},
        {"video_refresh", &spotify::video_refresh},
        {"video_control", &spotify::video_control},
        {"chats_list", &chat::chats_list},
        {"chat_open", &chat::chat_open},
        {"chat_delete", &chat::chat_delete},
        {"chats_delete_all", &chat::chats_delete_all},
        {"chat_reset", &chat::chat_reset},
        {"chat_stop", &chat::chat_stop},
        {"chat_send", &chat::chat_send},
        {"chat_models", &models::chat_models},
        {"ingest_file", &files::ingest_file},
        {"local_connect", &local_chat::local_connect},
        {"local_set_key", &local_chat::local_set_key},
        {"codex_plan_usage", &codex_plan::codex_plan_usage},
        {"refresh_integration", [](Call& c) { integrations::refresh_integration(c.app(), c.text("id")); return Result(Output::null()); }},
        {"open_n8n", [](Call& c) { integrations::open_n8n(c.app()); return Result(Output::null()); }},
        {"github_refresh", [](Call& c) { integrations::github_refresh(c.app(), c.text("section")); return Result(Output::null()); }},
        {"account_status", [](Call& c) { return answer(account::load(c.app())); }},
        {"account_sign_in", [](Call& c) {
             auto timing = c.app().state<account::Timing>();
             return answer(account::sign_in(c.app(), timing ? *timing : account::Timing{}));
         }},
        {"account_sign_out", [](Call& c) { return answer(account::sign_out(c.app())); }},
        {"chat_prewarm_voice", &claude_code::chat_prewarm_voice},
        {"voice_status", &voice::voice_status},
        {"voice_listen_again", &voice::voice_listen_again},
        {"voice_mute", &voice::voice_mute},
        {"voice_monitor", &voice::voice_monitor},
        {"voice_download", &voice::voice_download},
        {"approval_ack", [](Call& c) { return answer(pipe::approval_ack(c.app(), c.text("requestId"))); }},
        {"approval_decline", [](Call& c) { return answer(pipe::approval_decline(c.app(), c.text("requestId"))); }},
        {"approval_answer", [](Call& c) { return answer(pipe::approval_answer(c.app(), c.text("requestId"), c.value("answers"))); }},
        {"hooks_status", [](Call&) { return answer(hooks::hooks_status()); }},
        {"hooks_preview", [](Call& c) { return answer(hooks::hooks_preview(c.boolean("install"))); }},
        {"hooks_apply", [](Call& c) { return answer(hooks::hooks_apply(c.boolean("install"), c.text("fingerprint"), record_choice(c))); }},
        {"status_line_preview", [](Call& c) { return answer(hooks::status_line_preview(c.boolean("install"))); }},
        {"status_line_apply", [](Call& c) { return answer(hooks::status_line_apply(c.boolean("install"), c.text("fingerprint"), record_choice(c))); }},
        {"agent_hooks_list", [](Call&) { return answer(agents::agent_hooks_list()); }},
        {"agent_hooks_status", [](Call&) { return answer(agents::agent_hooks_status()); }},
        {"agent_hooks_preview", [](Call& c) { return answer(agents::agent_hooks_preview(c.text("agent"), c.boolean("install"))); }},
        {"agent_hooks_apply", [](Call& c) { return answer(agents::agent_hooks_apply(c.text("agent"), c.boolean("install"), c.text("fingerprint"))); }},
        {"list_monitors", [](Call& c) { return Result(Output::json(island::list_monitors(c.app().shell()))); }},
        {"notch_info", [](Call& c) { return Result(Output::json(island::notch_info(c.app().shell()))); }},
        {"mac_permissions", [](Call& c) { return Result(Output::json(agent::mac_permissions(c.app()))); }},
        {"mac_open_privacy", [](Call& c) { agent::mac_open_privacy(c.text("kind")); return Result(Output::null()); }},
        {"set_collapsed", [](Call& c) {
             island::set_collapsed(c.app().shell(), *c.state<Shared>("shared")->island(), screen_of(c), c.boolean("collapsed"));
             return Result(Output::null()); }},
        {"reposition", [](Call& c) {
             island::reposition(c.app().shell(), *c.state<Shared>("shared")->island(), screen_of(c));
             return Result(Output::null()); }},
        {"set_island_rect", [](Call& c) {
             island::IslandRect rect{c.number("x"), c.number("y"), c.number("width"), c.number("height")};
             std::optional<double> radius;
             if (c.has("radius"))
                 radius = c.number("radius");
             island::set_island_rect(c.app().shell(), *c.state<Shared>("shared")->island(), rect, radius);
             return Result(Output::null()); }},

        {"agent_quick", &agent::quick::agent_quick},
        {"memory_list", &agent::memory::memory_list},
        {"memory_remember", &agent::memory::memory_remember},
        {"memory_delete", &agent::memory::memory_delete},
        {"memory_clear", &agent::memory::memory_clear},
        {"memory_export", &agent::memory::memory_export},
        {"memory_import_preview", &agent::memory::memory_import_preview},
        {"memory_import", &agent::memory::memory_import},
        {"agent_stop", [](Call& c) { agent::stop(c.app()); return Result(Output::null()); }},
        {"approval_decision", [](Call& c) {
            agent::approval_decision(c.app(), c.text("requestId"), c.text("decision"));
            return Result(Output::null());
        }},
        {"desktop_pudlet_info", &desktop::desktop_pudlet_info},
        {"desktop_pudlet_set_asleep", &desktop::desktop_pudlet_set_asleep},
        {"desktop_pudlet_fly_out", &desktop::desktop_pudlet_fly_out},
        {"desktop_pudlet_fly_home", &desktop::desktop_pudlet_fly_home},
        {"desktop_pudlet_drag_begin", &desktop::desktop_pudlet_drag_begin},
        {"desktop_pudlet_drag_move", &desktop::page_driven_only},
        {"desktop_pudlet_drag_end", &desktop::page_driven_only},
        {"desktop_pudlet_pick_up", &desktop::desktop_pudlet_pick_up},
        {"desktop_pudlet_carry", &desktop::page_driven_only},
        {"desktop_pudlet_carry_end", &desktop::page_driven_only},
        {"voice_speak", &voice::voice_speak},
        {"voice_speak_append", &voice::voice_speak_append},
        {"voice_stop_speaking", &voice::voice_stop_speaking},
    };
    // clang-format on
}

}  // namespace pimu::commands
