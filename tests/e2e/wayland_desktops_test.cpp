// The real program on headless sessions of Debian's own Wayland compositors, used as their users
// use it, with the keyboard and the screen reached through the compositor's own means (sway:
// wtype and grim; sway draws the pointer into its screenshots). The island sits at the top centre
// of the screen, and on sway a key binding of the desktop's own, written as the Shortcuts page
// shows it, opens the chat while a Wayland-native window (pimu_changing_window) has the keyboard.
// On GNOME the shortcuts are GNOME's own custom key bindings, as the Shortcuts page adds them, run
// by its settings daemon while a Wayland-native window has the keyboard, with keys and pointer
// given through mutter's remote desktop. On KDE they go through its GlobalShortcuts portal, with
// keys pressed through KWin's fake input (pimu_kwin_hands).
// A desktop that cannot run here is skipped with its reason. Screenshots go to build/screenshots/
// (wayland-<desktop>-*.png).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pages/shortcuts.hpp"
#include "support/desktop/mutter_input.hpp"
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
        GTEST_SKIP() << "GNOME runs its own key bindings: see GnomeDesktop.*";
    if (desktop == Desktop::kde)
        GTEST_SKIP() << "KDE runs the shortcuts through its GlobalShortcuts portal: see KdeDesktop.*";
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

