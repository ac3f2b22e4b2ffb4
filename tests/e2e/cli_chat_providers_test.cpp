// The real Claude Code and Codex programs answer chat turns against loopback stand-ins for their
// services, inside a network namespace that has only loopback: Claude Code's warm process streams
// its answer and asks the island before it reads a file outside its folder, and calls Pimu's tools
// through the MCP server whose configuration Pimu wrote; Codex answers one turn from its exec
// events.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/decisions.hpp"
#include "agent/executor.hpp"
#include "agent/memory.hpp"
#include "agent/server.hpp"
#include "chat/chat_tools.hpp"
#include "chat/claude_code.hpp"
#include "chat/codex_chat.hpp"
#include "core/app_handle.hpp"
#include "core/procs.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"
#include "support/env_scope.hpp"
#include "support/loopback_net.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const fs::path claude_bin = fs::path(pimu::test::source_dir()) / "tools/node_modules/.bin";
const fs::path codex_bin = fs::path(pimu::test::source_dir()) / "tools/agent-clis/node_modules/.bin";
const fs::path e2e_dir = fs::path(pimu::test::source_dir()) / "tests/e2e";

struct ProcessApp {
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app{shell, runtime, std::make_shared<pimu::States>()};
    ProcessApp() {
        shell.add_window("island");
        shell.run_in_background();
        pimu::mark_ready(app.states());
    }
};
ProcessApp& process_app() {
    static auto* the = new ProcessApp;  // lives as long as the process, as the program's does
    return *the;
}

// A node server from tests/e2e, started in this namespace; its port once it listens.
class NodeServer {
public:
    NodeServer(const std::string& script, std::vector<std::string> args, const fs::path& port_file) {
        // Its requests are logged beside the port file, for a failure's message.
        m_log = port_file.parent_path() / (script + ".log");
        std::string line = "exec node '" + (e2e_dir / script).string() + "' '" + port_file.string() + "'";
        for (const auto& a : args)
            line += " '" + a + "'";
        line += " 2>'" + m_log.string() + "'";
        auto started = pimu::procs::Child::start({"/bin/sh", {"-c", line}, std::nullopt, {}}, {});
        if (!started)
            return;
        m_child = *started;
        pimu::test::wait_until([&] { return !(m_port = pimu::test::read_text(port_file)).empty(); }, 60s);
    }
    [[nodiscard]] const std::string& port() const { return m_port; }
    [[nodiscard]] std::string log() const { return pimu::test::read_text(m_log); }

private:
    std::filesystem::path m_log;
    std::shared_ptr<pimu::procs::Child> m_child;  // killed and reaped with the server object
    std::string m_port;
};

std::vector<std::string> deltas(const pimu::platform::headless::Shell& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
        if (e.event == "chat-delta")
            out.push_back(Json::parse(e.payload_json).get<std::string>());
    return out;
}

class CliChatProviders : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pimu::test::enter_loopback_only_network())
            GTEST_SKIP() << "cannot make a network namespace here";
        (void)process_app();
        process_app().shell.clear_events();
    }
    // Claude Code from tools/, talking to the Messages stand-in.
    void use_claude_code_with(const NodeServer& api) {
        env.set("PATH", claude_bin.string() + ":/usr/bin:/bin");
        env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + api.port());
        env.set("ANTHROPIC_API_KEY", "sk-test");
        env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        env.set("DISABLE_AUTOUPDATER", "1");
    }
    pimu::test::TempHome home;
    pimu::test::EnvScope env;
};

}  // namespace

TEST_F(CliChatProviders, ClaudeCodeAnswersAndAsksTheIslandBeforeUsingATool) {
    if (!fs::exists(claude_bin / "claude"))
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-deps installs it into tools/)";
    const fs::path outside = home.path() / "outside.txt";
    pimu::test::write_text(outside, "pimu-e2e-marker-42\n");
    NodeServer api("fake_messages_api.mjs", {"unused", "Read", Json{{"file_path", outside.string()}}.dump()},
                   home.path() / "api.port");
    ASSERT_FALSE(api.port().empty());
    use_claude_code_with(api);
    pimu::test::write_text(home.data() / "settings.json", R"({"agentEnabled": false})");
    auto slot = std::make_shared<pimu::claude_code::WarmSlot>(pimu::claude_code::Timing{.turn_limit = 120s});
    auto& shell = process_app().shell;
    const auto& app = process_app().app;

    struct Case {
        const char* decision;
        std::string in_answer;
    };
    const Case cases[] = {
        {"allow", "pimu-e2e-marker-42"},
        {"deny", std::string(pimu::claude_code::deny_message)},
    };
    int warm_pid = 0;
    std::size_t view = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decision);
        shell.clear_events();
        std::thread answer([&] {
            auto card = shell.wait_for_event("agent-approval", 180s);
            if (!card)
                return;
            auto id = Json::parse(card->payload_json)["requestId"].get<std::string>();
            pimu::agent::approval_decision(app, id, c.decision);
        });
        pimu::chat::CliTurn turn{app, "claude-test", "read the file", "transcript", view == 0, 1, view};
        auto result = slot->run_turn(app, turn);
        answer.join();
        ASSERT_TRUE(result) << result.error() << "\nrequests:\n" << api.log();
        EXPECT_NE(result->find(c.in_answer), std::string::npos) << *result;

        auto card = shell.wait_for_event("agent-approval", 0ms);
        ASSERT_TRUE(card);
        EXPECT_EQ(Json::parse(card->payload_json)["tool"], "Read");
        // The whole input, one member a line, the file first as Claude Code sends it.
        EXPECT_TRUE(Json::parse(card->payload_json)["command"].get<std::string>().starts_with("Read\nfile_path: " +
                                                                                              outside.string()))
            << card->payload_json;
        EXPECT_FALSE(deltas(shell).empty());
        EXPECT_EQ(deltas(shell).back(), *result);

        // The second turn of the conversation goes to the same warm process.
        auto warm = slot->warm_info();
        ASSERT_TRUE(warm);
        if (warm_pid != 0) {
            EXPECT_EQ(warm->pid, warm_pid);
        }
        warm_pid = warm->pid;
        view += 2;
    }
    slot->stop_turn(app);
    EXPECT_FALSE(slot->warm_info());
}

