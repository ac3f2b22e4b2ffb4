// The coding agents' own programs, installed from npm into tools/agent-clis, read the files we
// write and start the hook program from them. Each program runs in a network namespace of its
// own with only loopback (unshare -rn, in a PID namespace of its own), talking to a stand-in model service on loopback;
// the hook program is a recorder placed where the real one lives, in a data folder whose path holds a space and a
// single quote. On the road through the island (AgentRoadTest) the hook program is the real one and
// Pimu itself runs on the headless shell: the agents' permission requests reach it and are answered
// with the commands the island's page sends, and the agents honour the answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/claude_turn.hpp"
#include "island/agents.hpp"
#include "island/hooks.hpp"
#include "platform/headless/shell.hpp"
#include "support/golden.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
namespace agents = pimu::agents;
namespace hooks = pimu::hooks;
using pimu::test::fixture_path;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;
using Json = nlohmann::ordered_json;

namespace {

const fs::path tools_modules = fs::path(pimu::test::source_dir()) / "tools/agent-clis/node_modules";

// Where each program is installed: npm's links, except OpenCode, whose program package is
// installed directly.
fs::path program_path(const std::string& name) {
    if (name == "opencode")
        return tools_modules / "opencode-linux-x64/bin/opencode";
    return tools_modules / ".bin" / name;
}
using Env = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Variables that keep every program from reaching out on its own (nothing could leave the
// namespace anyway; they keep the runs short and quiet).
const Env quiet = {
    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    {"DISABLE_AUTOUPDATER", "1"},
    {"DISABLE_TELEMETRY", "1"},
    {"DISABLE_ERROR_REPORTING", "1"},
    {"GEMINI_TELEMETRY_ENABLED", "false"},
    {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
    {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
    {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
    {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
    {"OPENCODE_DISABLE_SHARE", "1"},
    {"NO_COLOR", "1"},
    {"CI", "true"},
};

// Starts `program args...` inside a fresh network namespace through offline.sh, in `cwd`.
pimu::test::Program start_offline(const fs::path& cwd, int limit_seconds, const std::vector<std::string>& command,
                                  const Env& env, const fs::path& output, bool piped) {
    // A PID namespace too: whatever the program leaves behind dies with the namespace.
    std::vector<std::string> argv = {"unshare",
                                     "-rn",
                                     "--pid",
                                     "--fork",
                                     "--kill-child",
                                     "sh",
                                     fixture_path("agents/drivers/offline.sh").string(),
                                     std::to_string(limit_seconds)};
    argv.insert(argv.end(), command.begin(), command.end());
    Env all = quiet;
    all.insert(all.end(), env.begin(), env.end());
    fs::remove(output);
    return pimu::test::Program(argv, {.output = output, .cwd = cwd, .env = all, .piped = piped});
}

// Its exit code once it has ended (offline.sh ends it at its limit).
int finish(pimu::test::Program& child) {
    child.close_in();
    return child.wait(std::chrono::minutes(10)).value_or(-1);
}

bool namespaces_work() {
    int status = 0;
    pimu::test::run_tool({"unshare", "-rn", "--pid", "--fork", "--kill-child", "ip", "link", "set", "lo", "up"},
                         &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AgentClisTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespaces_work())
            GTEST_SKIP() << "cannot make a network namespace with only loopback (unshare -rn)";
        ::setenv("XDG_DATA_HOME", (m_home.path() / "data dir/it's").c_str(), 1);
        m_calls = m_home.path() / "calls";
        fs::create_directories(m_calls);
        const fs::path hook = hooks::hook_path();
        write_text(hook, "#!/bin/sh\nout='" + m_calls.string() +
                             "'/call-$$\n{ printf '%s\\n' \"$*\"; cat; } > \"$out.part\"; mv \"$out.part\" \"$out\"\n");
        ::chmod(hook.c_str(), 0755);
    }

    // OpenCode's own settings: the stand-in model service, no updates, no sharing.
    static void write_opencode_settings() {
        write_text(pimu::home_dir() / ".config/opencode/opencode.json", R"({
  "model": "anthropic/claude-sonnet-4-5",
  "autoupdate": false,
  "share": "disabled",
  "provider": { "anthropic": { "options": { "baseURL": "{env:ANTHROPIC_BASE_URL}/v1", "apiKey": "test-key" } } }
})");
    }

    void install_agent(const std::string& id) {
        auto preview = agents::agent_hooks_preview(id, true);
        ASSERT_TRUE(preview) << preview.error();
        auto applied = agents::agent_hooks_apply(id, true, (*preview)["fingerprint"].get<std::string>());
        ASSERT_TRUE(applied) << applied.error();
    }

    int run(const std::string& program, const std::vector<std::string>& args, const Env& env, int limit) {
        std::vector<std::string> command = {program_path(program).string()};
        command.insert(command.end(), args.begin(), args.end());
        auto child = start_offline(m_home.path(), limit, command, env, m_home.path() / (program + ".out"), false);
        return finish(child);
    }

    // As run(), but ends the program and all it started as soon as `done` holds.
    void run_until(const std::string& program, const std::vector<std::string>& args, const Env& env, int limit,
                   const std::function<bool()>& done) {
        std::vector<std::string> command = {program_path(program).string()};
        command.insert(command.end(), args.begin(), args.end());
        run_command_until(command, program, env, limit, done);
    }

    void run_command_until(const std::vector<std::string>& command, const std::string& log_name, const Env& env,
                           int limit, const std::function<bool()>& done) {
        auto child = start_offline(m_home.path(), limit, command, env, m_home.path() / (log_name + ".out"), false);
        pimu::test::wait_until([&] { return !child.running() || done(); }, std::chrono::seconds(limit + 10));
        // unshare holds TERM back: at once to KILL; its death takes the namespace along.
        child.end(std::chrono::milliseconds(0));
    }

    std::string output(const std::string& program) { return read_text(m_home.path() / (program + ".out")); }

    // Each finished call of the hook program: its arguments, and the event name it was given
    // on standard input.
    std::vector<std::pair<std::string, std::string>> calls() {
        std::vector<std::pair<std::string, std::string>> found;
        for (auto& entry : fs::directory_iterator(m_calls)) {
            if (entry.path().extension() == ".part")
                continue;
            const std::string text = read_text(entry.path());
            const std::size_t nl = text.find('\n');
            auto payload = Json::parse(text.substr(nl + 1), nullptr, false);
            std::string event =
                payload.is_object() && payload.contains("hook_event_name") && payload["hook_event_name"].is_string()
                    ? payload["hook_event_name"].get<std::string>()
                    : "";
            found.emplace_back(text.substr(0, nl), event);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::vector<std::string> arguments() {
        std::vector<std::string> args;
        for (auto& [a, event] : calls())
            args.push_back(a);
        return args;
    }

    TempHome m_home;
    fs::path m_calls;
};

#define NEED(program)                                                                                          \
    do {                                                                                                       \
        if (!fs::exists(program_path(program)))                                                                \
            GTEST_SKIP() << (program) << " is not installed (scripts/install-deps installs tools/agent-clis)"; \
    } while (0)

}  // namespace

TEST_F(AgentClisTest, ClaudeCodeRunsTheInstalledHooksOnATurn) {
    NEED("claude");
    write_text(hooks::claude_settings_path(), read_text(fixture_path("agents/claude/typical.json")));
    auto preview = hooks::hooks_preview(true);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(hooks::hooks_apply(true, (*preview)["fingerprint"].get<std::string>(), {}));
    // Our status line too, in place of the user's (kept aside): Claude Code accepts the file.
    preview = hooks::status_line_preview(true);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(hooks::status_line_apply(true, (*preview)["fingerprint"].get<std::string>(), {}));

    int status = run("claude", {"-p", "hi"}, {{"ANTHROPIC_API_KEY", "test-key"}}, 90);
    ASSERT_EQ(status, 0) << output("claude");
    EXPECT_EQ(output("claude"), "ok\n");
    // The event is the hook program's only argument, and Claude Code's data names the same event.
    const auto seen = calls();
    for (const std::string event : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}) {
        SCOPED_TRACE(event);
        EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<std::string, std::string>{event, event}), seen.end());
    }
    // The user's own PreToolUse group is still there and was not disturbed.
    EXPECT_EQ(Json::parse(read_text(hooks::claude_settings_path()))["hooks"]["PreToolUse"][0]["matcher"], "Bash");
}

// The status line runs only on Claude Code's interactive screen: drawn here in a tmux session.
TEST_F(AgentClisTest, ClaudeCodeRunsTheInstalledStatusLineOnItsScreen) {
    NEED("claude");
    if (::system("command -v tmux > /dev/null") != 0)
        GTEST_SKIP() << "tmux is not installed";
    write_text(hooks::claude_settings_path(),
               R"({"statusLine": {"type": "command", "command": "~/line.sh", "padding": 0}})");
    auto preview = hooks::status_line_preview(true);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(hooks::status_line_apply(true, (*preview)["fingerprint"].get<std::string>(), {}));
    // A first start with a key of one's own asks about onboarding, the key and the folder: all
    // answered beforehand, as after a first interactive start.
    const std::string key = "sk-ant-test-0123456789abcdefghij";
    Json state = {{"hasCompletedOnboarding", true},
                  {"theme", "dark"},
                  {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}},
                  {"projects", {{m_home.path().string(), {{"hasTrustDialogAccepted", true}}}}}};
    write_text(m_home.path() / ".claude.json", state.dump());

    auto status_line_ran = [&] {
        for (const auto& [args, event] : calls())
            if (args == "--statusline")
                return true;
        return false;
    };
    run_command_until({"sh", fixture_path("agents/drivers/interactive.sh").string(),
                       (m_home.path() / "tmux.sock").string(), program_path("claude").string()},
                      "claude", {{"ANTHROPIC_API_KEY", key}, {"TERM", "xterm-256color"}}, 60, status_line_ran);
    ASSERT_TRUE(status_line_ran()) << output("claude");
    // What Claude Code hands the status line: its status data as JSON.
    for (auto& entry : fs::directory_iterator(m_calls)) {
        const std::string text = read_text(entry.path());
        if (!text.starts_with("--statusline\n"))
            continue;
        auto data = Json::parse(text.substr(text.find('\n') + 1), nullptr, false);
        ASSERT_TRUE(data.is_object()) << text;
        EXPECT_TRUE(data.contains("session_id") && data.contains("model")) << text;
    }
}

TEST_F(AgentClisTest, GeminiCliRunsTheInstalledHooksOnATurn) {
    NEED("gemini");
    write_text(agents::config_target(agents::Kind::Gemini, pimu::home_dir())[0],
               R"({"security": {"auth": {"selectedType": "gemini-api-key"}}, "ui": {"hideBanner": true}})");
    install_agent("gemini");
    int status =
        run("gemini", {"-p", "hi"}, {{"GEMINI_API_KEY", "test-key"}, {"GEMINI_CLI_TRUST_WORKSPACE", "true"}}, 90);
    ASSERT_EQ(status, 0) << output("gemini");
    EXPECT_EQ(output("gemini").find("Invalid configuration"), std::string::npos) << output("gemini");
    const auto args = arguments();
    for (const std::string event : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"})
        EXPECT_TRUE(contains(args, "--agent gemini " + event)) << event << "\n" << output("gemini");
}

TEST_F(AgentClisTest, CodexListsEveryInstalledHookWithoutWarnings) {
    NEED("codex");
    install_agent("codex");
    auto child = start_offline(m_home.path(), 60, {program_path("codex").string(), "app-server"}, {},
                               m_home.path() / "codex.err", true);
    const std::string requests =
        R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"pimu-test","version":"1"}}})"
        "\n"
        R"({"method":"initialized"})"
        "\n"
        R"({"id":2,"method":"hooks/list","params":{}})"
        "\n";
    ASSERT_EQ(::write(child.in(), requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));

    // Read answer lines until the one for request 2 (the server stays up while its input is open).
    std::string buffer, answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{child.out(), POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = ::read(child.out(), chunk, sizeof chunk);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
            auto line = Json::parse(buffer.substr(0, nl), nullptr, false);
            if (line.is_object() && line.value("id", 0) == 2)
                answer = buffer.substr(0, nl);
        }
    }
    finish(child);
    ASSERT_FALSE(answer.empty()) << read_text(m_home.path() / "codex.err");

    const Json data = Json::parse(answer)["result"]["data"];
    ASSERT_EQ(data.size(), 1u) << answer;
    EXPECT_EQ(data[0]["warnings"], Json::array()) << answer;
    EXPECT_EQ(data[0]["errors"], Json::array()) << answer;
    std::vector<std::string> listed;
    for (const Json& hook : data[0]["hooks"]) {
        EXPECT_EQ(hook["command"], agents::quote_for_shell(agents::hook_program_text(), "--agent codex"));
        listed.push_back(hook["eventName"].get<std::string>() + " " + std::to_string(hook["timeoutSec"].get<int>()) +
                         (hook["statusMessage"].is_string() ? " " + hook["statusMessage"].get<std::string>() : ""));
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "interrupt 3", "permissionRequest 120 Waiting for your answer in the island (Pimu)",
                          "postToolUse 10", "preToolUse 10", "sessionEnd 3", "sessionStart 10", "stop 10",
                          "subagentStart 10", "subagentStop 10", "userPromptSubmit 10"}));
}

