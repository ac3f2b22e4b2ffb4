// The screen tools on GNOME (and KDE, where it can run here) under Wayland through the desktop's
// own services, called as the program calls them: a headless gnome-shell with Debian's
// xdg-desktop-portal and its GNOME backend on the session's private bus, and a Wayland-native GTK
// window (pimu_typing_window) of one known colour with a text field that reports what it receives.
// The portal asks the user once whether apps may take screenshots; the test gives that answer ahead
// where the portal keeps it (the permission store, table "screenshot", the entry of apps outside
// a sandbox, whose id is empty): first no, then yes, and at the end none (GNOME's dialog then
// waits for the user, and the call gives up at its limit).
#include <gtest/gtest.h>

#include <png.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "agent/dispatcher.hpp"
#include "agent/screen_image.hpp"
#include "core/app_handle.hpp"
#include "platform/linux/app_windows.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/computer.hpp"
#include "platform/linux/portal_screenshot.hpp"
#include "platform/linux/remote_input.hpp"
#include "platform/linux/screen_parts.hpp"
#include "support/agent_env.hpp"
#include "support/child_lines.hpp"
#include "support/desktop/jpeg_picture.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/wayland_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::agent {
namespace {

using test::WaylandSession;

constexpr std::uint32_t kColour = 0x20a060;  // the typing window's
constexpr auto kLimit = 60s;

// Why the portal cannot run here, or empty.
std::string portal_missing() {
    for (const char* program : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome",
                                "/usr/libexec/xdg-permission-store"})
        if (!fs::exists(program))
            return std::string(program) + " is not installed (scripts/install-deps installs it)";
    return {};
}

// The PNG's pixels as RGB, for a file the user's screenshot wrote.
std::expected<test::Picture, std::string> read_png(const fs::path& file) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str()))
        return std::unexpected(std::string(png.message));
    png.format = PNG_FORMAT_RGB;
    test::Picture picture{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    picture.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, picture.rgb.data(), 0, nullptr))
        return std::unexpected(std::string(png.message));
    return picture;
}

// Every PNG file under `dir`.
std::vector<fs::path> pngs_in(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".png")
            found.push_back(it->path());
    return found;
}

// Reads on until the line is exactly `line`.
bool lines_until_exactly(test::ChildLines& lines, const std::string& line) {
    while (auto next = lines.next(kLimit))
        if (*next == line)
            return true;
    return false;
}

// Sets the one-time answer to "may apps take screenshots?" as the portal keeps it.
void answer_screenshots_in(const WaylandSession& session, const char* answer) {
    int status = -1;
    auto out = session.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore",
                            "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method",
                            "org.freedesktop.impl.portal.PermissionStore.SetPermission", "screenshot", "true",
                            "screenshot", "", std::string("['") + answer + "']"},
                           &status);
    ASSERT_EQ(status, 0) << out;
}

struct GnomeTools : testing::Test {
    void SetUp() override {
        if (auto why = WaylandSession::unavailable(WaylandSession::Desktop::gnome); !why.empty())
            GTEST_SKIP() << why;
        if (auto why = portal_missing(); !why.empty())
            GTEST_SKIP() << why;
        session.emplace(WaylandSession::Desktop::gnome, env.home.path());
        // This process calls the desktop's services as the program does in the session.
        for (const auto& [key, value] : session->env())
            scope.set(key.c_str(), value);
        // The screen and the keys go through GNOME's routes as the program chooses them.
        platform::linux_desktop::ScreenParts parts;
        platform::linux_desktop::add_gnome_routes(parts);
        auto& states = env.app.states();
        states.manage<platform::ScreenCapture>(parts.screen_capture);
        states.manage<platform::Input>(parts.input);
    }

    ToolResult run(std::string_view tool, Json args = Json::object()) { return run_computer_tool(env.app, tool, args); }

    void answer_screenshots(const char* answer) { answer_screenshots_in(*session, answer); }

    // mutter's remote-desktop sessions still running (each keeps GNOME's indicator on).
    std::string input_sessions() {
        auto tree = session->run({"gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop",
                                  "--object-path", "/org/gnome/Mutter/RemoteDesktop"});
        return tree.find("node Session") != std::string::npos ? tree : "";
    }

    test::AgentEnv env;
    test::EnvScope scope;
    std::optional<WaylandSession> session;
};

