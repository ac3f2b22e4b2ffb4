// The generated plugins loaded by their own runtimes: the OpenCode plugin by Node, the Amp
// plugin transpiled by esbuild and run by Node against a stand-in Amp host, the Hermes plugin
// imported by python3. Each start of the hook program is recorded by a stand-in hook program
// that sits where the real one would, in a data folder whose path holds a space and quotes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/agents.hpp"
#include "island/hooks.hpp"
#include "support/golden.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace fs = std::filesystem;
namespace agents = pimu::agents;
using pimu::test::fixture_path;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;

namespace {

const fs::path tools_bin = fs::path(pimu::test::source_dir()) / "tools/agent-clis/node_modules/.bin";

// Runs a program to its end; answers its exit status and what it printed.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const fs::path& output) {
    // Output goes to a file rather than a pipe, so the parent can wait for the end first and read
    // afterwards.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard output and standard error share this file, so the returned text holds both, and
        // a check for empty output also covers warnings.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 127 is what the child leaves with when execvp can't start the program; -1 stands for an end
    // by signal, which no normal exit status (0 to 255) equals.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(output)};
}

// The name goes into the shell text unquoted, so it has to be one plain word such as node. The
// shell's exit status is the answer; the path it prints is ignored.
bool have(const std::string& program) {
    return run({"sh", "-c", "command -v " + program}, fs::temp_directory_path() / "pimu-which.out").first == 0;
}

class AgentPluginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (m_home.path() / "data dir/it's \"q\"").c_str(), 1);
        m_calls = m_home.path() / "calls";
        fs::create_directories(m_calls);
        const fs::path hook = pimu::hooks::hook_path();
        // One file per start: the arguments on the first line, then what came on standard input.
        write_text(hook,
                   "#!/bin/sh\nout='" + m_calls.string() +
                       "'/call-$$\n{ printf '%s\\n' \"$*\"; cat; } > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
        ::chmod(hook.c_str(), 0755);
    }

    // Installs in two steps: the preview reports a fingerprint, and apply is given it back. The
    // method returns void because the ASSERT macros need that.
    void install(const std::string& id) {
        auto preview = agents::agent_hooks_preview(id, true);
        ASSERT_TRUE(preview) << preview.error();
        auto applied = agents::agent_hooks_apply(id, true, (*preview)["fingerprint"].get<std::string>());
        ASSERT_TRUE(applied) << applied.error();
    }

    // Hermes has two files, its module at index 0 and its manifest at index 1. The id must be a
    // known one, as the lookup is dereferenced unchecked; at() throws on an index past the list.
    fs::path target(const std::string& id, std::size_t index = 0) {
        return agents::config_target(*agents::find_kind(id), pimu::home_dir()).at(index);
    }

    // The recorded starts, sorted, once `count` of them have finished (or after ten seconds).
    std::vector<std::string> calls(std::size_t count) {
        // A name ending in .part belongs to a start whose input is still being copied. The rename
        // comes last, so a file without that ending is complete.
        auto finished = [&] {
            std::vector<std::string> found;
            for (auto& entry : fs::directory_iterator(m_calls))
                if (entry.path().extension() != ".part")
                    found.push_back(read_text(entry.path()));
            return found;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto found = finished();
        // Reaching the count ends the wait, but the whole list is returned: a surplus start that
        // is already there makes the comparison fail, and missing ones show as a shorter list
        // after the deadline.
        while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            found = finished();
        }
        // Directory order and process ids don't give the order of the starts, so the tests compare
        // which records exist, not their sequence.
        std::sort(found.begin(), found.end());
        return found;
    }

    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    TempHome m_home;
    fs::path m_calls;
};

}  // namespace