TEST_F(AgentClisTest, CopilotCliRunsTheInstalledHooksWhenASessionStarts) {
    NEED("copilot");
    install_agent("copilot");
    // Copilot answers with a model of the user's own here (its "bring your own key" mode), so no
    // GitHub sign-in is needed; the run ends once both hooks have run.
    auto both_ran = [&] {
        const auto args = arguments();
        return contains(args, "--agent copilot sessionStart") && contains(args, "--agent copilot userPromptSubmitted");
    };
    run_until("copilot", {"-p", "hi"},
              {{"COPILOT_PROVIDER_TYPE", "anthropic"},
               {"COPILOT_PROVIDER_API_KEY", "test-key"},
               {"COPILOT_MODEL", "claude-sonnet-4"}},
              120, both_ran);
    const auto args = arguments();
    for (const std::string event : {"sessionStart", "userPromptSubmitted"})
        EXPECT_TRUE(contains(args, "--agent copilot " + event)) << event << "\n" << output("copilot");
}

TEST_F(AgentClisTest, OpenCodeLoadsThePluginAndForwardsTheSession) {
    NEED("opencode");
    install_agent("opencode");
    write_opencode_settings();
    // The turn's session events reach the hook program; the run ends once both have come.
    auto events = [&] {
        std::vector<std::string> names;
        for (const auto& [args, event] : calls())
            names.push_back(event);
        return names;
    };
    // The prompt, the answer and the session's end (OpenCode closing after its run) come too.
    run_until("opencode", {"run", "hi"}, {}, 240, [&] { return contains(events(), "SessionEnd"); });
    for (const auto& [args, event] : calls())
        EXPECT_EQ(args, "--agent opencode") << event;
    for (const std::string event : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"})
        EXPECT_TRUE(contains(events(), event)) << event << "\n" << output("opencode");
    for (auto& entry : fs::directory_iterator(m_calls)) {
        const std::string text = read_text(entry.path());
        auto payload = Json::parse(text.substr(text.find('\n') + 1), nullptr, false);
        if (!payload.is_object())
            continue;
        if (payload.value("hook_event_name", "") == "UserPromptSubmit") {
            EXPECT_EQ(payload.value("prompt", ""), "hi") << text;
        }
        if (payload.value("hook_event_name", "") == "Stop") {
            EXPECT_EQ(payload.value("last_assistant_message", ""), "ok") << text;
        }
    }
}

namespace {

using namespace std::chrono_literals;

// One turn of an agent asked for a tool that makes a file in its project folder.
struct Turn {
    std::string name;
    fs::path project;
    std::optional<pimu::test::Program> child;
    [[nodiscard]] fs::path made() const { return project / "made"; }
    [[nodiscard]] std::string command() const { return "touch " + made().string(); }
};

class AgentRoadTest : public AgentClisTest {
protected:
    void SetUp() override {
        AgentClisTest::SetUp();
        if (IsSkipped())
            return;
        pimu::test::install_hook_program();
        pimu::test::run_app_on_headless_shell(m_shell, m_app, 60s);
    }
    void TearDown() override {
        for (auto& turn : m_turns)
            if (turn.child)
                turn.child->end(std::chrono::milliseconds(0));
        m_shell.quit();
        if (m_app.joinable())
            m_app.join();
    }

    // The hook events the island was sent by this agent ("" for Claude Code, which names none).
    std::vector<Json> hooks_of(const std::string& agent) {
        std::vector<Json> found;
        for (const auto& e : m_shell.events()) {
            if (e.event != "hook")
                continue;
            auto payload = Json::parse(e.payload_json, nullptr, false);
            if (payload.is_object() && payload.value("nimbar_agent", "") == agent)
                found.push_back(std::move(payload));
        }
        return found;
    }

    // The permission request for the turn's command, when it has reached the island.
    std::optional<Json> request_of(const std::string& agent, const Turn& turn) {
        for (auto& e : hooks_of(agent))
            if (e.value("hook_event_name", "") == "PermissionRequest" && e.contains("tool_input") &&
                e["tool_input"].value("command", "").find(turn.made().string()) != std::string::npos)
                return e;
        return std::nullopt;
    }

    // Answers each turn's request as soon as it reaches the island (the program waits 0.8 s for
    // the page to take it up); the requests, in the turns' order.
    std::vector<Json> answer_each(const std::string& agent, const std::vector<std::pair<Turn*, std::string>>& turns,
                                  std::chrono::seconds limit) {
        std::vector<std::optional<Json>> requests(turns.size());
        pimu::test::wait_until(
            [&] {
                bool all = true;
                for (std::size_t k = 0; k < turns.size(); ++k) {
                    if (!requests[k] && (requests[k] = request_of(agent, *turns[k].first)))
                        answer(*requests[k], turns[k].second);
                    all = all && (requests[k] || !turns[k].first->child->running());
                }
                return all;
            },
            limit);
        std::vector<Json> found;
        for (std::size_t k = 0; k < turns.size(); ++k) {
            EXPECT_TRUE(requests[k]) << turns[k].first->name << "\n" << transcript(*turns[k].first);
            found.push_back(requests[k].value_or(Json::object()));
        }
        return found;
    }

    // Answers as the island's page does: acknowledged when shown, then the decision.
    void answer(const Json& request, const std::string& decision) {
        const std::string id = request["request_id"].get<std::string>();
        EXPECT_EQ(m_shell.invoke("island", "approval_ack", Json{{"requestId", id}}.dump()).get().body, "null");
        EXPECT_EQ(m_shell.invoke("island", "approval_decision", Json{{"requestId", id}, {"decision", decision}}.dump())
                      .get()
                      .body,
                  "null");
    }

    // True once the agent's session has reported the end of its turn.
    bool turn_ended(const std::string& agent, const std::string& session) {
        for (auto& e : hooks_of(agent))
            if (e.value("hook_event_name", "") == "Stop" && e.value("session_id", "") == session)
                return true;
        return false;
    }

    // Starts the agent's turn; the model asks for `tool` with `input` and the command under
    // `command_key`.
    Turn& start_turn(const std::string& name, const std::vector<std::string>& command, const Env& env,
                     const std::string& tool, const std::string& command_key, const Json& input, int limit) {
        Turn& turn = m_turns.emplace_back();
        turn.name = name;
        turn.project = m_home.path() / name;
        fs::create_directories(turn.project);
        Json wanted = input;
        wanted[command_key] = turn.command();
        Env all = env;
        all.emplace_back("PIMU_FAKE_LOG", (turn.project / "api.log").string());
        all.emplace_back("PIMU_FAKE_TOOL", Json{{"names", Json::array({tool})}, {"input", wanted}}.dump());
        turn.child.emplace(start_offline(turn.project, limit, command, all, turn.project / "agent.out", false));
        return turn;
    }

    // Two turns of one agent at once, the first refused from the island and the second allowed:
    // each request names `tool` with the turn's whole command, and only the allowed turn makes its
    // file.
    void deny_and_allow(const std::string& agent, const std::vector<std::string>& command, const Env& env,
                        const std::string& tool, int limit) {
        std::vector<std::pair<Turn*, std::string>> turns;
        for (const std::string decision : {"deny", "allow"})
            turns.emplace_back(&start_turn(command_name(command) + "-" + decision, command, env, tool, "command",
                                           Json{{"description", "Make the file"}}, limit),
                               decision);
        const auto requests = answer_each(agent, turns, std::chrono::seconds(limit));
        for (std::size_t k = 0; k < turns.size(); ++k) {
            // What the card shows: the tool and the whole command.
            EXPECT_EQ(requests[k].value("tool_name", ""), tool);
            EXPECT_EQ(requests[k].value("tool_input", Json::object()).value("command", ""), turns[k].first->command());
        }
        for (auto& [turn, decision] : turns) {
            SCOPED_TRACE(turn->name);
            EXPECT_EQ(turn->child->wait(std::chrono::seconds(limit)), 0) << transcript(*turn);
            EXPECT_EQ(fs::exists(turn->made()), decision == "allow") << transcript(*turn);
        }
    }

    static std::string command_name(const std::vector<std::string>& command) {
        return fs::path(command.front()).filename().string();
    }

    // What the agent printed (its screen, for one in a terminal) and the hook events of its agent.
    // The agent's screen, for one that runs in a terminal of its own (interactive.sh).
    std::string screen(const Turn& turn) {
        return pimu::test::run_tool({"tmux", "-S", turn.project.string() + ".tmux", "capture-pane", "-p"});
    }

    void press(const Turn& turn, const std::string& key) {
        pimu::test::run_tool({"tmux", "-S", turn.project.string() + ".tmux", "send-keys", key});
    }

    std::string transcript(const Turn& turn) {
        std::string text = read_text(turn.project / "agent.out") + read_text(turn.project / "api.log");
        if (fs::exists(turn.project.string() + ".tmux"))
            text += screen(turn);
        for (const auto& e : m_shell.events())
            if (e.event == "hook")
                text += "\nhook " + e.payload_json.substr(0, 300);
        return text;
    }

    pimu::platform::headless::Shell m_shell;
    std::thread m_app;
    std::deque<Turn> m_turns;
};

}  // namespace

// Claude Code asks through its PermissionRequest hook: refused from the island it makes nothing,
// allowed it makes the file (both turns at once).
TEST_F(AgentRoadTest, ClaudeCodeHonoursDenyAndAllowFromTheIsland) {
    NEED("claude");
    pimu::test::install_claude_code_hooks();
    deny_and_allow("", {program_path("claude").string(), "-p", "make the file"}, {{"ANTHROPIC_API_KEY", "test-key"}},
                   "Bash", 120);
    // The two sessions ran at once, each under its own session id from start to end: the island
    // shows each on a pill of its own and ends each with its own SessionEnd.
    auto sessions_with = [&](const std::string& event) {
        std::set<std::string> ids;
        for (const Json& e : hooks_of(""))
            if (e.value("hook_event_name", "") == event)
                ids.insert(e.value("session_id", ""));
        return ids;
    };
    EXPECT_TRUE(pimu::test::wait_until([&] { return sessions_with("SessionEnd").size() == 2; }, 60s));
    for (const std::string event : {"SessionStart", "PermissionRequest", "Stop", "SessionEnd"}) {
        SCOPED_TRACE(event);
        EXPECT_EQ(sessions_with(event).size(), 2u);
        EXPECT_EQ(sessions_with(event), sessions_with("SessionStart"));
    }
}

// Copilot CLI asks through its permission hook: the card shows its command, a refusal keeps the
// file from being made and an allowance lets it be made (both turns at once).
TEST_F(AgentRoadTest, CopilotCliHonoursDenyAndAllowFromTheIsland) {
    NEED("copilot");
    install_agent("copilot");
    const Env env = {{"COPILOT_PROVIDER_TYPE", "anthropic"},
                     {"COPILOT_PROVIDER_API_KEY", "test-key"},
                     {"COPILOT_MODEL", "claude-sonnet-4"}};
    deny_and_allow("copilot", {program_path("copilot").string(), "-p", "make the file"}, env, "bash", 240);
}

// Codex asks through its permission hook from its terminal screen. Two sessions of Codex run at
// once: each request reaches the island on its own, and each answer goes to its own session.
TEST_F(AgentRoadTest, TwoCodexSessionsEachHonourTheirOwnAnswer) {
    NEED("codex");
    install_agent("codex");
    std::string config =
        "model_provider = \"loopback\"\n"
        "model = \"gpt-test\"\n"
        "[model_providers.loopback]\n"
        "name = \"loopback\"\n"
        "base_url = \"http://127.0.0.1:9/v1\"\n"
        "env_key = \"PIMU_TEST_KEY\"\n"
        "wire_api = \"responses\"\n";
    for (const std::string name : {"codex-deny", "codex-allow"})
        config += "[projects.\"" + (m_home.path() / name).string() + "\"]\ntrust_level = \"trusted\"\n";
    write_text(m_home.path() / ".codex/config.toml", config);
    // Its screen in a terminal of its own (the read-only sandbox makes the command ask for
    // approval); the address of the stand-in is known inside the namespace only.
    auto codex = [&](const std::string& name) {
        return std::vector<std::string>{
            "sh",
            fixture_path("agents/drivers/interactive.sh").string(),
            (m_home.path() / (name + ".tmux")).string(),
            "sh",
            "-c",
            "exec " + pimu::test::shell_quoted(program_path("codex").string()) +
                " --dangerously-bypass-hook-trust -a on-request -s read-only"
                " -c model_providers.loopback.base_url=\"\\\"$OPENAI_BASE_URL\\\"\" 'make the file'"};
    };
    const Env env = {{"PIMU_TEST_KEY", "test-key"}, {"TERM", "xterm-256color"}};
    const Json escalated = {{"sandbox_permissions", "require_escalated"}, {"justification", "Make the file"}};
    std::vector<std::pair<Turn*, std::string>> turns;
    for (const std::string decision : {"deny", "allow"})
        turns.emplace_back(
            &start_turn("codex-" + decision, codex("codex-" + decision), env, "exec_command", "cmd", escalated, 120),
            decision);
    std::vector<std::string> sessions;
    for (const Json& request : answer_each("codex", turns, 120s)) {
        EXPECT_EQ(request.value("tool_input", Json::object()).value("command", ""),
                  turns[sessions.size()].first->command());
        sessions.push_back(request.value("session_id", ""));
    }
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0], sessions[1]);
    for (std::size_t k = 0; k < turns.size(); ++k) {
        auto& [turn, decision] = turns[k];
        SCOPED_TRACE(turn->name);
        EXPECT_TRUE(pimu::test::wait_until([&] { return turn_ended("codex", sessions[k]); }, 120s))
            << transcript(*turn);
        EXPECT_EQ(fs::exists(turn->made()), decision == "allow");
        turn->child->end(std::chrono::milliseconds(0));
    }
}

