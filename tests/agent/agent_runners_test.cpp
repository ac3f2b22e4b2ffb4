// The runners with real children: the answer's cut at a character boundary, error output, exit
// codes, the time limit that ends the whole process group, and the keys kept out of run_shell.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <signal.h>

#include "agent/runners.hpp"
#include "support/env_scope.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::agent::mac {
namespace {

using namespace std::chrono_literals;

// Prints `count` copies of the UTF-8 character given as octal escapes, without a line break.
std::string repeat(std::string_view escaped, int count) {
    // The escapes stay undecoded until the child's printf reads them, so the child emits raw
    // bytes, one whole character per round of the loop.
    return "i=0; while [ $i -lt " + std::to_string(count) + " ]; do printf '" + std::string(escaped) +
           "'; i=$((i+1)); done";
}

TEST(AgentRunners, AnswersOfRealChildren) {
    test::TempHome home;
    struct Case {
        std::string name, command;
        ToolResult expected;
    };
    // Whole results are compared, text and error flag. The exit status decides between ok and
    // fail: output on stderr alone is still ok, with its mark in front. The NUL row passes its
    // length, 20, because a string built from the bare literal would end after "echo hi" and never
    // carry the NUL.
    std::vector<Case> cases = {
        {"ascii cut", "head -c 10000 /dev/zero | tr '\\0' a",
         ToolResult::ok(std::string(8192, 'a') + "\n… (cut: 1808 more bytes)")},
        {"two-byte characters end on a boundary", repeat("\\303\\251", 4500), ToolResult::ok([] {
             // 4500 characters of 2 bytes make 9000; the cap of 8192 holds exactly 4096 of them,
             // leaving 808.
             std::string s;
             for (int i = 0; i < 4096; ++i)
                 s += "é";
             return s + "\n… (cut: 808 more bytes)";
         }())},
        {"three-byte character straddling the cap", repeat("\\342\\202\\254", 3000), ToolResult::ok([] {
             // 3000 characters of 3 bytes make 9000. 2730 of them fill 8190 bytes, and the 2 bytes
             // left under the cap cannot hold another, so the cut moves back and reports 810
             // rather than 808.
             std::string s;
             for (int i = 0; i < 2730; ++i)
                 s += "€";
             return s + "\n… (cut: 810 more bytes)";
         }())},
        {"nothing printed", "true", ToolResult::ok("Done (no output).")},
        {"exit code without output", "exit 3", ToolResult::fail("Exit code 3: no output")},
        {"exit code with output", "echo half; exit 4", ToolResult::fail("Exit code 4: half\n")},
        {"error output only", "echo oops >&2", ToolResult::ok("\n[stderr] oops\n")},
        {"both streams", "echo out; echo err >&2", ToolResult::ok("out\n\n[stderr] err\n")},
        {"killed by a signal", "kill -9 $$", ToolResult::fail("Exit code -1: no output")},
        {"runs in the home folder", "pwd", ToolResult::ok(home.path().string() + "\n")},
        {"guard first", "sudo ls", ToolResult::fail("Refused: Pimu never runs anything as administrator (sudo).")},
        {"NUL byte", std::string("echo hi\0; rm -rf ~/x", 20),
         ToolResult::fail("Refused: it holds a NUL byte, which would hide the rest of it.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_shell(c.command), c.expected);
    }
}

TEST(AgentRunners, ModelServiceKeysStayOut) {
    test::TempHome home;
    test::EnvScope env;
    // The keys must really be set in this process; otherwise printenv would fail for each of them
    // even if nothing were filtered.
    for (std::string_view key : model_service_keys)
        env.set(std::string(key).c_str(), "secret-value");
    // The control: an ordinary variable still reaches the child, so the failures below don't come
    // from an emptied environment.
    env.set("PIMU_TEST_KEPT", "kept");
    for (std::string_view key : model_service_keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(run_shell("printenv " + std::string(key)), ToolResult::fail("Exit code 1: no output"));
    }
    EXPECT_EQ(run_shell("printenv PIMU_TEST_KEPT"), ToolResult::ok("kept\n"));
}

bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0)
        return true;
    // A killed grandchild whose new parent does not reap it is a zombie: it runs nothing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which may itself hold spaces or parentheses, so
    // the last ")" is the anchor. In "4242 (sleep) Z 1" it is at index 11 and the state at 13. An
    // unreadable file leaves the line empty and gives false.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(AgentRunners, TheTimeLimitEndsTheWholeGroup) {
    test::TempHome home;
    auto pid_file = home.path() / "grandchild.pid";
    RunnerLimits limits;
    limits.shell_time = 1s;
    // The shell writes down its background child's pid, then waits, so it is still running when
    // the second is up. Ending only the shell would leave the sleep alive for the rest of its
    // minute.
    ToolResult r = run_shell("sleep 60 & echo $! > " + pid_file.string() + "; wait", limits);
    EXPECT_EQ(r, ToolResult::fail("Stopped after 1 s: it was taking too long."));
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    // Stops the test without a pid: kill on pid 0 would ask about the test's own process group.
    ASSERT_TRUE(in >> grandchild);
    // Polled, because a killed process may take a moment to disappear or turn into a zombie.
    EXPECT_TRUE(test::wait_until([&] { return gone(grandchild); }));
}

TEST(AgentRunners, StartFailureAndCapture) {
    EXPECT_EQ(run_limited({.program = "/nonexistent/program"}, 5s, 100),
              ToolResult::fail("Couldn't start it: No such file or directory"));
    // Capture trims both ends, gives an empty text when the program can't start, and keeps the
    // output despite exit code 2. The invalid byte 0xFF comes back as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(run_capture("printf", {"  two words \\n"}), "two words");
    EXPECT_EQ(run_capture("/nonexistent/program", {}), "");
    EXPECT_EQ(run_capture("sh", {"-c", "printf 'bad \\377 byte'; exit 2"}), "bad \xEF\xBF\xBD byte");
}

TEST(AgentRunners, AppleScriptIsRefusedOrUnavailable) {
    EXPECT_EQ(applescript_string(R"(say "hi" \ now)"), R"("say \"hi\" \\ now")");
    // The guard runs before the check for AppleScript itself: this script gets its refusal where
    // the harmless one below is told AppleScript isn't available.
    EXPECT_EQ(run_applescript("tell application \"Finder\" to empty trash"),
              ToolResult::fail("Refused: Emptying the Trash can't be undone."));
    EXPECT_EQ(run_applescript("display dialog \"hi\""),
              ToolResult::fail("AppleScript isn't available on this system."));
    EXPECT_EQ(run_applescript(std::string("beep\0", 5)),
              ToolResult::fail("Refused: it holds a NUL byte, which would hide the rest of it."));
}

}  // namespace
}  // namespace pimu::agent::mac
