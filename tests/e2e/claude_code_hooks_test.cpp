// The main road with the real Claude Code CLI: Pimu runs (headless shell) with its hook server,
// Claude Code's settings run pimu-hook for every hook, a loopback Messages API asks for a Bash
// tool use, and the test answers the permission request the way the island does. "Always" on a
// command allows that command again, and nothing else, whatever rules Claude Code suggests.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "e2e/claude_turn.hpp"
#include "island/hooks.hpp"
#include "platform/headless/shell.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

using pimu::test::claude_cli;
const fs::path fake_api = fs::path(pimu::test::source_dir()) / "tests/e2e/fake_messages_api.mjs";

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Runs one `claude -p` turn inside a network namespace that has only loopback, next to the fake API.
int run_claude_turn(const fs::path& project, const fs::path& marker) {
    auto port_file = project / "api.port";
    auto script = project / "turn.sh";
    pimu::test::write_text(script,
                           "ip link set lo up\n"
                           "node " +
                               quoted(fake_api) + " " + quoted(port_file) + " 'touch " + marker.string() +
                               "' 2>/dev/null &\n"
                               "api=$!\n"
                               "for i in $(seq 200); do [ -s " +
                               quoted(port_file) +
                               " ] && break; sleep 0.05; done\n"
                               "ANTHROPIC_BASE_URL=http://127.0.0.1:$(cat " +
                               quoted(port_file) +
                               ") "
                               "ANTHROPIC_API_KEY=sk-test CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
                               "DISABLE_AUTOUPDATER=1 " +
                               quoted(claude_cli) +
                               " -p 'run the command' --model claude-test >/dev/null 2>&1\n"
                               "r=$?\nkill $api\nexit $r\n");
    std::string cmd = "cd " + quoted(project) + " && timeout 120 unshare -n sh " + quoted(script);
    return std::system(cmd.c_str());
}

class ClaudeCodeHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(claude_cli))
            GTEST_SKIP() << "Claude Code is not installed (scripts/install-deps installs it into tools/)";
        if (std::system("unshare -n true 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot make a network namespace here";
        pimu::test::run_app_with_claude_code_hooks(shell, app, 30s);
    }
    void TearDown() override {
        shell.quit();
        if (app.joinable())
            app.join();
    }

    // Waits for the permission request, then answers it as the island does.
    void answer_when_asked(std::string decision) {
        std::optional<Json> request;
        auto asked = [&] {
            for (const auto& e : shell.events()) {
                if (e.event != "hook")
                    continue;
                auto payload = Json::parse(e.payload_json);
                if (payload.value("hook_event_name", "") == "PermissionRequest") {
                    request = std::move(payload);
                    return true;
                }
            }
            return false;
        };
        if (!pimu::test::wait_until(asked, 120s)) {
            ADD_FAILURE() << "no permission request reached the island";
            return;
        }
        auto id = (*request)["request_id"].get<std::string>();
        seen_tool = request->value("tool_name", "");
        auto args = Json{{"requestId", id}}.dump();
        EXPECT_EQ(shell.invoke("island", "approval_ack", args).get().body, "null");
        auto decided = Json{{"requestId", id}, {"decision", decision}}.dump();
        EXPECT_EQ(shell.invoke("island", "approval_decision", decided).get().body, "null");
    }

    // The permission requests that reached the island so far, in order.
    std::vector<Json> requests() const {
        std::vector<Json> found;
        for (const auto& e : shell.events()) {
            if (e.event != "hook")
                continue;
            auto payload = Json::parse(e.payload_json);
            if (payload.value("hook_event_name", "") == "PermissionRequest")
                found.push_back(std::move(payload));
        }
        return found;
    }
    // Waits for the n-th (1-based) permission request and answers it as the island does.
    std::optional<Json> answer_request(std::size_t n, const std::string& decision) {
        if (!pimu::test::wait_until([&] { return requests().size() >= n; }, 120s))
            return std::nullopt;
        Json request = requests()[n - 1];
        auto id = request["request_id"].get<std::string>();
        (void)shell.invoke("island", "approval_ack", Json{{"requestId", id}}.dump()).get();
        auto decided = Json{{"requestId", id}, {"decision", decision}}.dump();
        EXPECT_EQ(shell.invoke("island", "approval_decision", decided).get().body, "null");
        return request;
    }

    // One turn that runs `command`, answered "always", then `command` again, which must run without
    // a request, then `other`, which must be asked (and is denied). Returns the first request.
    Json always_then_another(const std::string& command, const std::string& other, const fs::path& project) {
        auto bash = [](const std::string& c) {
            return Json{{"name", "Bash"}, {"input", {{"command", c}, {"description", "Make markers"}}}};
        };
        const std::string sequence = Json::array({bash(command), bash(command), bash(other)}).dump();
        ::setenv("TOOL_SEQUENCE", sequence.c_str(), 1);
        pimu::test::ClaudeTurn turn(project, "Bash", Json::object());
        ::unsetenv("TOOL_SEQUENCE");

        auto first = answer_request(1, "always");
        if (!first) {
            ADD_FAILURE() << turn.transcript();
            return Json::object();
        }
        EXPECT_EQ((*first)["tool_input"]["command"], command);
        auto second = answer_request(2, "deny");
        EXPECT_TRUE(second) << turn.transcript();
        if (second) {
            EXPECT_EQ((*second)["tool_input"]["command"], other);
        }
        EXPECT_EQ(turn.exit_status(), 0) << turn.transcript();
        EXPECT_EQ(requests().size(), 2u);
        auto results = turn.tool_results();
        EXPECT_EQ(results.size(), 3u) << turn.transcript();
        if (results.size() == 3) {
            EXPECT_EQ(results[1], results[0]);  // the second run ran as the first did, unasked
        }
        return *first;
    }

    pimu::test::TempHome home;
    pimu::platform::headless::Shell shell;
    std::thread app;
    std::string seen_tool;
};

}  // namespace