// KDE: the program's shortcuts go to the desktop through its GlobalShortcuts portal and are filed
// under "pimu" in KDE's shortcut settings, where the user has given the chat Ctrl+Alt+Space (the
// keys in KDE's settings win over the program's). Those keys, pressed
// through KWin's own input while a Wayland-native window has the keyboard, open the chat.
TEST(KdeDesktop, PortalShortcutOpensTheChatWhileAWaylandWindowHasTheKeyboard) {
    if (auto why = WaylandSession::unavailable(Desktop::kde); !why.empty())
        GTEST_SKIP() << why;
    const fs::path bin = pimu::test::binary_dir();
    const auto hands = bin / "tests" / "pimu_kwin_hands";
    if (!fs::exists(hands))
        GTEST_SKIP() << "pimu_kwin_hands was not built: it needs KWin's fake-input protocol (plasma-wayland-protocols)";
    if (!fs::exists("/usr/libexec/xdg-desktop-portal"))
        GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/install-deps installs it)";

    pimu::test::TempHome home;
    fs::create_directories(home.path() / ".config");
    pimu::test::write_text(home.path() / ".config" / "kglobalshortcutsrc",
                           "[pimu]\n_k_friendly_name=Pimu\nopenChat=Ctrl+Alt+Space,none,openChat\n");
    WaylandSession session(Desktop::kde, home.path());
    pimu::test::Program below = session.start({(bin / "tests" / "pimu_changing_window").string(), "--maximized"},
                                              session.dir() / "below.out", {{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(
        wait_until([&] { return read_text(session.dir() / "below.out").find("focused") != std::string::npos; }, 60s))
        << session.log();
    auto program = start_program(session, home);
    ASSERT_TRUE(wait_until(
        [&] {
            return log_of(home).find("shortcuts bound through the desktop's GlobalShortcuts portal") !=
                   std::string::npos;
        },
        120s))
        << log_of(home) << read_text(session.dir() / "bus.log");

    session.run({hands.string(), "keys", "29", "56", "57"});  // Ctrl, Alt, Space
    EXPECT_TRUE(pimu::test::wait_for_log(home.data(), "shortcut openChat", 60s))
        << log_of(home) << read_text(session.dir() / "bus.log");
    EXPECT_TRUE(program.running()) << log_of(home);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandDesktop, testing::Values(Desktop::sway, Desktop::gnome, Desktop::kde),
                         desktop_name);

// ---- GNOME -----------------------------------------------------------------------------------------

const fs::path media_keys = "/usr/libexec/gsd-media-keys";
constexpr const char* key_list_schema = "org.gnome.settings-daemon.plugins.media-keys";

// A GNOME session whose shell has started, with keys and pointer through mutter's remote desktop.
class GnomeDesktop : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = WaylandSession::unavailable(Desktop::gnome); !why.empty())
            GTEST_SKIP() << why;
        m_session.emplace(Desktop::gnome, m_home.path());
        ASSERT_TRUE(wait_until([&] { return session().log().find("GNOME Shell started") != std::string::npos; }, 120s))
            << session().log();
        m_input.emplace(session().value("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_TRUE(pimu::test::leave_overview(session(), input(), 120s)) << session().log();
    }

    WaylandSession& session() { return *m_session; }
    pimu::test::MutterInput& input() { return *m_input; }
    const pimu::test::TempHome& home() const { return m_home; }
    // A maximized Wayland-native window, once it has the keyboard; it says "changed N" when clicked.
    void start_below(const fs::path& out, std::optional<pimu::test::Program>& below) {
        below.emplace(session().start(
            {(fs::path(pimu::test::binary_dir()) / "tests" / "pimu_changing_window").string(), "--maximized"}, out,
            {{"GDK_BACKEND", "wayland"}}));
        ASSERT_TRUE(wait_until([&] { return read_text(out).find("focused") != std::string::npos; }, 60s))
            << read_text(out) << session().log();
    }
    // A click at (x, y) presses the window below that start_below started. mutter gives the
    // pointer to the window under it a moment after it moved: a click before then goes where the
    // pointer was, so the click is repeated until the window says it was pressed.
    bool click_reaches_below(const fs::path& out, double x, double y) {
        input().move_to(x, y);
        return wait_until(
            [&] {
                input().click();
                return wait_until([&] { return read_text(out).find("changed 1") != std::string::npos; }, 2s);
            },
            60s);
    }
    std::string custom_key_bindings() {
        auto list = session().run({"gsettings", "get", key_list_schema, "custom-keybindings"});
        return list.substr(0, list.find('\n'));
    }

private:
    pimu::test::TempHome m_home;
    std::optional<WaylandSession> m_session;
    std::optional<pimu::test::MutterInput> m_input;
};

// The user's own custom shortcut stays as it is throughout; the program adds nothing by itself.
// Added as the Shortcuts page's button adds it, Ctrl+Alt+Space pressed while a Wayland-native
// window has the keyboard makes GNOME's settings daemon run `pimu --shortcut openChat`, and the
// running program opens the chat. Removed again, only the user's own is left.
TEST_F(GnomeDesktop, KeyBindingAddedFromTheShortcutsPageOpensTheChatOverAWaylandWindow) {
    if (!fs::exists(media_keys))
        GTEST_SKIP() << media_keys << " is not installed (scripts/install-deps installs gnome-settings-daemon)";
    const fs::path bin = pimu::test::binary_dir();
    const std::string users = "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/']";
    int status = -1;
    session().run({"gsettings", "set", key_list_schema, "custom-keybindings", users}, &status);
    ASSERT_EQ(status, 0);
    // GNOME's settings daemon grabs the custom shortcuts' keys through the shell and runs them.
    pimu::test::Program daemon = session().start({media_keys.string()}, session().dir() / "media-keys.log");
    auto program = start_program(session(), home());
    ASSERT_TRUE(wait_until([&] { return fs::exists(home().data() / "run" / "instance.sock"); }, 120s))
        << log_of(home());

    // The window below is Wayland's own and has the keyboard.
    const fs::path below_out = session().dir() / "below.out";
    pimu::test::Program below =
        session().start({(bin / "tests" / "pimu_changing_window").string()}, below_out, {{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(wait_until([&] { return read_text(below_out).find("focused") != std::string::npos; }, 60s))
        << read_text(below_out) << session().log();
    EXPECT_EQ(custom_key_bindings(), users) << "nothing is added unasked";
    EXPECT_EQ(log_of(home()).find("GNOME's keyboard settings"), std::string::npos) << log_of(home());

    auto added = session().run({(bin / "tests" / "pimu_desktop_key_bindings").string(), "add",
                                (bin / "pimu").string() + " --shortcut", "openChat=Ctrl+Alt+Space"},
                               &status);
    ASSERT_EQ(status, 0) << added;
    // The user's own binding stays first; the running program may add its other actions' bindings
    // beside this one as soon as it sees Pimu's there.
    EXPECT_TRUE(custom_key_bindings().starts_with(users.substr(0, users.size() - 1) + ", ")) << custom_key_bindings();
    EXPECT_NE(custom_key_bindings().find("/custom-keybindings/pimu-openChat/'"), std::string::npos)
        << custom_key_bindings();

    // The daemon grabs the new binding's keys once it has read it: pressed until the program says.
    const std::vector<std::uint32_t> ctrl_alt_space{0xffe3, 0xffe9, 0x20};
    EXPECT_TRUE(wait_until(
        [&] {
            input().press(ctrl_alt_space);
            return pimu::test::wait_for_log(home().data(), "shortcut openChat", 2s);
        },
        90s))
        << log_of(home()) << read_text(session().dir() / "media-keys.log");
    screenshot(session(), "gnome-chat");

    auto removed = session().run({(bin / "tests" / "pimu_desktop_key_bindings").string(), "remove"}, &status);
    ASSERT_EQ(status, 0) << removed;
    EXPECT_EQ(custom_key_bindings(), users);
    EXPECT_TRUE(program.running()) << log_of(home());
}

// Without a StatusNotifier host (GNOME as it comes) the program says its tray's items are on the
// island; with GNOME's AppIndicator extension turned on, the icon is shown and registered.
TEST_F(GnomeDesktop, TrayItemsGoToTheIslandOnlyWhileNothingShowsTheTrayIcon) {
    const std::string extension = "ubuntu-appindicators@ubuntu.com";
    {
        auto program = start_program(session(), home());
        EXPECT_TRUE(pimu::test::wait_for_log(
            home().data(),
            "tray: nothing on this desktop shows the tray icon — the island's quick settings offer its items", 120s))
            << log_of(home());
        program.end();
    }
    if (!fs::exists("/usr/share/gnome-shell/extensions/" + extension))
        GTEST_SKIP() << "gnome-shell-extension-appindicator is not installed (scripts/install-deps installs it)";
    int status = -1;
    auto enabled = session().run({"gnome-extensions", "enable", extension}, &status);
    ASSERT_EQ(status, 0) << enabled;
    auto watcher = [&](const char* property) {
        return session().run({"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                              "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                              "org.kde.StatusNotifierWatcher", property});
    };
    ASSERT_TRUE(
        wait_until([&] { return watcher("IsStatusNotifierHostRegistered").find("true") != std::string::npos; }, 60s))
        << watcher("IsStatusNotifierHostRegistered") << session().log();

    auto program = start_program(session(), home());
    EXPECT_TRUE(pimu::test::wait_for_log(home().data(), "tray: the desktop shows the tray icon", 120s))
        << log_of(home());
    EXPECT_TRUE(
        wait_until([&] { return watcher("RegisteredStatusNotifierItems").find("/") != std::string::npos; }, 60s))
        << watcher("RegisteredStatusNotifierItems");
    EXPECT_TRUE(program.running()) << log_of(home());
}

// The island's X window on the session's XWayland: its frame as xwininfo tells it.
struct XFrame {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<XFrame> frame_of(const WaylandSession& session, const std::string& id) {
    auto info = session.run({"xwininfo", "-id", id});
    XFrame f;
    auto field = [&](const std::string& name, int& out) {
        auto at = info.find(name);
        if (at == std::string::npos)
            return false;
        out = std::stoi(info.substr(at + name.size()));
        return true;
    };
    if (!field("Absolute upper-left X:", f.x) || !field("Absolute upper-left Y:", f.y) || !field("Width:", f.width) ||
        !field("Height:", f.height))
        return std::nullopt;
    return f;
}

// The program's shown X windows (the island first, then the pet).
std::vector<std::string> program_windows(const WaylandSession& session) {
    std::istringstream ids(session.run({"xdotool", "search", "--onlyvisible", "--name", "^Pimu$"}));
    std::vector<std::string> found;
    for (std::string id; std::getline(ids, id);)
        if (!id.empty())
            found.push_back(id);
    return found;
}

std::optional<XFrame> island_frame(const WaylandSession& session) {
    auto ids = program_windows(session);
    return ids.empty() ? std::nullopt : frame_of(session, ids.front());
}

// A window of the program as the user sees it (XWayland's own copy of it), saved as
// build/screenshots/wayland-gnome-<name>.png; answers the file.
fs::path window_screenshot(const WaylandSession& session, const std::string& id, const std::string& name) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    auto file = dir / ("wayland-gnome-" + name + ".png");
    if (!id.empty())
        session.run({"import", "-window", id, file.string()});
    return file;
}

void island_screenshot(const WaylandSession& session, const std::string& name) {
    auto ids = program_windows(session);
    (void)window_screenshot(session, ids.empty() ? "" : ids.front(), name);
}

// GNOME ignores an X window's input shape: the island's window is only what it draws. Folded it
// is the strip at the top centre; a hook event from the real pimu-hook peeks it as a bar narrower
// than the open island, its window just that bar, still at the top centre, over a maximized
// Wayland-native window. A click beside the bar reaches that window; the pointer on the bar opens
// the island.
TEST_F(GnomeDesktop, IslandWindowIsOnlyWhatItDraws) {
    const fs::path below_out = session().dir() / "below.out";
    std::optional<pimu::test::Program> below;
    ASSERT_NO_FATAL_FAILURE(start_below(below_out, below));
    auto program = start_program(session(), home());
    ASSERT_TRUE(pimu::test::wait_for_log(
        home().data(), "island: on GNOME's Wayland the island's window is sized to what it draws", 120s))
        << log_of(home());

    // Folded after its greeting: the strip, at the top centre (GNOME keeps it under its top bar).
    std::optional<XFrame> frame;
    ASSERT_TRUE(wait_until(
        [&] {
            frame = island_frame(session());
            return frame && frame->width == 240 && frame->height == 6 && frame->x == (1920 - 240) / 2;
        },
        120s))
        << (frame ? std::to_string(frame->width) + "x" + std::to_string(frame->height) : "no island") << log_of(home());
    const int top = frame->y;

    // A prompt from a coding agent, through the real hook program: the island peeks as its bar.
    ASSERT_TRUE(wait_until([&] { return fs::exists(home().data() / "bin" / "pimu-hook"); }, 60s)) << log_of(home());
    auto hook =
        pimu::test::run_child(session().command({(home().data() / "bin" / "pimu-hook").string(), "UserPromptSubmit"}),
                              R"({"session_id":"gnome-1","cwd":"/tmp/gnome-project","prompt":"Tidy the build"})");
    ASSERT_EQ(hook.status, 0);
    ASSERT_TRUE(wait_until(
        [&] {
            frame = island_frame(session());
            return frame && frame->width > 240 && frame->width < 720 && frame->height > 6 && frame->height < 420;
        },
        60s))
        << (frame ? std::to_string(frame->width) + "x" + std::to_string(frame->height) : "no island") << log_of(home());
    EXPECT_EQ(frame->x, (1920 - frame->width) / 2);
    EXPECT_EQ(frame->y, top);
    island_screenshot(session(), "peek");
    const XFrame bar = *frame;

    // A click beside the bar, where the open island's window would have taken it, presses the
    // button of the Wayland-native window below.
    EXPECT_TRUE(click_reaches_below(below_out, bar.x - 40, bar.y + bar.height / 2.0))
        << read_text(below_out) << log_of(home());

    // The pointer resting on the bar's top row (the folded strip's too) opens the island, its
    // window still what it draws at the top centre (it grows in steps, each placed as it is sized).
    input().move_to(bar.x + bar.width / 2.0, bar.y + 2);
    EXPECT_TRUE(wait_until(
        [&] {
            frame = island_frame(session());
            return frame && frame->width > bar.width && frame->height > bar.height && frame->width < 720 &&
                   frame->x == (1920 - frame->width) / 2 && frame->y == top;
        },
        60s))
        << (frame ? std::to_string(frame->width) + "x" + std::to_string(frame->height) + " at " +
                        std::to_string(frame->x) + "," + std::to_string(frame->y)
                  : "no island")
        << log_of(home());
    island_screenshot(session(), "open");

    EXPECT_TRUE(program.running()) << log_of(home());
}

// The pet's saved spot (its whole window's top-left corner) and that window's size.
constexpr int pet_x = 1400, pet_y = 600, pet_box = 120;

// Where the pet's bright body lies in a screenshot of its window (light pixels; what is clear
// around it comes out black): ImageMagick's bounding box of what is left after a threshold.
std::optional<XFrame> bright_area(const WaylandSession& session, const fs::path& shot) {
    auto box = session.run({"convert", shot.string(), "-alpha", "off", "-colorspace", "gray", "-threshold", "60%",
                            "-format", "%@", "info:"});
    XFrame f;
    if (std::sscanf(box.c_str(), "%dx%d+%d+%d", &f.width, &f.height, &f.x, &f.y) != 4)
        return std::nullopt;
    return f;
}

// GNOME ignores an X window's input shape: the pet's window is only the pet it draws. Over a
// maximized Wayland-native window the pet stands at its saved spot: its window is a part of the
// 120 by 120 box at the spot, and the pet's body is drawn where the whole box would show it, in
// the middle of the box across. A click inside the box but beside the pet presses the window
// below; a double-click on the pet reaches it and sends it home.
TEST_F(GnomeDesktop, PetStandsAtItsSavedSpot) {
    pimu::test::write_text(home().data() / "settings.json", R"({"desktopPudlet": {"onDesktop": true, "spot": {"x": )" +
                                                                std::to_string(pet_x) + R"(, "y": )" +
                                                                std::to_string(pet_y) + R"(, "space": "screen"}}})");
    const fs::path below_out = session().dir() / "below.out";
    std::optional<pimu::test::Program> below;
    ASSERT_NO_FATAL_FAILURE(start_below(below_out, below));
    auto program = start_program(session(), home());
    ASSERT_TRUE(pimu::test::wait_for_log(
        home().data(), "desktop Pudlet: on GNOME's Wayland the pet's window is sized to the pet it draws", 120s))
        << log_of(home());

    // It may fly there from where it first shows; landed, its window is the part of the box the
    // pet is drawn in.
    std::string id;
    std::optional<XFrame> pet;
    auto inside_box = [](const XFrame& f) {
        return f.x >= pet_x && f.y >= pet_y && f.x + f.width <= pet_x + pet_box && f.y + f.height <= pet_y + pet_box &&
               f.width < pet_box;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& one : program_windows(session()))
                if (auto f = frame_of(session(), one); f && inside_box(*f) && f->width > 6 && f->height > 6) {
                    id = one;
                    pet = f;
                    return true;
                }
            return false;
        },
        120s))
        << (pet ? std::to_string(pet->x) + "," + std::to_string(pet->y) : "no pet window") << "\n"
        << log_of(home());

    // The body is drawn inside the window, in the middle of the box across, whatever part of the
    // box the window is (looked at with the pointer on the pet, which keeps it awake, until a frame
    // shows it so).
    std::string seen;
    auto drawn_in_the_middle = [&](const XFrame& box, const std::string& name) {
        input().move_to(box.x + pet_box / 2.0, box.y + pet_box / 2.0);
        return wait_until([&] {
            pet = frame_of(session(), id);
            auto body = pet ? bright_area(session(), window_screenshot(session(), id, name)) : std::nullopt;
            if (!body)
                return false;
            double middle = pet->x + body->x + body->width / 2.0;
            seen = "window " + std::to_string(pet->x) + "," + std::to_string(pet->y) + " " +
                   std::to_string(pet->width) + "x" + std::to_string(pet->height) + ", body " +
                   std::to_string(body->x) + "," + std::to_string(body->y) + " " + std::to_string(body->width) + "x" +
                   std::to_string(body->height);
            return body->x > 0 && body->y > 0 && body->x + body->width < pet->width &&
                   body->y + body->height < pet->height && body->width > pet_box / 3 &&
                   std::abs(middle - (box.x + pet_box / 2.0)) <= 6;
        });
    };
    EXPECT_TRUE(drawn_in_the_middle({pet_x, pet_y, pet_box, pet_box}, "pet")) << seen;

    // A click in the box's bottom-left corner, beside the pet (what it throws up, letters and
    // sweat, rises), where the whole box's window would have taken it, presses the window below.
    EXPECT_TRUE(click_reaches_below(below_out, pet_x + 3, pet_y + pet_box - 4))
        << read_text(below_out) << log_of(home());

    // A drag with the real pointer carries the pet away (pressed again where it stands while mutter
    // gave the press to the window where the pointer was); dropped, it stands at its new spot, its
    // window again a part of the box there with the body in the middle of the box across.
    auto spot = [&]() -> std::optional<XFrame> {
        auto settings = nlohmann::json::parse(read_text(home().data() / "settings.json"), nullptr, false);
        if (settings.is_discarded() || !settings["desktopPudlet"]["spot"].is_object())
            return std::nullopt;
        const auto& s = settings["desktopPudlet"]["spot"];
        return XFrame{int(std::lround(s.value("x", 0.0))), int(std::lround(s.value("y", 0.0))), pet_box, pet_box};
    };
    std::optional<XFrame> box = XFrame{pet_x, pet_y, pet_box, pet_box};
    EXPECT_TRUE(wait_until(
        [&] {
            input().move_to(box->x + pet_box / 2.0, box->y + pet_box / 2.0);
            input().button(true);
            for (int step = 0; step < 20; ++step)
                input().move_by(-10, -5);
            input().button(false);
            return wait_until(
                [&] {
                    if (auto now = spot())
                        box = now;
                    return box->x < pet_x - 20 && box->y < pet_y - 10;
                },
                5s);
        },
        60s))
        << read_text(home().data() / "settings.json") << log_of(home());
    EXPECT_TRUE(wait_until([&] {
        pet = frame_of(session(), id);
        return pet && pet->x >= box->x && pet->y >= box->y && pet->x + pet->width <= box->x + pet_box &&
               pet->y + pet->height <= box->y + pet_box && pet->width < pet_box;
    })) << (pet ? std::to_string(pet->x) + "," + std::to_string(pet->y) : "no pet window")
        << " for the spot " << box->x << "," << box->y;
    EXPECT_TRUE(drawn_in_the_middle(*box, "pet-dropped")) << seen;

    // A double-click on the pet reaches it: it goes home, and its window with it.
    input().move_to(box->x + pet_box / 2.0, box->y + pet_box / 2.0);
    EXPECT_TRUE(wait_until(
        [&] {
            input().click();
            input().click();
            return wait_until(
                [&] {
                    auto ids = program_windows(session());
                    return std::find(ids.begin(), ids.end(), id) == ids.end();
                },
                3s);
        },
        60s))
        << log_of(home());

    EXPECT_TRUE(program.running()) << log_of(home());
}

}  // namespace
