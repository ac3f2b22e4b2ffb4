#include "platform/linux/screen_parts.hpp"

#include <fmt/format.h>

#include "platform/linux/app_windows.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/ewmh_window_placer.hpp"
#include "platform/linux/kwin_script.hpp"
#include "platform/linux/kwin_windows.hpp"
#include "platform/linux/portal_screenshot.hpp"
#include "platform/linux/remote_input.hpp"
#include "platform/linux/sway_ipc.hpp"
#include "platform/linux/sway_windows.hpp"
#include "platform/linux/wayland_offers.hpp"
#include "platform/linux/wlr_capture.hpp"
#include "platform/linux/wlr_input.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/xdo_input.hpp"

namespace pimu::platform::linux_desktop {

namespace {

void add_wlroots_routes(ScreenParts& parts, const WaylandOffers& offers) {
    std::vector<std::string> routes;
    if (offers.screencopy) {
        parts.screen_capture = wlr::make_screen_capture();
        routes.emplace_back("the screen through screencopy");
    }
    if (offers.virtual_keyboard) {
        parts.input = wlr::make_input();
        routes.emplace_back("keys through the virtual keyboard");
    }
    if (sway::reachable()) {
        parts.app_windows = sway::make_app_windows();
        parts.window_placer = sway::make_window_placer();
        routes.emplace_back("windows and the wheel through sway's IPC");
    }
    for (const auto& r : routes)
        parts.routes += ", " + r;
}

}  // namespace

void add_gnome_routes(ScreenParts& parts) {
    // GNOME gives no window placing to other programs. Its Screenshot portal asks the user once;
    // mutter's RemoteDesktop asks nothing and shows its indicator while a session runs. A new
    // session types once the focused window is heard on the accessibility bus to take its keys.
    parts.screen_capture = make_portal_screenshot();
    parts.input = make_mutter_input({}, atspi::key_heard);
    parts.routes += ", the screen through the Screenshot portal, keys and the wheel through mutter's RemoteDesktop";
}

void add_kde_routes(ScreenParts& parts) {
    // The RemoteDesktop portal asks in a dialog once per session; the session is kept.
    parts.screen_capture = make_portal_screenshot();
    parts.input = make_portal_input();
    parts.routes += ", the screen through the Screenshot portal, keys and the wheel through the RemoteDesktop portal";
    // KWin's scripts see every window and may raise, minimise, close and place any of them; the
    // accessibility bus stays first for what it lists.
    if (kwin::reachable()) {
        parts.app_windows =
            kwin::make_app_windows(parts.app_windows ? parts.app_windows : accessible_windows(parts.accessibility));
        parts.window_placer = kwin::make_window_placer();
        parts.routes += ", windows through KWin's scripting";
    }
}

ScreenParts screen_parts(std::optional<WaylandDesktop> desktop, std::optional<WaylandOffers> offers) {
    ScreenParts parts;
    if (!desktop) {
        parts.accessibility = atspi::make_accessibility(atspi::Frames::OnScreen);
        parts.input = x11::make_input();
        parts.screen_capture = x11::make_screen_capture();
        parts.window_placer = x11::make_window_placer();
        parts.routes = "X11: accessibility, XTest, the X server's pixels and its window manager";
        return parts;
    }
    // AT-SPI reads and presses Wayland-native windows on every desktop; the applications it lists
    // stand for the window list wherever the desktop has none of its own.
    parts.accessibility = atspi::make_accessibility(atspi::Frames::WindowRelative);
    parts.app_windows = accessible_windows(parts.accessibility);
    parts.routes = fmt::format("{} (Wayland): accessibility without screen places", desktop_name(*desktop));
    switch (*desktop) {
        case WaylandDesktop::gnome:
            add_gnome_routes(parts);
            break;
        case WaylandDesktop::kde:
            add_kde_routes(parts);
            break;
        case WaylandDesktop::sway:
        case WaylandDesktop::other:
            add_wlroots_routes(parts, offers ? *offers : wayland_offers(wayland_globals()));
            break;
    }
    return parts;
}

}  // namespace pimu::platform::linux_desktop
