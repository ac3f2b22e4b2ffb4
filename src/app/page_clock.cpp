/*
 * Turns the text of a clock rate into a number, or into a message saying why it is refused.
 */
#include "app/page_clock.hpp"

#include <charconv>

#include <fmt/format.h>

namespace pimu::app {

std::expected<double, std::string> page_clock_rate(std::string_view value) {
    double rate = 0;
    // Fixed format takes no exponent: "1e3" stops at the "e", so the end check below refuses it,
    // just as it refuses "2.5x". Both range limits themselves are accepted.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), rate, std::chars_format::fixed);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        return std::unexpected(fmt::format("\"{}\" is not a number", value));
    // Written so that NaN fails it too.
    if (!(rate >= min_page_clock_rate && rate <= max_page_clock_rate))
        return std::unexpected(
            fmt::format("{} is not between {} and {}", rate, min_page_clock_rate, max_page_clock_rate));
    return rate;
}

}  // namespace pimu::app