TEST_F(CliChatProviders, ClaudeCodeRunsPimusToolsThroughItsMcpServer) {
    if (!fs::exists(claude_bin / "claude"))
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-deps installs it into tools/)";
    const std::string fact = "The user rides a bike called Rosinante";  // no quote: it goes through a shell line
    NodeServer api("fake_messages_api.mjs", {"unused", "mcp__pimu__remember", Json{{"fact", fact}}.dump()},
                   home.path() / "api.port");
    ASSERT_FALSE(api.port().empty());
    use_claude_code_with(api);
    // Every tool offered up front: the stand-in asks for Pimu's tool by name, with no tool search.
    env.set("ENABLE_TOOL_SEARCH", "false");
    pimu::test::write_text(home.data() / "settings.json", R"({"agentEnabled": true})");
    // The program's wiring: the executor with the chat's tools, the server, the slot that writes
    // the server's configuration for each process it starts.
    const auto& app = process_app().app;
    pimu::agent::ExecutorSetup setup;
    setup.runner = pimu::chat::tool_runner({});
    app.states().manage(std::make_shared<pimu::agent::ExecutorSetup>(std::move(setup)));
    app.states().manage(std::make_shared<pimu::agent::server::Server>());
    auto slot = std::make_shared<pimu::claude_code::WarmSlot>(
        pimu::claude_code::Timing{.turn_limit = 120s}, [&app] { return pimu::agent::server::write_mcp_config(app); });

    pimu::chat::CliTurn turn{app, "claude-test", "remember my bike", "transcript", true, 1, 0};
    auto result = slot->run_turn(app, turn);
    slot->stop_turn(app);
    ASSERT_TRUE(result) << result.error() << "\nrequests:\n" << api.log();

    // The tool ran in Pimu, without a card (level 0), and its answer reached the model's service.
    auto memory = pimu::agent::memory::load_memory();
    ASSERT_EQ(memory.size(), 1u) << api.log();
    EXPECT_EQ(memory[0].text, fact);
    EXPECT_FALSE(process_app().shell.wait_for_event("agent-approval", 0ms));
    EXPECT_NE(api.log().find("tool_result"), std::string::npos) << api.log();
    EXPECT_NE(api.log().find("Remembered"), std::string::npos) << api.log();
    EXPECT_NE(result->find("done: "), std::string::npos) << *result;
}

TEST_F(CliChatProviders, CodexAnswersOneTurnThroughExec) {
    if (!fs::exists(codex_bin / "codex"))
        GTEST_SKIP() << "Codex is not installed (scripts/install-deps installs it into tools/agent-clis)";
    NodeServer api("fake_responses_api.mjs", {}, home.path() / "api.port");
    ASSERT_FALSE(api.port().empty());
    // Codex reads its configuration from the home folder: a provider pointing at the stand-in.
    pimu::test::write_text(home.path() / ".codex/config.toml",
                           "model_provider = \"loopback\"\n"
                           "[model_providers.loopback]\n"
                           "name = \"loopback\"\n"
                           "base_url = \"http://127.0.0.1:" +
                               api.port() +
                               "/v1\"\n"
                               "env_key = \"PIMU_TEST_KEY\"\n"
                               "wire_api = \"responses\"\n");
    env.set("CODEX_HOME", (home.path() / ".codex").string());
    env.set("PIMU_TEST_KEY", "k");
    env.set("PATH", codex_bin.string() + ":/usr/bin:/bin");
    auto& shell = process_app().shell;

    auto result =
        pimu::codex_chat::run_codex_turn(process_app().app, "  gpt-test ", "Me: hi\nMy new message:\nsay pimu");
    ASSERT_TRUE(result) << result.error();
    // The stand-in names the model it was asked for and repeats the end of the input.
    EXPECT_TRUE(result->starts_with("fake answer from gpt-test: ")) << *result;
    EXPECT_TRUE(result->ends_with("say pimu")) << *result;
    EXPECT_EQ(deltas(shell), std::vector<std::string>{*result});
}
