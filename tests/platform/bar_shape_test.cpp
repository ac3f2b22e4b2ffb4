// The window moves the compact bar's shape as the page's tweens move it (its curve and its spring in
// web/src/desktop-logic/anim.js): the figures below are what the page's tween gives for the same
// steps, so that the window's fold and peek cannot drift from the page's.
#include <array>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "platform/compact_bar.hpp"

namespace {

using pimu::platform::BarShape;
using pimu::platform::CompactBar;
using Kind = pimu::platform::ShapeMotion::Kind;

CompactBar bar(double width, double height, Kind kind = Kind::jump) {
    CompactBar b;
    b.island = {0, 0, width, height};
    b.radius = 14;
    b.motion.kind = kind;
    return b;
}

}  // namespace

TEST(BarShape, FoldsAlongThePagesCurve) {
    BarShape shape;
    shape.follow(bar(288, 32), 0);
    shape.follow(bar(184, 0, Kind::curve), 0);
    // {ms since the fold began, the page's width then}
    const std::pair<double, double> page[] = {{48, 283.3886120728275},   {112, 247.4372123758949},
                                              {176, 206.26274521599407}, {240, 190.28114174105576},
                                              {304, 184.66753093487932}, {340, 184}};
    for (auto [ms, width] : page) {
        shape.step(0.016, ms);
        EXPECT_NEAR(shape.size().width, width, 1e-9) << ms;
    }
    EXPECT_FALSE(shape.moving());
    // Laid out as the page lays it: whole points, centred in the 720-point page.
    shape.follow(bar(288, 32), 0);
    shape.follow(bar(184, 0, Kind::curve), 0);
    shape.step(0.016, 112);
    auto f = shape.frame();
    EXPECT_EQ((std::array{f.x, f.y, f.width, f.height}), (std::array{236.0, 0.0, 247.0, 20.0}));
}

TEST(BarShape, PeeksOnThePagesSpringKeepingItsSpeed) {
    BarShape shape;
    shape.follow(bar(184, 0), 0);
    shape.follow(bar(288, 32, Kind::spring), 0);
    // {frames of 16 ms, the page's height then, and its speed}
    const std::tuple<int, double, double> page[] = {
        {6, 13.249996890947733, 181.5149036749546},   {12, 27.061837011023602, 98.84615320311998},
        {18, 32.40014867123404, 23.92114312613147},   {24, 33.031526789120576, -3.2595266805921153},
        {36, 32.10003833089438, -2.5758390485368805}, {60, 31.998316491391797, 0.06420612753604177}};
    int done = 0;
    for (auto [frames, height, speed] : page) {
        for (; done < frames; ++done)
            shape.step(0.016, 16.0 * (done + 1));
        EXPECT_NEAR(shape.size().height, height, 1e-9) << frames;
        EXPECT_NEAR(shape.size().height_speed, speed, 1e-9) << frames;
    }
    EXPECT_TRUE(shape.moving());
}

TEST(BarShape, AJumpLandsAtOnceUnlessTheShapeAlreadyGoesThere) {
    struct Case {
        const char* name;
        CompactBar next;
        bool moving;
        double width;  // after the next bar, before any step
    };
    const Case cases[] = {
        {"the same shape again (a change of the pills) leaves it moving", bar(184, 0), true, 288},
        {"another shape lands at once", bar(240, 10), false, 240},
    };
    for (const auto& c : cases) {
        BarShape shape;
        shape.follow(bar(288, 32), 0);
        shape.follow(bar(184, 0, Kind::curve), 0);
        shape.follow(c.next, 0);
        EXPECT_EQ(shape.moving(), c.moving) << c.name;
        EXPECT_EQ(shape.size().width, c.width) << c.name;
    }
    // Stopped, it stays where it is; a jump then lands, even to where it was going.
    BarShape shape;
    shape.follow(bar(288, 32), 0);
    shape.follow(bar(184, 0, Kind::curve), 0);
    shape.step(0.016, 112);
    shape.stop();
    shape.step(0.016, 340);
    EXPECT_FALSE(shape.moving());
    EXPECT_NEAR(shape.size().width, 247.4372123758949, 1e-9);
    shape.follow(bar(184, 0), 340);
    EXPECT_EQ(shape.size().width, 184);
}
