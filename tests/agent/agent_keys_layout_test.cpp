// press_keys' reading of "cmd+shift+t" into X key combinations, and window_layout's frames over a
// monitor's work area.
#include <gtest/gtest.h>

#include "agent/keys.hpp"
#include "agent/window_layout.hpp"

namespace pimu::agent {
namespace {

using Combos = std::vector<std::string>;

TEST(AgentKeys, ReadsModifiersAndKeyIntoCombinations) {
    struct Case {
        std::string keys;
        std::optional<Combos> combos;  // none: "Which keys?"
    };
    const std::vector<Case> cases = {
        {"Cmd + Shift + T", Combos{"super+shift+t"}},
        {"alt+tab", Combos{"alt+Tab"}},
        {"enter", Combos{"Return"}},
        {"ctrl+a", Combos{"ctrl+a"}},
        {"control+option+pagedown", Combos{"ctrl+alt+Next"}},
        {"meta+win+windows+command+left", Combos{"super+super+super+super+Left"}},
        {"fn+k", Combos{"k"}},     // fn has no modifier: dropped, not refused
        {"f5", Combos{"f", "5"}},  // no function-key table: typed as its characters
        {"shift+é", Combos{"shift+U00E9"}},
        {"ctrl+/", Combos{"ctrl+U002F"}},
        {"DEL", Combos{"BackSpace"}},
        {"shift+PageUp", Combos{"shift+Prior"}},
        {"esc", Combos{"Escape"}},
        {"  +  + ", std::nullopt},
        {"", std::nullopt},
        {"ctrl+", Combos{"c", "t", "r", "l"}},  // the last piece left is the key, typed as text
    };
    for (const auto& c : cases) {
        auto press = keys::parse(c.keys);
        ASSERT_EQ(press.has_value(), c.combos.has_value()) << c.keys;
        if (press) {
            EXPECT_EQ(keys::combinations(*press), *c.combos) << c.keys;
        }
    }
}

TEST(AgentWindowLayout, FramesWithinTheWorkArea) {
    // A 1440 × 900 display with a 25-point strip at its top.
    platform::Rect work = ax::below_top_strip({0, 0, 1440, 900}, 25);
    EXPECT_EQ(work, (platform::Rect{0, 25, 1440, 875}));
    struct Case {
        std::string layout;
        double w, h;
        std::optional<platform::Rect> frame;
    };
    const std::vector<Case> cases = {
        {"left", 800, 600, platform::Rect{0, 25, 720, 875}},
        {"right", 800, 600, platform::Rect{720, 25, 720, 875}},
        {"top", 800, 600, platform::Rect{0, 25, 1440, 437.5}},
        {"bottom", 800, 600, platform::Rect{0, 462.5, 1440, 437.5}},
        {"maximize", 800, 600, platform::Rect{0, 25, 1440, 875}},
        {"center", 1000, 1000, platform::Rect{220, 25, 1000, 875}},
        {"center", 400, 300, platform::Rect{520, 312.5, 400, 300}},
        {"Left", 800, 600, std::nullopt},
        {"middle", 800, 600, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ax::layout_frame(c.layout, work, c.w, c.h), c.frame) << c.layout;
    // A second monitor to the right keeps its own origin.
    EXPECT_EQ(ax::layout_frame("right", ax::below_top_strip({1440, 0, 1920, 1080}, 25), 10, 10),
              (platform::Rect{2400, 25, 960, 1055}));
}

}  // namespace
}  // namespace pimu::agent
