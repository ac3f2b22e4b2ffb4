/*
 * Feeds page_clock_rate a table of strings, accepted and refused, then pins the exact wording of
 * its two errors.
 */
#include "app/page_clock.hpp"

#include <gtest/gtest.h>

using pimu::app::page_clock_rate;

TEST(PageClockRate, TakesAPlainNumberInRangeAndNothingElse) {
    struct Case {
        const char* value;
        double rate;  // 0: refused
    };
    const Case cases[] = {
        {"20", 20}, {"0.5", 0.5}, {"1", 1},     {"0.01", 0.01}, {"1000", 1000}, {"", 0},
        {"0", 0},   {"-20", 0},   {"0.001", 0}, {"1001", 0},    {"abc", 0},     {"20x", 0},
        {" 20", 0}, {"20 ", 0},   {"nan", 0},   {"inf", 0},     {"1e3", 0},     {"0x10", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto rate = page_clock_rate(c.value);
        // Zero can mark a refusal because it lies below the 0.01 minimum, so no accepted case
        // expects it.
        if (c.rate == 0) {
            // The streamed *rate is evaluated only if the check fails, when there is a value to
            // read.
            EXPECT_FALSE(rate) << *rate;
        } else {
            ASSERT_TRUE(rate) << rate.error();
            EXPECT_EQ(*rate, c.rate);
        }
    }
    EXPECT_EQ(page_clock_rate("-3").error(), "-3 is not between 0.01 and 1000");
    EXPECT_EQ(page_clock_rate("20x").error(), "\"20x\" is not a number");
}
