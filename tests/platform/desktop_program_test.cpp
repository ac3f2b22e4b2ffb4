// The built program on a desktop: `pimu` itself under Xvfb with a window manager and a private
// session bus, in a temporary HOME. A second launch, a global shortcut pressed with xdotool and
// the tray menu over D-Bus, each checked from outside as a user's desktop would see it.
#include <sys/wait.h>

#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::wait_until;

namespace {

const std::string program = std::string(pimu::test::binary_dir()) + "/pimu";
const std::string menu_path = "/org/ayatana/NotificationItem/nimbar/Menu";

std::string bus_call(const std::string& dest, const std::string& path, const std::string& method,
                     std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", dest,
                                  "--object-path", path,   "--method",  method,   "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
}

}  // namespace

class DesktopProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new pimu::test::TempHome();
        x = new pimu::test::XSession();
        bus = new pimu::test::SessionBus();
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        first = new pimu::test::Program({program}, home->path() / "first.out");
        ASSERT_TRUE(log_has("--- Pimu 1.0.0 started ---", 60s)) << read_text(home->path() / "first.out");
    }

    static void TearDownTestSuite() {
        delete first;
        first = nullptr;
        delete bus;
        delete x;
        delete home;
    }

    static std::string log() { return read_text(home->data() / "pimu.log"); }
    static bool log_has(std::string_view text, std::chrono::milliseconds limit = 10s) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }

    // The bus connection of the running program that exports the tray menu.
    static std::optional<std::string> tray_connection() {
        std::optional<std::string> found;
        wait_until(
            [&] {
                auto names =
                    bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
                std::regex unique("'(:[0-9.]+)'");
                for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
                    auto name = (*it)[1].str();
                    auto owner = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
                    if (owner.find(" " + std::to_string(first->pid()) + ",") == std::string::npos)
                        continue;
                    if (bus_call(name, menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label']"})
                            .find("Quit") != std::string::npos) {
                        found = name;
                        return true;
                    }
                }
                return false;
            },
            30s);
        return found;
    }

    // The id of the menu item with this label, as the tray host sees it.
    static std::optional<std::string> item_id(const std::string& connection, const std::string& label) {
        auto layout = bus_call(connection, menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "['label']"});
        std::smatch m;
        if (!std::regex_search(layout, m, std::regex("\\((\\d+), \\{'label': <'" + label + "'>")))
            return std::nullopt;
        return m[1].str();
    }
    static void click(const std::string& connection, const std::string& id) {
        bus_call(connection, menu_path, "com.canonical.dbusmenu.Event", {id, "'clicked'", "<0>", "0"});
    }

    static inline pimu::test::TempHome* home = nullptr;
    static inline pimu::test::XSession* x = nullptr;
    static inline pimu::test::SessionBus* bus = nullptr;
    static inline pimu::test::Program* first = nullptr;  // the running copy
};

TEST_F(DesktopProgramTest, SecondLaunchHandsItsShortcutToTheRunningCopyAndEnds) {
    int status = -1;
    run_tool({program, "--shortcut", "openChat"}, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(log_has("shortcut openChat"));
    EXPECT_TRUE(first->running()) << "the running copy ended";
}

// The menu entry the package installs names the program's windows by their class, so that the
// desktop shows the entry's name and icon for them.
TEST_F(DesktopProgramTest, EveryWindowGoesByTheClassTheMenuEntryNames) {
    const std::string entry =
        read_text(std::string(pimu::test::binary_dir()) + "/packaging/com.ostreldevs.pimu.desktop");
    std::smatch named;
    ASSERT_TRUE(std::regex_search(entry, named, std::regex("\nStartupWMClass=(.+)\n"))) << entry;
    std::vector<std::string> windows;
    const std::regex number("\\d+");
    ASSERT_TRUE(wait_until(
        [&] {
            auto ids = run_tool({"xdotool", "search", "--pid", std::to_string(first->pid())});
            windows.clear();
            for (std::sregex_iterator it(ids.begin(), ids.end(), number), end; it != end; ++it)
                windows.push_back(it->str());
            return !windows.empty();
        },
        30s));
    for (const auto& id : windows) {
        SCOPED_TRACE(id);
        EXPECT_EQ(run_tool({"xprop", "-id", id, "WM_CLASS"}),
                  "WM_CLASS(STRING) = \"pimu\", \"" + named[1].str() + "\"\n");
    }
}

TEST_F(DesktopProgramTest, GlobalShortcutPressedOnTheDesktopReachesItsAction) {
    // The shortcuts are registered at the end of setup, after the start line: press until heard.
    EXPECT_TRUE(wait_until(
        [&] {
            run_tool({"xdotool", "key", "ctrl+alt+a"});
            return log_has("shortcut goToAlert", 500ms);
        },
        30s))
        << log();
}

TEST_F(DesktopProgramTest, TrayIsExportedWithItsIconAndItsItemsAct) {
    auto connection = tray_connection();
    ASSERT_TRUE(connection) << "no tray menu of the program on the bus";
    for (const char* label : {"Open Pimu", "Weekly recap", "Wardrobe…", "Settings…", "Pause", "Quit"})
        EXPECT_TRUE(item_id(*connection, label)) << label;

    // The icon is the program's own picture, written where the tray host can read it.
    auto icon = bus_call(*connection, "/org/ayatana/NotificationItem/nimbar", "org.freedesktop.DBus.Properties.Get",
                         {"org.kde.StatusNotifierItem", "IconName"});
    auto icon_file = home->data() / "run" / "pimu-icon.png";
    EXPECT_NE(icon.find(icon_file.string()), std::string::npos) << icon;
    EXPECT_EQ(read_text(icon_file).substr(1, 3), "PNG");

    // Settings… shows the settings window, hidden until now.
    auto visible_settings = [] { return pimu::test::windows_named("^Settings"); };
    EXPECT_EQ(visible_settings(), std::vector<std::string>{});
    click(*connection, *item_id(*connection, "Settings…"));
    EXPECT_TRUE(wait_until([&] { return !visible_settings().empty(); }));

    // Quit ends the program with status 0, through the shutdown.
    click(*connection, *item_id(*connection, "Quit"));
    EXPECT_EQ(first->wait(60s), 0);
    EXPECT_FALSE(std::filesystem::exists(home->data() / "run" / "instance.sock"));
}
