// Pictures of the X screen: the root window's pixels read in this process (the primary monitor's
// part for the model, the whole screen or the active window's frame for a PNG written with
// libpng), and ImageMagick's `import` for an area the user drags.
#pragma once

#include <memory>

#include "platform/screen_capture.hpp"

namespace pimu::platform::x11 {

[[nodiscard]] std::shared_ptr<ScreenCapture> make_screen_capture();

}  // namespace pimu::platform::x11
