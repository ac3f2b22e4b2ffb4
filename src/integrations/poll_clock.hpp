// The clock of the back end's periodic polls, which a test may speed up as it does the pages'
// (app/page_clock.hpp): PIMU_POLL_CLOCK_RATE, in a build made with its tests, divides every
// poller's and GitHub task's delays and periods, so that a test of the whole program sees the
// pollers' 15 s and 30 s periods pass in a second or two. Time limits on requests keep their real
// length: a fast clock must not make a slow answer fail.
#pragma once

#include <chrono>

namespace pimu::integrations {

inline constexpr const char* poll_clock_variable = "PIMU_POLL_CLOCK_RATE";

// `period` on a clock `rate` times as fast as real time; never below a millisecond. A rate of 1 (or
// one that is not positive) leaves it as it is.
[[nodiscard]] inline std::chrono::milliseconds divided(std::chrono::milliseconds period, double rate) {
    if (!(rate > 0) || rate == 1)
        return period;
    const auto scaled = static_cast<std::chrono::milliseconds::rep>(static_cast<double>(period.count()) / rate);
    return std::chrono::milliseconds(scaled > 0 ? scaled : 1);
}

}  // namespace pimu::integrations
