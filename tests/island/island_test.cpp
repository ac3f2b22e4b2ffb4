#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/island.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/windows.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;
using pimu::platform::Display;
using pimu::platform::DisplayList;
using pimu::platform::PointerState;
using pimu::platform::headless::WindowCall;
using pimu::platform::headless::WindowRecord;
namespace island = pimu::island;
using Json = nlohmann::ordered_json;

namespace {

Display display(std::optional<std::string> name, int x, int y, unsigned w, unsigned h, double scale = 1) {
    return Display{std::move(name), x, y, w, h, scale};
}

// Waits until `pred` holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

}  // namespace

TEST(IslandDisplayTest, MonitorInfoAndIdRoundHalvesAwayFromZero) {
    struct Case {
        const char* name;
        Display d;
        island::MonitorInfo info;
        std::string id;
    };
    Case cases[] = {
        {"retina",
         display("Built-in Retina Display", 0, 0, 3024, 1964, 2),
         {"Built-in Retina Display", 0, 0, 1512, 982},
         "at:0,0|Built-in Retina Display|1512x982"},
        {"no name", display(std::nullopt, 0, 0, 800, 600), {"Display", 0, 0, 800, 600}, "at:0,0|Display|800x600"},
        {"negative halves", display("L", -3, 3, 3, 5, 2), {"L", -2, 2, 2, 3}, "at:-2,2|L|2x3"},
        {"bar in name", display("A|B", 1920, 0, 1280, 1024), {"A|B", 1920, 0, 1280, 1024}, "at:1920,0|A B|1280x1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = island::monitor_info(c.d);
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(island::display_id(info), c.id);
    }
}

TEST(IslandDisplayTest, ChoosesTheDisplayTheSettingNames) {
    auto studio_a = display("Studio Display", 2560, 0, 2560, 1440);
    auto studio_b = display("Studio Display", -2560, 0, 2560, 1440);
    auto builtin = display("Built-in", 0, 0, 1512, 982);
    auto piped = display("A|B", 5120, 0, 1920, 1080);

    struct Case {
        const char* name;
        DisplayList list;
        std::string setting;
        std::optional<PointerState> pointer;
        std::optional<std::size_t> chosen;
    };
    Case cases[] = {
        {"primary", {{builtin, studio_a}, 1}, "primary", {}, 1},
        {"position only", {{studio_a, builtin}, 0}, "at:0,0", {}, 1},
        {"position only, nothing there", {{studio_a, builtin}, 0}, "at:7,7", {}, 0},
        {"moved display found by name and size", {{builtin, studio_a}, 0}, "at:0,0|Studio Display|2560x1440", {}, 1},
        {"two by name and size: the first",
         {{builtin, studio_b, studio_a}, 0},
         "at:9,9|Studio Display|2560x1440",
         {},
         1},
        {"only one so named", {{builtin, studio_a}, 0}, "at:0,0|Studio Display", {}, 1},
        {"two so named: by position", {{studio_a, builtin, studio_b}, 0}, "at:-2560,0|Studio Display", {}, 2},
        {"two so named, none at position: primary", {{studio_a, builtin, studio_b}, 1}, "at:0,5|Studio Display", {}, 1},
        {"trimmed position", {{builtin, display("X", 10, -20, 100, 100)}, 0}, "at: 10 , -20|X", {}, 1},
        {"no comma", {{builtin, display("X", 10, 20, 100, 100)}, 0}, "at:10;20|X", {}, 0},
        {"bad size ignored", {{builtin, studio_a}, 0}, "at:1,1|Studio Display|2560by1440", {}, 1},
        {"bar in name found by position",
         {{builtin, piped}, 0},
         island::display_id(island::monitor_info(piped)),
         {},
         1},
        {"cursor", {{builtin, studio_a}, 0}, "cursor", PointerState{3000, 10}, 1},
        {"cursor at a left edge", {{builtin, studio_a}, 0}, "cursor", PointerState{2560, 0}, 1},
        {"cursor off every display", {{builtin, studio_a}, 1}, "cursor", PointerState{-5, -5}, 1},
        {"cursor unreadable", {{builtin, studio_a}, 1}, "cursor", std::nullopt, 1},
        {"empty", {{builtin, studio_a}, 1}, "", {}, 1},
        {"letter case", {{builtin, studio_a}, 1}, "Cursor", PointerState{3000, 10}, 1},
        {"at: alone", {{builtin, studio_a}, 1}, "at:", {}, 1},
        {"no primary: the first", {{studio_a, builtin}, std::nullopt}, "primary", {}, 0},
        {"no displays", {{}, std::nullopt}, "primary", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool pointer_read = false;
        auto chosen = island::choose_display(c.list, c.setting, [&] {
            pointer_read = true;
            return c.pointer;
        });
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_EQ(pointer_read, c.setting == "cursor");
    }
}

TEST(IslandDisplayTest, PlacementSizesAndCentres) {
    struct Case {
        const char* name;
        Display d;
        bool collapsed;
        unsigned w, h;
        int x, y;
    };
    Case cases[] = {
        {"collapsed at scale 2", display("D", 0, 0, 3024, 1964, 2), true, 480, 12, 1272, 0},
        {"open at scale 1.5", display("D", 100, 50, 2880, 1800, 1.5), false, 1080, 630, 100 + 900, 50},
        {"a side never rounds to zero", display("D", 0, 0, 100, 100, 0.01), true, 2, 1, 49, 0},
        {"1512 points at scale 2", display("D", 0, 0, 3024, 1964, 2), false, 1440, 840, 792, 0},
        {"narrower than the island", display("D", 10, 0, 701, 400, 1), false, 720, 420, 10 - 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = island::placement_on(c.d, c.collapsed);
        EXPECT_EQ(p.size.width, c.w);
        EXPECT_EQ(p.size.height, c.h);
        EXPECT_EQ(p.position.x, c.x);
        EXPECT_EQ(p.position.y, c.y);
    }
}

TEST(IslandDisplayTest, ListsMonitorsWithTranslatedLabels) {
    pimu::platform::headless::Shell shell;
    pimu::platform::headless::Windows windows;
    EXPECT_EQ(island::list_monitors(shell), Json::array());  // a shell without windows
    shell.attach_windows(&windows);
    EXPECT_EQ(island::list_monitors(shell), Json::array());  // displays cannot be listed
    windows.set_displays(
        DisplayList{{display("A|{x}", -1920, 0, 3840, 2160, 2), display(std::nullopt, 0, 0, 1280, 800)}, 1});
    auto got = island::list_monitors(shell);
    EXPECT_EQ(got, Json::parse(R"([
        {"id": "at:-960,0|A {x}|1920x1080", "label": "A|{x} — 1920×1080 at -960,0"},
        {"id": "at:0,0|Display|1280x800", "label": "Display — 1280×800 at 0,0"}])"));
    EXPECT_EQ(island::notch_info(shell), nullptr);
}

class IslandWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell.attach_windows(&windows);
        windows.set_displays(
            DisplayList{{display("Left", -1920, 0, 1920, 1080), display("Main", 0, 0, 3024, 1964, 2)}, 1});
        windows.add_window("island", WindowRecord{.position = pimu::platform::PixelPoint{792, 0},
                                                  .size = pimu::platform::PixelSize{1440, 840},
                                                  .scale = 2.0,
                                                  .frame = pimu::platform::Frame{396, 30, 720, 420},
                                                  .screen_frame = pimu::platform::Frame{0, 0, 1512, 982}});
        shell.add_window("island");
        shell.run_in_background();
    }

    std::vector<WindowCall> calls_of(std::string_view op) {
        std::vector<WindowCall> out;
        for (auto& c : windows.calls())
            if (c.op == op)
                out.push_back(c);
        return out;
    }

    // Where a watcher's tick finds the pointer, in window points (the window's left edge is at 792,
    // two pixels a point).
    struct PointerAt {
        double x, y;
        bool button;
    };
    void tick_at(island::Watcher& w, PointerAt at) {
        windows.set_pointer(PointerState{792 + 2 * at.x, 2 * at.y, at.button});
        ASSERT_TRUE(w.begin_tick());
        w.run_tick();
    }

    // The island open with its drawn area at (100, 0, 200, 40) in window points, and a watcher
    // woken to follow the pointer over it.
    island::Watcher open_watcher(island::Timing timing) {
        state.set_rect({100, 0, 200, 40});
        state.collapsed = false;
        state.gate.set(true);
        island::Watcher w(
            shell, state, [] { return std::string("primary"); }, timing);
        w.wake();
        return w;
    }

    pimu::test::TempHome home;
    // Declared before the shell: the shell's end still runs what was queued on its loop, such as
    // the pin to the top edge, which uses the windows record.
    pimu::platform::headless::Windows windows;
    pimu::platform::headless::Shell shell;
    island::IslandState state;
};

TEST_F(IslandWindowTest, PlacesRaisesAndPinsToTheTopEdge) {
    island::place_window(shell, "at:-1920,0|Left|1920x1080", true);
    std::vector<WindowCall> expected = {
        {"set_size", "island", "240x6"}, {"set_position", "island", "-1080,0"},
        {"set_size", "island", "240x6"}, {"set_always_on_top", "island", "true"},
        {"raise", "island", ""},
    };
    ASSERT_TRUE(eventually([&] { return windows.calls().size() == expected.size() + 1; }));
    auto calls = windows.calls();
    EXPECT_EQ(std::vector<WindowCall>(calls.begin(), calls.begin() + 5), expected);
    EXPECT_EQ(calls.back(), (WindowCall{"move_frame", "island", "396,0"}));
    EXPECT_TRUE(eventually([&] {
        return pimu::test::read_text(home.data() / "pimu.log")
                   .find("island: pinned to the top edge (y 30 → 0, wanted 0)") != std::string::npos;
    }));

    // Already at the top (within half a point): not moved, nothing logged.
    windows.clear_calls();
    auto record = *windows.window("island");
    record.frame->y = 0.5;
    windows.add_window("island", record);
    auto log_before = pimu::test::read_text(home.data() / "pimu.log");
    island::place_window(shell, "primary", false);
    std::promise<void> drained;
    shell.post_main([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_TRUE(calls_of("move_frame").empty());
    EXPECT_EQ(calls_of("set_size").front().value, "1440x840");
    EXPECT_EQ(pimu::test::read_text(home.data() / "pimu.log"), log_before);

    // No island window, or no display: nothing at all.
    windows.clear_calls();
    windows.set_displays(DisplayList{});
    island::place_window(shell, "primary", false);
    windows.set_displays(std::nullopt);
    island::place_window(shell, "primary", false);
    EXPECT_TRUE(windows.calls().empty());
}

TEST_F(IslandWindowTest, SetCollapsedPlacesStopsClickThroughAndDrivesTheGate) {
    state.click_through = true;
    island::set_collapsed(shell, state, "primary", false);
    EXPECT_FALSE(state.collapsed);
    EXPECT_FALSE(state.click_through);
    EXPECT_TRUE(state.gate.is_open());
    EXPECT_EQ(calls_of("set_size").front().value, "1440x840");
    EXPECT_EQ(calls_of("set_ignore_pointer").back().value, "false");

    windows.clear_calls();
    island::set_collapsed(shell, state, "primary", true);
    EXPECT_TRUE(state.collapsed);
    EXPECT_FALSE(state.gate.is_open());
    EXPECT_EQ(calls_of("set_size").front().value, "480x12");

    windows.clear_calls();
    island::reposition(shell, state, "at:-1920,0");
    EXPECT_EQ(calls_of("set_position").front().value, "-1080,0");
    EXPECT_EQ(calls_of("set_size").front().value, "240x6");

    island::set_island_rect(shell, state, {10, 20, 300, 40}, -1.0);
    EXPECT_EQ(state.rect().width, 300);
    // The hit area keeps taking the pointer while the window lets it through.
    EXPECT_EQ(calls_of("set_pointer_reach").back().value, "-4,6 328x68");
    island::set_island_rect(shell, state, {}, std::nullopt);
    EXPECT_EQ(calls_of("set_pointer_reach").back().value, "");
}

// Where the desktop ignores input shapes (GNOME's XWayland) the open window is the island as drawn,
// at the top centre of its display, following each new rectangle; folded it is the strip.
TEST_F(IslandWindowTest, AWindowFittedToTheDrawnIslandFollowsItsRectangle) {
    state.fit_to_drawn = true;
    island::set_collapsed(shell, state, "primary", false);
    EXPECT_EQ(calls_of("set_size").front().value, "480x12") << "nothing drawn yet: the strip it grows from";
    EXPECT_EQ(calls_of("set_position").front().value, "1272,0");

    struct Step {
        island::IslandRect rect;
        std::string size, position;  // none: the window is left as it is
    };
    const Step steps[] = {
        {{240, 0, 240, 40}, "480x80", "1272,0"},
        {{240, 0, 240, 40}, "", ""},
        {{0, 0, 720, 420}, "1440x840", "792,0"},
        {{331, 0, 59, 6}, "120x12", "1452,0"},  // an odd width: the window holds it on both sides
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.rect.width);
        windows.clear_calls();
        island::set_island_rect(shell, state, step.rect, 10.0);
        auto sizes = calls_of("set_size");
        auto positions = calls_of("set_position");
        EXPECT_EQ(sizes.empty() ? "" : sizes.back().value, step.size);
        EXPECT_EQ(positions.empty() ? "" : positions.back().value, step.position);
    }

    island::set_collapsed(shell, state, "primary", true);
    windows.clear_calls();
    island::set_island_rect(shell, state, {0, 0, 720, 420}, 10.0);
    EXPECT_TRUE(calls_of("set_size").empty()) << "folded, the window stays the strip";
    island::set_collapsed(shell, state, "primary", false);
    EXPECT_EQ(calls_of("set_size").front().value, "1440x840") << "reopened at the island last drawn";

    // Elsewhere the open window keeps its open size, whatever is drawn.
    state.fit_to_drawn = false;
    windows.clear_calls();
    island::set_island_rect(shell, state, {240, 0, 240, 40}, 10.0);
    island::set_collapsed(shell, state, "primary", false);
    EXPECT_EQ(calls_of("set_size").back().value, "1440x840");
}

TEST(IslandHitTest, FittedSizeHoldsTheCentredIsland) {
    EXPECT_EQ(island::fitted_size({330, 0, 60, 6}), (island::Size{60, 6}));
    EXPECT_EQ(island::fitted_size({331, 0, 59, 6}), (island::Size{60, 6}));
    EXPECT_EQ(island::fitted_size({-10, 0, 740, 500}), (island::Size{720, 420}));
    EXPECT_EQ(island::fitted_size({360, 0, 0, 0}), (island::Size{1, 1}));
}

TEST(IslandHitTest, DrawnAreaWidenedByFourteenPoints) {
    island::IslandRect rect{100, 0, 200, 40};
    struct Case {
        const char* name;
        island::IslandRect r;
        double lx, ly;
        bool button;
        bool inside;
    };
    Case cases[] = {
        {"14 left", rect, 86, 10, false, true},
        {"14.5 left", rect, 85.5, 10, false, false},
        {"14 below", rect, 150, 54, false, true},
        {"14.5 right", rect, 314.5, 10, false, false},
        {"never reported", {}, 0, 0, false, false},
        {"never reported, button held over window", {}, 700, 400, true, true},
        {"button held outside the window", rect, 721, 10, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(island::pointer_inside(c.r, c.lx, c.ly, c.button, 720, 420), c.inside);
    }
}

TEST_F(IslandWindowTest, WatcherTicksFollowThePointerAndTheDisplays) {
    windows.set_pointer(PointerState{792 + 200, 20, false});  // 100, 10 in window points
    state.set_rect({100, 0, 200, 40});
    state.collapsed = false;  // as start-up leaves it
    state.gate.set(true);
    island::Watcher w(
        shell, state, [] { return std::string("primary"); }, island::Timing{1ms, 3});
    w.wake();

    auto tick = [&] {
        EXPECT_TRUE(w.begin_tick());
        w.run_tick();
    };
    tick();  // first reading always counts as a move; inside, so click-through stays off
    auto ev = shell.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].target, "*");
    EXPECT_EQ(ev[0].event, "cursor");
    EXPECT_EQ(Json::parse(ev[0].payload_json), Json::parse(R"({"x":100.0,"y":10.0})"));
    EXPECT_TRUE(calls_of("set_ignore_pointer").empty());

    windows.set_pointer(PointerState{792 + 201, 21, false});  // half a point: not a move
    tick();
    EXPECT_EQ(shell.events().size(), 1u);

    windows.set_pointer(PointerState{792 + 1200, 600, false});  // 600, 300: outside the drawn area
    tick();  // third tick: the first display check only records the key
    EXPECT_EQ(calls_of("set_ignore_pointer"), (std::vector<WindowCall>{{"set_ignore_pointer", "island", "true"}}));
    EXPECT_TRUE(state.click_through);
    EXPECT_FALSE(shell.wait_for_event("screen-changed", 0ms));

    windows.set_pointer(PointerState{792 + 1200, 600, true});  // pressed over the window: inside
    windows.set_pointer(PointerState{792 + 1210, 610, true});
    tick();
    EXPECT_FALSE(state.click_through);
    EXPECT_EQ(calls_of("set_ignore_pointer").back().value, "false");

    // Renaming the display changes nothing; moving it is reported to the island once.
    windows.set_displays(
        DisplayList{{display("Left", -1920, 0, 1920, 1080), display("Renamed", 0, 0, 3024, 1964, 2)}, 1});
    tick();
    tick();  // 6th: checked, same key
    EXPECT_FALSE(shell.wait_for_event("screen-changed", 0ms));
    windows.set_displays(DisplayList{{display("Left", -1920, 0, 1920, 1080), display("Main", 0, 0, 2560, 1440, 2)}, 1});
    tick();
    tick();
    tick();  // 9th
    auto changed = shell.wait_for_event("screen-changed", 0ms);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->target, "island");
    EXPECT_EQ(changed->payload_json, "null");
    EXPECT_NE(pimu::test::read_text(home.data() / "pimu.log").find("display layout changed — repositioning"),
              std::string::npos);

    state.gate.set(false);
    EXPECT_FALSE(w.begin_tick());
}

