// The tool table: names, levels, descriptions and schemas as every model and the MCP server get them.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "agent/tools.hpp"
#include "core/json.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace pimu::agent {
namespace {

using Json = nlohmann::ordered_json;

// A fixture that does not parse is reported as a failure here and comes back as an empty array, so
// the caller's size check ends the test instead of a missing value being read.
Json golden() {
    auto text = test::read_text(std::filesystem::path(pimu::test::source_dir()) / "tests/fixtures/agent_tools.json");
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Json::array());
}

TEST(AgentTools, EveryRowMatchesTheFixtureByteForByte) {
    Json expected = golden();
    auto table = tool_table();
    // Both sizes are asserted, not just expected: the loop indexes the fixture with the table's
    // index, and a shorter fixture would be read past its end.
    ASSERT_EQ(expected.size(), 43u);
    ASSERT_EQ(table.size(), 43u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& want = expected[i];
        SCOPED_TRACE(want["name"].get<std::string>());
        EXPECT_EQ(table[i].name, want["name"].get<std::string>());
        EXPECT_EQ(table[i].level, want["level"].get<int>());
        EXPECT_EQ(table[i].description, want["description"].get<std::string>());
        // Compared as text: member order and number forms are part of what the model reads.
        EXPECT_EQ(json::dump(table[i].schema()), json::dump(want["input_schema"]));
    }
}

TEST(AgentTools, LevelsNamesAndArgumentlessTools) {
    std::set<std::string_view> names;
    int levels[3] = {0, 0, 0};
    std::vector<std::string_view> level2, no_args;
    for (const auto& t : tool_table()) {
        names.insert(t.name);
        // The level is used as an index into the three counters, so a level above 2 has to end the
        // test before the increment.
        ASSERT_LE(t.level, 2);
        ++levels[t.level];
        if (t.level == 2)
            level2.push_back(t.name);
        if (t.args.empty())
            no_args.push_back(t.name);
    }
    // A set drops repeats, so 43 names means no two rows share one. The level counts add up to the
    // same total: 13 + 27 + 3 = 43.
    EXPECT_EQ(names.size(), 43u);
    EXPECT_EQ(levels[0], 13);
    EXPECT_EQ(levels[1], 27);
    EXPECT_EQ(levels[2], 3);
    // These lists are compared as vectors, so the order of the rows in the table counts as well as
    // the names.
    EXPECT_EQ(level2, (std::vector<std::string_view>{"quit_app", "run_applescript", "run_shell"}));
    EXPECT_EQ(no_args,
              (std::vector<std::string_view>{"list_open_apps", "read_screen", "remember_last", "recall", "daily_brief",
                                             "get_selection", "see_screen", "system_status", "lock_screen",
                                             "sleep_display", "list_shortcuts", "get_clipboard"}));
    // A tool without arguments still carries an empty properties object and an empty required
    // array; neither key is left out.
    const std::string empty = R"({"type":"object","properties":{},"required":[],"additionalProperties":false})";
    for (auto name : no_args)
        EXPECT_EQ(json::dump(find_tool(name)->schema()), empty) << name;
    EXPECT_EQ(json::dump(empty_schema()), empty);
}

TEST(AgentTools, SchemaShapes) {
    for (const auto& t : tool_table()) {
        SCOPED_TRACE(std::string(t.name));
        Json s = t.schema();
        std::vector<std::string> keys;
        for (auto it = s.begin(); it != s.end(); ++it)
            keys.push_back(it.key());
        // ordered_json iterates in insertion order, so this checks the order of the four keys and
        // not only their presence.
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
        EXPECT_EQ(s["additionalProperties"], false);
        for (auto it = s["properties"].begin(); it != s["properties"].end(); ++it) {
            std::vector<std::string> pkeys;
            for (auto p = it.value().begin(); p != it.value().end(); ++p)
                pkeys.push_back(p.key());
            EXPECT_EQ(pkeys.front(), "type");
            // A minimum has to come with a maximum, and both must be stored as integers: 20
            // passes, 20.0 does not.
            if (it.value().contains("minimum")) {
                EXPECT_TRUE(it.value()["minimum"].is_number_integer());
                EXPECT_TRUE(it.value()["maximum"].is_number_integer());
            }
        }
    }
    // Arguments but nothing required.
    for (auto name : {"set_volume", "spotify_play", "take_screenshot"})
        EXPECT_EQ(json::dump(find_tool(name)->schema()["required"]), "[]") << name;
    EXPECT_EQ(json::dump(find_tool("set_volume")->schema()["properties"]),
              R"({"percent":{"type":"number","minimum":0,"maximum":100},"mute":{"type":"boolean"}})");
}

TEST(AgentTools, SchemaCallsGiveIndependentCopies) {
    const ToolSpec* t = find_tool("scroll");
    ASSERT_NE(t, nullptr);
    Json a = t->schema();
    Json b = t->schema();
    EXPECT_EQ(a, b);
    // After this change a holds 99, while b, taken before it, and a schema asked for afterwards
    // must both still say 20.
    a["properties"]["amount"]["maximum"] = 99;
    EXPECT_EQ(b["properties"]["amount"]["maximum"], 20);
    EXPECT_EQ(t->schema()["properties"]["amount"]["maximum"], 20);
}

TEST(AgentTools, FindIsExact) {
    ASSERT_NE(find_tool("open_app"), nullptr);
    // Addresses are compared: find_tool must point at the row in the table itself, not at a copy
    // of it.
    EXPECT_EQ(find_tool("open_app"), &tool_table()[0]);
    for (auto name : {"Open_app", "OPEN_APP", " open_app", "open_app ", "", "open"})
        EXPECT_EQ(find_tool(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(find_tool("run_shell"), &tool_table()[42]);
}

TEST(AgentTools, ObjectSchemaKeepsRequiredOrder) {
    // The names go in as b, then a, so sorting either the properties or the required list would
    // change the text.
    Json props = Json::object();
    props["b"] = Json{{"type", "string"}};
    props["a"] = Json{{"type", "string"}};
    EXPECT_EQ(
        json::dump(object_schema(props, {"b", "a"})),
        R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"string"}},"required":["b","a"],"additionalProperties":false})");
}

}  // namespace
}  // namespace pimu::agent
