/*
 * Checks the text describe_found gives for each kind of JSON value, with one table holding the
 * expected result for both wordings.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using pimu::json::describe_found;
using pimu::json::FoundWording;
using Json = pimu::json::Json;

TEST(DescribeFound, NamesEachKindOfValueInBothWordings) {
    struct Case {
        const char* name;
        Json value;
        const char* arguments;
        const char* records;
    };
    // Numbers, booleans and null read the same in both wordings; strings, lists, objects and bytes
    // differ. The largest 64-bit unsigned value must not turn negative, and quotes inside a string
    // are shown unescaped. Bytes count as "a map" in the Records wording.
    const Case cases[] = {
        {"null", nullptr, "null", "null"},
        {"true", true, "boolean `true`", "boolean `true`"},
        {"false", false, "boolean `false`", "boolean `false`"},
        {"negative integer", -7, "integer `-7`", "integer `-7`"},
        {"unsigned integer", 18446744073709551615u, "integer `18446744073709551615`", "integer `18446744073709551615`"},
        {"float", 2.5, "floating point `2.5`", "floating point `2.5`"},
        {"string", "file \"x\"", "a string", "string \"file \"x\"\""},
        {"empty string", "", "a string", "string \"\""},
        {"list", Json::array({1, 2}), "a list", "a sequence"},
        {"object", Json::object({{"a", 1}}), "an object", "a map"},
        {"bytes", Json::binary({1, 2}), "bytes", "a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_found(c.value, FoundWording::Arguments), c.arguments);
        EXPECT_EQ(describe_found(c.value, FoundWording::Records), c.records);
    }
}
