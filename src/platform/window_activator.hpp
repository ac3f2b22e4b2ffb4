// Bringing another program's window to the front through the window manager. The Linux desktop
// does it on X11 (platform/linux/window_activator); without a desktop nothing can be activated.
// Callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pimu::platform {

class WindowActivator {
public:
    virtual ~WindowActivator() = default;
    // Asks the window manager to activate a top-level window that process `pid` owns. Answers the
    // window's title (empty when it has none) when it asked, nothing when the process has no window
    // or the window manager cannot be reached.
    [[nodiscard]] virtual std::optional<std::string> activate_window_of(std::int32_t pid) = 0;
};

// The desktop hands its activator to start-up (app::DesktopParts), which registers it as a managed
// state; without a desktop none is registered and no window can be activated.

}  // namespace pimu::platform
