// The tools that belong to the chat and the memory rather than to the desktop: recall, forget,
// remember, remember_last, search_web, open_url and media_control. Every other tool name goes on,
// unchanged, to the agent's dispatcher.
//
// The agent's executor calls run_chat_tool once its checks have passed (Mac control, permissions,
// approval), on a thread that may block. Start-up makes it the executor's runner (tool_runner()),
// so a model's tool call reaches it through agent::execute_tool_call, and an API provider's through
// agent::run_tool_blocking. The answers are English texts written for the model, never translated.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/executor.hpp"
#include "agent/tools.hpp"

namespace pimu {
class App;
}

namespace pimu::chat {

// What the media tool drives: the player ("video", or anything else, none included, for Spotify)
// and the action ("playPause", "next" or "previous"). True when a player was controlled. Blocks
// until the control has finished.
using MediaControl =
    std::function<bool(const App& app, const std::optional<std::string>& player, const std::string& action)>;

// Opens an address in a browser.
using BrowserOpener = std::function<std::expected<void, std::string>(std::string_view browser, std::string_view url)>;

// What the chat's tools drive outside the chat, handed over by start-up.
struct ToolServices {
    // Empty while the media module is not built: media_control answers an error.
    MediaControl media;
    BrowserOpener open_in_browser;
};

[[nodiscard]] agent::ToolResult run_chat_tool(const App& app, std::string_view name, const nlohmann::ordered_json& args,
                                              const ToolServices& services);

// run_chat_tool on these services, as the executor's runner.
[[nodiscard]] agent::ToolRunner tool_runner(ToolServices services);

}  // namespace pimu::chat
