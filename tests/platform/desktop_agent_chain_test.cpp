// One chat round's tool calls through the whole back end on a real display: the chat's tool
// runner and the executor on the blocking pool, the approval card on the island answered there,
// the dispatcher, and the Linux computer with xclip. system_status runs without asking;
// set_clipboard asks first and, once allowed, the X clipboard holds the text.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/decisions.hpp"
#include "agent/executor.hpp"
#include "agent/tool_access.hpp"
#include "agent/web.hpp"
#include "chat/chat.hpp"
#include "chat/chat_tools.hpp"
#include "platform/linux/computer.hpp"
#include "platform/linux/front_window.hpp"
#include "support/agent_env.hpp"
#include "support/env_scope.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;

namespace pimu {
namespace {

using agent::ToolResult;
using Json = nlohmann::ordered_json;

TEST(DesktopAgentChain, StatusThenClipboardAfterTheIslandAllows) {
    if (!test::XSession::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    // With no session bus, GSettings' usual backend would start one tied to this display; when the
    // display ends with the test, GDBus ends the process for the lost bus. The colour scheme is
    // read from memory here instead.
    test::EnvScope settings_backend;
    settings_backend.set("GSETTINGS_BACKEND", "memory");
    test::XSession x;
    test::AgentEnv env;
    chat::install(env.app.states(), {});
    auto executor = std::make_shared<agent::ExecutorSetup>();
    executor->runner = chat::tool_runner({.media = {}, .open_in_browser = agent::open_in_browser});
    env.app.states().manage(executor);
    env.app.states().manage(platform::linux_desktop::make_computer());
    env.app.states().manage(platform::x11::make_front_window_reader());
    agent::STOP_REQUESTED = false;

    auto status = env.call_tool("system_status", Json::object());
    ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
    ToolResult s = status.get();
    EXPECT_FALSE(s.error) << s.text;
    for (std::string line : {"Battery: ", "\nWi-Fi: ", "\nDisk: ", "\nAppearance: ", "\nIn front: ", "\nUptime: up "})
        EXPECT_NE(s.text.find(line), std::string::npos) << line << " in " << s.text;

    std::string text = "Pimu was here — ✓";
    auto copied = env.call_tool("set_clipboard", {{"text", text}});
    std::string id = env.card_id(1);
    // Nothing reaches the clipboard before the answer.
    EXPECT_EQ(copied.wait_for(0s), std::future_status::timeout);
    agent::approval_decision(env.app, id, "allow");
    ASSERT_EQ(copied.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(copied.get(), ToolResult::ok("Copied to the clipboard."));
    EXPECT_EQ(test::run_tool({"xclip", "-selection", "clipboard", "-o"}), text);
}

}  // namespace
}  // namespace pimu
