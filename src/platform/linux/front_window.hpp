// The front window on an X11 desktop: the active window (EWMH _NET_ACTIVE_WINDOW), its application
// (WM_CLASS, else the process behind _NET_WM_PID) and title (_NET_WM_NAME, else WM_NAME), and the
// PRIMARY selection as the selected text. Each call opens its own connection to $DISPLAY, so it
// may run on any thread; "trusted" means that display can be reached.
#pragma once

#include <chrono>
#include <memory>

#include "platform/front_window.hpp"

namespace pimu::platform::x11 {

struct FrontWindowTiming {
    // How long the owner of the selection gets to hand its text over.
    std::chrono::milliseconds selection_wait{300};
};

[[nodiscard]] std::shared_ptr<FrontWindowReader> make_front_window_reader(FrontWindowTiming timing = {});

}  // namespace pimu::platform::x11
