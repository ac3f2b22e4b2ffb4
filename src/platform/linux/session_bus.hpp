// The desktop's session bus as the whole program shares it (GLib's one session connection: the
// tray, the keyring, accessibility). By default GLib ends the process with SIGTERM when that
// connection closes; Pimu instead keeps what needs no bus running and says why in the log.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace pimu::platform::linux_desktop {

// Why no session bus can be reached, or nothing when one is announced (DBUS_SESSION_BUS_ADDRESS,
// or the "bus" socket in XDG_RUNTIME_DIR). Nothing here ever starts a bus of its own.
[[nodiscard]] std::optional<std::string> missing_session_bus();

// Takes the shared session connection (when a bus is announced), stops GLib from ending the
// process when it closes, and calls `on_closed` with the reason on the main loop when it does.
// Main thread, once, before the loop runs.
void watch_session_bus(std::function<void(const std::string& reason)> on_closed);

}  // namespace pimu::platform::linux_desktop
