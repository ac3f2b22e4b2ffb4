#include "agent/dispatcher.hpp"

#include <array>

#include <fmt/format.h>

namespace pimu::agent {

bool is_chat_level_tool(std::string_view name) {
    static constexpr std::array<std::string_view, 7> names = {"remember", "remember_last", "recall",       "forget",
                                                              "open_url", "search_web",    "media_control"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

ToolResult run_computer_tool(const App&, std::string_view name, const Json&) {
    if (!find_tool(name) || is_chat_level_tool(name))
        return ToolResult::fail(fmt::format("There is no tool named {}.", name));
    return ToolResult::fail(fmt::format("{} is not built yet", name));
}

}  // namespace pimu::agent
