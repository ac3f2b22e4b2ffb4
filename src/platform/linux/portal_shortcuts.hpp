// Global shortcuts through the xdg-desktop-portal GlobalShortcuts, where the desktop's backend
// offers it (KDE Plasma): the desktop itself sees the keys, whichever window has the keyboard.
//
// The shortcuts are named by their actions in one portal session, made again whenever the set
// changes (Plasma 5.27's backend takes the list only when a session is made, and files it in its
// shortcut settings under the session's token, "pimu", which stays the same from one start to the
// next). The Shortcuts page's enabled actions are the ones handed over, with its keys as the
// preferred ones; Plasma 5.27 takes them only for the actions it files anew: the keys in its
// settings win, which the user picks in System Settings (the backend opens it for shortcuts
// without keys). The keys
// the desktop gave each action come back in its answer to the binding and whenever the user
// changes them (ShortcutsChanged), and go to the triggers handler. The desktop's "activated" and
// "deactivated" come back as presses and releases of the action's combination.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/global_shortcuts.hpp"

namespace pimu::platform::linux_desktop {

// The desktop's GlobalShortcuts portal, or why there is none (no portal on the session bus, or one
// without the interface).
[[nodiscard]] std::expected<std::shared_ptr<GlobalShortcuts>, std::string> open_portal_shortcuts();

}  // namespace pimu::platform::linux_desktop
