// Where the settings window opens: on the work area of the display it opens on, whole.
#include "platform/windows.hpp"

#include <gtest/gtest.h>

namespace pimu::platform {
namespace {

Display display(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1,
                std::optional<Display::Area> work = std::nullopt) {
    // Without `work` the whole display counts as free, so the 1280 × 1024 display below centres
    // the window over its full height.
    return Display{std::nullopt, x, y, w, h, scale, work};
}

TEST(WindowsTest, TheSettingsWindowOpensWholeOnTheWorkAreaOfItsDisplay) {
    auto spec = settings_window_spec("Settings");
    // Height kept for the bar on top of the window's own height, in unscaled pixels: it is taken
    // off the work area before centring and doubles on a display of scale 2.
    const double bar = 40;
    // A 1920 × 1080 display with a 32-pixel panel on top, and a second one to its right.
    Display main = display(0, 0, 1920, 1080, 1, Display::Area{0, 32, 1920, 1048});
    Display side = display(1920, 0, 1280, 1024);
    struct Case {
        const char* name;
        DisplayList list;
        std::optional<PointerState> pointer;
        std::optional<Placement> placed;
    };
    // The first case gives x = (1920 - 900) / 2 = 510 and y = 32 + (1048 - 640 - 40) / 2 = 216.
    // The small display leaves 600 - 40 = 560 for the height. At scale 2 the window is 1800 × 1280
    // and the bar 80, so y = (2160 - 1280 - 80) / 2 = 400.
    const Case cases[] = {
        {"centred below the panel", {{main, side}, 0}, PointerState{100, 100}, Placement{{510, 216}, {900, 640}}},
        {"on the display under the pointer",
         {{main, side}, 0},
         PointerState{2500, 10},
         Placement{{2110, 172}, {900, 640}}},
        {"the primary one without a pointer", {{main, side}, 1}, std::nullopt, Placement{{2110, 172}, {900, 640}}},
        {"the first one without either",
         {{side, main}, std::nullopt},
         std::nullopt,
         Placement{{2110, 172}, {900, 640}}},
        {"shrunk to a small display",
         {{display(0, 0, 800, 600)}, 0},
         PointerState{1, 1},
         Placement{{0, 0}, {800, 560}}},
        {"in physical pixels on a doubled display",
         {{display(0, 0, 3840, 2160, 2)}, 0},
         PointerState{1, 1},
         Placement{{1020, 400}, {1800, 1280}}},
        {"nowhere without a display", {{}, std::nullopt}, PointerState{1, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto placed = place_on_work_area(c.list, c.pointer, spec.width, spec.height, bar);
        // Ends the whole test on a mismatch, so below this line either both placements hold a
        // value or neither does, and reading `c.placed` is valid.
        ASSERT_EQ(placed.has_value(), c.placed.has_value());
        if (!placed)
            continue;
        EXPECT_EQ(placed->position.x, c.placed->position.x);
        EXPECT_EQ(placed->position.y, c.placed->position.y);
        EXPECT_EQ(placed->size.width, c.placed->size.width);
        EXPECT_EQ(placed->size.height, c.placed->size.height);
    }
}

}  // namespace
}  // namespace pimu::platform
