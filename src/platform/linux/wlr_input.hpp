// Synthetic input on a wlroots compositor: the keyboard through its virtual-keyboard protocol with
// the seat's own keymap (platform/linux/wlr_keyboard; any characters), the wheel and clicks
// through sway's own seat commands. The virtual keyboard is a
// device of its own: the user's keyboard, and so the agent's stop key, goes on working while it
// types. Where the compositor is not sway the wheel and clicks answer that they are not available.
#pragma once

#include <memory>

#include "platform/input.hpp"

namespace pimu::platform::wlr {

[[nodiscard]] std::shared_ptr<Input> make_input();

}  // namespace pimu::platform::wlr
