// The screen tools against real programs under Xvfb and openbox, with a private session bus and
// its accessibility bus: a zenity form (an entry, a password entry, buttons) read, clicked and
// typed into through AT-SPI and XTest; a long text cut by the user's stop between two keys;
// galculator's buttons pressed by name; xev's window hearing the wheel; a window moved to half of
// the screen (xwininfo); the screen captured for the model.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atspi/atspi.h>
#include <xcb/xcb.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "agent/agent.hpp"
#include "agent/dispatcher.hpp"
#include "agent/overlay.hpp"
#include "agent/screen_image.hpp"
#include "agent/screen_reader.hpp"
#include "agent/screenshots.hpp"
#include "platform/linux/ewmh_window_placer.hpp"
#include "platform/linux/x11_capture.hpp"
#include "support/child_lines.hpp"
#include "support/desktop/accessible_desktop.hpp"
#include "support/desktop/jpeg_picture.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;

namespace pimu::agent {
namespace {

constexpr auto kLimit = 30s;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

struct ScreenTools : test::AccessibleDesktop {
    void SetUp() override {
        AccessibleDesktop::SetUp();
        if (stopped())
            return;
        auto& states = agent.app.states();
        states.manage<platform::ScreenCapture>(platform::x11::make_screen_capture());
        states.manage<platform::WindowPlacer>(platform::x11::make_window_placer());
        states.manage(std::make_shared<ax::ScreenReader>());
        overlay::Timing quick;
        quick.point_wait = 1ms;
        quick.capture_wait = 1ms;
        states.manage(std::make_shared<overlay::Session>([app = agent.app]() -> std::optional<App> { return app; },
                                                         nullptr, quick));
    }

    ToolResult run(std::string_view tool, Json args = Json::object()) {
        return run_computer_tool(agent.app, tool, args);
    }
    // Waits until read_screen's list holds `text`; the last answer is in `screen`.
    bool screen_shows(const std::string& text) {
        return test::wait_until(
            [&] {
                screen = run("read_screen").text;
                return screen.find(text) != std::string::npos;
            },
            kLimit);
    }
    // The id of the active window as xdotool reports it.
    static std::string active() { return trimmed(test::run_tool({"xdotool", "getactivewindow"})); }