// The page reports the island's new drawn area once it has grown: a pointer resting where it grew
// then reaches the island without moving, and one it shrank away from lets clicks through.
TEST_F(IslandWindowTest, WatcherFollowsTheDrawnAreaUnderAPointerAtRest) {
    windows.set_pointer(PointerState{792 + 200, 20, false});  // 100, 10 in window points
    state.set_rect({300, 0, 120, 6});                         // the folded strip, away from it
    state.collapsed = false;
    state.gate.set(true);
    island::Watcher w(
        shell, state, [] { return std::string("primary"); }, island::Timing{1ms, 0});
    w.wake();
    auto tick = [&] {
        EXPECT_TRUE(w.begin_tick());
        w.run_tick();
    };
    tick();
    EXPECT_TRUE(state.click_through);
    auto cursor_events = shell.events().size();

    state.set_rect({0, 0, 720, 420});
    tick();
    EXPECT_FALSE(state.click_through);
    EXPECT_EQ(calls_of("set_ignore_pointer").back().value, "false");
    tick();  // nothing changed: nothing done
    EXPECT_EQ(calls_of("set_ignore_pointer").size(), 2u);

    state.set_rect({300, 0, 120, 6});
    tick();
    EXPECT_TRUE(state.click_through);
    EXPECT_EQ(calls_of("set_ignore_pointer").back().value, "true");
    // The pointer never moved: the page heard of it once.
    EXPECT_EQ(shell.events().size(), cursor_events);
}

