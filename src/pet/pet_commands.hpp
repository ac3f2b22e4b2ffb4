// The pet's commands. Any window may call them. Without the pet's state (no desktop made it)
// each answers as in mode "off".
#pragma once

#include "pages/commands.hpp"

namespace pimu::desktop {

[[nodiscard]] commands::Result desktop_pudlet_info(commands::Call& call);
[[nodiscard]] commands::Result desktop_pudlet_set_asleep(commands::Call& call);
// The pet's outline as the page drew it, {"runs": [x, y, width, ...]} in points of the pet's box,
// each run one point high: without a compositor the window is cut to it, so that nothing around
// the pet shows black. Answers whether the window is cut (the page then keeps reporting it).
[[nodiscard]] commands::Result desktop_pudlet_outline(commands::Call& call);
[[nodiscard]] commands::Result desktop_pudlet_fly_out(commands::Call& call);
[[nodiscard]] commands::Result desktop_pudlet_fly_home(commands::Call& call);
[[nodiscard]] commands::Result desktop_pudlet_drag_begin(commands::Call& call);
[[nodiscard]] commands::Result desktop_pudlet_pick_up(commands::Call& call);
// drag_move, drag_end, carry and carry_end serve page-driven modes this desktop never chooses.
[[nodiscard]] commands::Result page_driven_only(commands::Call& call);

}  // namespace pimu::desktop
