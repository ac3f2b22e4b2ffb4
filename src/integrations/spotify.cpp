/*
 * Turns the pages' playback actions into player commands and answers the pages' command calls. An
 * action passes through control_for, which checks it and bounds its value, then goes to the
 * managed MediaPlayer; after a pause the player's state is polled so that the island catches up.
 * spotify_control and media_control share that path through spotify_control_task, which blocks its
 * thread for the pause and the poll. The video commands give fixed answers.
 */
#include "integrations/spotify.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "integrations/spotify_mac.hpp"
#include "platform/opener.hpp"

namespace pimu::spotify {

namespace {

using Kind = platform::PlayerCommand::Kind;

std::string on_text(bool on) {
    return on ? "true" : "false";
}

}  // namespace

std::string number_text(double v) {
    char buf[400];  // the longest fixed form of a double is about 330 characters
    // Fixed format without a precision gives the shortest digits that read back exactly, and never
    // an exponent. to_chars writes no terminating zero, so the string is built from the range up
    // to `end`.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::optional<Control> control_for(std::string_view action, std::optional<double> value) {
    double v = value.value_or(0);
    if (action == "playPause")
        return Control{{Kind::PlayPause}, "playpause"};
    if (action == "next")
        return Control{{Kind::Next}, "next track"};
    if (action == "previous")
        return Control{{Kind::Previous}, "previous track"};
    if (action == "shuffle" || action == "repeat") {
        // The value acts as a switch with its threshold at 1: 1 is on, while 0.5, an absent value
        // (taken as 0) and a NaN are off.
        bool on = v >= 1;
        bool shuffle = action == "shuffle";
        return Control{{shuffle ? Kind::Shuffle : Kind::Repeat, on},
                       (shuffle ? "set shuffling to " : "set repeating to ") + on_text(on)};
    }
    // Volume is a whole percentage: 130 is clamped to 100, -5 to 0, and 49.5 rounds to 50. The
    // command and its words use the same bounded number.
    if (action == "volume") {
        // Not a number: neither bound holds, and it counts as 0.
        double n = std::isnan(v) ? 0 : std::round(std::clamp(v, 0.0, 100.0));
        return Control{{Kind::Volume, false, n}, "set sound volume to " + number_text(n)};
    }
    // A position has a lower bound only and is not rounded: -3 becomes 0 and 12.5 stays 12.5. The
    // track's length is not known here, so there is no upper bound.
    if (action == "seek") {
        double p = std::isnan(v) || v < 0 ? 0 : v;
        return Control{{Kind::Seek, false, p}, "set player position to " + number_text(p)};
    }
    return std::nullopt;
}

bool spotify_control_task(const App& app, std::string_view action, std::optional<double> value) {
    auto control = control_for(action, value);
    if (!control)
        return false;
    auto player = app.state<platform::MediaPlayer>();
    // With no MediaPlayer in the app's state the answer is false, but the wait and the poll below
    // still take place.
    bool done = player && player->control(control->command);
    auto watcher = app.state<spotify_mac::Watcher>();
    // The player needs a moment to take the command in; polling at once could report the state
    // from before it. The default timing stands in when no Watcher is managed.
    std::this_thread::sleep_for(watcher ? watcher->timing().after_control : spotify_mac::Timing{}.after_control);
    (void)spotify_mac::poll_spotify_state(app);  // after a refused command too
    return done;
}

bool media_control(const App& app, const std::optional<std::string>& player, const std::string& action) {
    if (player && *player == "video")
        return false;
    // No value goes along, so control_for works with 0: "shuffle" and "repeat" switch off here,
    // and "seek" goes to the start.
    return spotify_control_task(app, action, std::nullopt);
}

commands::Result spotify_control(commands::Call& call) {
    std::optional<double> value;
    if (call.has("value"))
        value = call.number("value");
    return commands::Output::json(spotify_control_task(call.app(), call.text("action"), value));
}

commands::Result spotify_open(commands::Call&) {
    auto launch = spotify_mac::launch_command(spotify_mac::install_places());
    // Answers false both when no launch command is found and when the program cannot be started.
    return commands::Output::json(launch && platform::start_detached(launch->program, launch->args).has_value());
}

commands::Result spotify_refresh(commands::Call& call) {
    auto state = spotify_mac::poll_spotify_state(call.app());
    return state ? commands::Output::json(spotify_mac::to_json(*state)) : commands::Output::null();
}

commands::Result video_control(commands::Call&) {
    return commands::Output::json(false);
}

commands::Result video_open(commands::Call&) {
    return commands::Output::json(false);
}

commands::Result video_refresh(commands::Call&) {
    return commands::Output::null();
}

}  // namespace pimu::spotify
