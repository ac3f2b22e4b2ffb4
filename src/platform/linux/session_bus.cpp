/*
 * Tells from the environment alone whether a session bus is announced, and ties the closing of
 * GLib's shared connection to a callback. The check runs before the connection is asked for, since
 * GLib would otherwise go looking for a bus itself.
 */
#include "platform/linux/session_bus.hpp"

#include <sys/stat.h>
#include <cstdlib>

#include <gio/gio.h>

namespace pimu::platform::linux_desktop {

std::optional<std::string> missing_session_bus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::nullopt;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat st {};
        std::string socket = std::string(runtime) + "/bus";
        // With XDG_RUNTIME_DIR=/run/user/1000 this looks at /run/user/1000/bus. It must be a
        // socket, so a plain file of that name does not count; nothing connects here.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return std::nullopt;
    }
    return "no session bus";
}

namespace {

using OnClosed = std::function<void(const std::string&)>;

// `data` is the OnClosed allocated in watch_session_bus. GLib may pass no error, and the reason
// then goes without the bracketed detail.
extern "C" void on_connection_closed(GDBusConnection*, gboolean remote_peer_vanished, GError* error, gpointer data) {
    std::string reason = remote_peer_vanished ? "the bus went away" : "the connection was closed";
    if (error && error->message)
        reason += std::string(" (") + error->message + ")";
    (*static_cast<OnClosed*>(data))(reason);
}

}  // namespace

void watch_session_bus(OnClosed on_closed) {
    if (missing_session_bus())
        return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // The connection and the callback live as long as the process: GLib keeps the shared
    // connection for every user of the bus.
    g_signal_connect(bus, "closed", G_CALLBACK(on_connection_closed), new OnClosed(std::move(on_closed)));
}

}  // namespace pimu::platform::linux_desktop
