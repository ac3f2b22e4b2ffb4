// Holding the pet: a drag begun on the pet where it sits on the desktop, or a pick-up that pulls it
// off the island. The commands only mark the pet as held; the pointer follower moves the window
// while the left button is down and starts the drop when it is let go. The drop decides whether the
// pet stays on the desktop (pulled into its display and saved) or goes back to the island.
#pragma once

#include <optional>

#include "pet/desktop.hpp"

namespace pimu::desktop {

// The pet's position when it sat on the desktop and was not held (it is held from now on, in mode
// "poll"); none otherwise, or when the pointer or the window cannot be read.
[[nodiscard]] std::optional<Point> drag_begin(const App& app, const std::shared_ptr<Desktop>& d);
// Shows the pet centred on the pointer, held from the island; false in mode "off", without the
// window or a pointer, or while the pet is out already.
[[nodiscard]] bool pick_up(const App& app, const std::shared_ptr<Desktop>& d);
// The drop of a held pet whose window is at `p`; tells the island {"from", "home"}. Waits for the
// settle flight when the pet is pulled back into its display.
void drop_at(const App& app, const std::shared_ptr<Desktop>& d, Point p, bool from_desktop);

}  // namespace pimu::desktop
