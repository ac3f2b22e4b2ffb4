#include "core/procs.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace procs = pimu::procs;
using namespace std::chrono_literals;

namespace {

// Streams that do arrive are awaited long enough for a loaded machine; the default half second is
// meant for streams that something left behind still holds open.
const procs::Timing patient{.stream_wait = 10s};

procs::Command sh(std::string script) {
    return {"/bin/sh", {"-c", std::move(script)}};
}

procs::Finished finished(procs::RunResult result) {
    if (auto* f = std::get_if<procs::Finished>(&result))
        return std::move(*f);
    ADD_FAILURE() << "the child did not finish normally (index " << result.index() << ")";
    return {};
}

// Processes orphaned by a killed child become our children, so a test can see how they ended.
void become_subreaper() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// Waits (up to a generous deadline) for a former grandchild to end; its wait status, or nothing.
std::optional<int> reap_within(pid_t pid, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

pid_t read_pid(const fs::path& file) {
    std::string text = pimu::test::read_text(file);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

}  // namespace

TEST(RunWithTimeout, ReportsExitAndStreams) {
    pimu::test::TempHome home;
    struct Case {
        const char* name;
        procs::Command command;
        std::optional<int> code, signal;
        std::string out, err;
    };
    const Case cases[] = {
        {"success", {"true"}, 0, {}, "", ""},
        {"exit code", sh("exit 3"), 3, {}, "", ""},
        {"killed by a signal", sh("kill -TERM $$"), {}, SIGTERM, "", ""},
        {"both streams apart", sh("printf out; printf err >&2; exit 1"), 1, {}, "out", "err"},
        {"standard input is the null device", {"readlink", {"/proc/self/fd/0"}}, 0, {}, "/dev/null\n", ""},
        {"standard input is empty", {"cat"}, 0, {}, "", ""},
        {"given environment only", {"/usr/bin/env", {}, std::vector<std::string>{"ONLY=1"}}, 0, {}, "ONLY=1\n", ""},
        {"working folder", {"pwd", {}, std::nullopt, home.path()}, 0, {}, home.path().string() + "\n", ""},
        {"arguments are not split or expanded", {"printf", {"%s|", "a b", "$HOME", "*"}}, 0, {}, "a b|$HOME|*|", ""},
        {"a SIGPIPE we ignore is not ignored by the child", sh("yes | head -c 1"), 0, {}, "y", ""},
    };
    // The parent ignoring SIGPIPE must not leave `yes` ignoring it too (it would complain of EPIPE).
    auto old = ::signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const procs::Finished f = finished(procs::run_with_timeout(c.command, 10s, 1 << 16, patient));
        EXPECT_EQ(f.status.code(), c.code);
        EXPECT_EQ(f.status.signal(), c.signal);
        EXPECT_EQ(f.status.success(), c.code == 0);
        EXPECT_EQ(f.out, c.out);
        EXPECT_EQ(f.err, c.err);
    }
    ::signal(SIGPIPE, old);
}

TEST(RunWithTimeout, StartFailuresCarryTheSystemsText) {
    struct Case {
        const char* name;
        procs::Command command;
    };
    const Case cases[] = {
        {"missing path", {"/nonexistent/program"}},
        {"missing name", {"pimu-no-such-program"}},
        {"missing working folder", {"true", {}, std::nullopt, "/nonexistent/folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = procs::run_with_timeout(c.command, 5s, 1024);
        auto* failed = std::get_if<procs::StartFailed>(&result);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error, "No such file or directory");
    }
}

TEST(RunWithTimeout, KeepsTheCapOfAFloodAndDrainsTheRest) {
    // Far more than a pipe holds on both streams: a reader that stopped at the cap would leave the
    // child blocked until its time limit.
    auto flood = sh("yes out | head -c 3000000 & yes err | head -c 3000000 >&2; wait");
    const procs::Finished f = finished(procs::run_with_timeout(flood, 30s, 8192, patient));
    EXPECT_TRUE(f.status.success());
    ASSERT_EQ(f.out.size(), 8192u);
    ASSERT_EQ(f.err.size(), 8192u);
    std::string expected_out, expected_err;
    while (expected_out.size() < 8192) {
        expected_out += "out\n";
        expected_err += "err\n";
    }
    EXPECT_EQ(f.out, expected_out.substr(0, 8192));
    EXPECT_EQ(f.err, expected_err.substr(0, 8192));

    const procs::Finished none = finished(procs::run_with_timeout(sh("printf abc; printf def >&2"), 10s, 0, patient));
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
    const procs::Finished exact = finished(procs::run_with_timeout(sh("printf abc"), 10s, 3, patient));
    EXPECT_EQ(exact.out, "abc");
}

TEST(RunWithTimeout, TimeOutKillsTheWholeProcessGroup) {
    pimu::test::TempHome home;
    become_subreaper();
    fs::path pid_file = home.path() / "grandchild";
    auto command = sh("sleep 60 & echo $! > '" + pid_file.string() + "'; wait");

    auto start = std::chrono::steady_clock::now();
    auto result = procs::run_with_timeout(command, 1s, 1024);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(std::holds_alternative<procs::TimedOut>(result));
    EXPECT_GE(elapsed, 1s);  // never before the limit

    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    auto status = reap_within(grandchild, 10s);
    if (!status)
        ::kill(grandchild, SIGKILL);
    ASSERT_TRUE(status) << "the background process outlived the time-out";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(RunWithTimeout, StreamHeldByALeftoverProcessCountsAsEmpty) {
    pimu::test::TempHome home;
    become_subreaper();
    fs::path pid_file = home.path() / "group";
    // The child writes, leaves a process that shares its pipes, and exits at once.
    auto command = sh("echo $$ > '" + pid_file.string() + "'; printf early; printf late >&2; sleep 60 & exit 7");

    auto start = std::chrono::steady_clock::now();
    const procs::Finished f = finished(procs::run_with_timeout(command, 30s, 1024));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // did not wait for the leftover
    EXPECT_EQ(f.status.code(), 7);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "");

    // The leftover is still in the child's group: kill_tree ends it.
    pid_t group = read_pid(pid_file);
    ASSERT_GT(group, 0);
    ASSERT_EQ(::kill(-group, 0), 0) << "the leftover should still be running";
    procs::kill_tree(group);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < until) {
        int status;
        ::waitpid(-group, &status, WNOHANG);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::kill(-group, 0), 0);
}

TEST(RunWithTimeout, ChildGetsNoDescriptorOfOurs) {
    // A descriptor opened without close-on-exec, as a library might.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    // `ls` itself holds one descriptor (3) for the folder it lists.
    const procs::Finished f = finished(procs::run_with_timeout({"ls", {"/proc/self/fd"}}, 10s, 4096, patient));
    ::close(leaky[0]);
    ::close(leaky[1]);
    EXPECT_EQ(f.out, "0\n1\n2\n3\n");
}

TEST(KillTree, IgnoresIdsThatAreNoChild) {
    // 0 and a negative id would name the caller's own process group. The calls run in a child
    // that leads a group of its own with a second member, so that a wrong signal ends only them.
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        ::setpgid(0, 0);
        pid_t member = ::fork();
        if (member == 0) {
            ::pause();
            ::_exit(0);
        }
        procs::kill_tree(0);
        procs::kill_tree(-::getpgrp());
        int status = 0;
        bool member_alive = ::waitpid(member, &status, WNOHANG) == 0;
        ::kill(member, SIGKILL);
        ::waitpid(member, nullptr, 0);
        ::_exit(member_alive ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status)) << "the caller was signalled: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other member of the caller's group was signalled";
}

