// The compact bar's painter draws into a cairo image surface the bar the page described: the black
// shape with its rounded bottom corners, the island pet and the mini pets at their places, and
// nothing outside the shape but what overhangs it. The pets keep their engines, and so their
// motion, across a new description of the same bar; the island pet goes on from a pose handed over.
// What the painter keeps of the bar at rest from frame to frame leaves every frame as it would be
// painted afresh, on an image and on an X server's pixmap.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pet/compact_bar.hpp"
#include "pet/pet_engine.hpp"
#include "support/x_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace {

using pimu::platform::BarMotion;
using pimu::platform::BarPet;
using pimu::platform::CompactBar;

constexpr int page_width = 720, page_height = 60;

// The bar of a fresh HOME: 288 by 32 at the top centre, its pet at the left, four mini pets in a
// two-by-two grid at the right.
CompactBar fresh_bar() {
    CompactBar bar;
    bar.island = {216, 0, 288, 32};
    bar.radius = 14;
    bar.pet = BarPet{.x = 256, .y = 16, .size = 20, .state = "idle"};
    std::array<std::array<double, 3>, 4> colors{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}}};
    for (int i = 0; i < 4; ++i)
        bar.minis.push_back(BarPet{.x = 441.5 + 16 * (i % 2),
                                   .y = 8.5 + 16 * (i / 2),
                                   .size = 13,
                                   .state = "working",
                                   .color = colors[std::size_t(i)]});
    return bar;
}

struct Surface {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, page_width, page_height);
    ~Surface() { cairo_surface_destroy(surface); }

    void paint(const pimu::platform::BarPainter& painter) {
        cairo_t* cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        painter.paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }

    // Alpha, red, green, blue (premultiplied) of the pixel.
    [[nodiscard]] std::array<int, 4> at(int x, int y) const {
        auto* data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
        return {int(p >> 24), int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
    }
};

bool black(const std::array<int, 4>& p) {
    return p[0] == 255 && p[1] < 8 && p[2] < 8 && p[3] < 8;
}

bool clear(const std::array<int, 4>& p) {
    return p[0] == 0;
}

}  // namespace

TEST(CompactBarPainter, DrawsTheShapeWithItsPetsWhereThePageLaidThemOut) {
    auto painter = pimu::pet::make_bar_painter();
    painter->set_bar(fresh_bar());
    painter->step(0);
    Surface s;
    s.paint(*painter);

    // The shape: black along its flat top and inside, nothing beside it or below it, its bottom
    // corners cut round.
    EXPECT_TRUE(black(s.at(300, 1)));
    EXPECT_TRUE(black(s.at(217, 0))) << "the top corners stay square";
    EXPECT_TRUE(black(s.at(350, 30)));
    EXPECT_TRUE(clear(s.at(214, 10)));
    EXPECT_TRUE(clear(s.at(506, 10)));
    EXPECT_TRUE(clear(s.at(350, 34)));
    EXPECT_TRUE(clear(s.at(217, 31))) << "the bottom corners are round";
    EXPECT_TRUE(clear(s.at(502, 31)));

    // Each pet shows its body's colour at its centre: the island pet its state's (light), each
    // mini pet its pill's.
    auto pet = s.at(256, 16);
    EXPECT_GT(std::max({pet[1], pet[2], pet[3]}), 150);
    const std::array<std::array<int, 3>, 4> dominant{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}}};
    for (int i = 0; i < 4; ++i) {
        int x = 441 + 16 * (i % 2) + 1, y = 8 + 16 * (i / 2) + 1;
        auto p = s.at(x, y);
        for (int c = 0; c < 3; ++c) {
            if (dominant[std::size_t(i)][std::size_t(c)])
                EXPECT_GT(p[std::size_t(c) + 1], 120) << "mini pet " << i << " channel " << c;
            else
                EXPECT_LT(p[std::size_t(c) + 1], 120) << "mini pet " << i << " channel " << c;
        }
    }
    // Between the island pet and the grid only the black shape.
    EXPECT_TRUE(black(s.at(350, 16)));
}

TEST(CompactBarPainter, WithoutPetsOrShapeDrawsNothing) {
    // The folded island: a shape with no height, no pets.
    CompactBar folded;
    folded.island = {268, 0, 184, 0};
    folded.radius = 14;
    auto painter = pimu::pet::make_bar_painter();
    painter->set_bar(folded);
    EXPECT_EQ(painter->step(0.1), BarMotion::still);
    Surface s;
    s.paint(*painter);
    for (int y = 0; y < page_height; y += 3)
        for (int x = 0; x < page_width; x += 3)
            ASSERT_TRUE(clear(s.at(x, y))) << x << "," << y;
}

