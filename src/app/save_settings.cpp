// save_settings: the settings page stores the whole record, and every running part follows it.
#include <algorithm>
#include <any>
#include <cstdio>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core_commands.hpp"
#include "core/autostart.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/shared.hpp"
#include "integrations/pollers.hpp"
#include "integrations/spotify_mac.hpp"
#include "island/island.hpp"
#include "pages/settings_events.hpp"
#include "pages/shortcuts.hpp"
#include "pages/tray.hpp"
#include "voice/voice.hpp"

namespace pimu::core_commands {

namespace {

// The keys of kept_keys, taken from the live record.
void keep_owned_keys(settings::Settings& record, const settings::Settings& live) {
    record.desktopPudlet = live.desktopPudlet;
    record.phoneLink = live.phoneLink;
    record.phoneChat = live.phoneChat;
    record.phoneDetails = live.phoneDetails;
    record.phoneAnswers = live.phoneAnswers;
    record.phoneDiffs = live.phoneDiffs;
    record.phoneUsage = live.phoneUsage;
    record.phoneRelay = live.phoneRelay;
    record.phoneChatModels = live.phoneChatModels;
    record.phoneServices = live.phoneServices;
    record.phoneRelayUrl = live.phoneRelayUrl;
}

void drop_github_data(const App& app) {
    auto cache = app.state<GithubCache>();
    if (cache && cache->drop && cache->drop() && cache->emit_snapshot)
        cache->emit_snapshot(app);
}

}  // namespace

void register_records(States& states) {
    commands::add_record_reader(states, "Settings",
                                [](const nlohmann::ordered_json& value) -> std::expected<std::any, std::string> {
                                    auto record = settings::read_settings(value);
                                    if (!record)
                                        return std::unexpected(record.error());
                                    return std::any(std::move(*record));
                                });
}

commands::Result save_settings(commands::Call& call) {
    App app = call.app();
    auto shared = call.state<Shared>("shared");
    settings::Settings record = call.record<settings::Settings>("settings");

    bool screen_changed = false;
    bool autostart_old = false;
    bool shortcuts_changed = false;
    {
        auto live = shared->lock_settings();
        screen_changed = live->screen != record.screen;
        autostart_old = live->autostart;
        // Both maps are ordered by action id: equal when every (id, keys, enabled) matches.
        shortcuts_changed = live->shortcuts != record.shortcuts;
        keep_owned_keys(record, *live);
        *live = std::move(record);
    }
    // Another command may have changed the record since; the snapshot carries that too.
    const SettingsSnapshot snap = shared->snapshot();
    const settings::Settings& s = snap.settings;

    prewarm_if_claude_code(app, s);
    // The running parts follow the record either way; a file that could not be written is the
    // page's to report, so the command fails with the reason after doing the rest.
    std::optional<std::string> not_written;
    if (auto saved = settings::save_settings_file(s, snap.generation); !saved) {
        append_log("could not save settings: " + saved.error());
        not_written = saved.error();
    }
    if (autostart_old != s.autostart) {
        if (auto switched = autostart::set_enabled(s.autostart); !switched)
            std::fprintf(stderr, "[pimu] autostart: %s\n", switched.error().c_str());
    }
    if (screen_changed)
        island::reposition(app.shell(), *shared->island(), s.screen);
    const auto& active = s.activeIntegrations;
    if (std::find(active.begin(), active.end(), "integration_github") == active.end())
        drop_github_data(app);
    spotify_mac::start_watch(app, s.activeIntegrations, s.mainPill);
    integrations::gates_changed(app);
    voice::set_enabled(app, s.voiceEnabled);
    if (shortcuts_changed)
        shortcuts::apply(app, s.shortcuts);
    if (i18n::set_requested_language(s.language))
        tray::apply_language(app);
    settings::emit_settings_changed(app, s);
    if (not_written)
        return std::unexpected("could not save settings: " + *not_written);
    return commands::Output::null();
}

}  // namespace pimu::core_commands
