// The front window on an X11 desktop: the active window (EWMH _NET_ACTIVE_WINDOW), its application
// (WM_CLASS, else the process behind _NET_WM_PID) and title (_NET_WM_NAME, else WM_NAME). Each
// call opens its own connection to $DISPLAY, so it may run on any thread; "trusted" means that
// display can be reached.
#pragma once

#include <memory>

#include "platform/front_window.hpp"

namespace pimu::platform::x11 {

[[nodiscard]] std::shared_ptr<FrontWindowReader> make_front_window_reader();

}  // namespace pimu::platform::x11
