// The tool dispatcher: one arm per tool that acts on the computer (every tool of the table except
// the seven the chat answers itself). Each arm reads its arguments by the tool's rules (text
// trimmed, raw text, booleans, integers told apart from floating-point numbers) and answers the
// body's text. The computer the bodies act on is the application's platform::Computer state.
// Tools whose bodies are not built yet answer "<tool> is not built yet" as an error, never a
// made-up result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/tools.hpp"

namespace pimu {
class App;
}

namespace pimu::agent {

// remember, remember_last, recall, forget, open_url, search_web, media_control.
[[nodiscard]] bool is_chat_level_tool(std::string_view name);

// "There is no tool named <name>." for a name without an arm. Blocks while the body runs its
// programs: call it on a tool call's worker thread.
ToolResult run_computer_tool(const App& app, std::string_view name, const Json& args);

// A number member of any kind (signed, unsigned, floating point) as a double; none otherwise.
[[nodiscard]] std::optional<double> number_arg(const Json& args, std::string_view key);
// An integer member (an unsigned one only within the signed range); `fallback` otherwise,
// floating-point numbers included.
[[nodiscard]] std::int64_t integer_arg(const Json& args, std::string_view key, std::int64_t fallback);
// The string member untrimmed; "" otherwise.
[[nodiscard]] std::string raw_str_arg(const Json& args, std::string_view key);

}  // namespace pimu::agent
