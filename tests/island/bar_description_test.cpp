// The bar the island page describes, read as the window draws it: a table of descriptions, from
// the page's own to broken ones.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/compact_bar.hpp"
#include "platform/headless/shell.hpp"

namespace island = pimu::island;
using Json = nlohmann::ordered_json;

TEST(CompactBarDescription, ReadsThePagesBar) {
    auto doc = Json::parse(R"({"pageWidth": 720, "x": 216, "y": 0, "width": 288, "height": 32, "radius": 14,
        "pet": {"x": 256, "y": 16, "size": 20, "state": "working", "color": [0.2, 0.4, 1], "outfit": "scarf",
                "dancing": true},
        "minis": [{"x": 441.5, "y": 8.5, "size": 13, "state": "finished", "color": [1, 0, 0]},
                  {"x": 457.5, "y": 8.5, "size": 13, "state": "idle", "color": null}]})");
    auto bar = island::read_bar(doc);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->page_width, 720);
    EXPECT_EQ(bar->island.x, 216);
    EXPECT_EQ(bar->island.width, 288);
    EXPECT_EQ(bar->island.height, 32);
    EXPECT_EQ(bar->radius, 14);
    ASSERT_TRUE(bar->pet);
    EXPECT_EQ(bar->pet->state, "working");
    EXPECT_EQ(bar->pet->outfit, "scarf");
    EXPECT_TRUE(bar->pet->dancing);
    ASSERT_TRUE(bar->pet->color);
    EXPECT_DOUBLE_EQ((*bar->pet->color)[1], 0.4);
    ASSERT_EQ(bar->minis.size(), 2u);
    EXPECT_EQ(bar->minis[0].x, 441.5);
    EXPECT_EQ(bar->minis[0].state, "finished");
    EXPECT_FALSE(bar->minis[1].color) << "no colour: the state's own";
}

TEST(CompactBarDescription, FillsDefaultsAndRefusesWhatCannotBeDrawn) {
    struct Case {
        const char* doc;
        bool read;
        bool pet;
        std::size_t minis;
    };
    // A missing x, or the text "216" in its place, refuses the whole bar, as does an array. Inner
    // parts are treated more leniently: a pet that is null or of size 0 is left out, minis that
    // aren't an array count as none, and of an object and a 7 in the list the object stays and the
    // number is dropped. A height of 0 is still a bar.
    const Case cases[] = {
        {R"({"x": 268, "y": 0, "width": 184, "height": 0})", true, false, 0},
        {R"({"x": 268, "y": 0, "width": 184, "height": 0, "pet": null, "minis": "none"})", true, false, 0},
        {R"({"x": 216, "y": 0, "width": 288, "height": 32, "pet": {"x": 1, "y": 1, "size": 0}})", true, false, 0},
        {R"({"x": 216, "y": 0, "width": 288, "height": 32, "minis": [{"size": 13, "color": [1, 0]}, 7]})", true, false,
         1},
        {R"({"x": "216", "y": 0, "width": 288, "height": 32})", false, false, 0},
        {R"({"y": 0, "width": 288, "height": 32})", false, false, 0},
        {R"([216, 0, 288, 32])", false, false, 0},
    };
    for (const auto& c : cases) {
        auto bar = island::read_bar(Json::parse(c.doc));
        ASSERT_EQ(bool(bar), c.read) << c.doc;
        // Refused cases end here, because an empty result has no pet or minis to look at.
        if (!bar)
            continue;
        EXPECT_EQ(bool(bar->pet), c.pet) << c.doc;
        EXPECT_EQ(bar->minis.size(), c.minis) << c.doc;
        // The body runs just for the case with one mini, which has two channels and no position
        // and is kept without a colour.
        for (const auto& m : bar->minis)
            EXPECT_FALSE(m.color) << "a colour of two channels is none: " << c.doc;
    }
}

TEST(CompactBarDescription, AShellWithoutBarsLeavesTheBarToThePage) {
    pimu::platform::headless::Shell shell;
    auto doc = Json::parse(R"({"x": 216, "y": 0, "width": 288, "height": 32})");
    // False tells the caller that the shell didn't take the bar, though the description itself is
    // readable: it has the four numbers that the cases above show to be enough.
    EXPECT_FALSE(island::hand_bar_over(shell, doc, 1));
}
