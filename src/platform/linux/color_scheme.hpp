// The desktop's colour scheme (org.gnome.desktop.interface color-scheme), read and written in this
// process through GSettings and its default backend (dconf on a desktop, GSETTINGS_BACKEND when
// set): starting the `gsettings` program costs more than the whole status answer may take.
#pragma once

#include <optional>

#include "platform/computer.hpp"

namespace pimu::platform::linux_desktop {

// True for "prefer-dark", false for any other scheme; none when the setting is not installed.
[[nodiscard]] std::optional<bool> prefers_dark();
// "prefer-dark" or "default", written through before it returns.
[[nodiscard]] Done set_prefers_dark(bool dark);

}  // namespace pimu::platform::linux_desktop
