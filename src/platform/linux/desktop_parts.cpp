/*
 * Fills one DesktopParts according to what the running session offers. The shortcuts and GNOME's
 * bindings are opened at once, and a failure leaves the part unset instead of failing the start.
 * The tray, the exit control and the file drops reach the shell through a raw pointer.
 */
#include "platform/linux/desktop_parts.hpp"

#include "core/log.hpp"

#include "platform/linux/app_control.hpp"
#include "platform/linux/gnome_key_bindings.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/portal_shortcuts.hpp"
#include "platform/linux/secrets_keyring.hpp"
#include "platform/linux/shortcuts_x11.hpp"
#include "platform/linux/tray.hpp"
#include "platform/wayland_desktop.hpp"

namespace pimu::platform::gtk {

DesktopParts desktop_parts(GtkShell& shell) {
    DesktopParts parts;
    // On KDE the desktop sees the keys through its GlobalShortcuts portal, whichever window has the
    // keyboard; grabs on XWayland would see them only over X windows.
    if (wayland_desktop() == WaylandDesktop::kde) {
        if (auto keys = linux_desktop::open_portal_shortcuts())
            parts.global_shortcuts = std::move(*keys);
        else
            append_log("shortcuts: " + keys.error());
    }
    // Also tried on KDE when its portal did not open; a portal that did is never replaced by
    // grabs.
    if (!parts.global_shortcuts)
        if (auto keys = x11::X11Shortcuts::open())
            parts.global_shortcuts = std::move(*keys);
    // Independent of the shortcuts above: both parts may be set in one session.
    if (auto bindings = gnome::GnomeKeyBindings::open())
        parts.desktop_key_bindings = std::move(*bindings);
    GtkShell* raw = &shell;
    parts.tray = gtk_tray::factory([raw](std::function<void()> fn) { raw->post_main(std::move(fn)); });
    parts.app_control = [raw](std::function<void(int)> exit) { return make_app_control(*raw, std::move(exit)); };
    parts.file_drops = [raw](std::string_view label, std::function<void(const std::vector<std::string>&)> receiver) {
        raw->on_files_dropped(label, std::move(receiver));
    };
    // The opener is stored, not called, so the keyring is not opened here.
    parts.keyring = secrets::open_keyring;
    return parts;
}

}  // namespace pimu::platform::gtk