TEST_F(ClaudeCodeHooksTest, AllowFromTheIslandLetsTheToolRunAndDenyStopsIt) {
    struct Case {
        std::string decision;
        bool runs;
    };
    for (const auto& c : {Case{"allow", true}, Case{"deny", false}}) {
        SCOPED_TRACE(c.decision);
        shell.clear_events();
        auto project = home.path() / ("project-" + c.decision);
        fs::create_directories(project);
        auto marker = project / "tool-ran";
        auto turn = std::async(std::launch::async, [&] { return run_claude_turn(project, marker); });
        answer_when_asked(c.decision);
        EXPECT_EQ(turn.get(), 0);
        EXPECT_EQ(seen_tool, "Bash");
        EXPECT_EQ(fs::exists(marker), c.runs);

        // The session's other hooks reached the island too, in Claude Code's own names. The hook
        // program hands a Stop over and ends without waiting for the island, so it may arrive
        // after Claude Code has ended.
        const std::vector<std::string> expected{"SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest",
                                                "Stop"};
        std::vector<std::string> names;
        auto all_arrived = [&] {
            names.clear();
            for (const auto& e : shell.events())
                if (e.event == "hook")
                    names.push_back(Json::parse(e.payload_json).value("hook_event_name", ""));
            return std::ranges::all_of(expected,
                                       [&](const auto& name) { return std::ranges::find(names, name) != names.end(); });
        };
        (void)pimu::test::wait_until(all_arrived, 30s);
        for (const auto& name : expected)
            EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
    }
}

TEST_F(ClaudeCodeHooksTest, AlwaysWithoutSuggestionsAllowsThatCommandAndNoOther) {
    // Claude Code suggests no rule for a loop, so the answer names the command itself.
    auto project = home.path() / "project-always";
    auto first =
        always_then_another("for f in a1 a2; do touch \"$f\"; done", "for f in b1; do touch \"$f\"; done", project);
    auto suggestions = first.value("permission_suggestions", Json::array());
    EXPECT_TRUE(suggestions.is_null() || suggestions.empty()) << suggestions.dump();
    EXPECT_TRUE(fs::exists(project / "a1"));
    EXPECT_TRUE(fs::exists(project / "a2"));
    EXPECT_FALSE(fs::exists(project / "b1"));
}

TEST_F(ClaudeCodeHooksTest, AlwaysOnAChainAllowsThatChainAndNotItsParts) {
    // For a chain Claude Code suggests rules that cover its parts; the answer names the whole
    // chain alone, so a part run by itself is asked again.
    auto project = home.path() / "project-chain";
    auto first = always_then_another("touch c1 && touch c2", "touch c2", project);
    auto suggestions = first.value("permission_suggestions", Json::array());
    EXPECT_FALSE(suggestions.is_null() || suggestions.empty()) << first.dump();
    EXPECT_TRUE(fs::exists(project / "c1"));
    EXPECT_TRUE(fs::exists(project / "c2"));
}
