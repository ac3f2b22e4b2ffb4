// Activating another program's window on an X11 desktop: the window manager's client list
// (_NET_CLIENT_LIST) is searched for a window whose _NET_WM_PID is the process, and the window
// manager is asked to activate it (_NET_ACTIVE_WINDOW, as a pager would). Each call opens its own
// connection to $DISPLAY, so it may run on any thread.
#pragma once

#include <memory>

#include "platform/window_activator.hpp"

namespace pimu::platform::x11 {

[[nodiscard]] std::shared_ptr<WindowActivator> make_window_activator();

}  // namespace pimu::platform::x11
