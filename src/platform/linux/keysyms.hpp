// Characters and key combinations as X key symbols, the keys the desktops' input routes press.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace pimu::platform::keysyms {

// The key symbol that types the character (a Unicode key symbol beyond Latin-1).
[[nodiscard]] std::uint32_t of_char(char32_t c);

// The symbols of a combination as the screen tools write it ("ctrl+shift+t", "super+Return",
// "U00E9"): the modifiers' in order, the key's last. None when a name is unknown.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> of_combo(std::string_view combo);

// Every key symbol the keyboard layout types, as the X server of the session maps its keys (on
// Wayland that is XWayland, whose map follows the desktop's layout). None without an X server.
[[nodiscard]] std::optional<std::set<std::uint32_t>> of_layout();

}  // namespace pimu::platform::keysyms
