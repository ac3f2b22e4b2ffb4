// Synthetic input on a wlroots compositor: the keyboard through its virtual-keyboard protocol as
// Debian's wtype sends it (any characters: wtype makes a keymap holding them, so no layout is
// assumed), the wheel and clicks through sway's own seat commands. The virtual keyboard is a
// device of its own: the user's keyboard, and so the agent's stop key, goes on working while it
// types. Where the compositor is not sway the wheel and clicks answer that they are not available.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/input.hpp"

namespace pimu::platform::wlr {

// wtype's arguments that press one combination ("ctrl+shift+t", "super+Return", "U00E9"): the
// modifiers held around the key.
[[nodiscard]] std::vector<std::string> wtype_arguments(std::string_view combination);

[[nodiscard]] std::shared_ptr<Input> make_input();

}  // namespace pimu::platform::wlr
