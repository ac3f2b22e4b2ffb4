// The pages' clock rate a test may ask for: PIMU_PAGE_CLOCK_RATE, a number from 0.01 to 1000,
// makes every page's timers and monotonic clock run that many times as fast as real time (see
// platform/linux/page_clock_script.hpp), so that a test of the real program sees minutes of the
// pages' own timings pass in seconds. Only a build made with its tests (PIMU_TESTS, the default)
// reads the variable; unset, the pages keep their own clock untouched.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pimu::app {

inline constexpr const char* page_clock_variable = "PIMU_PAGE_CLOCK_RATE";
inline constexpr double min_page_clock_rate = 0.01;
inline constexpr double max_page_clock_rate = 1000;

// The rate `value` asks for, or why it cannot be used: it must be a plain decimal number in range.
// The pollers' clock rate (integrations/poll_clock.hpp) is read the same way.
[[nodiscard]] std::expected<double, std::string> page_clock_rate(std::string_view value);

}  // namespace pimu::app
