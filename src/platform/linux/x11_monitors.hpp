// The X screen's monitors as RandR lists them, and the one that holds a point.
#pragma once

#include <vector>

#include "platform/accessibility.hpp"

namespace pimu::platform::x11 {

struct Monitor {
    Rect bounds;
    bool primary = false;
};

// In RandR's order; the whole screen as one primary monitor when RandR lists none. Empty when
// $DISPLAY cannot be reached.
[[nodiscard]] std::vector<Monitor> monitors();

// The monitor holding the point, else the primary one (else the first); none for an empty list.
[[nodiscard]] std::optional<Monitor> monitor_at(const std::vector<Monitor>& list, double x, double y);

}  // namespace pimu::platform::x11