TEST(CompactBarPainter, PetsLiveOnAtTheBarsIdlePaceAndFollowItsChanges) {
    // The pets' clock and chance are the test's.
    double clock_ms = 1000;
    auto painter = pimu::pet::make_bar_painter({.now = [&] { return clock_ms; }, .random = [] { return 0.5; }});
    auto run = [&](double seconds) {
        BarMotion motion = BarMotion::still;
        for (double t = 0; t < seconds; t += 0.1) {
            clock_ms += 100;
            motion = painter->step(0.1);
        }
        return motion;
    };
    auto bar = fresh_bar();
    painter->set_bar(bar);
    // New pets take their colours and states with every frame; once settled they only breathe and
    // glance about, which needs a few frames a second.
    EXPECT_EQ(run(0.1), BarMotion::lively);
    EXPECT_EQ(run(5), BarMotion::idle);

    // The island pet takes its new colour.
    bar.pet->color = std::array<double, 3>{0, 0, 1};
    painter->set_bar(bar);
    run(3);
    Surface s;
    s.paint(*painter);
    auto pet = s.at(256, 16);
    EXPECT_GT(pet[3], 150);
    EXPECT_LT(pet[1], 100);

    // A pill gone: its mini pet goes with it.
    bar.minis.pop_back();
    painter->set_bar(bar);
    s.paint(*painter);
    EXPECT_TRUE(black(s.at(458, 25)));
}

TEST(CompactBarPainter, TheIslandPetGoesOnFromThePosesItIsHandedAndAnswersItsOwn) {
    // Two clocks far apart: a pose is independent of either.
    double bar_ms = 5'000, other_ms = 90'000'000;
    auto painter = pimu::pet::make_bar_painter({.now = [&] { return bar_ms; }, .random = [] { return 0.5; }});
    EXPECT_EQ(painter->pet_pose(), "") << "no pet, no pose";

    auto bar = fresh_bar();
    bar.pet->pose = R"({"age": 41.25, "blinkIn": 1.5, "yaw": -0.42, "pitch": 0.2, "sy": 1.03,
                        "col": [0.2, 0.4, 0.6], "unknown": 7, "roll": "not a number"})";
    painter->set_bar(bar);
    auto pose = nlohmann::json::parse(painter->pet_pose());
    EXPECT_DOUBLE_EQ(pose["age"].get<double>(), 41.25);
    EXPECT_DOUBLE_EQ(pose["blinkIn"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(pose["yaw"].get<double>(), -0.42);
    EXPECT_DOUBLE_EQ(pose["pitch"].get<double>(), 0.2);
    EXPECT_DOUBLE_EQ(pose["sy"].get<double>(), 1.03);
    EXPECT_DOUBLE_EQ(pose["roll"].get<double>(), 0);
    EXPECT_EQ(pose["col"], nlohmann::json::parse("[0.2, 0.4, 0.6]"));
    EXPECT_FALSE(pose.contains("unknown"));

    // The same bar sent again without a pose (a change of the pills) leaves the pet where it is.
    bar_ms += 100;
    painter->step(0.1);
    const double yaw = nlohmann::json::parse(painter->pet_pose())["yaw"].get<double>();
    bar.pet->pose.clear();
    painter->set_bar(bar);
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(painter->pet_pose())["yaw"].get<double>(), yaw);
    EXPECT_NEAR(nlohmann::json::parse(painter->pet_pose())["age"].get<double>(), 41.35, 1e-9);

    // Another engine on another clock takes the answer up as it stands.
    pimu::pet_paint::PetEngine other({.now = [&] { return other_ms; }, .random = [] { return 0.5; }});
    auto given = nlohmann::json::parse(painter->pet_pose());
    pimu::pet_paint::Pose p;
    for (const auto& [name, value] : given.items())
        if (value.is_number())
            p.fields.emplace_back(name, value.get<double>());
    other.adopt_pose(p);
    for (const auto& [name, value] : other.pose().fields)
        EXPECT_NEAR(value, given[name].get<double>(), 1e-9) << name;
}

