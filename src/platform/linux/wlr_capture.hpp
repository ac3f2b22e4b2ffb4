// Pictures of the screen on a wlroots compositor (sway among them), through its screencopy
// protocol as Debian's grim takes them: no dialog asks. The main monitor is sway's focused output
// (every output elsewhere); the window in front is cut out where sway says where it is; a
// dragged area is chosen with slurp.
#pragma once

#include <memory>

#include "platform/screen_capture.hpp"

namespace pimu::platform::wlr {

[[nodiscard]] std::shared_ptr<ScreenCapture> make_screen_capture();

}  // namespace pimu::platform::wlr
