// Synthetic input on Wayland desktops that keep it to their own remote-control services:
// mutter's org.gnome.Mutter.RemoteDesktop on GNOME (no dialog; GNOME shows its remote-control
// indicator while a session runs, so a session ends a little after the last tool call that used
// it), and the xdg-desktop-portal RemoteDesktop on KDE (the user allows each session in a dialog,
// so one session serves every call until the desktop ends it). Keys go as key symbols, which the
// desktop finds in its own layout; the wheel as discrete steps where the pointer is. Neither route
// places the pointer without a screen-cast stream, so a click at a point is refused with a clear
// text.
#pragma once

#include <chrono>
#include <functional>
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
    // mutter's bus says when the windows have; the focused window's toolkit does, where it reports
    // the keys it receives to the accessibility registry (the echo below). Without an echo, and
    // before the wheel, which nothing echoes, a new session moves the pointer and waits this long.
    std::chrono::milliseconds settle{300};
    // How long a new session presses Shift waiting for its echo before it goes on all the same.
    // After a session whose Shift was not heard (the focused window reports no keys) the next
    // waits at most `settle`, so such a window does not cost every call the whole wait.
    std::chrono::milliseconds echo{5000};
    // How long a mutter session is kept after a call, so that the calls of one piece of work type
    // on in one session (GNOME's indicator shows meanwhile). On a seat with no keyboard of its
    // own a window keeps the focus, and a text box its selection, only while a session's
    // keyboard is there: a "ctrl+a" and the "backspace" of the next call would else act apart.
    std::chrono::milliseconds linger{10000};
};

// Sends a key with `press` (again every so often) until the window with the keyboard focus is
// heard to have received one, or `limit` has passed; true when it was heard.
using KeyEcho = std::function<bool(const std::function<bool()>& press, std::chrono::milliseconds limit)>;

// With `echo`, a new session's first keys wait until the focused window hears Shift, which it can
// only once it has taken up the session's keyboard.
[[nodiscard]] std::shared_ptr<Input> make_mutter_input(RemoteInputTiming timing = {}, KeyEcho echo = {});
[[nodiscard]] std::shared_ptr<Input> make_portal_input(RemoteInputTiming timing = {});

}  // namespace pimu::platform::linux_desktop
