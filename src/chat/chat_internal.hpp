// What the chat's own source files share and nobody else uses.
#pragma once

#include <functional>
#include <string>

#include "app/app_handle.hpp"

namespace pimu::chat::detail {

// `agentEnabled` as the settings file holds it now (the settings' default while nothing is wired).
[[nodiscard]] bool agent_enabled_in_file();
// The registered Claude Code provider's stop-and-rewarm step; empty while it is not built.
[[nodiscard]] std::function<void(const App&, const std::string&)> claude_code_stop_and_rewarm();

}  // namespace pimu::chat::detail