TEST_F(AgentPluginsTest, OpenCodeLoadsThePluginAndForwardsEachTrigger) {
    if (!have("node"))
        GTEST_SKIP() << "node is not installed";
    install("opencode");
    auto [status, out] =
        run({"node", fixture_path("agents/drivers/opencode.mjs").string(), target("opencode").string()},
            m_home.path() / "node.out");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "exports PimuPlugin\nhandlers event,chat.message,tool.execute.before,tool.execute.after,dispose\ndone\n");
    const std::string args = "--agent opencode\n";
    std::vector<std::string> expected;
    for (
        const char* line : {
            R"({"hook_event_name":"SessionStart","session_id":"ses_1","cwd":"/work dir"})",
            R"({"hook_event_name":"UserPromptSubmit","session_id":"ses_1","cwd":"/work dir","prompt":"make it"})",
            R"({"hook_event_name":"PreToolUse","session_id":"ses_1","cwd":"/work dir","tool_name":"bash","tool_input":{"command":"ls -la"}})",
            R"({"hook_event_name":"PreToolUse","session_id":"ses_1","cwd":"/work dir","tool_name":"","tool_input":null})",
            R"({"hook_event_name":"Notification","session_id":"ses_1","cwd":"/work dir","notification_type":"ToolPermission","message":"bash · ls -la"})",
            R"({"hook_event_name":"PostToolUseFailure","session_id":"ses_1","cwd":"/work dir","tool_name":"bash"})",
            R"({"hook_event_name":"PostToolUse","session_id":"ses_1","cwd":"/work dir","tool_name":"read"})",
            R"({"hook_event_name":"Stop","session_id":"ses_1","cwd":"/work dir","last_assistant_message":"All done."})",
            R"({"hook_event_name":"StopFailure","session_id":"","cwd":"/work dir"})",
            R"({"hook_event_name":"SessionStart","session_id":"ses_2","cwd":"/work dir"})",
            R"({"hook_event_name":"SessionEnd","session_id":"ses_2","cwd":"/work dir"})",
            R"({"hook_event_name":"SessionEnd","session_id":"ses_1","cwd":"/work dir"})",
        })
        expected.push_back(args + line + "\n");
    EXPECT_EQ(calls(expected.size()), sorted(expected));
}

TEST_F(AgentPluginsTest, AmpPluginTranspilesAndSubscribesToItsFourEvents) {
    if (!have("node") || !fs::exists(tools_bin / "esbuild"))
        GTEST_SKIP() << "node or esbuild is not installed (scripts/install-deps installs tools/agent-clis)";
    install("amp");
    const fs::path js = m_home.path() / "pimu.mjs";
    // esbuild strips the types and writes an ES module; the .mjs ending makes Node load it as one.
    auto [built, build_out] = run({(tools_bin / "esbuild").string(), target("amp").string(), "--format=esm",
                                   "--platform=node", "--log-level=warning", "--outfile=" + js.string()},
                                  m_home.path() / "esbuild.out");
    ASSERT_EQ(built, 0) << build_out;
    EXPECT_EQ(build_out, "");  // no warnings either
    auto [status, out] =
        run({"node", fixture_path("agents/drivers/amp.mjs").string(), js.string()}, m_home.path() / "node.out");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "subscribed session.start,agent.start,tool.result,agent.end\ndone\n");
    const std::string args = "--agent amp\n";
    // Four subscriptions lead to six records: UserPromptSubmit and PreToolUse come twice, once
    // filled in and once with an empty prompt or empty tool fields.
    EXPECT_EQ(
        calls(6),
        sorted({
            args + R"({"hook_event_name":"SessionStart","session_id":"T-1"})"
                   "\n",
            args + R"({"hook_event_name":"UserPromptSubmit","session_id":"T-1","prompt":"fix the tests"})"
                   "\n",
            args + R"({"hook_event_name":"UserPromptSubmit","session_id":"T-1","prompt":""})"
                   "\n",
            args +
                R"({"hook_event_name":"PreToolUse","session_id":"T-1","tool_name":"Bash","tool_input":{"cmd":"make"}})"
                "\n",
            args + R"({"hook_event_name":"PreToolUse","session_id":"","tool_name":"","tool_input":null})"
                   "\n",
            args + R"({"hook_event_name":"Stop","session_id":"T-1","status":"done"})"
                   "\n",
        }));
}

