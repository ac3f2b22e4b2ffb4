// Synthetic input on Wayland desktops that keep it to their own remote-control services:
// mutter's org.gnome.Mutter.RemoteDesktop on GNOME (no dialog; GNOME shows its remote-control
// indicator while a session runs, so a session lasts one tool call), and the xdg-desktop-portal
// RemoteDesktop on KDE (the user allows each session in a dialog, so one session serves every
// call until the desktop ends it). Keys go as key symbols, which the desktop finds in its own
// layout; the wheel as discrete steps where the pointer is. Neither route places the pointer
// without a screen-cast stream, so a click at a point is refused with a clear text.
#pragma once

#include <chrono>
#include <memory>

#include "platform/input.hpp"

namespace pimu::platform::linux_desktop {

struct RemoteInputTiming {
    // How long the user may take to answer the desktop's dialog that allows a portal session.
    std::chrono::milliseconds answer{120000};
    // mutter drops the first keys and wheel steps of a new session's devices (measured: one to
    // four of five keys sent at once) on a seat with no keyboard or pointer of its own, such as a
    // headless GNOME: the session's devices are then the seat's first, mutter announces them to
    // every window, and what is sent before a window has taken them up reaches nothing. Nothing on
    // mutter's bus says when the windows have, so a new session presses Shift and moves the
    // pointer first, then waits this long.
    std::chrono::milliseconds settle{300};
};

[[nodiscard]] std::shared_ptr<Input> make_mutter_input(RemoteInputTiming timing = {});
[[nodiscard]] std::shared_ptr<Input> make_portal_input(RemoteInputTiming timing = {});

}  // namespace pimu::platform::linux_desktop
