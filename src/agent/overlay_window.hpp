// The overlay session's desktop on the program's shell: the window "agent-overlay" made from its
// spec, shown, hidden and placed through the shell's windows, its input area as the session asks,
// and the stop key Control+Alt+Escape with the desktop's global-shortcut facility.
//
// Start-up makes one for the program's session when the shell has windows (src/app/wiring.cpp).
#pragma once

#include <memory>

#include "agent/overlay.hpp"
#include "platform/windows.hpp"

namespace pimu::platform {
class GlobalShortcuts;
class Shell;
}  // namespace pimu::platform

namespace pimu::agent::overlay {

// The window's settings: "agent-overlay" with the page "overlay.html", transparent, undecorated,
// above every window on every workspace, off the task bar, never taking the focus, made hidden.
[[nodiscard]] platform::WindowSpec overlay_window_spec();

// `shell` outlives the desktop; `keys` may be null (no global shortcuts on this desktop: the
// session then runs without its stop key).
[[nodiscard]] std::shared_ptr<Desktop> shell_desktop(platform::Shell& shell,
                                                     std::shared_ptr<platform::GlobalShortcuts> keys);

}  // namespace pimu::agent::overlay