// Gemini CLI asks its own user in its terminal: the island hears that it waits (its Notification
// hook), and when it is allowed there, that the tool ran and the answer it finished with. A
// refusal in its terminal sends no hook at all: nothing is made, nothing reaches the island, and the
// session's next hook is its user's next prompt.
TEST_F(AgentRoadTest, GeminiCliTellsTheIslandItWaitsForItsUserAndWhatItAnswered) {
    NEED("gemini");
    write_text(agents::config_target(agents::Kind::Gemini, pimu::home_dir())[0],
               R"({"security": {"auth": {"selectedType": "gemini-api-key"}}, "ui": {"hideBanner": true}})");
    install_agent("gemini");
    auto gemini = [&](const std::string& name) {
        return std::vector<std::string>{"sh",
                                        fixture_path("agents/drivers/interactive.sh").string(),
                                        (m_home.path() / (name + ".tmux")).string(),
                                        program_path("gemini").string(),
                                        "-i",
                                        "make the file"};
    };
    const Env env = {
        {"GEMINI_API_KEY", "test-key"}, {"GEMINI_CLI_TRUST_WORKSPACE", "true"}, {"TERM", "xterm-256color"}};
    std::vector<Turn*> turns;
    for (const std::string answer : {"refused", "allowed"})
        turns.push_back(&start_turn("gemini-" + answer, gemini("gemini-" + answer), env, "run_shell_command", "command",
                                    Json{{"description", "Make the file"}}, 300));
    // Each session's wait for its user, as the island hears it.
    std::vector<std::string> sessions;
    for (Turn* turn : turns) {
        SCOPED_TRACE(turn->name);
        std::optional<Json> waiting;
        pimu::test::wait_until(
            [&] {
                for (auto& e : hooks_of("gemini"))
                    if (e.value("hook_event_name", "") == "Notification" &&
                        e.value("cwd", "") == turn->project.string())
                        waiting = e;
                return waiting.has_value() || !turn->child->running();
            },
            150s);
        ASSERT_TRUE(waiting) << transcript(*turn);
        EXPECT_EQ((*waiting)["notification_type"], "ToolPermission");
        EXPECT_NE((*waiting).value("message", "").find("requires execution"), std::string::npos) << *waiting;
        sessions.push_back((*waiting)["session_id"].get<std::string>());
    }

    // Refused in its terminal: it says so on its screen, makes nothing, and sends no further hook.
    auto hooks_of_refused = [&] {
        return std::ranges::count_if(hooks_of("gemini"),
                                     [&](const Json& e) { return e.value("session_id", "") == sessions[0]; });
    };
    // The hook comes as the terminal starts drawing its question, and a key that comes before the
    // question takes keys is lost: the key is pressed while the question is on the screen, until
    // what it does shows.
    auto answer = [&](Turn& turn, const std::string& key, const std::function<bool()>& done) {
        return pimu::test::wait_until(
            [&] {
                if (screen(turn).find("1. Allow once") != std::string::npos)
                    press(turn, key);
                return pimu::test::wait_until(done, 5s);
            },
            90s);
    };
    const auto before = hooks_of_refused();
    EXPECT_TRUE(answer(*turns[0], "Escape", [&] {
        return screen(*turns[0]).find("Request cancelled") != std::string::npos;
    })) << transcript(*turns[0]);
    EXPECT_FALSE(fs::exists(turns[0]->made()));

    // Allowed once in its terminal: the tool runs, and the turn ends with the model's answer.
    EXPECT_TRUE(answer(*turns[1], "Enter", [&] { return fs::exists(turns[1]->made()); })) << transcript(*turns[1]);
    std::optional<Json> stop;
    pimu::test::wait_until(
        [&] {
            for (auto& e : hooks_of("gemini"))
                if (e.value("hook_event_name", "") == "Stop" && e.value("session_id", "") == sessions[1])
                    stop = e;
            return stop.has_value();
        },
        120s);
    ASSERT_TRUE(stop) << transcript(*turns[1]);
    EXPECT_EQ(stop->value("prompt_response", ""), "done") << *stop;
    EXPECT_TRUE(fs::exists(turns[1]->made()));
    EXPECT_EQ(hooks_of_refused(), before);

    // The next word from the refused session is its user's next prompt: until then the island can
    // only show it waiting for its user, which is what it does.
    // Enter is pressed until the prompt goes: right after the text it can be taken as part of it.
    press(*turns[0], "go on");
    ASSERT_TRUE(pimu::test::wait_until(
        [&] {
            press(*turns[0], "Enter");
            return pimu::test::wait_until([&] { return hooks_of_refused() > before; }, 5s);
        },
        120s))
        << transcript(*turns[0]);
    std::vector<Json> after_refusal;
    for (auto& e : hooks_of("gemini"))
        if (e.value("session_id", "") == sessions[0])
            after_refusal.push_back(e);
    const Json& next = after_refusal.at(static_cast<std::size_t>(before));
    EXPECT_EQ(next.value("hook_event_name", ""), "UserPromptSubmit") << next;
    EXPECT_EQ(next.value("prompt", ""), "go on") << next;
}

