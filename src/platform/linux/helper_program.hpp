// The desktop's helper programs (pactl, xclip, swaymsg, grim, wtype...) run to their end with a
// time limit and an argument vector, their answer or their first error line kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace pimu::platform::linux_desktop {

struct Helper {
    bool ok = false;
    std::string out;  // decoded and trimmed text, or the bytes as they came (HelperOutput::Bytes)
    std::string why;  // the failure's text when not ok
};

enum class HelperOutput { Text, Bytes };

// Not ok: it could not start, ran out of time, or failed (its first error line says why). At most
// `cap` bytes of its output are kept.
[[nodiscard]] Helper run_helper(const std::vector<std::string>& argv, std::chrono::seconds limit,
                                HelperOutput output = HelperOutput::Text, std::size_t cap = 65536);

}  // namespace pimu::platform::linux_desktop
