/*
 * Answers the pages' voice commands by looking up Mode in the app's state and reading or storing
 * its atomic flags. Without a Mode, status and listen-again report that nothing runs, mute and
 * monitor do nothing, and the download alone returns an error. The download also goes beyond the
 * flags: it waits for the files, then passes the saved setting to Mode.
 */
#include "voice/voice_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/i18n_key.hpp"
#include "core/settings.hpp"
#include "voice/download.hpp"
#include "voice/voice.hpp"

namespace pimu::voice {

// flags may be null, as when there is no Mode; listening and downloading are then false.
Json status_json(bool ready, const Flags* flags) {
    Json out;
    out["ready"] = ready;
    out["listening"] = flags && flags->running.load();
    out["downloading"] = flags && flags->downloading.load();
    out["downloadSize"] = download_total;
    out["supported"] = true;
    out["cloudReady"] = false;
    return out;
}

commands::Result voice_status(commands::Call& call) {
    auto mode = call.app().state<Mode>();
    return commands::Output::json(status_json(mode && mode->ready(), mode ? &mode->flags() : nullptr));
}

commands::Result voice_listen_again(commands::Call& call) {
    auto mode = call.app().state<Mode>();
    bool running = mode && mode->flags().running.load();
    // Stored only while a run is on, so a request made with voice mode off is not left set.
    if (running)
        mode->flags().listen_again.store(true);
    return commands::Output::json(running);
}

commands::Result voice_mute(commands::Call& call) {
    if (auto mode = call.app().state<Mode>())
        mode->flags().muted.store(call.boolean("muted"));
    return commands::Output::null();
}

commands::Result voice_monitor(commands::Call& call) {
    if (auto mode = call.app().state<Mode>())
        mode->flags().monitor.store(call.boolean("on"));
    return commands::Output::null();
}

commands::Result voice_download(commands::Call& call) {
    auto mode = call.app().state<Mode>();
    if (!mode)
        return std::unexpected(std::string(i18n::mark_key("Voice mode is not available on this system.")));
    if (auto fetched = mode->download_models(); !fetched)
        return std::unexpected(std::move(fetched.error()));
    // The settings file, not a page's copy: voice mode starts when the user has it switched on.
    mode->set_enabled(settings::load_settings().voiceEnabled);
    // Read after set_enabled, which sets running before it returns, so a run just started already
    // shows as listening.
    return commands::Output::json(status_json(mode->ready(), &mode->flags()));
}

}  // namespace pimu::voice
