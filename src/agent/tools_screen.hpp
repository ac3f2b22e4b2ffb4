// The dispatcher's arms for the tools that read and act on the screen: read_screen, click_on,
// scroll, type_text, press_keys, take_screenshot, see_screen and window_layout. Each finds what it
// acts on among the application's states (the desktop's accessibility, input, capture and window
// placer, the screen reader's list, the overlay session); on a desktop without one of them (a
// Wayland session) the tool answers that it is not available on this system.
#pragma once

#include <optional>
#include <string_view>

#include "agent/tools.hpp"

namespace pimu {
class App;
}

namespace pimu::agent {

// None for a tool that is not one of these.
[[nodiscard]] std::optional<ToolResult> run_screen_tool(const App& app, std::string_view name, const Json& args);

}  // namespace pimu::agent
