// The controls of the music player and the commands the pages drive it with: Spotify through the
// desktop's media player, and the video commands, which have nothing to control on this system.
// After each control the island is told the new state, forced, once the player has had 150 ms to
// take it in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "pages/commands.hpp"
#include "platform/media_player.hpp"

namespace pimu::spotify {

// An action of the pages ("playPause", "next", "previous", "shuffle", "repeat", "volume", "seek",
// compared exactly) with its value (0 when absent): the command it sends and the command's words
// ("set sound volume to 50"). Nothing for any other action.
struct Control {
    platform::PlayerCommand command;
    std::string words;
};
[[nodiscard]] std::optional<Control> control_for(std::string_view action, std::optional<double> value);

// The shortest decimal text that reads back as `v`, without an exponent and without a fraction
// when there is none: 50 is "50", 12.5 is "12.5".
[[nodiscard]] std::string number_text(double v);

// Sends the action's command, waits, polls the player once (forced) and answers whether the player
// took the command. An unknown action answers false at once and sends nothing. Blocks.
[[nodiscard]] bool spotify_control_task(const App& app, std::string_view action, std::optional<double> value);

// The chat's media tool: the player "video" has nothing to control here (false); any other player
// (none included) is Spotify.
[[nodiscard]] bool media_control(const App& app, const std::optional<std::string>& player, const std::string& action);

// Task commands; every window may call them.
commands::Result spotify_control(commands::Call& call);
commands::Result spotify_open(commands::Call& call);
commands::Result spotify_refresh(commands::Call& call);
commands::Result video_control(commands::Call& call);
commands::Result video_open(commands::Call& call);
commands::Result video_refresh(commands::Call& call);

}  // namespace pimu::spotify
