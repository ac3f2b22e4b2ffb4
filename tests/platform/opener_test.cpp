#include "platform/opener.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/procs.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls until `done` holds, for at most a generous limit.
bool wait_until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string field(const std::string& status, const std::string& name) {
    auto at = status.find(name + ":");
    if (at == std::string::npos)
        return {};
    auto start = status.find_first_not_of(" \t", at + name.size() + 1);
    return status.substr(start, status.find('\n', start) - start);
}

}  // namespace

// The started program is cut loose from us: its own session, /dev/null for its standard streams,
// none of our other descriptors, no blocked or ignored signals; and it is reaped when it ends.
TEST(StartDetachedTest, TheProgramRunsInASessionOfItsOwnWithNothingOfOursAndIsReaped) {
    pimu::test::TempHome home;
    const fs::path out = home.path() / "out";
    // A descriptor of ours without close-on-exec, and signals blocked and ignored here.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t block, saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);
    auto saved_usr1 = ::signal(SIGUSR1, SIG_IGN);

    // The shell reports its process id, then becomes a sleeper that this test looks at and ends.
    const std::string script = "echo $$ > '" + out.string() + ".part' && mv '" + out.string() + ".part' '" +
                               out.string() + "' && exec sleep 600";
    auto started = pimu::platform::start_detached("sh", {"-c", script});

    ::signal(SIGUSR1, saved_usr1);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    const pid_t pid = std::stoi(pimu::test::read_text(out));
    const fs::path proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(wait_until([&] { return pimu::test::read_text(proc / "cmdline").starts_with("sleep"); }));

    std::string stat = pimu::test::read_text(proc / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, std::to_string(pid)) << stat;
    // The sleeper opens files of its own for a moment as it starts (locale data); a descriptor of
    // ours would stay open for good.
    std::vector<std::string> fds;
    auto only_standard_streams = [&] {
        fds.clear();
        std::error_code ec;
        for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec))
            fds.push_back(it->path().filename().string());
        std::sort(fds.begin(), fds.end());
        return fds == std::vector<std::string>{"0", "1", "2"};
    };
    EXPECT_TRUE(wait_until(only_standard_streams)) << ::testing::PrintToString(fds);
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << fd;
    std::string status = pimu::test::read_text(proc / "status");
    // The C library's own signals (32 and 33) cannot be reset by a spawn; every other one is.
    const auto mask = [&](const char* name) { return std::stoull(field(status, name), nullptr, 16) & ~0x180000000ull; };
    EXPECT_EQ(mask("SigBlk"), 0u) << status;
    EXPECT_EQ(mask("SigIgn"), 0u) << status;

    // Once it ends nothing of it stays behind, not even a zombie.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); })) << "process " << pid << " was not reaped";
}

TEST(StartDetachedTest, AMissingProgramIsAnError) {
    pimu::test::TempHome home;
    auto missing = pimu::platform::start_detached("pimu-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    auto absent = pimu::platform::start_detached(home.path() / "absent", {});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "No such file or directory");
}

// A variable the program set for itself alone is not handed to what it starts.
TEST(StartDetachedTest, TheProgramGetsTheUsersEnvironment) {
    pimu::test::TempHome home;
    const fs::path out = home.path() / "env";
    ::unsetenv("PIMU_TEST_OWN");
    ::setenv("PIMU_TEST_USERS", "the user's", 1);
    pimu::procs::set_own_variable("PIMU_TEST_OWN", "ours");
    pimu::procs::set_own_variable("PIMU_TEST_USERS", "ours");
    auto started = pimu::platform::start_detached(
        "sh", {"-c", "env > '" + out.string() + ".part' && mv '" + out.string() + ".part' '" + out.string() + "'"});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    const std::string env = pimu::test::read_text(out);
    EXPECT_EQ(env.find("PIMU_TEST_OWN="), std::string::npos) << env;
    EXPECT_NE(env.find("\nPIMU_TEST_USERS=the user's\n"), std::string::npos) << env;
}