TEST_F(AgentPluginsTest, HermesImportsThePluginAndOnlyObservesApprovals) {
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    install("hermes");
    // The driver gets the folder instead of the file, because the plugin is a Python package whose
    // code sits in __init__.py.
    auto [status, out] =
        run({"python3", fixture_path("agents/drivers/hermes.py").string(), target("hermes").parent_path().string()},
            m_home.path() / "python.out");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "hooks on_session_start,on_session_end,post_llm_call,pre_tool_call,post_tool_call,"
              "pre_approval_request\ndone\n");
    const std::string args = "--agent hermes\n";
    // The text must match byte for byte: a space after colons and commas, as Python's json.dumps
    // writes by default, but with ✓ and ⏳ kept as they are instead of escaped. The k1 record is
    // the approval request, reported as a PreToolUse whose tool name carries the notice.
    EXPECT_EQ(
        calls(6),
        sorted({
            args + R"({"hook_event_name": "SessionStart", "session_id": "h1", "platform": "cli"})"
                   "\n",
            args +
                R"({"hook_event_name": "PreToolUse", "session_id": "h1", "tool_name": "terminal", "tool_input": {"command": "ls"}})"
                "\n",
            args + R"({"hook_event_name": "PostToolUse", "session_id": "h1", "tool_name": "terminal"})"
                   "\n",
            args + R"({"hook_event_name": "Stop", "session_id": "h1", "last_assistant_message": "done ✓"})"
                   "\n",
            args +
                R"({"hook_event_name": "PreToolUse", "session_id": "k1", "tool_name": "⏳ Approval pending in Hermes", "tool_input": {"command": "rm -rf build", "description": "recursive delete"}})"
                "\n",
            args + R"({"hook_event_name": "StopFailure", "session_id": "h2"})"
                   "\n",
        }));

    // The manifest is plain YAML with a string version.
    auto [parsed, yaml] =
        run({"python3", "-c", "import sys, yaml; print(yaml.safe_load(open(sys.argv[1], encoding='utf-8')))",
             target("hermes", 1).string()},
            m_home.path() / "yaml.out");
    // Where that Python can't import yaml the status is not 0 and the check is passed over. In the
    // printed dict '1.0' has quotes, which shows a string; an unquoted 1.0 in the YAML would print
    // as a number.
    if (parsed == 0) {
        EXPECT_EQ(yaml,
                  "{'name': 'pimu', 'version': '1.0', 'description': 'Pimu island integration — generated by Pimu'}\n");
    }
}

// Without the relay in place the plugins stay silent and their hosts carry on.
TEST_F(AgentPluginsTest, PluginsShrugOffAMissingHookProgram) {
    if (!have("node") || !have("python3"))
        GTEST_SKIP() << "node or python3 is not installed";
    install("opencode");
    install("hermes");
    // The program goes after the installs, so the plugins are written as usual and then find
    // nothing to start. The exit statuses of 0 show that neither host failed over it, and the
    // empty folder that nothing was recorded.
    fs::remove(pimu::hooks::hook_path());
    auto [node_status, node_out] =
        run({"node", fixture_path("agents/drivers/opencode.mjs").string(), target("opencode").string()},
            m_home.path() / "node.out");
    EXPECT_EQ(node_status, 0) << node_out;
    auto [py_status, py_out] =
        run({"python3", fixture_path("agents/drivers/hermes.py").string(), target("hermes").parent_path().string()},
            m_home.path() / "python.out");
    EXPECT_EQ(py_status, 0) << py_out;
    EXPECT_TRUE(fs::is_empty(m_calls));
}
