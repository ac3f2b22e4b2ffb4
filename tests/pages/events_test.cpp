/*
 * Checks the rule for event names and what the headless shell records when events are emitted to
 * windows that exist and to one that does not.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pages/events.hpp"
#include "platform/headless/shell.hpp"

using pimu::events::Json;
using pimu::platform::headless::Shell;

TEST(EventsTest, NamesFollowTheRule) {
    struct Case {
        std::string_view name;
        bool ok;
    };
    // Letters, digits and "-", "/", ":" and "_" pass; a blank, a dot, an empty name or a non-ASCII
    // letter does not.
    for (auto c : {Case{"chat-delta", true}, Case{"a/b:c_d-9", true}, Case{"has blank", false}, Case{"has.dot", false},
                   Case{"", false}, Case{"é", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pimu::events::valid_name(c.name), c.ok);
    }
}

TEST(EventsTest, PayloadsArriveAsJsonAndMissingWindowsAreFine) {
    Shell shell;
    shell.add_window("island");
    pimu::island::emit_to_island(shell, "chat-delta", "quote \" backslash \\ newline \n é </script>");
    ASSERT_TRUE(pimu::events::emit_to(shell, "island", "recap-check", Json()));
    ASSERT_TRUE(pimu::events::emit_to(shell, "agent-overlay", "agent-click", Json()));  // no such window
    ASSERT_FALSE(pimu::events::emit_all(shell, "bad name", Json()));
    auto got = shell.events();
    // Three sends succeed but only the two to "island" are recorded.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Json::parse(got[0].payload_json), "quote \" backslash \\ newline \n é </script>");
    EXPECT_EQ(got[1].payload_json, "null");
}
