// Pictures of the screen on GNOME and KDE under Wayland, where no client may read another's
// pixels: the xdg-desktop-portal Screenshot. Without interaction the desktop asks the user once
// whether apps may take screenshots (GNOME: "Allow Applications to Take Screenshots?") and then
// writes a PNG into the home folder (KDE: the Pictures folder, made here when missing), which is
// read here and removed. An area or window is picked in the desktop's own screenshot interface.
#pragma once

#include <chrono>
#include <memory>

#include "platform/screen_capture.hpp"

namespace pimu::platform::linux_desktop {

struct PortalScreenshotTiming {
    // The first screenshot waits for the user's answer to the desktop's question.
    std::chrono::milliseconds answer{60000};
    // How long the user may take to pick an area or a window.
    std::chrono::milliseconds pick{600000};
};

[[nodiscard]] std::shared_ptr<ScreenCapture> make_portal_screenshot(PortalScreenshotTiming timing = {});

}  // namespace pimu::platform::linux_desktop
