// Moving and resizing the window in front, within the work area of its monitor. The Linux desktop
// asks the window manager through EWMH (platform/linux/ewmh_window_placer), sway through its IPC
// (platform/linux/sway_windows). Every call blocks.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/accessibility.hpp"

namespace pimu::platform {

struct PlacedWindow {
    std::string app;  // the application's name, empty when unknown
    Rect frame;       // the window's outer frame (its decorations included)
};

class WindowPlacer {
public:
    virtual ~WindowPlacer() = default;
    // None when no window is in front.
    [[nodiscard]] virtual std::optional<PlacedWindow> front() = 0;
    // The part of the monitor holding that point (else the primary monitor) that windows may
    // cover: panels and docks left out.
    [[nodiscard]] virtual Rect work_area_at(double x, double y) = 0;
    // Gives the front window that outer frame.
    [[nodiscard]] virtual std::expected<void, std::string> place(const Rect& frame) = 0;
};

}  // namespace pimu::platform