// OpenCode asks its own user (its plugin only observes): the island hears the prompt, the wait and
// a refusal; allowed, the tool runs and the turn ends with the model's answer; each session ends
// when OpenCode closes. `opencode run` refuses by itself what its settings say to ask about.
TEST_F(AgentRoadTest, OpenCodeTellsTheIslandItsPromptWaitRefusalAnswerAndEnd) {
    NEED("opencode");
    install_agent("opencode");
    write_opencode_settings();
    const std::vector<std::string> command = {program_path("opencode").string(), "run", "make the file"};
    // Each session's events as the island got them, once OpenCode has closed it.
    auto events_of = [&](const Turn& turn) {
        std::vector<Json> found;
        for (auto& e : hooks_of("opencode"))
            if (e.value("cwd", "") == turn.project.string())
                found.push_back(e);
        return found;
    };
    auto names = [](const std::vector<Json>& events) {
        std::vector<std::string> list;
        for (const Json& e : events)
            list.push_back(e.value("hook_event_name", ""));
        return list;
    };
    // One after the other: two OpenCodes starting at once in one home race to make its database.
    // The refused turn's project asks about bash before OpenCode reads it.
    std::vector<Turn*> turns;
    for (const std::string answer : {"refused", "allowed"}) {
        const fs::path project = pimu::home_dir() / ("opencode-" + answer);
        if (answer == "refused")
            write_text(project / "opencode.json", R"({"permission": {"bash": "ask"}})");
        Turn* turn = &start_turn("opencode-" + answer, command, {}, "bash", "command",
                                 Json{{"description", "Make the file"}}, 300);
        ASSERT_EQ(turn->project, project);
        turns.push_back(turn);
        SCOPED_TRACE(turn->name);
        // Each event is a pimu-hook process of its own, so the last may reach the island before
        // the one OpenCode sent ahead of it.
        const std::vector<std::string> expected = {"SessionStart", "UserPromptSubmit", "PreToolUse", "Stop",
                                                   "SessionEnd"};
        auto all_arrived = [&] {
            const auto got = names(events_of(*turn));
            return std::all_of(expected.begin(), expected.end(),
                               [&](const std::string& e) { return contains(got, e); });
        };
        EXPECT_TRUE(pimu::test::wait_until(all_arrived, 300s)) << transcript(*turn);
        const auto events = events_of(*turn);
        for (const std::string& event : expected)
            EXPECT_TRUE(contains(names(events), event)) << event << "\n" << transcript(*turn);
        for (const Json& e : events) {
            const std::string name = e.value("hook_event_name", "");
            if (name == "UserPromptSubmit") {
                EXPECT_NE(e.value("prompt", "").find("make the file"), std::string::npos) << e;
            }
            if (name == "PreToolUse") {
                EXPECT_EQ(e["tool_input"].value("command", ""), turn->command()) << e;
            }
        }
    }
    const auto refused = names(events_of(*turns[0]));
    EXPECT_TRUE(contains(refused, "Notification") && contains(refused, "PostToolUseFailure")) << transcript(*turns[0]);
    EXPECT_FALSE(fs::exists(turns[0]->made()));
    const auto allowed = events_of(*turns[1]);
    EXPECT_FALSE(contains(names(allowed), "Notification"));
    EXPECT_TRUE(contains(names(allowed), "PostToolUse"));
    for (const Json& e : allowed)
        if (e.value("hook_event_name", "") == "Stop") {
            EXPECT_EQ(e.value("last_assistant_message", ""), "done") << e;
        }
    EXPECT_TRUE(fs::exists(turns[1]->made()));
}
