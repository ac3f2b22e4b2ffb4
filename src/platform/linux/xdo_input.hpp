// Synthetic input through XTest, by libxdo: text typed with the keyboard layout's own key codes
// (a spare key code is bound for a character the layout lacks, so accents and CJK type too), key
// combinations by their X key names, wheel clicks and pointer clicks.
#pragma once

#include <memory>

#include "platform/input.hpp"

namespace pimu::platform::x11 {

[[nodiscard]] std::shared_ptr<Input> make_input();

}  // namespace pimu::platform::x11
