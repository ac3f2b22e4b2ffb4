// Which Wayland desktop the session runs, read from the session's environment. Each desktop gives
// other programs its own routes to the screen, the keyboard and the windows (and some none): the
// parts start-up wires and the texts the Shortcuts page shows follow from this one answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pimu::platform {

// sway (and its IPC); GNOME (mutter); KDE Plasma (kwin); any other compositor, wlroots' ones among
// them, whose routes are told by what its registry offers.
enum class WaylandDesktop : std::uint8_t { sway, gnome, kde, other };

// What the environment says: XDG_SESSION_TYPE, WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP (a list
// separated by ':', case aside). None on X11.
struct SessionEnv {
    std::string_view session_type, wayland_display, current_desktop;
};
[[nodiscard]] std::optional<WaylandDesktop> wayland_desktop(const SessionEnv& env);
// The same for this process's environment.
[[nodiscard]] std::optional<WaylandDesktop> wayland_desktop();

// "sway", "GNOME", "KDE" or "this Wayland desktop", for answers and the log.
[[nodiscard]] std::string_view desktop_name(WaylandDesktop desktop);

}  // namespace pimu::platform
