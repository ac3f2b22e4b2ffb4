// The screen picture the model sees: shrunk so its longer side is at most a bound, and coded as
// a JPEG in memory (no file ever holds it).
#pragma once

#include <string>

#include "platform/screen_capture.hpp"

namespace pimu::agent {

// The image scaled down (each pixel the average of the area it covers) so that its longer side is
// at most `max_side`; unchanged when it already fits.
[[nodiscard]] platform::Image fit_within(const platform::Image& image, int max_side);

// The JPEG bytes of the image at that quality (1–100); empty for an empty image.
[[nodiscard]] std::string encode_jpeg(const platform::Image& image, int quality);

}  // namespace pimu::agent