TEST_F(GnomeTools, ScreenshotsTypingKeysAndTheWheelReachAWaylandWindow) {
    test::Program window(session->command({(fs::path(test::binary_dir()) / "tests" / "pimu_typing_window").string()},
                                          {{"GDK_BACKEND", "wayland"}}),
                         test::Program::Options{.output = session->dir() / "window.err", .piped = true});
    test::ChildLines lines(window.out());
    ASSERT_TRUE(lines.until("shown", kLimit)) << test::read_text(session->dir() / "window.err") << session->log();
    // GNOME starts in its overview, which a user leaves with Escape; then the window has the keyboard.
    bool ready = false;
    for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
        ASSERT_EQ(run("press_keys", {{"keys", "escape"}}), ToolResult::ok("Done.")) << session->log();
        ready = lines.until("ready", 5s).has_value();
    }
    ASSERT_TRUE(ready) << testing::PrintToString(lines.seen()) << session->log();

    // Refused: the answer says what the desktop asked and what Pimu needs; nothing is left behind.
    answer_screenshots("no");
    auto refused = run("see_screen");
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.text, platform::linux_desktop::screenshot_refusal(platform::WaylandDesktop::gnome));

    // Allowed: the picture of the screen is the window's colour, and the portal's file is gone.
    answer_screenshots("yes");
    ASSERT_EQ(run("see_screen"), ToolResult::ok("Here is the screen.")) << session->log();
    auto b64 = screen_image(env.app)->take();
    ASSERT_TRUE(b64);
    auto picture = test::decode_base64_jpeg(*b64);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 720);
    // Below the field, the whole window is its colour.
    EXPECT_EQ(picture->differing(0, 100, picture->width, picture->height - 100, kColour), 0);
    // The user's screenshot lands on the Desktop, and the only PNG in the home folder is that one.
    EXPECT_EQ(run("take_screenshot"), ToolResult::ok("Saved to Desktop."));
    auto pngs = pngs_in(env.home.path());
    ASSERT_EQ(pngs.size(), 1u) << testing::PrintToString(pngs);
    EXPECT_EQ(pngs[0].parent_path(), env.home.path() / "Desktop");
    auto shot = read_png(pngs[0]);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(shot->width, 1920);
    EXPECT_EQ(shot->height, 1080);
    EXPECT_EQ(shot->differing(0, 200, 1920, 880, kColour, 2), 0);

    // Characters the keyboard layout lacks are refused whole, rather than dropped by the desktop.
    EXPECT_EQ(run("type_text", {{"text", "Zoë 日本 ë"}}),
              ToolResult::fail("The keyboard layout has no key for “ë”, “日”, “本”: the desktop types only its "
                               "keys, so nothing was typed."));

    // Typing, keys the field acts on and the wheel. The session ends a while after the last call
    // (GNOME's indicator with it); calls in a row type on in one, so that the selection of ctrl+a
    // is still there for the backspace of the next call.
    EXPECT_EQ(run("type_text", {{"text", "Hello Pimu 42"}}), ToolResult::ok("Typed it."));
    EXPECT_TRUE(lines.until("text Hello Pimu 42", kLimit)) << testing::PrintToString(lines.seen());
    EXPECT_TRUE(test::wait_until([&] { return input_sessions().empty(); }, kLimit)) << input_sessions();
    EXPECT_EQ(run("press_keys", {{"keys", "enter"}}), ToolResult::ok("Done."));
    EXPECT_TRUE(lines.until("enter Hello Pimu 42", kLimit)) << testing::PrintToString(lines.seen());
    EXPECT_EQ(run("press_keys", {{"keys", "ctrl+a"}}), ToolResult::ok("Done."));
    EXPECT_EQ(run("press_keys", {{"keys", "backspace"}}), ToolResult::ok("Done."));
    EXPECT_TRUE(lines_until_exactly(lines, "text ")) << testing::PrintToString(lines.seen());
    EXPECT_EQ(run("scroll", {{"direction", "down"}, {"amount", 2}}), ToolResult::ok("Scrolled down."));
    EXPECT_TRUE(lines.until("scroll down", kLimit)) << testing::PrintToString(lines.seen());
    EXPECT_TRUE(test::wait_until([&] { return input_sessions().empty(); }, kLimit)) << input_sessions();

    // Not answered yet (the answer taken out of the store): GNOME asks again, and a call that hears
    // nothing within its limit says so.
    int status = -1;
    session->run({"gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore",
                  "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method",
                  "org.freedesktop.impl.portal.PermissionStore.DeletePermission", "screenshot", "screenshot", ""},
                 &status);
    ASSERT_EQ(status, 0);
    auto unanswered = platform::linux_desktop::make_portal_screenshot({.answer = 3s})->main_monitor();
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(),
              "The desktop did not answer within 3 seconds. It may be waiting for your answer to its question "
              "whether apps may take screenshots.");

    // Nothing moves another app's window here, and the answer says so.
    auto layout = run("window_layout", {{"layout", "left"}});
    EXPECT_TRUE(layout.error);
    EXPECT_TRUE(layout.text.starts_with("GNOME gives other programs no way to move or resize windows")) << layout.text;
}

