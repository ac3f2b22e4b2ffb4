// Bringing a process's window to the front on a real X display (Xvfb) with a real window manager
// (openbox): the activator finds the window by its _NET_WM_PID and the window manager makes it the
// active window; the session-opening thread walks the host processes until one has a window.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstring>
#include <string>

#include "island/opening.hpp"
#include "platform/linux/window_activator.hpp"
#include "platform/window_activator.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;

namespace {

// A child process that owns one top-level window with the given title until it is destroyed.
class WindowOwner {
public:
    explicit WindowOwner(const std::string& title) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            int screen_number = 0;
            xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
            xcb_ewmh_connection_t ewmh{};
            if (xcb_connection_has_error(c) ||
                !xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr))
                ::_exit(1);
            xcb_screen_t* screen = ewmh.screens[screen_number];
            xcb_window_t w = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_ewmh_set_wm_pid(&ewmh, w, static_cast<std::uint32_t>(::getpid()));
            xcb_ewmh_set_wm_name(&ewmh, w, static_cast<std::uint32_t>(title.size()), title.data());
            xcb_map_window(c, w);
            xcb_flush(c);
            std::uint32_t id = w;
            (void)!::write(ready[1], &id, sizeof id);
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_hold = hold[1];
        if (::read(ready[0], &m_window, sizeof m_window) != sizeof m_window)
            throw std::runtime_error("no window");
        ::close(ready[0]);
    }
    ~WindowOwner() {
        ::close(m_hold);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] std::uint32_t window() const { return m_window; }

private:
    pid_t m_pid = -1;
    int m_hold = -1;
    std::uint32_t m_window = 0;
};

std::string active_window() {
    auto out = pimu::test::run_tool({"xdotool", "getactivewindow"});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Whether the window manager lists the window among its clients yet.
bool managed(std::uint32_t window) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%x", window);
    auto list = pimu::test::run_tool({"xprop", "-root", "_NET_CLIENT_LIST"});
    for (auto at = list.find(hex); at != std::string::npos; at = list.find(hex, at + 1)) {
        char next = at + std::strlen(hex) < list.size() ? list[at + std::strlen(hex)] : '\n';
        if (next == ',' || next == '\n' || next == ' ')
            return true;
    }
    return false;
}

// The window manager announces itself a moment before it takes over the screen; a window mapped
// in between stays unmanaged. Waits until a probe window gets managed.
bool wait_for_window_manager() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        WindowOwner probe("probe");
        if (pimu::test::wait_until([&] { return managed(probe.window()); }, 1s))
            return true;
    }
    return false;
}

}  // namespace

TEST(DesktopWindowActivatorTest, ActivatesTheWindowOfTheProcessThroughTheWindowManager) {
    pimu::test::TempHome home;
    pimu::test::XSession x;
    ASSERT_TRUE(wait_for_window_manager());
    WindowOwner first("first window");
    WindowOwner second("second window");
    ASSERT_TRUE(pimu::test::wait_until([&] { return managed(first.window()) && managed(second.window()); }));

    auto activator = pimu::platform::x11::make_window_activator();
    EXPECT_EQ(activator->activate_window_of(first.pid()), "first window");
    EXPECT_TRUE(pimu::test::wait_until([&] { return active_window() == std::to_string(first.window()); }))
        << active_window();
    EXPECT_EQ(activator->activate_window_of(second.pid()), "second window");
    EXPECT_TRUE(pimu::test::wait_until([&] { return active_window() == std::to_string(second.window()); }))
        << active_window();
    EXPECT_EQ(activator->activate_window_of(::getpid()), std::nullopt) << "this process has no window";

    // The session's host processes, nearest first: this process (no window), then the first owner.
    pimu::opening::activate_terminal(activator.get(), {static_cast<std::int32_t>(::getpid()), first.pid()},
                                     std::nullopt);
    EXPECT_TRUE(pimu::test::wait_until([&] { return active_window() == std::to_string(first.window()); }));
    auto log = pimu::test::read_text(home.data() / "pimu.log");
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_NE(log.find(std::string(" open terminal: activated ") + exe + "\n"), std::string::npos) << log;
}

TEST(DesktopWindowActivatorTest, WithoutAWindowManagerNothingIsActivated) {
    pimu::test::XSession x({.window_manager = false});
    WindowOwner owner("alone");
    auto activator = pimu::platform::x11::make_window_activator();
    EXPECT_EQ(activator->activate_window_of(owner.pid()), std::nullopt);
}
