// Other programs' windows on sway, through its IPC: listed, raised, hidden in the scratchpad and
// asked to close (the application tools), and the window in front moved and sized (window_layout:
// made floating, since a tiled window's place is the layout's).
#pragma once

#include <memory>

#include "platform/linux/app_windows.hpp"
#include "platform/window_placer.hpp"

namespace pimu::platform::sway {

[[nodiscard]] std::shared_ptr<linux_desktop::AppWindows> make_app_windows();
[[nodiscard]] std::shared_ptr<WindowPlacer> make_window_placer();

}  // namespace pimu::platform::sway
