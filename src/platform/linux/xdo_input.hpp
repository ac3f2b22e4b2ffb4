// Synthetic input through XTest: text typed with the keyboard layout's own key codes (empty key
// codes bound for the characters the layout lacks, so accents and CJK type too), and through
// libxdo key combinations by their X key names, wheel clicks and pointer clicks.
#pragma once

#include <memory>

#include "platform/input.hpp"

namespace pimu::platform::x11 {

[[nodiscard]] std::shared_ptr<Input> make_input();

}  // namespace pimu::platform::x11