// Folded, the bar has no pet: the pet's engine waits as it was, as the page's does, and shows
// again as it left. As the shape moves the pets move with it: the island pet with its left edge,
// the mini pets with its right edge and its middle.
TEST(CompactBarPainter, AFoldedBarKeepsItsPetAndThePetsMoveWithTheShape) {
    double now_ms = 5'000;
    auto painter = pimu::pet::make_bar_painter({.now = [&] { return now_ms; }, .random = [] { return 0.5; }});
    auto age = [&] { return nlohmann::json::parse(painter->pet_pose())["age"].get<double>(); };
    auto bar = fresh_bar();
    bar.pet->pose = R"({"age": 41.25})";
    painter->set_bar(bar);

    CompactBar folded;
    folded.island = {268, 0, 184, 0};
    folded.radius = 14;
    painter->set_bar(folded);
    now_ms += 1000;
    painter->step(1.0);
    Surface s;
    s.paint(*painter);
    EXPECT_TRUE(clear(s.at(256, 16))) << "no pet drawn while folded";

    // Peeking again, the same pet: a new one would be a second old.
    bar.pet->pose.clear();
    painter->set_bar(bar);
    EXPECT_NEAR(age(), 42.25, 1e-9);

    // 20 points narrower on each side and 8 lower, on its way.
    painter->set_shape({236, 0, 248, 24}, 14);
    s.paint(*painter);
    EXPECT_TRUE(black(s.at(300, 1)));
    EXPECT_TRUE(clear(s.at(233, 10)));
    EXPECT_TRUE(clear(s.at(487, 10)));
    EXPECT_TRUE(clear(s.at(350, 27)));
    auto pet = s.at(276, 16);
    EXPECT_GT(std::max({pet[1], pet[2], pet[3]}), 150) << "the pet 40 points from the left edge";
    auto mini = s.at(422, 21);  // the third mini pet (blue), 20 points left and 4 up
    EXPECT_GT(mini[3], 120);
    EXPECT_LT(mini[1], 120);

    // Just out of the fold, 4 high: the pets show only inside it, none on the desktop below.
    painter->set_shape({300, 0, 120, 4}, 14);
    s.paint(*painter);
    EXPECT_TRUE(black(s.at(360, 1)));
    for (int y = 5; y < page_height; ++y)
        for (int x = 200; x < 520; ++x)
            ASSERT_TRUE(clear(s.at(x, y))) << "drawn at " << x << "," << y << " below the shape";
}

// The painter keeps the bar at rest (the shape and the island pet's body) from one frame to the next
// and paints only what moves over it: every frame it paints so must be the frame a painter that kept
// nothing paints, pixel for pixel, on cairo's own image and on the X server's ARGB pixmap the
// window paints on, which rasterises otherwise. The frames run through what changes the kept part,
// each after the pets have settled: the pet's blink, the pointer it looks towards, a new state, a
// shape on its way and a new size of the bar, the outfit taken off; and a target moved by whole
// pixels between frames, as the window's paints are.
namespace {

void expect_kept_frames_painted_afresh(const std::function<cairo_surface_t*()>& make_target) {
    constexpr int frames = 300;
    auto bar_at = [](int frame) {
        CompactBar bar = fresh_bar();
        bar.pet->outfit = frame < 270 ? "santa" : "none";
        bar.pet->state = frame < 170 ? "idle" : "working";
        if (frame >= 245)
            bar.island = {200, 0, 320, 32};
        return bar;
    };
    // What the frame changes, the same for every painter.
    auto drive = [&](pimu::platform::BarPainter& painter, int frame) {
        if (frame == 0 || frame == 170 || frame == 245 || frame == 270)
            painter.set_bar(bar_at(frame));
        if (frame == 100)
            painter.set_pointer(100, 10);
        if (frame == 240)
            painter.set_shape({210, 0, 300, 30}, 12);
        painter.step(0.1);
    };
    // The frame as the target holds it, read into an image.
    auto paint = [](const pimu::platform::BarPainter& painter, cairo_surface_t* target, Surface& read, int frame) {
        cairo_t* cr = cairo_create(target);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_translate(cr, frame % 3, frame % 2);
        painter.paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(target);
        cr = cairo_create(read.surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, target, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(read.surface);
    };
    auto make = [](double& clock_ms) {
        return pimu::pet::make_bar_painter({.now = [&clock_ms] { return clock_ms; }, .random = [] { return 0.5; }});
    };

    double kept_clock = 1000;
    auto kept = make(kept_clock);
    cairo_surface_t* kept_target = make_target();
    cairo_surface_t* fresh_target = make_target();
    Surface from_kept, afresh;
    for (int frame = 0; frame < frames; ++frame) {
        kept_clock += 100;
        drive(*kept, frame);
        paint(*kept, kept_target, from_kept, frame);
        // A painter of its own for this frame, brought to it without painting.
        double clock_ms = 1000;
        auto fresh = make(clock_ms);
        for (int f = 0; f <= frame; ++f) {
            clock_ms += 100;
            drive(*fresh, f);
        }
        paint(*fresh, fresh_target, afresh, frame);
        int differing = 0;
        for (int y = 0; y < page_height; ++y)
            for (int x = 0; x < page_width; ++x)
                differing += from_kept.at(x, y) != afresh.at(x, y);
        EXPECT_EQ(differing, 0) << "frame " << frame;
        if (differing)
            break;
    }
    cairo_surface_destroy(kept_target);
    cairo_surface_destroy(fresh_target);
}

}  // namespace

TEST(CompactBarPainter, AFrameFromWhatItKeptIsTheFrameItWouldPaintAfresh) {
    expect_kept_frames_painted_afresh(
        [] { return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, page_width, page_height); });
}

