// The official MCP TypeScript SDK's client (tools/node_modules) against the application's MCP
// server, configured by nothing but the agent-mcp.json the application wrote: it lists the 43 tools
// with their schemas and calls a level-0 tool, see_screen of a private X display and a level-1 tool
// whose card is answered on the island.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "agent/decisions.hpp"
#include "agent/executor.hpp"
#include "agent/memory.hpp"
#include "agent/server.hpp"
#include "chat/chat_tools.hpp"
#include "core/procs.hpp"
#include "platform/linux/x11_capture.hpp"
#include "support/agent_env.hpp"
#include "support/tree_paths.hpp"
#include "support/x_session.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = pimu::agent::server;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const fs::path sdk_dir = fs::path(pimu::test::source_dir()) / "tools/node_modules/@modelcontextprotocol/sdk";
const fs::path client_script = fs::path(pimu::test::source_dir()) / "tests/agent/mcp_sdk_client.mjs";

}  // namespace

TEST(McpSdkClient, ListsTheToolsAndCallsThemThroughTheIsland) {
    if (!fs::exists(sdk_dir / "package.json"))
        GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-deps installs it into tools/)";
    if (!pimu::test::XSession::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    pimu::test::XSession x(pimu::test::XSession::Options{.width = 1600, .height = 900});
    pimu::test::AgentEnv env;
    // The chat's own tools as the program wires them, with the display's capture behind see_screen.
    pimu::agent::ExecutorSetup setup;
    setup.runner = pimu::chat::tool_runner({});
    env.app.states().manage(std::make_shared<pimu::agent::ExecutorSetup>(std::move(setup)));
    env.app.states().manage<pimu::platform::ScreenCapture>(pimu::platform::x11::make_screen_capture());
    env.app.states().manage(std::make_shared<pimu::agent::Approvals>());
    env.app.states().manage(std::make_shared<server::Server>());
    pimu::mark_ready(env.app.states());
    auto config = server::write_mcp_config(env.app);
    ASSERT_TRUE(config);

    // The island's side: every card allowed as it comes.
    std::thread island([&] {
        for (std::size_t n = 1; n <= 2; ++n) {
            if (!env.wait_count("agent-approval", n, 120s))
                return;
            auto card = Json::parse(env.payloads("agent-approval").at(n - 1));
            pimu::agent::approval_decision(env.app, card["requestId"].get<std::string>(), "allow");
        }
    });
    const Json calls = Json::array({
        {{"name", "remember"}, {"arguments", {{"fact", "The user's cat is called Pixel"}}}},
        {{"name", "see_screen"}, {"arguments", Json::object()}},
        {{"name", "forget"}, {"arguments", {{"about", "pixel"}}}},
    });
    auto run = pimu::procs::run_with_timeout(
        {"node", {client_script.string(), sdk_dir.string(), config->string(), calls.dump()}}, 240s, 1 << 22);
    island.join();
    auto* finished = std::get_if<pimu::procs::Finished>(&run);
    ASSERT_TRUE(finished) << "the client did not finish";
    ASSERT_TRUE(finished->status.success()) << finished->err;
    auto out = Json::parse(finished->out);
    ASSERT_FALSE(out.contains("error")) << out["error"].get<std::string>();

    EXPECT_EQ(out["server"].dump(), R"({"name":"pimu","version":"1.0.0"})");
    EXPECT_EQ(out["instructions"], server::instructions);
    const auto table = pimu::agent::tool_table();
    ASSERT_EQ(out["tools"].size(), 43u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::string(table[i].name));
        EXPECT_EQ(out["tools"][i]["name"], table[i].name);
        EXPECT_EQ(out["tools"][i]["description"], table[i].description);
        EXPECT_EQ(Json::parse(out["tools"][i]["inputSchema"].dump()), table[i].schema());
    }

    ASSERT_EQ(out["calls"].size(), 3u);
    EXPECT_EQ(out["calls"][0]["isError"], false) << out["calls"][0].dump();
    // The picture first, then the text.
    const auto& shot = out["calls"][1];
    ASSERT_EQ(shot["content"].size(), 2u) << shot.dump();
    EXPECT_EQ(shot["isError"], false);
    EXPECT_EQ(shot["content"][0]["type"], "image");
    EXPECT_EQ(shot["content"][0]["mimeType"], "image/jpeg");
    auto data = shot["content"][0]["data"].get<std::string>();
    EXPECT_TRUE(data.starts_with("/9j/")) << "not a JPEG's Base64: " << data.substr(0, 16);  // FF D8 FF
    EXPECT_GT(data.size(), 1000u);
    EXPECT_EQ(shot["content"][1].dump(), R"({"type":"text","text":"Here is the screen."})");
    EXPECT_EQ(out["calls"][2].dump(), R"({"content":[{"type":"text","text":"Forgot 1 thing."}],"isError":false})");
    EXPECT_TRUE(pimu::agent::memory::load_memory().empty());

    // Only the level-1 calls asked: see_screen, then forget.
    auto cards = env.payloads("agent-approval");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(Json::parse(cards[0])["tool"], "see_screen");
    EXPECT_EQ(Json::parse(cards[1])["tool"], "forget");
}
