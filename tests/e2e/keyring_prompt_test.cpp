// The real program on a desktop whose keyring asks for a password nobody gives, under Xvfb with
// openbox in a temporary HOME: GNOME Keyring on a private session bus, its system prompter a
// stand-in that takes each prompt and never answers it, and the phone link on. The program must
// come up (the island shows, the phone link listens) and end on SIGTERM while a prompt is open.
#include <csignal>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_net.hpp"
#include "support/program.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/unanswered_keyring.hpp"
#include "support/x_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::UnansweredKeyring;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path program_path = fs::path(pimu::test::binary_dir()) / "pimu";

struct Case {
    const char* name;
    UnansweredKeyring::State state;
    // Where the phone link's certificate ends up: the file, or nowhere (the locked keyring keeps
    // it from being read or stored).
    bool key_in_file;
};

}  // namespace

class KeyringPrompt : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!pimu::test::XSession::installed())
            GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
        for (const char* tool : {"openbox", "xdotool", "dbus-daemon"})
            if (!pimu::test::on_path(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        if (auto tool = UnansweredKeyring::missing_tool(); !tool.empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        // The phone link listens on its fixed port: in a network of the test's own it meets no other.
        if (!pimu::test::enter_loopback_only_network())
            GTEST_SKIP() << "no network namespace of our own here";
        home.emplace();
        x.emplace();
        bus.emplace();
        ASSERT_FALSE(bus->address().empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        keyring.emplace(GetParam().state);
        ASSERT_EQ(keyring->error(), "");
        write_text(home->data() / "settings.json", Json{{"phoneLink", true}}.dump());
    }
    void TearDown() override {
        program.reset();
        keyring.reset();
        bus.reset();
        x.reset();
        home.reset();
    }

    [[nodiscard]] std::string log() const { return read_text(home->data() / "pimu.log"); }
    [[nodiscard]] std::string output() const { return read_text(home->path() / "pimu.out"); }

    std::optional<pimu::test::TempHome> home;
    std::optional<pimu::test::XSession> x;
    std::optional<pimu::test::SessionBus> bus;
    std::optional<UnansweredKeyring> keyring;
    std::optional<Program> program;
};

TEST_P(KeyringPrompt, ComesUpAndEndsOnSigtermWhileThePromptWaits) {
    program.emplace(std::vector<std::string>{program_path.string()},
                    Program::Options{.output = home->path() / "pimu.out"});
    ASSERT_FALSE(pimu::test::visible_window("^Pimu$", 120s).empty()) << output() << log();
    if (GetParam().key_in_file) {
        // No keyring to store in: the keys go to the file, and the link listens.
        ASSERT_TRUE(wait_until([&] { return log().find("phone link: listening on port") != std::string::npos; }, 120s))
            << log();
        auto secrets = Json::parse(read_text(home->data() / "secrets.json"), nullptr, false);
        EXPECT_TRUE(secrets.is_object() && secrets.contains("phone-link-cert")) << secrets;
        EXPECT_EQ(keyring->prompts_opened(), 0);
    } else {
        // The link's start waits on the password prompt, off the main thread.
        ASSERT_TRUE(wait_until([&] { return keyring->prompts_opened() >= 1; }, 120s)) << log();
    }

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    auto code = program->wait(120s);
    ASSERT_TRUE(code) << "the program did not end on SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << output() << log();
}

INSTANTIATE_TEST_SUITE_P(Keyrings, KeyringPrompt,
                         ::testing::Values(Case{"NoDefaultKeyring", UnansweredKeyring::State::NoDefault, true},
                                           Case{"LockedKeyring", UnansweredKeyring::State::Locked, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
