// The system tools: brightness, lock, display sleep, Wi-Fi, the one-screen status, the clipboard
// and the user's shortcuts, each over the computer's operations with the tools' own texts.
#pragma once

#include <string_view>

#include "agent/tools.hpp"
#include "platform/computer.hpp"

namespace pimu {
class App;
}

namespace pimu::agent::mac {

// "Brightness {}." with "down" for the exact direction "down", else "up"; steps clamped to 1…16.
[[nodiscard]] ToolResult set_brightness(platform::Computer& computer, std::string_view direction, std::int64_t steps);
[[nodiscard]] ToolResult lock_screen(platform::Computer& computer);
[[nodiscard]] ToolResult sleep_display(platform::Computer& computer);
// "Wi-Fi is on." / "Wi-Fi is off."; "No Wi-Fi on this computer." without a device.
[[nodiscard]] ToolResult set_wifi(platform::Computer& computer, bool on);
// Six lines: Battery, Wi-Fi, Disk, Appearance, In front, Uptime. Always a success.
[[nodiscard]] ToolResult system_status(const App& app, platform::Computer& computer);
// The clipboard's text cut to 4000 characters, or "The clipboard has no text.".
[[nodiscard]] ToolResult get_clipboard(platform::Computer& computer);
[[nodiscard]] ToolResult set_clipboard(platform::Computer& computer, std::string_view text);
// Linux has no Apple Shortcuts: the list says so, and running one fails with the same text.
[[nodiscard]] ToolResult list_shortcuts();
[[nodiscard]] ToolResult run_shortcut(std::string_view name);

}  // namespace pimu::agent::mac
