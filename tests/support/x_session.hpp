// A private X display for desktop tests: Xvfb on a display number it picks itself, with the
// openbox window manager, both child processes of the test and ended with it. Also a small way to
// run the X command-line tools (xwininfo, xprop, xdotool, xrandr...) and read what they print.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pimu::test {

class XSession {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        bool window_manager = true;
    };
    // Starts the display and sets DISPLAY for this process. Throws when it cannot.
    XSession();
    explicit XSession(Options options);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    [[nodiscard]] const std::string& display() const { return m_display; }

private:
    std::string m_display;
    std::vector<pid_t> m_children;  // started in this order, ended in reverse
};

// Runs a program with its arguments (no shell) and returns what it wrote on standard output.
// The exit status goes to `status` when given.
std::string run_tool(const std::vector<std::string>& argv, int* status = nullptr);

// Polls `pred` every few milliseconds until it holds; false when `timeout` passed first.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A window's place and size on the screen, as xwininfo reports them.
struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Frame& f);
// The frame of the window with that id; none when xwininfo cannot tell.
std::optional<Frame> frame_of(const std::string& id);

}  // namespace pimu::test