// The refusal speaks of the question only where the desktop asks it: GNOME names it, KDE (which
// asks none, as its case below shows) says there is nothing to answer, and an unknown desktop is
// named by no one's name.
TEST(PortalScreenshot, RefusalSaysWhatTheDesktopAsks) {
    using platform::WaylandDesktop;
    struct Case {
        std::optional<WaylandDesktop> desktop;
        const char* says;
        bool question;
    };
    for (const auto& c : {Case{WaylandDesktop::gnome, "GNOME asks once", true},
                          Case{WaylandDesktop::kde, "KDE Plasma refused the screenshot. It asks nothing", false},
                          Case{WaylandDesktop::other, "Some desktops ask once", true},
                          Case{std::nullopt, "Some desktops ask once", true}}) {
        auto text = platform::linux_desktop::screenshot_refusal(c.desktop);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("“Allow Applications to Take Screenshots?”") != std::string::npos, c.question) << text;
        for (const char* other : {"GNOME", "KDE"})
            EXPECT_TRUE(std::string_view(c.says).starts_with(other) || text.find(other) == std::string::npos) << text;
    }
}

// KDE: the screenshot portal's KDE backend shows, without asking, the same picture of a
// Wayland-native window (in a home folder without a Pictures folder, where KDE's portal writes),
// and the RemoteDesktop portal types, presses and scrolls into it; the open apps are listed and
// brought to the front where KDE lets them be.
TEST(KdeTools, ScreenshotsTypingKeysAndTheWheelReachAWaylandWindow) {
    if (auto why = WaylandSession::unavailable(WaylandSession::Desktop::kde); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = portal_missing(); !why.empty())
        GTEST_SKIP() << why;
    // xdg-desktop-portal-kde builds even its screenshot answer on Plasma's workspace dialogs.
    if (!fs::exists("/usr/lib/x86_64-linux-gnu/qt5/qml/org/kde/plasma/workspace/dialogs"))
        GTEST_SKIP() << "xdg-desktop-portal-kde needs Plasma's workspace QML modules (plasma-workspace, the whole "
                        "Plasma desktop), which this machine does not install";
    test::AgentEnv env;
    WaylandSession session(WaylandSession::Desktop::kde, env.home.path());
    test::EnvScope scope;
    for (const auto& [key, value] : session.env())
        scope.set(key.c_str(), value);
    env.app.states().manage<platform::ScreenCapture>(platform::linux_desktop::make_portal_screenshot());
    env.app.states().manage<platform::Input>(platform::linux_desktop::make_portal_input());
    test::Program window(session.command({(fs::path(test::binary_dir()) / "tests" / "pimu_typing_window").string()},
                                         {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "0"}}),
                         test::Program::Options{.output = session.dir() / "window.err", .piped = true});
    test::ChildLines lines(window.out());
    ASSERT_TRUE(lines.until("ready", kLimit)) << test::read_text(session.dir() / "window.err") << session.log();
    // KDE draws the pointer into its screenshots: it goes to the corner, above the part measured.
    auto hands = fs::path(test::binary_dir()) / "tests" / "pimu_kwin_hands";
    if (fs::exists(hands))
        session.run({hands.string(), "move", "0", "0"});
    // Plasma asks no question first: a "no" kept where GNOME keeps the answer changes nothing.
    answer_screenshots_in(session, "no");
    auto seen = run_computer_tool(env.app, "see_screen", Json::object());
    ASSERT_EQ(seen, ToolResult::ok("Here is the screen.")) << seen.text << test::read_text(session.dir() / "bus.log");
    auto picture = test::decode_base64_jpeg(screen_image(env.app)->take().value_or(""));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->differing(0, 100, picture->width, picture->height - 100, kColour), 0);
    EXPECT_TRUE(pngs_in(env.home.path()).empty());

    // Typing, a key the field acts on and the wheel through the RemoteDesktop portal: KDE starts
    // a session for the keyboard and the pointer alone without asking, and one session serves
    // every call.
    EXPECT_EQ(run_computer_tool(env.app, "type_text", {{"text", "Hello Pimu 42"}}), ToolResult::ok("Typed it."));
    EXPECT_TRUE(lines.until("text Hello Pimu 42", kLimit)) << testing::PrintToString(lines.seen());
    EXPECT_EQ(run_computer_tool(env.app, "press_keys", {{"keys", "enter"}}), ToolResult::ok("Done."));
    EXPECT_TRUE(lines.until("enter Hello Pimu 42", kLimit)) << testing::PrintToString(lines.seen());
    // The portal's KDE backend ends (as when it crashes) and the bus starts another, which knows
    // none of the sessions before it: the next key goes through a new session, not into nothing.
    auto bus_call = [&](const char* method) {
        return session.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", std::string("org.freedesktop.DBus.") + method,
                            "org.freedesktop.impl.portal.desktop.kde"});
    };
    std::smatch pid;
    auto said = bus_call("GetConnectionUnixProcessID");
    ASSERT_TRUE(std::regex_search(said, pid, std::regex("uint32 ([0-9]+)"))) << said;
    ASSERT_EQ(::kill(std::stoi(pid[1].str()), SIGKILL), 0);
    EXPECT_TRUE(test::wait_until([&] { return bus_call("NameHasOwner").find("false") != std::string::npos; }, kLimit));
    EXPECT_EQ(run_computer_tool(env.app, "press_keys", {{"keys", "enter"}}), ToolResult::ok("Done."));
    EXPECT_TRUE(lines.until("enter Hello Pimu 42", kLimit)) << testing::PrintToString(lines.seen());
    EXPECT_EQ(run_computer_tool(env.app, "scroll", {{"direction", "down"}, {"amount", 2}}),
              ToolResult::ok("Scrolled down."));
    EXPECT_TRUE(lines.until("scroll down", kLimit)) << testing::PrintToString(lines.seen());

    // The open apps through the accessibility bus's applications alone (start-up puts KWin's
    // scripts behind them: desktop_wayland_screen_tools_test). Without KWin, no plain window comes
    // to the front at another program's word, and focus_app says so rather than that it is in
    // front; a GApplication (pimu_wayland_form), asked to activate itself, comes in front of the
    // full-screen window.
    auto access = platform::atspi::make_accessibility(platform::atspi::Frames::WindowRelative);
    env.app.states().manage<platform::Computer>(platform::linux_desktop::make_computer(
        {}, "/sys/class/backlight", platform::linux_desktop::accessible_windows(access)));
    auto apps = run_computer_tool(env.app, "list_open_apps", Json::object());
    EXPECT_NE(apps.text.find("pimu_typing_window — Typing"), std::string::npos) << apps.text;
    EXPECT_EQ(run_computer_tool(env.app, "focus_app", {{"name", "pimu_typing_window"}}),
              ToolResult::fail("This desktop gives Pimu no way to act on pimu_typing_window's windows."));
    test::Program form(session.command({(fs::path(test::binary_dir()) / "tests" / "pimu_wayland_form").string()},
                                       {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "0"}}),
                       test::Program::Options{.output = session.dir() / "form.out"});
    EXPECT_TRUE(test::wait_until(
        [&] {
            apps = run_computer_tool(env.app, "list_open_apps", Json::object());
            return apps.text.find("pimu_wayland_form — Form") != std::string::npos;
        },
        kLimit))
        << apps.text;
    EXPECT_EQ(run_computer_tool(env.app, "focus_app", {{"name", "pimu_wayland_form"}}),
              ToolResult::ok("pimu_wayland_form is in front."));
    auto front = access->front_application();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->app->text("AXTitle"), "pimu_wayland_form");
}

}  // namespace
}  // namespace pimu::agent
