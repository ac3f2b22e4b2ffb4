// The tool dispatcher: one arm per tool that acts on the computer (every tool of the table except
// the seven the chat answers itself). The arms' bodies are not built yet: each answers
// "<tool> is not built yet" as an error, never a made-up result.
#pragma once

#include <string_view>

#include "agent/tools.hpp"

namespace pimu {
class App;
}

namespace pimu::agent {

// remember, remember_last, recall, forget, open_url, search_web, media_control.
[[nodiscard]] bool is_chat_level_tool(std::string_view name);

// "There is no tool named <name>." for a name without an arm.
ToolResult run_computer_tool(const App& app, std::string_view name, const Json& args);

}  // namespace pimu::agent
