// Pictures of the screen on GNOME and KDE under Wayland, where no client may read another's
// pixels: the xdg-desktop-portal Screenshot. Without interaction GNOME asks the user once whether
// apps may take screenshots ("Allow Applications to Take Screenshots?") and remembers the answer;
// Plasma 5.27 asks nothing. The desktop writes a PNG into the home folder (KDE: the Pictures
// folder, made here when missing), which is read here and removed. An area or window is picked
// in the desktop's own screenshot interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/screen_capture.hpp"
#include "platform/wayland_desktop.hpp"

namespace pimu::platform::linux_desktop {

struct PortalScreenshotTiming {
    // The first screenshot waits for the user's answer to the desktop's question.
    std::chrono::milliseconds answer{60000};
    // How long the user may take to pick an area or a window.
    std::chrono::milliseconds pick{600000};
};

// What the user reads when the desktop refuses a screenshot: on GNOME the one-time question is the
// usual cause; KDE asks none, so there is no answer to change; elsewhere the desktop may ask.
[[nodiscard]] std::string screenshot_refusal(std::optional<WaylandDesktop> desktop);

[[nodiscard]] std::shared_ptr<ScreenCapture> make_portal_screenshot(PortalScreenshotTiming timing = {});

}  // namespace pimu::platform::linux_desktop