TEST(FindProgram, SearchesPathThenTheExtraFolders) {
    pimu::test::TempHome home;
    fs::path a = home.path() / "a", b = home.path() / "b", local = home.path() / ".local" / "bin";
    auto make = [](const fs::path& file, mode_t mode) {
        pimu::test::write_text(file, "#!/bin/sh\n");
        ::chmod(file.c_str(), mode);
    };
    make(a / "plain", 0644);  // not executable: skipped
    make(b / "plain", 0755);
    make(local / "plain", 0755);
    make(local / "only-local", 0700);  // one execute bit is enough
    fs::create_directories(a / "folder");
    make(local / "folder", 0755);
    fs::create_symlink(b / "plain", a / "linked");

    const char* old_path = std::getenv("PATH");
    std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
    auto folders = procs::search_folders();
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[0], a);
    EXPECT_EQ(folders[1], b);
    EXPECT_EQ(folders[2], "/opt/homebrew/bin");
    EXPECT_EQ(folders[3], "/usr/local/bin");
    EXPECT_EQ(folders[4], local);

    struct Case {
        const char* name;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"plain", b / "plain"},   {"only-local", local / "only-local"}, {"folder", local / "folder"},
        {"linked", a / "linked"}, {"pimu-nowhere", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(procs::find_program(c.name), c.expected);
    }

    ::unsetenv("PATH");
    EXPECT_EQ(procs::search_folders().size(), 3u);
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(Child, StaysUnreapedUntilWaitedForSoItsGroupCanStillBeEnded) {
    // The child leaves a process in its group and exits; ended but not reaped, its id still names
    // it and its group, so ending the group reaches the leftover.
    auto started = procs::Child::start(sh("sleep 300 & echo $!; exit 3"), {.input = false, .output = true});
    ASSERT_TRUE(started) << started.error();
    auto child = *started;
    std::string line;
    char c;
    while (::read(child->output.get(), &c, 1) == 1 && c != '\n')
        line += c;
    pid_t leftover = std::stoi(line);
    while (!child->has_exited())
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::kill(child->pid(), 0), 0) << "reaped before wait()";

    child->kill_tree();
    EXPECT_EQ(child->wait().code(), 3);
    EXPECT_NE(::kill(child->pid(), 0), 0);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         ::kill(leftover, 0) == 0 && std::chrono::steady_clock::now() < until;) {
        ::waitpid(leftover, nullptr, WNOHANG);  // ours when this process is a subreaper
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::kill(leftover, 0), 0) << "the leftover still runs";
    child->kill_tree();  // reaped: does nothing
    EXPECT_EQ(child->wait().code(), 3);
}

