// Bringing a GApplication's window to the front on a Wayland desktop that lets no program raise
// another's window (GNOME): the application is asked over the session bus to activate itself
// (org.freedesktop.Application), with a startup id the compositor trusts. Mutter raises a window
// presented with a startup id it has seen announced, stamped with a recent X server time; the id
// is made by GTK on XWayland's display, which announces it there. Without the id the application
// presents its window but the compositor leaves it behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/computer.hpp"

namespace pimu::platform::linux_desktop {

// The well-known session bus name under which process `pid` offers org.freedesktop.Application;
// none when it offers none. Blocks on the bus.
[[nodiscard]] std::optional<std::string> application_bus_name(std::int64_t pid);

// A startup id for activating `app`, made and announced on the GTK thread's X11 display with the X
// server's current time; empty when GTK's display is not X11 or its thread does not answer.
// Call it off the GTK thread (a tool call's worker): it waits for that thread.
[[nodiscard]] std::string x11_startup_id(const std::string& app);

// Asks the application owning `bus_name` to activate itself, passing `startup_id` when not empty.
// The refusal's text otherwise.
[[nodiscard]] Done activate_application(const std::string& bus_name, const std::string& startup_id);

}  // namespace pimu::platform::linux_desktop
