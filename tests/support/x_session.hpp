// A private X display for desktop tests: Xvfb on a display number it picks itself, with the
// openbox window manager unless asked without, both child processes of the test and ended with it.
// Also the X command-line tools (xwininfo, xprop, xdotool, xrandr...) through run_tool, and a
// window's frame as xwininfo reports it.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/program.hpp"
#include "support/wait.hpp"

namespace pimu::test {

class XSession {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        bool window_manager = true;
        // GL for the programs on the display (Mesa's, through GLX), as a desktop has it.
        bool gl = false;
    };
    // Starts the display and sets DISPLAY for this process (restored at the end). Throws when it
    // cannot.
    XSession();
    explicit XSession(Options options);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // True when Xvfb is on this machine; a test without it is skipped.
    [[nodiscard]] static bool installed();
    [[nodiscard]] const std::string& display() const { return m_display; }

    // The window manager held still (SIGSTOP) until this goes: a window manager busy elsewhere,
    // which handles nothing the windows ask of it or tell it meanwhile. Nothing without one.
    class Pause {
    public:
        explicit Pause(pid_t pid);
        ~Pause();
        Pause(Pause&& other) noexcept : m_pid(std::exchange(other.m_pid, 0)) {}
        Pause& operator=(Pause&&) = delete;

    private:
        pid_t m_pid;
    };
    [[nodiscard]] Pause pause_window_manager() const { return Pause(m_window_manager); }

private:
    void start_window_manager();

    std::string m_display;
    pid_t m_window_manager = 0;
    std::optional<std::string> m_old_display;
    std::vector<Program> m_children;  // started in this order, ended in reverse
};

// Returns once the window manager has handled every request sent to it before (it handles them in
// order, and it answers this one, a workspace more and then as many as before, on the root
// window); false when it did not answer in time.
bool window_manager_round_trip();

// A window's place and size on the screen, as xwininfo reports them.
struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Frame& f);
std::ostream& operator<<(std::ostream& out, const std::optional<Frame>& f);  // "no frame" when none
// The frame of the window with that id; none when xwininfo cannot tell.
std::optional<Frame> frame_of(const std::string& id);

// The ids of the windows whose name matches `name` (a regular expression found anywhere in the
// name, of any case, as `xdotool search --name` takes it), the viewable ones alone when `visible`,
// in the order xdotool gives them, on DISPLAY.
// xdotool ends at its first X error having printed nothing, and a window that any program destroys
// during its walk is one: a search then finds nothing at all. This walk passes over such a window
// and finds the others.
std::vector<std::string> windows_named(const std::string& name, bool visible = true);

// The id of the first visible window whose name matches `name` (as windows_named takes it), once
// there is one; empty when none came within `limit`.
std::string visible_window(const std::string& name, std::chrono::milliseconds limit);

}  // namespace pimu::test
