// What the screen tools act through on this session, chosen per desktop in one place.
//
// X11: AT-SPI with frames on the screen, XTest, the X server's pixels, EWMH. On every Wayland
// desktop AT-SPI reads and presses Wayland-native windows too, but its frames are window-relative
// (nothing is placed by coordinates) and XWayland's X server reaches only X clients, so each
// desktop's own routes are used where it has them:
// - wlroots (sway and the like): screencopy (grim) and the virtual keyboard (our own) where the
//   compositor offers them; on sway its IPC lists, raises and places windows and turns the wheel.
// - GNOME and KDE: their hooks below (GNOME: the Screenshot portal and mutter's RemoteDesktop;
//   KDE: the Screenshot and RemoteDesktop portals, and KWin's scripting for windows). Until a
//   hook fills a part, the tool that needs it answers that it isn't available on this system.
// A part left empty is a tool that says so; the application list falls back to AT-SPI's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/wayland_offers.hpp"
#include "platform/wayland_desktop.hpp"

namespace pimu::platform {
class Accessibility;
class Input;
class ScreenCapture;
class WindowPlacer;
}  // namespace pimu::platform

namespace pimu::platform::linux_desktop {

class AppWindows;

struct ScreenParts {
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Input> input;
    std::shared_ptr<ScreenCapture> screen_capture;
    std::shared_ptr<WindowPlacer> window_placer;
    // Other programs' windows on Wayland; none: the X window manager's (EWMH).
    std::shared_ptr<AppWindows> app_windows;
    // One line for the log: the desktop and the routes chosen.
    std::string routes;
};

// `desktop` none: an X11 session. `offers`: what the compositor's registry holds (read when none).
[[nodiscard]] ScreenParts screen_parts(std::optional<WaylandDesktop> desktop,
                                       std::optional<WaylandOffers> offers = std::nullopt);

// The hooks of the desktops whose routes go through D-Bus: each fills what its desktop offers.
void add_gnome_routes(ScreenParts& parts);
void add_kde_routes(ScreenParts& parts);

}  // namespace pimu::platform::linux_desktop