    std::string screen;
};

TEST_F(ScreenTools, ReadsClicksAndTypesInAZenityForm) {
    test::Program zenity({"zenity", "--forms", "--title=Sign in", "--text=Sign in", "--add-entry=Name",
                          "--add-password=Secret", "--ok-label=Send", "--cancel-label=Stop"},
                         test::Program::Options{.output = "/dev/null", .piped = true});
    // The form is in front once the window manager has made it the active window.
    ASSERT_TRUE(test::wait_until(
        [] {
            return test::run_tool({"xdotool", "getactivewindow", "getwindowname"}).starts_with("Sign in");
        },
        kLimit));
    ASSERT_TRUE(screen_shows("[button] Send")) << screen;
    EXPECT_TRUE(screen.starts_with("App: zenity\nWindow: Sign in\n")) << screen;
    EXPECT_NE(screen.find("[button] Stop"), std::string::npos) << screen;
    // The two entries have no names of their own: both are nameless text boxes.
    std::vector<std::string> boxes;
    for (std::size_t at = screen.find(". [box] (text box)\n"); at != std::string::npos;
         at = screen.find(". [box] (text box)\n", at + 1))
        boxes.push_back(screen.substr(screen.rfind('\n', at) + 1, at - screen.rfind('\n', at) - 1));
    ASSERT_EQ(boxes.size(), 2u) << screen;

    // Each entry takes the focus from a pointer click (it has no press of its own); the password
    // entry refuses the text, the other takes it, accents and CJK included.
    const std::string typed = "Zoë 日本 ñ";
    int refused = 0;
    std::string accepted;
    for (const auto& number : boxes) {
        EXPECT_FALSE(run("click_on", {{"target", number}}).error) << number;
        ToolResult r;
        // The click has landed once typing either is refused or goes in.
        ASSERT_TRUE(test::wait_until(
            [&] {
                r = run("type_text", {{"text", typed}});
                return r.error || r.text == "Typed it.";
            },
            kLimit));
        if (r.error) {
            EXPECT_EQ(r.text, "A password box has the focus: Pimu never types there.");
            ++refused;
        } else {
            accepted = number;
        }
    }
    EXPECT_EQ(refused, 1);
    ASSERT_TRUE(screen_shows("[box] (text box) = “" + typed + "”")) << screen;

    // All of it selected with the keys: the selection is the entry's text.
    EXPECT_FALSE(run("click_on", {{"target", "#" + accepted}}).error);
    EXPECT_EQ(run("press_keys", {{"keys", "ctrl+a"}}), ToolResult::ok("Done."));
    ASSERT_TRUE(test::wait_until([&] { return run("get_selection").text == typed; }, kLimit))
        << run("get_selection").text;

    EXPECT_EQ(run("click_on", {{"target", ""}}).text,
              "Nothing called “” is in the window. Call read_screen to see what is there.");
    EXPECT_EQ(run("click_on", {{"target", "Send"}}),
              ToolResult::ok("Clicked button “Send”. Call read_screen again if the window changed."));
    auto code = zenity.wait(kLimit);
    ASSERT_EQ(code, 0);
    char out[256] = {};
    auto n = ::read(zenity.out(), out, sizeof out - 1);
    EXPECT_EQ(trimmed(std::string(out, n > 0 ? static_cast<std::size_t>(n) : 0)), typed + "|");
}

// With no window manager, the keyboard is given to a window outside the accessibility bus (xev),
// so no window is active there; the active window announced on the root window (as a window
// manager announces it) is then the one in front.
// Debian's Chromium joins the accessibility bus only when the desktop's accessibility support is on
// as it starts; the reader's first use turns it on, so a Chromium started afterwards is read, its
// page included, and its page's buttons are pressed.
TEST_F(ScreenTools, ChromiumStartedAfterTheFirstReadingIsOnTheAccessibilityBus) {
    if (!std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "Debian's chromium is not installed";
    auto is_enabled = [] {
        return test::run_tool({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                               "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
    };
    // The support may be on already (the bus keeps it for the session): start from off.
    (void)test::run_tool({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                          "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                          "<false>"});
    EXPECT_EQ(trimmed(is_enabled()), "(<false>,)");
    (void)run("read_screen");
    EXPECT_EQ(trimmed(is_enabled()), "(<true>,)");

    const auto& profile = agent.home;
    // Nothing leaves this machine: no proxy answers and no name resolves.
    test::Program chromium({"chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--password-store=basic",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
                            "--user-data-dir=" + (profile.path() / "chromium").string(),
                            "data:text/html,<title>Pimu probe</title><h1>Probe heading</h1>"
                            "<button onclick=\"document.title='Pressed'\">Probe button</button>"},
                           profile.path() / "chromium.log");
    // A first start on a new profile: on a busy machine Chromium takes well over the tools' limit.
    ASSERT_TRUE(test::wait_until(
        [] {
            return test::run_tool({"xdotool", "getactivewindow", "getwindowname"}).starts_with("Pimu probe");
        },
        4 * kLimit));
    EXPECT_TRUE(screen_shows("Window: Pimu probe - Chromium")) << screen;
    EXPECT_TRUE(screen.starts_with("App: Chromium\n")) << screen;
    // The page's own content too, though Chromium was started without --force-renderer-accessibility.
    ASSERT_TRUE(screen_shows("[button] Probe button")) << screen;
    EXPECT_EQ(run("click_on", {{"target", "Probe button"}}),
              ToolResult::ok("Clicked button “Probe button”. Call read_screen again if the window changed."));
    EXPECT_TRUE(test::wait_until(
        [] {
            return test::run_tool({"xdotool", "getactivewindow", "getwindowname"}).starts_with("Pressed");
        },
        kLimit));
}

TEST_F(ScreenTools, TheWindowManagersActiveWindowIsInFrontWhenNoneIsActiveForAccessibility) {
    x.reset();
    x.emplace(test::XSession::Options{.width = 1600, .height = 900, .window_manager = false});
    env.set("NO_AT_BRIDGE", std::nullopt);
    test::Program zenity({"zenity", "--forms", "--title=Sign in", "--text=Sign in", "--add-entry=Name",
                          "--ok-label=Send", "--cancel-label=Stop"});
    std::string form = test::visible_window("^Sign in$", kLimit);
    ASSERT_FALSE(form.empty());
    test::Program xev({"xev", "-geometry", "100x100+1400+700"});
    std::string other = test::visible_window("^Event Tester$", kLimit);
    ASSERT_FALSE(other.empty());
    test::run_tool({"xdotool", "windowfocus", "--sync", other});
    ASSERT_TRUE(test::wait_until([&] { return run("read_screen").text == "No app is in front."; }, kLimit))
        << run("read_screen").text;

    auto announce = [](xcb_window_t window) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
        ASSERT_NE(atom, nullptr);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32, 1, &window);
        std::free(atom);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // done once answered
        xcb_disconnect(c);
    };
    announce(static_cast<xcb_window_t>(std::stoul(form)));
    ASSERT_TRUE(screen_shows("[button] Send")) << screen;
    EXPECT_TRUE(screen.starts_with("App: zenity\nWindow: Sign in\n")) << screen;
    // xev, in front now, is no application of the accessibility bus.
    announce(static_cast<xcb_window_t>(std::stoul(other)));
    EXPECT_EQ(run("read_screen").text, "No app is in front.");
}

TEST_F(ScreenTools, PressesCalculatorButtonsByName) {
    test::EnvScope home_env;
    home_env.set("HOME", agent.home.path().string());
    test::Program calc({"galculator"});
    ASSERT_TRUE(screen_shows("[button] =")) << screen;
    // A digit as a target is an item's number: the digit keys are clicked by the number their line
    // has, "+" and "=" by name. Each key shows on the display (a text box) before the next.
    auto number_of = [&](const std::string& name) {
        auto at = screen.find(". [button] " + name + "\n");
        auto start = screen.rfind('\n', at) + 1;
        return "#" + screen.substr(start, at - start);
    };
    for (auto [key, shown] :
         std::vector<std::pair<std::string, std::string>>{{"7", "7"}, {"+", "7"}, {"5", "5"}, {"=", "12"}}) {
        std::string target = std::isdigit(static_cast<unsigned char>(key[0])) ? number_of(key) : key;
        EXPECT_EQ(run("click_on", {{"target", target}}).text,
                  "Clicked button “" + key + "”. Call read_screen again if the window changed.");
        ASSERT_TRUE(screen_shows("[box] (text box) = “" + shown + "”")) << key << "\n" << screen;
    }
    // The display is a text box whose value is the result.
    ASSERT_TRUE(screen_shows("[box] (text box) = “12”")) << screen;
}

// The user's stop reaches a long text while it is being typed: the keys end between two of them,
// the window holds just what went in, and the answer tells the model how much that was.
TEST_F(ScreenTools, StopEndsATextBeingTypedBetweenTwoKeys) {
    test::Program window({(std::filesystem::path(test::binary_dir()) / "tests" / "pimu_typing_window").string()},
                         test::Program::Options{.piped = true});
    test::ChildLines lines(window.out());
    ASSERT_TRUE(lines.until("ready", kLimit));
    std::string text;
    while (text.size() < 400)
        text += "typed until stopped, ";
    const std::string total = std::to_string(text.size());

    // The stop comes once the window has taken a few of the keys.
    ToolResult result;
    std::thread typing([&] { result = run("type_text", {{"text", text}}); });
    std::string shown;
    auto in_window = [&](std::size_t at_least) {
        while (shown.size() < at_least) {
            auto line = lines.next(kLimit);
            if (!line)
                return false;
            if (line->starts_with("text "))
                shown = line->substr(5);
        }
        return true;
    };
    const bool begun = in_window(10);
    stop(agent.app);
    typing.join();
    STOP_REQUESTED.store(false);
    ASSERT_TRUE(begun) << shown;

    std::smatch count;
    ASSERT_TRUE(std::regex_match(result.text, count,
                                 std::regex("The user stopped you while you typed: ([0-9]+) of the text's " + total +
                                            " characters went in, the rest was not typed. Stop now.")))
        << result.text;
    EXPECT_TRUE(result.error);
    const std::size_t typed = std::stoul(count[1].str());
    EXPECT_GE(typed, shown.size());
    EXPECT_LT(typed, text.size());
    // Every key sent reaches the window, and none after the stop: with the next text it holds
    // exactly those and that text.
    EXPECT_TRUE(in_window(typed)) << shown;
    EXPECT_EQ(shown, text.substr(0, typed));
    EXPECT_EQ(run("type_text", {{"text", "!"}}), ToolResult::ok("Typed it."));
    EXPECT_TRUE(lines.until("text " + text.substr(0, typed) + "!", kLimit));
}

// The titles of the windows on the accessibility bus, one a line.
std::string window_titles(platform::Accessibility& access) {
    std::string out;
    for (const auto& w : access.app_windows())
        out += w.title + "\n";
    return out;
}

// A reading made once the window has changed (a button renamed, another added, the window
// retitled) shows it as it is now, never a copy kept from the reading before; so does the list of
// open windows.
TEST_F(ScreenTools, ReadsAWindowAsItIsAfterItChanged) {
    test::Program window({(std::filesystem::path(test::binary_dir()) / "tests" / "pimu_changing_window").string()},
                         test::Program::Options{.piped = true});
    test::ChildLines lines(window.out());
    ASSERT_TRUE(screen_shows("[button] Press\n")) << screen;
    auto& access = *agent.app.state<platform::Accessibility>();
    EXPECT_NE(window_titles(access).find("Changing\n"), std::string::npos) << window_titles(access);
    std::string button = "Press";
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(run("click_on", {{"target", button}}).text,
                  "Clicked button “" + button + "”. Call read_screen again if the window changed.");
        ASSERT_TRUE(lines.until("changed " + std::to_string(n), kLimit)) << n;
        // One reading, no waiting for it to catch up.
        screen = run("read_screen").text;
        button = "Pressed " + std::to_string(n);
        for (int added = 1; added <= n; ++added)
            EXPECT_NE(screen.find("[button] Added " + std::to_string(added) + "\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("[button] " + button + "\n"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Press\n"), std::string::npos) << screen;
        auto titles = window_titles(access);
        EXPECT_NE(titles.find("Changing " + std::to_string(n) + "\n"), std::string::npos) << titles;
    }
}

// The first text box under `element`, depth first.
std::shared_ptr<platform::AxElement> first_box(const std::shared_ptr<platform::AxElement>& element) {
    if (!element)
        return nullptr;
    if (auto role = element->role(); role == "AXTextField" || role == "AXTextArea")
        return element;
    for (std::size_t i = 0, n = element->child_count(); i < n; ++i)
        if (auto box = first_box(element->child(i)))
            return box;
    return nullptr;
}

// Where the screen's places are unknown (Wayland) a box is clicked by giving it the focus; an app
// busy for a second still takes it, and says so, however late it answers.
TEST_F(ScreenTools, ABoxOfAnAppBusyForASecondStillTakesTheFocus) {
    test::Program zenity({"zenity", "--forms", "--title=Busy", "--text=Busy", "--add-entry=Name", "--ok-label=Send"},
                         test::Program::Options{.output = "/dev/null", .piped = true});
    ASSERT_TRUE(screen_shows("[button] Send")) << screen;
    auto& access = *agent.app.state<platform::Accessibility>();
    auto front = access.front_application();
    ASSERT_TRUE(front && front->window);
    auto box = first_box(front->window);
    ASSERT_TRUE(box) << screen;

    // The accessibility library waits for an application without limit only in its first 15 s on
    // the bus, and gives it 800 ms after: the form is taken as one up for longer.
    atspi_set_timeout(800, 0);
    ::kill(zenity.pid(), SIGSTOP);
    std::thread wake([pid = zenity.pid()] {
        std::this_thread::sleep_for(1500ms);
        ::kill(pid, SIGCONT);
    });
    bool focused = box->focus();
    wake.join();
    EXPECT_TRUE(focused);
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto now = access.focused_element();
            return now && now->role() == box->role();
        },
        kLimit));
}

TEST_F(ScreenTools, ScrollsMovesWindowsAndSeesTheScreen) {
    // xev reports each wheel click as a press of button 4 (up) or 5 (down).
    auto log = agent.home.path() / "xev.log";
    test::Program xev({"xev", "-geometry", "400x300+100+100", "-event", "button"}, log);
    // Found by name, xev's window may not be on the screen yet: a wheel click would then reach the
    // desktop, where openbox turns it into a change of workspace. It is waited for until it shows
    // and has the keyboard.
    std::string xev_window = test::visible_window("^Event Tester$", kLimit);
    ASSERT_FALSE(xev_window.empty());
    ASSERT_TRUE(test::wait_until([&] { return active() == xev_window; }, kLimit)) << active();
    auto count = [&](const std::string& what) {
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::size_t n = 0;
        for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
            ++n;
        return n;
    };
    auto workspace = [] { return test::run_tool({"xdotool", "get_desktop"}); };
    const std::string first_workspace = workspace();
    // The pointer over the window: the wheel turns there.
    test::run_tool({"xdotool", "mousemove", "300", "250"});
    EXPECT_EQ(run("scroll", {{"direction", "up"}, {"amount", 2}}), ToolResult::ok("Scrolled up."));
    // The pointer over the bare desktop: the wheel turns in the active window all the same, and
    // the workspace stays.
    test::run_tool({"xdotool", "mousemove", "1500", "800"});
    EXPECT_EQ(run("scroll", {{"amount", 2.5}}), ToolResult::ok("Scrolled down."));
    // xev reports the press and the release of each click.
    EXPECT_TRUE(test::wait_until([&] { return count("button 4,") == 4 && count("button 5,") == 6; }, kLimit))
        << count("button 4,") << " " << count("button 5,");
    EXPECT_EQ(workspace(), first_workspace);

    xev.end();

    // A window that takes the focus, moved to the right half and then made full size.
    test::write_text(agent.home.path() / "notes.txt", "notes");
    test::Program info(
        {"zenity", "--text-info", "--title=Layout", "--filename=" + (agent.home.path() / "notes.txt").string()});
    ASSERT_TRUE(test::wait_until(
        [&] {
            return test::run_tool({"xdotool", "getactivewindow", "getwindowname"}).starts_with("Layout");
        },
        kLimit));
    EXPECT_EQ(run("window_layout", {{"layout", "sideways"}}),
              ToolResult::fail("Use left, right, top, bottom, maximize or center."));
    EXPECT_EQ(run("window_layout", {{"layout", "right"}}).text, "Zenity is now on the right half.");
    std::string id = active();
    ASSERT_TRUE(test::window_manager_round_trip());
    auto frame = [&] {
        auto f = test::frame_of(id);
        return f ? *f : test::Frame{};
    };
    // The client area inside openbox's frame: the right half of the 1600-pixel screen.
    // The window manager moves the frame and the program then takes its new size: both are
    // waited for.
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto f = frame();
            return f.x >= 800 && f.x < 820 && f.height > 800 && f.width > 700 && f.width <= 800;
        },
        kLimit))
        << frame();
    EXPECT_EQ(run("window_layout", {{"layout", "maximize"}}).text, "Zenity is now full size.");
    EXPECT_TRUE(test::wait_until([&] { return frame().x < 20 && frame().width > 1500; }, kLimit)) << frame();
    info.end();

    // The screen for the model: a solid root colour, 1600 × 900 shrunk to 1280 × 720.
    test::run_tool({"xsetroot", "-solid", "#2080f0"});
    ASSERT_TRUE(test::wait_until([] { return test::windows_named("Event Tester", false).empty(); }, kLimit));
    EXPECT_EQ(run("see_screen"), ToolResult::ok("Here is the screen."));
    auto b64 = pimu::agent::screen_image(agent.app)->take();
    ASSERT_TRUE(b64);
    auto picture = test::decode_base64_jpeg(*b64);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 720);
    EXPECT_EQ(picture->differing(0, 0, picture->width, picture->height, 0x2080f0), 0);

    // The user's screenshot: a PNG of the whole screen on the Desktop of the temporary home.
    EXPECT_EQ(run("take_screenshot"), ToolResult::ok("Saved to Desktop."));
    std::filesystem::path png;
    for (const auto& entry : std::filesystem::directory_iterator(agent.home.path() / "Desktop"))
        png = entry.path();
    EXPECT_TRUE(png.filename().string().starts_with("Pimu Screenshot ")) << png;
    std::string bytes = test::read_text(png);
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    EXPECT_EQ(be32(16), 1600u);  // the header's width and height
    EXPECT_EQ(be32(20), 900u);
}

}  // namespace
}  // namespace pimu::agent
