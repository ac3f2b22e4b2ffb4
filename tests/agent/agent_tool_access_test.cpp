// What the chat runners take from the agent: the tool list, blocking calls off their task, and the
// Messages endpoint with its override.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "agent/executor.hpp"
#include "agent/tool_access.hpp"
#include "core/settings.hpp"
#include "support/agent_env.hpp"

namespace pimu::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(AgentToolAccess, MessagesToolList) {
    Json tools = anthropic_tools();
    ASSERT_EQ(tools.size(), 43u);
    auto table = tool_table();
    for (std::size_t i = 0; i < tools.size(); ++i) {
        std::vector<std::string> keys;
        for (auto it = tools[i].begin(); it != tools[i].end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema"}));
        EXPECT_EQ(tools[i]["name"], std::string(table[i].name));
        EXPECT_EQ(tools[i]["input_schema"], table[i].schema());
    }
}

// Nothing registers the application handle in this program.
TEST(AgentToolAccess, NotReadyBeforeStartUpRegistersTheHandle) {
    test::TempHome home;
    EXPECT_FALSE(tools_enabled());
    auto f = run_tool_blocking("recall", Json::object());
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);  // answered at once
    EXPECT_EQ(f.get(), ToolResult::fail("Pimu isn't ready yet."));
}

TEST(AgentToolAccess, CallsRunOnTheBlockingPool) {
    test::AgentEnv env;
    auto caller = std::this_thread::get_id();
    std::promise<ToolResult> got;
    std::atomic<bool> other_thread{false};
    run_tool_blocking_with(
        env.app,
        [&](const App&, std::string_view name, const Json& args) {
            other_thread = std::this_thread::get_id() != caller;
            return ToolResult::ok(std::string(name) + " " + args["q"].get<std::string>());
        },
        "find_files", Json{{"q", "x"}}, [&](ToolResult r) { got.set_value(std::move(r)); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), ToolResult::ok("find_files x"));
    EXPECT_TRUE(other_thread);

    // A call that throws still answers, with an error.
    std::promise<ToolResult> failed;
    run_tool_blocking_with(
        env.app, [](const App&, std::string_view, const Json&) -> ToolResult { throw std::runtime_error("boom"); },
        "see_screen", Json::object(), [&](ToolResult r) { failed.set_value(std::move(r)); });
    auto g = failed.get_future();
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    auto r = g.get();
    EXPECT_TRUE(r.error);
    EXPECT_NE(r.text.find("boom"), std::string::npos);
}

TEST(AgentToolAccess, MacControlOffAnswersThroughTheExecutor) {
    test::AgentEnv env;
    test::write_text(settings::settings_path(), R"({"agentEnabled": false})");
    std::promise<ToolResult> got;
    run_tool_blocking_with(env.app, execute_tool_call, "recall", Json::object(),
                           [&](ToolResult r) { got.set_value(std::move(r)); });
    EXPECT_EQ(got.get_future().get(), ToolResult::fail("Acting on this computer is turned off in Settings → Pimu AI."));
}

TEST(AgentToolAccess, EndpointOverride) {
    const std::string def = default_anthropic_endpoint;
    // `error` is what a chat turn fails with; tool access goes on with `url`.
    struct Case {
        const char* value;
        std::string url;
        std::vector<std::string> log;
        std::optional<std::string> error = std::nullopt;
    };
    std::vector<Case> cases = {
        {nullptr, def, {}},
        {" \t ", def, {}},
        {"\xff", def, {}},
        {"https://api.anthropic.com", def, {}},
        {"http://127.0.0.1:8080",
         "http://127.0.0.1:8080/v1/messages",
         {"chat: Claude requests go to 127.0.0.1:8080 (NIMBAR_ANTHROPIC_BASE_URL)"}},
        {" http://localhost/ ",
         "http://localhost/v1/messages",
         {"chat: Claude requests go to localhost (NIMBAR_ANTHROPIC_BASE_URL)"}},
        {"http://example.com:8080",
         def,
         {"chat: NIMBAR_ANTHROPIC_BASE_URL must use https:// (plain http only to this computer)."},
         "NIMBAR_ANTHROPIC_BASE_URL must use https:// (plain http only to this computer)."},
        {"https://proxy.example/v1/",
         "https://proxy.example/v1/messages",
         {"chat: Claude requests go to proxy.example (NIMBAR_ANTHROPIC_BASE_URL)"}},
        {"https://proxy.example/v1/messages///",
         "https://proxy.example/v1/messages",
         {"chat: Claude requests go to proxy.example (NIMBAR_ANTHROPIC_BASE_URL)"}},
        {"https://proxy.example/api?key=1",
         "https://proxy.example/api/v1/messages",
         {"chat: Claude requests go to proxy.example (NIMBAR_ANTHROPIC_BASE_URL)"}},
        {"https://proxy.example:8443",
         "https://proxy.example:8443/v1/messages",
         {"chat: Claude requests go to proxy.example:8443 (NIMBAR_ANTHROPIC_BASE_URL)"}},
        {"ftp://proxy.example",
         def,
         {"chat: NIMBAR_ANTHROPIC_BASE_URL must start with https://."},
         "NIMBAR_ANTHROPIC_BASE_URL must start with https://."},
        {"https://me:secret@proxy.example",
         def,
         {"chat: NIMBAR_ANTHROPIC_BASE_URL must not carry a user name or password."},
         "NIMBAR_ANTHROPIC_BASE_URL must not carry a user name or password."},
        {"proxy.example/v1",
         def,
         {"chat: NIMBAR_ANTHROPIC_BASE_URL is not a valid URL."},
         "NIMBAR_ANTHROPIC_BASE_URL is not a valid URL."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        auto choice = choose_anthropic_endpoint(c.value);
        EXPECT_EQ(choice.url, c.url);
        EXPECT_EQ(choice.log, c.log);
        EXPECT_EQ(choice.error, c.error);
    }
}

}  // namespace
}  // namespace pimu::agent
