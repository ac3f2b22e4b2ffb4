// The pet's back end against the in-memory window system: its geometry, the state table it applies
// to the window, flights with their steps and pre-emption, drops, the pointer follower and the
// saved spot in settings.json.
#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/shared.hpp"
#include "island/island.hpp"
#include "pet/desktop.hpp"
#include "pet/drag.hpp"
#include "pet/flights.hpp"
#include "pet/follower.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/windows.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace desktop = pimu::desktop;
namespace platform = pimu::platform;
using desktop::Origin;
using desktop::PetState;
using desktop::Point;
using pimu::test::read_text;
using pimu::test::wait_until;
using platform::headless::WindowCall;

namespace {

desktop::Display display(double x, double y, double w, double h, double scale = 1) {
    return {x, y, w, h, x, y, w, h, scale};
}

platform::Display screen(int x, int y, unsigned w, unsigned h, double scale, platform::Display::Area work) {
    return platform::Display{std::nullopt, x, y, w, h, scale, work};
}

class PetTest : public ::testing::Test {
protected:
    PetTest() : runtime(1, 2), app(shell, runtime, std::make_shared<pimu::States>()) {
        shell.attach_windows(&windows);
        shell.add_window("pudlet");
        shell.add_window("island");
        windows.add_window("pudlet", {.position = platform::PixelPoint{0, 0}, .scale = 1.0});
        // The open island at the top centre of a 1920 by 1080 display.
        windows.add_window(
            "island", {.position = platform::PixelPoint{600, 0}, .size = platform::PixelSize{720, 420}, .scale = 1.0});
        // A panel of 40 pixels at the bottom.
        windows.set_displays(platform::DisplayList{{screen(0, 0, 1920, 1080, 1, {0, 0, 1920, 1040})}, 0});
        shared =
            std::make_shared<pimu::Shared>(pimu::settings::default_settings(), std::make_shared<pimu::IslandState>());
        app.states().manage(shared);
    }
    ~PetTest() override {
        runtime.shutdown();
        app.states().clear();
    }

    std::shared_ptr<desktop::Desktop> make(desktop::Mode mode = desktop::Mode::Poll) {
        return desktop::make(app, mode, {.step = 2ms});
    }

    // The pet sitting on the desktop at `at`, awake, as a completed fly-out leaves it.
    void sit(desktop::Desktop& d, Point at) {
        desktop::show_at(app, d, at);
        {
            std::lock_guard lock(d.mutex);
            d.state.onDesktop = true;
        }
        desktop::apply_state(app, d);
        windows.clear_calls();
        shell.clear_events();
    }

    std::vector<WindowCall> calls(const std::string& op) {
        std::vector<WindowCall> out;
        for (const auto& c : windows.calls())
            if (c.op == op)
                out.push_back(c);
        return out;
    }

    std::size_t count_events(std::string_view name) {
        std::size_t n = 0;
        for (const auto& e : shell.events())
            n += e.event == name;
        return n;
    }

    Json saved_pref() {
        auto text = read_text(home.data() / "settings.json");
        return text.empty() ? Json() : Json::parse(text)["desktopPudlet"];
    }

    pimu::test::TempHome home;
    platform::headless::Shell shell;
    platform::headless::Windows windows;
    pimu::runtime::Runtime runtime;
    pimu::App app;
    std::shared_ptr<pimu::Shared> shared;
};

}  // namespace

// ---- geometry ---------------------------------------------------------------------------------

