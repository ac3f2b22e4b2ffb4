// The controls of the music player: each action of the pages becomes one player command with its
// number bounded and rounded as the action wants, written as the command's words; any other
// action is no control at all.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "integrations/spotify.hpp"

using pimu::platform::PlayerCommand;
using Kind = PlayerCommand::Kind;

// Each row goes through `control_for` once, and both halves of the result are checked: the words
// and the structured command. They carry the same number, so a change to the bounds or the
// rounding must reach both.
TEST(SpotifyControls, EachActionBecomesOnePlayerCommand) {
    struct Case {
        std::string action;
        std::optional<double> value;
        std::string words;
        Kind kind;
        // The defaults are checked too, so a row that leaves out `on` or `number` demands that the
        // command leaves them false and 0.
        bool on = false;
        double number = 0;
    };
    // A missing value counts as 0, and "next" ignores the one it gets. A switch is on at 1.0 but
    // not at 0.5. The volume is held within 0 to 100 and rounded, 49.5 giving 50. A seek is held
    // at 0 from below, keeps its fraction and has no upper bound at 5000. NaN needs care of its
    // own, since it compares false with any bound; it must end as 0.
    const std::vector<Case> cases{
        {"playPause", std::nullopt, "playpause", Kind::PlayPause},
        {"next", 3.0, "next track", Kind::Next},
        {"previous", std::nullopt, "previous track", Kind::Previous},
        {"shuffle", 1.0, "set shuffling to true", Kind::Shuffle, true},
        {"shuffle", 0.5, "set shuffling to false", Kind::Shuffle, false},
        {"shuffle", std::nullopt, "set shuffling to false", Kind::Shuffle, false},
        {"repeat", 1.0, "set repeating to true", Kind::Repeat, true},
        {"repeat", 0.0, "set repeating to false", Kind::Repeat, false},
        {"volume", 140.0, "set sound volume to 100", Kind::Volume, false, 100},
        {"volume", -5.0, "set sound volume to 0", Kind::Volume, false, 0},
        {"volume", 49.5, "set sound volume to 50", Kind::Volume, false, 50},
        {"volume", 72.4, "set sound volume to 72", Kind::Volume, false, 72},
        {"volume", std::nullopt, "set sound volume to 0", Kind::Volume, false, 0},
        {"seek", 83.25, "set player position to 83.25", Kind::Seek, false, 83.25},
        {"seek", -3.0, "set player position to 0", Kind::Seek, false, 0},
        {"seek", std::nullopt, "set player position to 0", Kind::Seek, false, 0},
        {"seek", std::numeric_limits<double>::quiet_NaN(), "set player position to 0", Kind::Seek, false, 0},
        {"seek", 5000.0, "set player position to 5000", Kind::Seek, false, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + (c.value ? std::to_string(*c.value) : "none"));
        auto control = pimu::spotify::control_for(c.action, c.value);
        // Fatal, because the result is dereferenced on the next lines.
        ASSERT_TRUE(control);
        EXPECT_EQ(control->words, c.words);
        EXPECT_EQ(control->command.kind, c.kind);
        EXPECT_EQ(control->command.on, c.on);
        EXPECT_EQ(control->command.number, c.number);
    }
    // Names match exactly, so case and a trailing space matter. The value 1.0 suits the known
    // actions, which leaves the name as the reason for the refusal.
    for (const char* unknown : {"PlayPause", "pause", "", "Next", "volume "}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(pimu::spotify::control_for(unknown, 1.0));
    }
}

TEST(SpotifyControls, NumbersAreWrittenShortestWithoutExponent) {
    struct Case {
        double value;
        std::string text;
    };
    // The text is the shortest that reads back as the same double, hence sixteen digits for 1/3
    // and no trailing zeros for 50. The largest and smallest rows are where common formatting
    // would switch to an exponent, such as 1e+21 or 1e-06.
    const std::vector<Case> cases{
        {50, "50"},
        {12.5, "12.5"},
        {0, "0"},
        {0.1, "0.1"},
        {83.25, "83.25"},
        {1e21, "1000000000000000000000"},
        {1.0 / 3, "0.3333333333333333"},
        {0.000001, "0.000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pimu::spotify::number_text(c.value), c.text);
    }
}