TEST(CompactBarPainter, AFrameFromWhatItKeptIsTheFrameItWouldPaintAfreshOnTheXServer) {
    if (!pimu::test::XSession::installed())
        GTEST_SKIP() << "no Xvfb";
    pimu::test::XSession x({.window_manager = false});
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XVisualInfo argb{};
    ASSERT_TRUE(XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &argb));
    std::vector<Pixmap> pixmaps;
    expect_kept_frames_painted_afresh([&] {
        pixmaps.push_back(XCreatePixmap(dpy, DefaultRootWindow(dpy), page_width, page_height, 32));
        return cairo_xlib_surface_create(dpy, pixmaps.back(), argb.visual, page_width, page_height);
    });
    for (Pixmap p : pixmaps)
        XFreePixmap(dpy, p);
    XCloseDisplay(dpy);
}

// The page hands the bar over with its pet dressed, or still putting its outfit on: the window's pet
// wears it as far as the page's had it from its first frame and goes on from there, never taking it
// off to put it on again (the ears dropping out of sight and growing back at every hand-over), nor
// landing a dressed pet's outfit a second time (the squash that ends putting one on).
TEST(CompactBarPainter, TheIslandPetHandedOverInItsOutfitKeepsItOn) {
    // The pink inside the bunny ears (about #FBBCBC), opaque.
    auto pink_pixels = [](const Surface& s) {
        int n = 0;
        for (int y = 0; y < page_height; ++y)
            for (int x = 216; x < 320; ++x) {
                auto [a, r, g, b] = s.at(x, y);
                n += a == 255 && r >= 240 && g >= 150 && g <= 215 && std::abs(g - b) <= 8 && r - g >= 35;
            }
        return n;
    };
    for (double presence : {1.0, 0.3}) {
        double now_ms = 5'000;
        auto painter = pimu::pet::make_bar_painter({.now = [&] { return now_ms; }, .random = [] { return 0.5; }});
        auto bar = fresh_bar();
        bar.pet->outfit = "bunnyEars";
        bar.pet->pose = fmt::format(R"({{"age": 12, "outfitPresence": {}}})", presence);
        painter->set_bar(bar);
        auto worn = [&] { return nlohmann::json::parse(painter->pet_pose())["outfitPresence"].get<double>(); };
        auto height = [&] { return nlohmann::json::parse(painter->pet_pose())["sy"].get<double>(); };
        double least = 1, lowest = 1;
        for (int frame = 0; frame <= 40; ++frame) {
            painter->step(frame == 0 ? 0 : 0.016);
            least = std::min(least, worn());
            lowest = std::min(lowest, height());
            if (frame == 0 && presence == 1) {
                Surface s;
                s.paint(*painter);
                EXPECT_GT(pink_pixels(s), 0) << "the first frame shows the ears";
            }
            now_ms += 16;
        }
        EXPECT_GE(least, presence) << "handed over at " << presence;
        if (presence == 1) {
            EXPECT_GT(lowest, 0.95) << "squashed as if the outfit had just landed";
        }
        EXPECT_DOUBLE_EQ(worn(), 1) << "handed over at " << presence;
    }
}
