// Which Wayland desktop a session's environment names: the session type or a Wayland display
// makes it Wayland, and the first desktop of XDG_CURRENT_DESKTOP that Pimu knows decides.
#include <gtest/gtest.h>

#include "platform/wayland_desktop.hpp"

namespace pimu::platform {
namespace {

TEST(WaylandDesktop, TheEnvironmentNamesTheDesktop) {
    struct Case {
        std::string_view name;
        SessionEnv env;
        std::optional<WaylandDesktop> expected;
    };
    const Case cases[] = {
        {"X11", {"x11", "", "GNOME"}, std::nullopt},
        {"no session at all", {"", "", ""}, std::nullopt},
        {"sway by its type", {"wayland", "", "sway"}, WaylandDesktop::sway},
        {"sway by its display alone", {"", "wayland-1", "sway"}, WaylandDesktop::sway},
        {"Ubuntu's GNOME", {"wayland", "wayland-0", "ubuntu:GNOME"}, WaylandDesktop::gnome},
        {"KDE in any case", {"wayland", "wayland-0", "kde"}, WaylandDesktop::kde},
        {"the first known name", {"wayland", "wayland-0", "Unity:KDE:GNOME"}, WaylandDesktop::kde},
        {"a wlroots compositor sway is not", {"wayland", "wayland-1", "Hyprland"}, WaylandDesktop::other},
        {"no desktop named", {"wayland", "wayland-1", ""}, WaylandDesktop::other},
        {"empty names", {"wayland", "", "::sway"}, WaylandDesktop::sway},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wayland_desktop(c.env), c.expected);
    }
    EXPECT_EQ(desktop_name(WaylandDesktop::gnome), "GNOME");
    EXPECT_EQ(desktop_name(WaylandDesktop::other), "this Wayland desktop");
}

}  // namespace
}  // namespace pimu::platform
