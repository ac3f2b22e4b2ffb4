// What the session's Wayland compositor offers other programs, read from its registry once: the
// routes to the screen and the keyboard that wlroots' compositors (sway among them) give without a
// dialog. GNOME and KDE offer none of these; their routes go through D-Bus.
#pragma once

#include <set>
#include <string>

namespace pimu::platform::linux_desktop {

struct WaylandOffers {
    bool screencopy = false;        // zwlr_screencopy_manager_v1: pictures of the outputs (grim)
    bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1: typing and keys
};

// The interface names of the compositor's globals; empty when no compositor answers.
[[nodiscard]] std::set<std::string> wayland_globals();
[[nodiscard]] WaylandOffers wayland_offers(const std::set<std::string>& globals);

}  // namespace pimu::platform::linux_desktop
