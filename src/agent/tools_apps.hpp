// The app tools: opening, raising, hiding and quitting an application by a spoken or typed name,
// and the list of open windows. A name goes through one alias table ("vs code", "cmd", "excel"...)
// and then to the computer, which knows only installed applications: these tools never start an
// arbitrary program.
#pragma once

#include <string>
#include <string_view>

#include "agent/tools.hpp"
#include "platform/computer.hpp"

namespace pimu::agent {

// The application a name means: trimmed, every trailing " app" removed, then the alias table's
// name for it (compared lower-cased), else each word with its first character upper-cased.
[[nodiscard]] std::string app_aliases(std::string_view name);

}  // namespace pimu::agent

namespace pimu::agent::mac {

// "Opened {}." / "Which app?" / "No app called “{}” is installed." (with the name as typed).
[[nodiscard]] ToolResult open_app(platform::Computer& computer, std::string_view name);
// "{} is in front." with the same application open_app raised or opened.
[[nodiscard]] ToolResult focus_app(platform::Computer& computer, std::string_view name);
// "Hid {}." / "Quit {}." (quitting asks each window to close: the application may ask to save).
[[nodiscard]] ToolResult hide_app(platform::Computer& computer, std::string_view name);
[[nodiscard]] ToolResult quit_app(platform::Computer& computer, std::string_view name);
// The window list, or the text of why there is none, always as a success.
[[nodiscard]] ToolResult list_open_apps(platform::Computer& computer);

}  // namespace pimu::agent::mac
