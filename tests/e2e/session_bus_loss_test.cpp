// The real program on a desktop whose session bus goes away under it (its daemon killed), under
// Xvfb with openbox in a temporary HOME, GNOME Keyring on that bus: Pimu goes on serving the coding agents' hook
// socket, says in its log why the tray and the keyring are gone, and still ends cleanly on SIGTERM, saying why.
#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hook_paths.hpp"
#include "e2e/keyring_desktop.hpp"
#include "support/hook_client.hpp"
#include "support/program.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::wait_for_log;

TEST(SessionBusLoss, HooksAreStillServedAndTheLogSaysWhy) {
    if (auto tool = pimu::test::KeyringDesktop::missing_tool({}); !tool.empty())
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    pimu::test::KeyringDesktop desktop;
    ASSERT_EQ(desktop.error(), "");
    const auto& home = desktop.home();
    const auto data = home.data();
    auto log = [&] { return read_text(data / "pimu.log"); };

    Program program({(fs::path(pimu::test::binary_dir()) / "pimu").string()},
                    Program::Options{.output = home.path() / "pimu.out"});
    ASSERT_TRUE(wait_for_log(data, "--- Pimu 1.0.0 started ---", 120s)) << log();
    const std::string socket = pimu::hook_paths::socket_path().string();
    ASSERT_TRUE(pimu::test::wait_until([&] { return pimu::test::can_connect(socket); }, 60s)) << log();

    ASSERT_TRUE(desktop.bus().end());
    ASSERT_TRUE(
        pimu::test::wait_until([&] { return log().find("session bus: the bus went away") != std::string::npos; }, 60s))
        << log();
    EXPECT_TRUE(program.running()) << read_text(home.path() / "pimu.out") << log();

    // An agent's hook still reaches the island.
    (void)pimu::test::exchange(socket, R"({"hook_event_name":"Notification","session_id":"after-the-bus"})"
                                       "\n");
    EXPECT_TRUE(wait_for_log(data, "hook Notification", 30s)) << log();

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    auto code = program.wait(120s);
    ASSERT_TRUE(code) << "the program did not end on SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << read_text(home.path() / "pimu.out") << log();
    EXPECT_TRUE(wait_for_log(data, "received SIGTERM — stopping", 1s)) << log();
}