TEST(Child, StreamsNotAskedForAreTheNullDevice) {
    auto started = procs::Child::start(sh("cat; echo err >&2; echo done"), {.input = false, .output = true});
    ASSERT_TRUE(started) << started.error();
    auto child = *started;
    EXPECT_LT(child->input.get(), 0);
    EXPECT_LT(child->error.get(), 0);
    auto out = pimu::sys::read_all(child->output.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "done\n");  // standard input was empty, the error output went nowhere
    EXPECT_TRUE(child->wait().success());
}

TEST(WriteToPipe, AGoneReaderIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto written = procs::write_to_pipe(fds[1], "hello");
    ::close(fds[1]);
    ASSERT_FALSE(written);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A variable the program sets for itself alone stays its own: what it runs gets the value the
// user gave (or none), whatever the program set since, also with a folder put first on PATH. One it
// set without replacing the user's is the user's.
TEST(ChildEnvironment, VariablesSetForThisProcessAloneAreNotHandedOn) {
    ::setenv("PIMU_TEST_USERS", "the user's", 1);
    ::unsetenv("PIMU_TEST_NEW");
    ::setenv("PIMU_TEST_KEPT", "kept", 1);
    procs::set_own_variable("PIMU_TEST_USERS", "ours");
    procs::set_own_variable("PIMU_TEST_NEW", "ours");
    procs::set_own_variable("PIMU_TEST_USERS", "ours again");
    procs::set_own_variable("PIMU_TEST_KEPT", "ours", false);
    EXPECT_STREQ(std::getenv("PIMU_TEST_USERS"), "ours again");
    EXPECT_STREQ(std::getenv("PIMU_TEST_NEW"), "ours");
    EXPECT_STREQ(std::getenv("PIMU_TEST_KEPT"), "kept");

    auto seen = [](const procs::Command& command) {
        std::string out = finished(procs::run_with_timeout(command, 30s, 1 << 20, patient)).out;
        std::vector<std::string> ours;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("PIMU_TEST_"))
                ours.push_back(line);
        std::ranges::sort(ours);
        return ours;
    };
    const std::vector<std::string> users{"PIMU_TEST_KEPT=kept", "PIMU_TEST_USERS=the user's"};
    EXPECT_EQ(seen({"env", {}}), users);
    EXPECT_EQ(seen({"env", {}, procs::environment_with_path_first("/opt/pimu-test")}), users);
}
