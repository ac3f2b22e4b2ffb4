// sway's own interface to its windows and outputs, through its IPC socket (SWAYSOCK) as Debian's
// swaymsg speaks it: the windows of its tree with their places, the workspaces' areas, the
// outputs, and commands. Each call runs swaymsg once with a time limit; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.hpp"

namespace pimu::platform::sway {

struct View {
    std::int64_t id = 0;  // sway's container id, for `[con_id=...]` commands
    std::string app;      // its Wayland app id, else its X class
    std::string title;
    std::vector<std::string> names;  // app id, X class and instance, lower-cased
    Rect rect;                       // on the whole layout, its border included
    bool focused = false;
};

struct Area {
    std::string name;  // the output's or workspace's name
    Rect rect;         // a workspace's: the output less its bars
    bool focused = false;
};

// Whether this session's sway can be asked (its socket is named).
[[nodiscard]] bool reachable();
// The windows of the tree, in its order (tiled, then floating, per workspace).
[[nodiscard]] std::expected<std::vector<View>, std::string> views();
[[nodiscard]] std::expected<std::vector<Area>, std::string> workspaces();
[[nodiscard]] std::expected<std::vector<Area>, std::string> outputs();
// The text of the configuration sway last loaded.
[[nodiscard]] std::expected<std::string, std::string> config();
// Runs sway commands ("[con_id=4] focus"); the first refused one's error.
[[nodiscard]] std::expected<void, std::string> command(const std::string& commands);

// The same readings from swaymsg's JSON, for tests.
[[nodiscard]] std::vector<View> views_in(std::string_view tree_json);
[[nodiscard]] std::vector<Area> areas_in(std::string_view list_json);

}  // namespace pimu::platform::sway