TEST(PetGeometryTest, DisplayForPoint) {
    std::vector<desktop::Display> two = {display(0, 0, 1920, 1080), display(1920, 0, 1280, 1024)};
    struct Case {
        const char* name;
        std::vector<desktop::Display> list;
        double x, y;
        std::optional<double> want_x;  // the chosen display's left edge
    };
    const Case cases[] = {
        {"inside the first", two, 100, 100, 0},
        {"on the first's right edge: the next display", two, 1920, 10, 1920},
        {"on the bottom edge: nobody's, nearest centre", two, 100, 1080, 0},
        {"one display takes every point", {display(0, 0, 100, 100)}, -5000, 9000, 0},
        {"nearest work-area centre", two, 4000, 500, 1920},
        {"a tie goes to the earlier display", {display(0, 0, 100, 100), display(200, 0, 100, 100)}, 150, 50, 0},
        {"no display", {}, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = desktop::display_for_point(c.list, c.x, c.y);
        ASSERT_EQ(got.has_value(), c.want_x.has_value());
        if (got) {
            EXPECT_EQ(got->x, *c.want_x);
        }
    }
}

TEST(PetGeometryTest, ClampingDefaultCornerHomeAndRounding) {
    desktop::Display wide{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1};
    desktop::Display retina{0, 0, 2880, 1800, 0, 50, 2880, 1700, 2};
    desktop::Display tiny{0, 0, 100, 100, 0, 0, 100, 100, 1};
    struct Case {
        const char* name;
        desktop::Display d;
        Point in, want;
    };
    const Case cases[] = {
        {"inside stays", wide, {500, 500}, {500, 500}},
        {"under the panel is pulled up", wide, {500, 1000}, {500, 1040 - 120 - 24}},
        {"off the left edge", wide, {-300, 10}, {24, 24}},
        {"scale 2 doubles pet and margin", retina, {2800, 0}, {2880 - 240 - 48, 50 + 48}},
        {"too small: the far bound wins", tiny, {50, 50}, {100 - 120 - 24, 100 - 120 - 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop::clamp_into(c.d, c.in), c.want);
    }
    EXPECT_EQ(desktop::default_corner(wide), (Point{1920 - 144, 1040 - 144}));
    EXPECT_EQ(desktop::default_corner(retina), (Point{2880 - 288, 50 + 1700 - 288}));
    EXPECT_EQ(desktop::home_point({960, 0, 2}), (Point{840, 0}));
    EXPECT_EQ(desktop::to_pixel(10.5), 11);
    EXPECT_EQ(desktop::to_pixel(-10.5), -11);
    EXPECT_EQ(desktop::to_pixel(10.49), 10);
}

TEST(PetGeometryTest, DropZoneIsHalfOpenAndHitCircleHasItsRadius) {
    const desktop::Anchor a{960, 0, 1};
    const double size = 120;
    // The centre is the position plus 60.
    struct Case {
        const char* name;
        Point centre;
        bool home;
    };
    const Case cases[] = {
        {"a pixel inside the right and bottom edges", {960 + 360 - 1, 320 - 1}, true},
        {"exactly on the right edge", {960 + 360, 100}, false},
        {"exactly on the bottom edge", {960, 320}, false},
        {"exactly on the left edge", {960 - 360, 0}, true},
        {"above the island's top", {960, -1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop::in_drop_zone(a, size, {c.centre.x - 60, c.centre.y - 60}), c.home);
    }
    EXPECT_TRUE(desktop::in_drop_zone({960, 0, 2}, 240, {960 + 720 - 121, 640 - 121}));
    EXPECT_FALSE(desktop::outside_hit_circle(60, 88.7));
    EXPECT_TRUE(desktop::outside_hit_circle(60, 88.9));
    EXPECT_FALSE(desktop::outside_hit_circle(60, 60));
    EXPECT_TRUE(desktop::outside_hit_circle(-1, 60));
}

TEST(PetGeometryTest, EasingsAndStepCounts) {
    struct Case {
        double t, in_out, back;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0.25, 0.0625, 1 + 2.3 * -0.421875 + 1.3 * 0.5625},
        {0.5, 0.5, 1 - 2.3 / 8 + 1.3 / 4},
        {0.75, 0.9375, 1 + 2.3 * -0.015625 + 1.3 * 0.0625},
        {1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(desktop::ease_in_out_cubic(c.t), c.in_out, 1e-12);
        EXPECT_NEAR(desktop::ease_out_back(c.t), c.back, 1e-12);
    }
    EXPECT_GT(desktop::ease_out_back(0.8), 1.0);  // it overshoots and comes back
    EXPECT_EQ(desktop::step_count(450ms), 28);
    EXPECT_EQ(desktop::step_count(250ms), 15);
    EXPECT_EQ(desktop::step_count(31ms), 1);
    EXPECT_EQ(desktop::step_count(0ms), 1);
}

TEST(PetGeometryTest, StateTable) {
    auto s = [](bool shown, Origin origin, bool on_desktop, bool asleep) {
        PetState st;
        st.shown = shown;
        st.dragOrigin = origin;
        st.onDesktop = on_desktop;
        st.asleep = asleep;
        return st;
    };
    struct Case {
        const char* name;
        PetState state;
        bool gate;
        std::optional<bool> pass;
    };
    const Case cases[] = {
        {"hidden", s(false, Origin::Desktop, true, false), false, true},
        {"carried from the island", s(true, Origin::Island, false, true), true, true},
        {"dragged on the desktop", s(true, Origin::Desktop, true, true), true, false},
        {"shown, not on the desktop", s(true, Origin::None, false, false), false, true},
        {"asleep on the desktop", s(true, Origin::None, true, true), false, false},
        {"awake on the desktop", s(true, Origin::None, true, false), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = desktop::decide(c.state);
        EXPECT_EQ(d.gate_open, c.gate);
        EXPECT_EQ(d.pass_through, c.pass);
    }
}

// ---- the window and the saved spot ---------------------------------------------------------------

TEST_F(PetTest, StartLetsTheMouseThroughAndInfoReadsTheSavedPreference) {
    shared->lock_settings()->desktopPudlet.onDesktop = true;
    auto d = make();
    EXPECT_EQ(calls("set_ignore_pointer"), (std::vector<WindowCall>{{"set_ignore_pointer", "pudlet", "true"}}));
    EXPECT_FALSE(d->gate.is_open());
    EXPECT_EQ(desktop::info(app, *d).dump(), R"({"mode":"poll","onDesktop":true})");
    auto off = make(desktop::Mode::Off);
    EXPECT_EQ(desktop::info(app, *off).dump(), R"({"mode":"off","onDesktop":false})");
}

// Where windows are cut to what they draw (no compositor), the pet's window is cut to the outline
// its page reports; where it fits what it draws (GNOME's XWayland) it is sized to it; elsewhere the
// outline is not used, and the page hears which.
TEST_F(PetTest, OutlineShapesTheWindowOnlyWhereWindowsAreCutOrFitted) {
    const std::vector<platform::Frame> rows{{50, 20, 20, 1}, {44, 21, 32, 1}};
    struct Case {
        bool cuts, fits;
        desktop::OutlineUse use;
    };
    for (auto [cuts, fits, use] :
         {Case{false, false, desktop::OutlineUse::none}, Case{true, false, desktop::OutlineUse::cut},
          Case{false, true, desktop::OutlineUse::fit}, Case{true, true, desktop::OutlineUse::cut}}) {
        SCOPED_TRACE(testing::Message() << "cuts " << cuts << ", fits " << fits);
        windows.clear_calls();
        windows.set_cuts_to_drawn(cuts);
        windows.set_fits_to_drawn(fits);
        EXPECT_EQ(desktop::follow_outline(app, rows), use);
        auto shaped = use == desktop::OutlineUse::none
                          ? std::vector<WindowCall>{}
                          : std::vector<WindowCall>{{"set_drawn_outline", "pudlet", "50,20 20x1 44,21 32x1"}};
        EXPECT_EQ(calls("set_drawn_outline"), shaped);
    }
}

TEST_F(PetTest, SleepTakesTheWholeWindowAndWakingHandsItBackToTheFollower) {
    auto d = make();
    sit(*d, {500, 500});
    EXPECT_TRUE(d->gate.is_open());
    desktop::set_asleep(app, *d, true);
    EXPECT_FALSE(d->gate.is_open());
    EXPECT_EQ(calls("set_ignore_pointer"), (std::vector<WindowCall>{{"set_ignore_pointer", "pudlet", "false"}}));
    windows.clear_calls();
    desktop::set_asleep(app, *d, true);  // unchanged: nothing is applied again
    EXPECT_TRUE(windows.calls().empty());
    desktop::set_asleep(app, *d, false);
    EXPECT_TRUE(d->gate.is_open());
    EXPECT_TRUE(windows.calls().empty());  // the follower decides the pass-through now
    std::lock_guard lock(d->mutex);
    EXPECT_EQ(d->state.lastPassThrough, desktop::PassThrough::Unknown);
}

TEST_F(PetTest, ShowAndGoHomeMoveTheWindowAndTellThePage) {
    auto d = make();
    windows.clear_calls();
    desktop::show_at(app, *d, {10.5, -10.5});
    desktop::go_home(app, *d);
    std::vector<WindowCall> want = {
        {"set_position", "pudlet", "11,-11"},     {"show", "pudlet", ""},
        {"set_always_on_top", "pudlet", "true"},  {"set_pointer_reach", "pudlet", ""},
        {"set_ignore_pointer", "pudlet", "true"}, {"set_pointer_reach", "pudlet", ""},
        {"set_ignore_pointer", "pudlet", "true"}, {"hide", "pudlet", ""},
    };
    EXPECT_EQ(windows.calls(), want);
    auto events = shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "pudlet");
    EXPECT_EQ(events[0].event, "desktop-visible");
    EXPECT_EQ(events[0].payload_json, "true");
    EXPECT_EQ(events[1].payload_json, "false");
}

// ---- flights ------------------------------------------------------------------------------------

TEST_F(PetTest, FlyOutGoesToTheDefaultCornerAndSavesItWithoutTellingThePages) {
    auto d = make();
    ASSERT_TRUE(desktop::fly_out(app, d, false));
    auto moves = calls("set_position");
    ASSERT_EQ(moves.size(), 1u + 28u);  // shown at home, then 28 steps
    EXPECT_EQ(moves.front().value, "900,0");
    EXPECT_EQ(moves.back().value, "1776,896");
    EXPECT_TRUE(windows.window("pudlet")->visible);
    EXPECT_TRUE(d->gate.is_open());
    EXPECT_EQ(saved_pref().dump(), R"({"onDesktop":true,"spot":{"x":1776.0,"y":896.0,"space":"screen"}})");
    EXPECT_EQ(count_events("settings-changed"), 0u);
    EXPECT_EQ(count_events("desktop-flight"), 1u);
    EXPECT_EQ(shared->snapshot().settings.desktopPudlet.spot->x, 1776);
}

TEST_F(PetTest, FlyOutTargets) {
    struct Case {
        const char* name;
        std::optional<pimu::settings::DesktopSpot> spot;
        bool anywhere;
        std::optional<std::string> last_move;  // none: the pet stays home
    };
    const Case cases[] = {
        {"a saved spot", pimu::settings::DesktopSpot{300, 200, "screen"}, false, "300,200"},
        {"a spot under the panel is pulled in", pimu::settings::DesktopSpot{300, 1000, "screen"}, false, "300,896"},
        {"a spot of another space takes the corner", pimu::settings::DesktopSpot{300, 200, "layer"}, false, "1776,896"},
        {"a gone display, anywhere: the corner", pimu::settings::DesktopSpot{5000, 200, "screen"}, true, "1776,896"},
        {"a gone display: stays home", pimu::settings::DesktopSpot{5000, 200, "screen"}, false, std::nullopt},
        {"centre just outside the frame", pimu::settings::DesktopSpot{1920 - 60, 200, "screen"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto live = shared->lock_settings();
            live->desktopPudlet = {true, c.spot};
        }
        windows.clear_calls();
        auto d = make();
        bool flew = desktop::fly_out(app, d, c.anywhere);
        EXPECT_EQ(flew, c.last_move.has_value());
        auto moves = calls("set_position");
        if (c.last_move) {
            ASSERT_FALSE(moves.empty());
            EXPECT_EQ(moves.back().value, *c.last_move);
        } else {
            EXPECT_TRUE(moves.empty());
            auto pref = shared->snapshot().settings.desktopPudlet;
            EXPECT_FALSE(pref.onDesktop);
            EXPECT_EQ(pref.spot, c.spot);  // the spot itself stays
            auto log = read_text(home.data() / "pimu.log");
            EXPECT_NE(log.find("desktop Pudlet: his spot is on a display that is gone — he stays home"),
                      std::string::npos);
        }
        desktop::go_home(app, *d);
    }
}

TEST_F(PetTest, FlyHomeLandsUnderTheIslandHidesAndForgets) {
    auto d = make();
    sit(*d, {1500, 800});
    shared->lock_settings()->desktopPudlet = {true, pimu::settings::DesktopSpot{1500, 800, "screen"}};
    ASSERT_TRUE(desktop::fly_home(app, d, true));
    EXPECT_EQ(calls("set_position").back().value, "900,0");
    EXPECT_FALSE(windows.window("pudlet")->visible);
    EXPECT_FALSE(d->gate.is_open());
    EXPECT_EQ(saved_pref().dump(), R"({"onDesktop":false,"spot":{"x":1500.0,"y":800.0,"space":"screen"}})");
    // Already home: true at once, and the preference is written again.
    std::filesystem::remove(home.data() / "settings.json");
    EXPECT_TRUE(desktop::fly_home(app, d, true));
    EXPECT_EQ(saved_pref()["onDesktop"], false);
}

TEST_F(PetTest, ANewerFlightStopsTheOlderOneAtItsNextStep) {
    auto d = desktop::make(app, desktop::Mode::Poll, {.step = 16ms});
    sit(*d, {1500, 800});
    auto home = std::async(std::launch::async, [&] { return desktop::fly_home(app, d, false); });
    ASSERT_TRUE(wait_until([&] { return calls("set_position").size() >= 2; }));
    auto other = desktop::fly(app, d, desktop::ease_in_out_cubic, {100, 100}, 32ms);
    EXPECT_FALSE(home.get());
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(windows.window("pudlet")->visible);  // the stopped flight home did not hide it
    EXPECT_EQ(calls("set_position").back().value, "100,100");
}

// ---- drag and drop ------------------------------------------------------------------------------

TEST_F(PetTest, DragBeginHoldsAPetOnTheDesktopOnly) {
    auto d = make();
    EXPECT_FALSE(desktop::drag_begin(app, d));  // home
    sit(*d, {500, 400});
    windows.set_pointer(platform::PointerState{560, 430, true});
    windows.add_window("pudlet", {.position = platform::PixelPoint{500, 400}, .scale = 1.0});
    auto at = desktop::drag_begin(app, d);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, (Point{500, 400}));
    {
        std::lock_guard lock(d->mutex);
        EXPECT_EQ(d->state.grab, (Point{60, 30}));
        EXPECT_EQ(d->state.dragOrigin, Origin::Desktop);
    }
    EXPECT_EQ(calls("set_ignore_pointer").back().value, "false");
    EXPECT_FALSE(desktop::drag_begin(app, d));  // already held
}

TEST_F(PetTest, PickUpShowsThePetUnderThePointerHeldFromTheIsland) {
    auto d = make();
    EXPECT_FALSE(desktop::pick_up(app, d));  // no pointer
    windows.set_pointer(platform::PointerState{960, 200, true});
    EXPECT_FALSE(desktop::pick_up(app, make(desktop::Mode::Off)));
    ASSERT_TRUE(desktop::pick_up(app, d));
    EXPECT_EQ(calls("set_position").back().value, "900,140");
    EXPECT_EQ(calls("set_ignore_pointer").back().value, "true");
    EXPECT_TRUE(d->gate.is_open());
    EXPECT_FALSE(desktop::pick_up(app, d));  // already out
}

TEST_F(PetTest, DropsDecideBetweenTheDesktopAndTheIsland) {
    struct Case {
        const char* name;
        Origin origin;
        Point at;
        bool home;
        bool visible;
        std::optional<std::string> settled;  // the last move, when the drop settles
        std::optional<std::string> saved;    // the spot saved, as JSON
    };
    const Case cases[] = {
        {"inside the work area: saved where it is",
         Origin::Desktop,
         {500, 500},
         false,
         true,
         std::nullopt,
         R"({"x":500.0,"y":500.0,"space":"screen"})"},
        {"half off the screen: settles back in",
         Origin::Desktop,
         {1900, 1000},
         false,
         true,
         "1776,896",
         R"({"x":1776.0,"y":896.0,"space":"screen"})"},
        {"from the desktop onto the island: stays shown",
         Origin::Desktop,
         {900, 100},
         true,
         true,
         std::nullopt,
         std::nullopt},
        {"carried onto the island: hidden at once",
         Origin::Island,
         {900, 100},
         true,
         false,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.data() / "settings.json");
        auto d = make();
        sit(*d, c.at);
        {
            std::lock_guard lock(d->mutex);
            d->state.dragOrigin = c.origin;
            d->state.onDesktop = c.origin == Origin::Desktop;
        }
        desktop::drop_at(app, d, c.at, c.origin == Origin::Desktop);
        auto dropped = shell.wait_for_event("desktop-pudlet-dropped", 5s);
        ASSERT_TRUE(dropped);
        EXPECT_EQ(dropped->target, "island");
        EXPECT_EQ(dropped->payload_json,
                  Json({{"from", c.origin == Origin::Desktop ? "desktop" : "island"}, {"home", c.home}}).dump());
        EXPECT_EQ(windows.window("pudlet")->visible, c.visible);
        auto moves = calls("set_position");
        if (c.settled) {
            ASSERT_EQ(moves.size(), 15u);
            EXPECT_EQ(moves.back().value, *c.settled);
        } else {
            EXPECT_TRUE(moves.empty());
        }
        if (c.saved) {
            EXPECT_EQ(saved_pref()["spot"].dump(), *c.saved);
        } else {
            EXPECT_TRUE(saved_pref().is_null());
        }
        EXPECT_EQ(count_events("settings-changed"), 0u);
        {
            std::lock_guard lock(d->mutex);
            EXPECT_EQ(d->state.onDesktop, !c.home);
            EXPECT_EQ(d->state.dragOrigin, Origin::None);
        }
        desktop::go_home(app, *d);
    }
}

// A pointer that moved and let go between two of the follower's looks: the pet lands where it was
// let go, which is the spot saved.
TEST_F(PetTest, ADropWhereTheWindowWasNotYetMovedLandsThePetThere) {
    auto d = make();
    sit(*d, {480, 490});
    {
        std::lock_guard lock(d->mutex);
        d->state.dragOrigin = Origin::Desktop;
    }
    windows.clear_calls();
    desktop::drop_at(app, d, {500, 500}, true);
    EXPECT_EQ(calls("set_position"), (std::vector<WindowCall>{{"set_position", "pudlet", "500,500"}}));
    EXPECT_EQ(saved_pref()["spot"].dump(), R"({"x":500.0,"y":500.0,"space":"screen"})");
    desktop::go_home(app, *d);
}

TEST_F(PetTest, ADragDuringASettleStopsItAndStartsWhereItWasLeft) {
    auto d = desktop::make(app, desktop::Mode::Poll, {.step = 16ms});
    sit(*d, {1900, 1000});
    auto drop = std::async(std::launch::async, [&] { desktop::drop_at(app, d, {1900, 1000}, true); });
    ASSERT_TRUE(wait_until([&] { return calls("set_position").size() >= 2; }));
    windows.set_pointer(platform::PointerState{1900, 1000, true});
    auto at = desktop::drag_begin(app, d);
    drop.get();
    ASSERT_TRUE(at);
    auto moves = calls("set_position");
    EXPECT_LT(moves.size(), 15u);  // the settle stopped early
    // The answer is where the settle had taken the window (it may make one more move before it
    // sees the drag).
    auto answered = fmt::format("{},{}", desktop::to_pixel(at->x), desktop::to_pixel(at->y));
    EXPECT_TRUE(std::any_of(moves.end() - 2, moves.end(), [&](const WindowCall& c) { return c.value == answered; }))
        << answered;
    EXPECT_TRUE(shell.wait_for_event("desktop-pudlet-dropped", 5s));  // the drop still reports
    EXPECT_EQ(saved_pref()["spot"]["x"], 1776.0);                     // and saves its target
}

// ---- the pointer follower -----------------------------------------------------------------------

TEST_F(PetTest, FollowerPassesClicksOutsideTheCircleAndReportsRealMoves) {
    // The window at the origin, so that window points and pointer pixels are the same numbers.
    auto d = make();
    sit(*d, {0, 0});
    desktop::Follower f(app, d);
    f.wake();
    struct Step {
        double x, y;                      // the pointer in window points
        std::optional<std::string> pass;  // a pass-through change
        std::optional<std::string> cursor;
    };
    const Step steps[] = {
        {60, 88.7, "false", R"({"x":60.0,"y":88.7})"},
        {60, 88.9, "true", std::nullopt},                      // outside, moved by 0.2: not reported
        {60, 89.2, std::nullopt, std::nullopt},                // 0.5 from the last report
        {60, 89.8, std::nullopt, R"({"x":60.0,"y":89.8})"},    // 1.1 from it
        {200, 300, std::nullopt, R"({"x":200.0,"y":300.0})"},  // far outside the window
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.y);
        windows.clear_calls();
        shell.clear_events();
        windows.set_pointer(platform::PointerState{s.x, s.y, false});
        f.tick();
        auto pass = calls("set_ignore_pointer");
        EXPECT_EQ(pass.size(), s.pass ? 1u : 0u);
        if (s.pass && !pass.empty()) {
            EXPECT_EQ(pass[0].value, *s.pass);
        }
        // Letting the pointer through beside the pet, the window keeps taking it on the hit circle
        // (58 rows of whole points, from 8 points wide at its top), set before the pass-through.
        auto reach = calls("set_pointer_reach");
        ASSERT_EQ(reach.size(), s.pass == "true" ? 1u : 0u);
        if (!reach.empty()) {
            EXPECT_EQ(reach[0].value.rfind("56,31 8x1 ", 0), 0u) << reach[0].value;
            EXPECT_EQ(std::ranges::count(reach[0].value, 'x'), 58);
            EXPECT_EQ(windows.calls().front().op, "set_pointer_reach");
        }
        auto events = shell.events();
        ASSERT_EQ(events.size(), s.cursor ? 1u : 0u);
        if (s.cursor) {
            EXPECT_EQ(events[0].target, "*");
            EXPECT_EQ(events[0].event, "desktop-cursor");
            EXPECT_EQ(events[0].payload_json, *s.cursor);
        }
    }
    // After a sleep the first cycle reports even a pointer that did not move.
    shell.clear_events();
    f.wake();
    f.tick();
    EXPECT_EQ(count_events("desktop-cursor"), 1u);
}

TEST_F(PetTest, FollowerSleepsLongerWhileThePointerIsFarFromTheCircle) {
    // 10 ms a step, 4 points per ms, at most 100 ms; the window at the origin.
    auto d = desktop::make(app, desktop::Mode::Poll, {.step = 10ms, .pointer_speed = 4000, .far_step = 100ms});
    sit(*d, {0, 0});
    desktop::Follower f(app, d);
    f.wake();
    // At rest: the look found the pointer where the one before did, so the next one waits for it
    // to move (up to the longest pause).
    struct Case {
        const char* name;
        double x, y;  // window points
        std::chrono::milliseconds sleep;
        bool at_rest;
    };
    const Case cases[] = {
        {"on the pet", 60, 60, 10ms, false},
        {"still on the pet", 60, 60, 10ms, true},
        {"just outside the circle", 60, 90, 10ms, false},
        {"228.8 points right of the centre", 288.8, 60, 50ms, false},
        {"across the display", 1500, 900, 100ms, false},
        {"back beside the pet", 100, 60, 10ms, false},
        {"still beside the pet", 100, 60, 10ms, true},
        {"a pixel further", 101, 60, 10ms, false},
        {"across the display again", 1500, 900, 100ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows.set_pointer(platform::PointerState{c.x, c.y, false});
        f.tick();
        EXPECT_EQ(f.next_sleep(), c.sleep);
        EXPECT_EQ(f.pointer_at_rest(), c.at_rest);
    }
    // Woken after a sleep, the first look comes after one step whatever the last one saw, and a
    // pointer at rest before counts as moved.
    windows.set_pointer(platform::PointerState{1500, 900, false});
    f.tick();
    ASSERT_TRUE(f.pointer_at_rest());
    f.wake();
    EXPECT_EQ(f.next_sleep(), 10ms);
    EXPECT_FALSE(f.pointer_at_rest());
    // Held, the pet follows the pointer every step however far it is.
    windows.set_pointer(platform::PointerState{1500, 900, true});
    {
        std::lock_guard lock(d->mutex);
        d->state.dragOrigin = Origin::Desktop;
        d->state.grab = {60, 60};
    }
    f.tick();
    EXPECT_EQ(f.next_sleep(), 10ms);
}

TEST_F(PetTest, FollowerMovesAHeldPetAndDropsItWhenTheButtonIsLetGo) {
    auto d = make();
    sit(*d, {500, 500});
    windows.add_window("pudlet", {.position = platform::PixelPoint{500, 500}, .scale = 1.0});
    windows.set_pointer(platform::PointerState{560, 560, true});
    ASSERT_TRUE(desktop::drag_begin(app, d));
    desktop::Follower f(app, d);
    f.wake();
    windows.clear_calls();
    f.tick();  // the pointer did not move: no window call
    EXPECT_TRUE(calls("set_position").empty());
    windows.set_pointer(platform::PointerState{760, 660, true});
    f.tick();
    EXPECT_EQ(calls("set_position"), (std::vector<WindowCall>{{"set_position", "pudlet", "700,600"}}));
    windows.set_pointer(platform::PointerState{760, 660, false});  // let go over another program
    f.tick();
    auto dropped = shell.wait_for_event("desktop-pudlet-dropped", 5s);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->payload_json, R"({"from":"desktop","home":false})");
    EXPECT_TRUE(wait_until([&] { return saved_pref()["spot"]["x"] == 700.0; }));
}

// A pointer lying still lets the follower rest until something changes; with a rest longer than any
// test, only the window's moves and the state's changes can end it. A flight that carries the pet
// under the resting pointer must still make the window take its clicks, and a pet that fell asleep
// and woke with the pointer where it was must have its pass-through decided again.
TEST_F(PetTest, FollowerRestingBesideThePetSeesFlightsAndStateChanges) {
    auto d = desktop::make(app, desktop::Mode::Poll, {.step = 2ms, .far_step = 20ms, .rest_step = 1h});
    std::jthread follower([this, d](std::stop_token stop) { desktop::follow_pointer(app, d, std::move(stop)); });
    sit(*d, {1000, 500});
    auto passes = [&](const char* value) {
        return wait_until([&] {
            auto pass = calls("set_ignore_pointer");
            return !pass.empty() && pass.back().value == value;
        });
    };
    // 240 pixels right of the window's left edge: outside it, so clicks pass.
    windows.set_pointer(platform::PointerState{1240, 560, false});
    ASSERT_TRUE(passes("true"));
    // The pet flies 180 pixels right: the resting pointer is now over its middle.
    ASSERT_TRUE(desktop::fly(app, d, desktop::ease_in_out_cubic, {1180, 500}, 80ms).get());
    EXPECT_TRUE(passes("false"));
    // Asleep the window takes every click and the follower parks; woken with the pointer still
    // there, the follower decides again.
    desktop::set_asleep(app, *d, true);
    windows.clear_calls();
    desktop::set_asleep(app, *d, false);
    ASSERT_TRUE(wait_until([&] { return !calls("set_ignore_pointer").empty(); }));
    EXPECT_EQ(calls("set_ignore_pointer").back().value, "false");
    follower.request_stop();
    follower.join();
}

TEST_F(PetTest, FollowerThreadParksOnTheGateAndEndsWhenAsked) {
    auto d = make();
    std::jthread follower([this, d](std::stop_token stop) { desktop::follow_pointer(app, d, std::move(stop)); });
    sit(*d, {1000, 500});
    // Set after the pet sat down: the report it waits for comes after the events were cleared.
    windows.set_pointer(platform::PointerState{1060, 560, false});
    EXPECT_TRUE(shell.wait_for_event("desktop-cursor", 10s));
    desktop::set_asleep(app, *d, true);
    follower.request_stop();
    follower.join();
}
