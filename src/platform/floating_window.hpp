// The shape shared by the windows that float over the desktop without being worked in, the pet's
// and the agent's overlay: transparent, undecorated and fixed in size, above every window on every
// workspace, off the task bar, never taking the focus, and made hidden.
#pragma once

#include <string>

#include "platform/windows.hpp"

namespace pimu::platform {

[[nodiscard]] WindowSpec floating_window_spec(std::string label, std::string page, double width, double height);

}  // namespace pimu::platform
