/*
 * Connects to the Wayland compositor, collects the interface names it announces, and disconnects
 * again. The set of names is then turned into flags by a separate function that needs no
 * connection.
 */
#include "platform/linux/wayland_offers.hpp"

#include <wayland-client.h>

namespace pimu::platform::linux_desktop {

namespace {

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    static_cast<std::set<std::string>*>(data)->insert(interface);
}
// Has nothing to do, but libwayland calls through the listener's pointers, so the slot can't be
// null.
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

}  // namespace

std::set<std::string> wayland_globals() {
    std::set<std::string> names;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return names;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &names);
    // Blocks until the compositor has handled the registry request, so its globals have reached
    // on_global by then. The listener has to be attached before this, or the announcements would
    // be lost.
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return names;
}

WaylandOffers wayland_offers(const std::set<std::string>& globals) {
    return {.screencopy = globals.contains("zwlr_screencopy_manager_v1"),
            .virtual_keyboard = globals.contains("zwp_virtual_keyboard_manager_v1")};
}

}  // namespace pimu::platform::linux_desktop