TEST_F(IslandWindowTest, WatcherSleepsLongerWhileThePointerIsFarFromTheIsland) {
    // 10 ms a tick, 4 points per ms, at most 100 ms; the window's left edge is at 792.
    island::Watcher w = open_watcher(island::Timing{10ms, 30, 100ms, 4000});
    struct Case {
        const char* name;
        PointerAt at;
        std::chrono::milliseconds sleep;
    };
    const Case cases[] = {
        {"over the island", {200, 10, false}, 10ms},
        {"in the hit margin", {310, 50, false}, 10ms},
        {"214 points below the margin", {200, 268, false}, 53ms},
        {"across the display", {700, 1000, false}, 100ms},
        {"far, but the button is held", {700, 1000, true}, 10ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(tick_at(w, c.at));
        EXPECT_EQ(w.next_sleep(), c.sleep);
    }
}

// A pointer lying still over the open island sees nothing change: the watcher rests until the
// pointer moves, a button is pressed or the island changes (the state's rest ends), and at the
// latest after the far pointer's sleep or at its next look at the displays, instead of looking
// every tick.
TEST_F(IslandWindowTest, WatcherRestsWhileNothingUnderThePointerChanges) {
    // 10 ms a tick, the displays looked at every 30 ticks, 250 ms for a far pointer.
    island::Watcher w = open_watcher(island::Timing{10ms, 30, 250ms, 4000});
    struct Case {
        const char* name;
        PointerAt at;
        std::optional<island::IslandRect> rect;  // the page reports a new drawn area first
        std::chrono::milliseconds rest;
    };
    // Tick n of 30 leaves (30 - n) ticks to the displays' look; a rest ends at the sooner of that
    // and the far pointer's sleep, less the tick's own sleep.
    const Case cases[] = {
        {"the first look", {200, 10, false}, std::nullopt, 0ms},
        {"the pointer as it was", {200, 10, false}, std::nullopt, 240ms},
        {"still again", {200, 10, false}, std::nullopt, 240ms},
        {"moved", {201, 12, false}, std::nullopt, 0ms},
        {"held down where it was", {201, 12, true}, std::nullopt, 0ms},
        {"let go where it was", {201, 12, false}, std::nullopt, 230ms},
        {"the island grew under it", {201, 12, false}, island::IslandRect{0, 0, 720, 420}, 0ms},
        {"still once more", {201, 12, false}, std::nullopt, 210ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rest = state.rest.begin(w.changes_seen());
        if (c.rect) {
            state.set_rect(*c.rect);
            // A rest begun before the change ends with it.
            EXPECT_TRUE(rest.stop_requested());
        }
        ASSERT_NO_FATAL_FAILURE(tick_at(w, c.at));
        EXPECT_EQ(w.rest_limit(), c.rest);
    }
    // A rest counts the ticks it spanned: the displays are looked at on their grid, and a rest
    // lasts no longer than a far pointer's sleep.
    windows.set_displays(DisplayList{{display("Main", 0, 0, 2560, 1440, 2)}, 0});
    w.rested(210ms);
    ASSERT_NO_FATAL_FAILURE(tick_at(w, {201, 12, false}));  // 30th tick: the first look records the displays
    EXPECT_EQ(w.rest_limit(), 240ms);
    w.rested(50ms);
    ASSERT_NO_FATAL_FAILURE(tick_at(w, {201, 12, false}));  // 36th: 24 ticks to the next look
    EXPECT_EQ(w.rest_limit(), 230ms);
}

TEST_F(IslandWindowTest, WatcherChecksTheDisplaysByTimeWhateverItsTicksLast) {
    windows.set_pointer(PointerState{792 + 200, 20, false});
    state.set_rect({100, 0, 200, 40});
    state.collapsed = false;
    state.gate.set(true);
    island::Watcher w(
        shell, state, [] { return std::string("primary"); }, island::Timing{1ms, 30});
    w.wake();
    ASSERT_TRUE(w.begin_tick(1));
    w.run_tick();  // the first check is due after 30 ticks' time
    windows.set_displays(DisplayList{{display("Main", 0, 0, 2560, 1440, 2)}, 0});
    ASSERT_TRUE(w.begin_tick(12));
    w.run_tick();
    ASSERT_TRUE(w.begin_tick(20));
    w.run_tick();  // 33 ticks' time: checked, the key recorded
    windows.set_displays(DisplayList{{display("Main", 0, 0, 1920, 1080, 1)}, 0});
    ASSERT_TRUE(w.begin_tick(20));
    w.run_tick();  // 53: not yet
    EXPECT_FALSE(shell.wait_for_event("screen-changed", 0ms));
    ASSERT_TRUE(w.begin_tick(20));
    w.run_tick();  // 73: past 60, checked
    EXPECT_TRUE(shell.wait_for_event("screen-changed", 0ms));
}

TEST_F(IslandWindowTest, WatcherThreadParksWhileCollapsed) {
    windows.set_pointer(PointerState{800, 10, false});
    std::jthread watcher([&](std::stop_token stop) {
        island::watch(
            shell, state, [] { return std::string("primary"); }, island::Timing{1ms, 30}, stop);
    });
    // Gate closed: parked, nothing sent even though the pointer moves.
    windows.set_pointer(PointerState{900, 10, false});
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(shell.events().empty());

    island::set_collapsed(shell, state, "primary", false);
    ASSERT_TRUE(shell.wait_for_event("cursor", 3s));
    island::set_collapsed(shell, state, "primary", true);
    // A tick already under way may still finish; wait until the watcher has gone quiet.
    ASSERT_TRUE(eventually([&] {
        shell.clear_events();
        std::this_thread::sleep_for(20ms);
        return shell.events().empty();
    }));
    windows.set_pointer(PointerState{1000, 30, false});
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(shell.events().empty());

    // Opening again counts the pointer as moved even where it was last reported.
    island::set_collapsed(shell, state, "primary", false);
    ASSERT_TRUE(shell.wait_for_event("cursor", 3s));
    watcher.request_stop();
}

TEST_F(IslandWindowTest, ATickUnderWayWhenTheIslandCollapsesLeavesItTakingThePointer) {
    // The pointer is beside the drawn area, so an open island would let clicks through.
    windows.set_pointer(PointerState{792 + 1200, 600, false});
    state.set_rect({100, 0, 200, 40});
    island::set_collapsed(shell, state, "primary", false);
    island::Watcher w(
        shell, state, [] { return std::string("primary"); }, island::Timing{1ms, 30});
    w.wake();
    ASSERT_TRUE(w.begin_tick());  // the tick saw the gate open, then sleeps...
    island::set_collapsed(shell, state, "primary", true);
    w.run_tick();  // ...and wakes after the island collapsed
    EXPECT_FALSE(state.click_through);
    EXPECT_EQ(calls_of("set_ignore_pointer").back().value, "false");
    EXPECT_FALSE(windows.window("island")->ignores_pointer);
    EXPECT_FALSE(shell.wait_for_event("cursor", 0ms));
}
