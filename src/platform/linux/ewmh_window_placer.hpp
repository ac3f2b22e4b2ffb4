// The window in front moved and resized through the window manager (EWMH): its outer frame read
// from its geometry and _NET_FRAME_EXTENTS, the work area from _NET_WORKAREA cut to the monitor's
// bounds, and the new frame asked for with _NET_MOVERESIZE_WINDOW (after taking it out of the
// maximised state, which would hold it in place).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/window_placer.hpp"

namespace pimu::platform::x11 {

struct ActiveWindow {
    std::uint32_t id = 0;
    std::string app;        // WM_CLASS's class
    Rect frame;             // outer frame on the screen
    std::uint32_t pid = 0;  // _NET_WM_PID; 0 when the window does not tell
    std::string title;      // _NET_WM_NAME
};

// The active window (_NET_ACTIVE_WINDOW); none without one.
[[nodiscard]] std::optional<ActiveWindow> active_window();

[[nodiscard]] std::shared_ptr<WindowPlacer> make_window_placer();

}  // namespace pimu::platform::x11
