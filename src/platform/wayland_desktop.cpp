/*
 * Reduces three environment strings to one desktop value: a check for a Wayland session comes
 * first, then the first recognised name in the desktop list wins, and a session with no recognised
 * name becomes `other`. The overload without arguments reads the process's variables and hands
 * them to the same logic.
 */
#include "platform/wayland_desktop.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

namespace pimu::platform {

std::optional<WaylandDesktop> wayland_desktop(const SessionEnv& env) {
    // Either sign is enough: a session type of "x11" still counts as Wayland when WAYLAND_DISPLAY
    // is set.
    if (env.session_type != "wayland" && env.wayland_display.empty())
        return std::nullopt;
    std::string_view list = env.current_desktop;
    for (std::size_t start = 0; start < list.size();) {
        // Without a further ':' find gives npos, which min cuts to the list's size, so the last
        // name ends there and the next start ends the loop. For "ubuntu:GNOME", end is 6, then
        // start 7 yields "gnome".
        auto end = std::min(list.find(':', start), list.size());
        auto name = text::ascii_lower(list.substr(start, end - start));
        if (name == "sway")
            return WaylandDesktop::sway;
        if (name == "gnome")
            return WaylandDesktop::gnome;
        if (name == "kde")
            return WaylandDesktop::kde;
        start = end + 1;
    }
    return WaylandDesktop::other;
}

std::optional<WaylandDesktop> wayland_desktop() {
    auto get = [](const char* name) -> std::string_view {
        const char* value = std::getenv(name);
        // A string_view must not be built from null, so an unset variable reads as empty.
        return value ? value : "";
    };
    return wayland_desktop({get("XDG_SESSION_TYPE"), get("WAYLAND_DISPLAY"), get("XDG_CURRENT_DESKTOP")});
}

std::string_view desktop_name(WaylandDesktop desktop) {
    switch (desktop) {
        case WaylandDesktop::sway:
            return "sway";
        case WaylandDesktop::gnome:
            return "GNOME";
        case WaylandDesktop::kde:
            return "KDE";
        case WaylandDesktop::other:
            break;
    }
    return "this Wayland desktop";
}

}  // namespace pimu::platform
