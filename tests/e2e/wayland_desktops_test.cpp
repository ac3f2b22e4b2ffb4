// The real program on headless sessions of Debian's own Wayland compositors, used as their users
// use it, with the keyboard and the screen reached through the compositor's own means (sway:
// wtype and grim; sway draws the pointer into its screenshots). The island sits at the top centre
// of the screen, and on sway a key binding of the desktop's own, written as the Shortcuts page
// shows it, opens the chat while a Wayland-native window (pimu_changing_window) has the keyboard.
// A desktop that cannot run here is skipped with its reason. Screenshots go to build/screenshots/
// (wayland-<desktop>-*.png).
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pages/shortcuts.hpp"
#include "support/hook_client.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/wayland_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::test::read_text;
using pimu::test::wait_until;
using pimu::test::WaylandSession;
using Desktop = WaylandSession::Desktop;

namespace {

std::string desktop_name(const testing::TestParamInfo<Desktop>& info) {
    return std::string(WaylandSession::name(info.param));
}

void screenshot(const WaylandSession& session, const std::string& name) {
    if (session.desktop() != Desktop::sway)
        return;
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    // The session's user writes it where that user may; it is then copied into the build.
    auto own = session.dir() / "shot.png";
    session.run({"grim", own.string()});
    std::error_code ec;
    fs::copy_file(own, dir / ("wayland-sway-" + name + ".png"), fs::copy_options::overwrite_existing, ec);
}

// The program started in the session, with its data folder in `home`.
pimu::test::Program start_program(const WaylandSession& session, const pimu::test::TempHome& home) {
    return session.start({(fs::path(pimu::test::binary_dir()) / "pimu").string()}, home.path() / "pimu.out",
                         {{"PIMU_PAGE_CLOCK_RATE", "20"}});
}

std::string log_of(const pimu::test::TempHome& home) {
    return read_text(home.data() / "pimu.log") + read_text(home.path() / "pimu.out");
}

class WaylandDesktop : public testing::TestWithParam<Desktop> {};

// The island is an XWayland window, open (720 wide) or folded to its strip (240 wide), centred on
// the 1920-wide screen at its top (GNOME keeps it under its top bar).
TEST_P(WaylandDesktop, IslandSitsAtTheTopCentre) {
    const Desktop desktop = GetParam();
    if (auto why = WaylandSession::unavailable(desktop); !why.empty())
        GTEST_SKIP() << why;
    if (desktop != Desktop::gnome)
        GTEST_SKIP()
            << WaylandSession::name(desktop)
            << ": the island is a layer surface there, no X window (wayland_layer_surfaces_test shows its place)";
    pimu::test::TempHome home;
    WaylandSession session(desktop, home.path());
    auto program = start_program(session, home);
    std::string frame;
    EXPECT_TRUE(wait_until(
        [&] {
            auto id = session.run({"xdotool", "search", "--onlyvisible", "--name", "^Pimu$"});
            id = id.substr(0, id.find('\n'));
            frame = id.empty() ? "" : session.run({"xwininfo", "-id", id});
            return frame.find("Absolute upper-left X:  600") != std::string::npos ||
                   frame.find("Absolute upper-left X:  840") != std::string::npos;
        },
        120s))
        << frame << log_of(home) << session.log();
    EXPECT_TRUE(program.running()) << log_of(home);
}

// sway runs the line the Shortcuts page shows for its config; the running program opens the chat.
TEST_P(WaylandDesktop, DesktopKeyBindingOpensTheChatWhileAWaylandWindowHasTheKeyboard) {
    const Desktop desktop = GetParam();
    if (auto why = WaylandSession::unavailable(desktop); !why.empty())
        GTEST_SKIP() << why;
    if (desktop == Desktop::gnome)
        GTEST_SKIP() << "GNOME: adding the custom key bindings from the Shortcuts page is not built yet";
    if (desktop == Desktop::kde)
        GTEST_SKIP() << "KDE: the GlobalShortcuts portal is not used yet";
    for (const char* tool : {"grim", "wtype", "swaymsg"})
        if (!pimu::test::on_path(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";

    pimu::test::TempHome home;
    WaylandSession session(desktop, home.path());
    const fs::path bin = pimu::test::binary_dir();
    pimu::test::Program below = session.start({(bin / "tests" / "pimu_changing_window").string()},
                                              session.dir() / "below.out", {{"GDK_BACKEND", "wayland"}});
    auto program = start_program(session, home);
    ASSERT_TRUE(wait_until([&] { return fs::exists(home.data() / "run" / "instance.sock"); }, 120s)) << log_of(home);
    // The window below is Wayland's own and has the keyboard.
    ASSERT_TRUE(wait_until(
        [&] {
            auto tree = session.run({"swaymsg", "-t", "get_tree"});
            return tree.find("\"xdg_shell\"") != std::string::npos &&
                   tree.find("\"focused\": true") != std::string::npos;
        },
        60s))
        << session.run({"swaymsg", "-t", "get_tree"});

    auto hotkey = pimu::shortcuts::parse_keys("Ctrl+Alt+Space");
    ASSERT_TRUE(hotkey);
    auto lines = pimu::shortcuts::sway_config_lines({{"openChat", *hotkey}}, (bin / "pimu").string() + " --shortcut");
    ASSERT_EQ(lines.size(), 1u);
    // After "--": the command's own options are not swaymsg's.
    std::vector<std::string> command{"swaymsg", "--"};
    std::istringstream words(lines[0]);
    for (std::string word; words >> word;)
        command.push_back(word);
    int status = -1;
    auto answer = session.run(command, &status);
    ASSERT_EQ(status, 0) << lines[0] << "\n" << answer;

    session.run({"wtype", "-M", "ctrl", "-M", "alt", "-k", "space", "-m", "alt", "-m", "ctrl"});
    EXPECT_TRUE(pimu::test::wait_for_log(home.data(), "shortcut openChat", 60s)) << log_of(home) << session.log();
    screenshot(session, "chat");
    EXPECT_TRUE(program.running()) << log_of(home);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandDesktop, testing::Values(Desktop::sway, Desktop::gnome, Desktop::kde),
                         desktop_name);

}  // namespace
