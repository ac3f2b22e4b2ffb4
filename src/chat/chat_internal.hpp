// What the chat's own source files share and nobody else uses.
#pragma once

#include <functional>
#include <string>

#include "core/app_handle.hpp"

namespace pimu::chat::detail {

// `agentEnabled` as the settings file holds it now, through the application's SettingsAccess.
[[nodiscard]] bool agent_enabled_in_file(const App& app);
// The Claude Code provider's stop-and-rewarm step; empty while it is not built.
[[nodiscard]] std::function<void(const App&, const std::string&)> claude_code_stop_and_rewarm(const App& app);

}  // namespace pimu::chat::detail
