// The back end's pet engine where it goes beyond the page's (tests/web/bar_pixels.test.mjs holds the
// two together frame by frame): its own one-shot timers, which run at the next frame but at their
// due time, so that a bar drawing at 10 frames a second moves on the page's schedule; and the motion
// a host picks its frame rate by.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pet/pet_engine.hpp"

namespace paint = pimu::pet_paint;

namespace {

// An engine on a clock the test moves, with a fixed list of random numbers.
struct Rig {
    double now = 10000;
    std::vector<double> numbers{0.37, 0.82, 0.11, 0.64, 0.29, 0.93, 0.5, 0.05};
    std::size_t next = 0;
    paint::PetEngine pet{
        {.now = [this] { return now; }, .random = [this] { return numbers[next++ % numbers.size()]; }}};

    void frame(double ms) {
        now += ms;
        pet.update(ms / 1000);
    }
};

TEST(PetEngine, ABadgeSwapsAtItsDueTimeHoweverFarApartTheFramesAre) {
    for (const double gap : {16.0, 100.0, 250.0}) {
        Rig rig;
        rig.pet.set_state("working");
        // The old badge shrinks over 90 ms; the new one comes in 100 ms after the change.
        EXPECT_DOUBLE_EQ(rig.pet.next_timer_due(), 10100);
        EXPECT_FALSE(rig.pet.badge.has_value());
        double elapsed = 0;
        while (elapsed < 250) {
            rig.frame(gap);
            elapsed += gap;
        }
        ASSERT_TRUE(rig.pet.badge.has_value()) << "gap " << gap;
        EXPECT_EQ(rig.pet.badge->kind, "dots");
        EXPECT_TRUE(std::isinf(rig.pet.next_timer_due()));
        // Growing since 10100 along the "back" curve over 280 ms, read at the last frame.
        const double p = (rig.now - 10100) / 280;
        EXPECT_NEAR(rig.pet.badge_s, paint::ease(paint::Ease::back, std::min(1.0, p)), 1e-12) << "gap " << gap;
    }
}

TEST(PetEngine, OneSeedGivesOneLife) {
    auto life = [](std::uint64_t seed) {
        double now = 0;
        paint::PetEngine pet{{.now = [&now] { return now; }, .seed = seed}};
        pet.set_mini(true);
        std::vector<double> glances;
        for (int i = 0; i < 100; i++) {
            now += 100;
            pet.update(0.1);
            glances.push_back(pet.tg_yaw);
        }
        return glances;
    };
    EXPECT_EQ(life(7), life(7));
    EXPECT_NE(life(7), life(8));
}

TEST(PetEngine, MotionTellsTheHostHowOftenToDraw) {
    struct Case {
        std::string_view what;
        bool mini;
        std::string_view state;
        double run_ms;
        void (*poke)(paint::PetEngine&);
        paint::Motion expected;
    };
    const Case cases[] = {
        {"a full-size pet at rest", false, "idle", 2000, nullptr, paint::Motion::still},
        {"a full-size pet blinking", false, "idle", 2000, [](paint::PetEngine& p) { p.blink(); }, paint::Motion::blink},
        {"a mini pet glances about", true, "idle", 2000, nullptr, paint::Motion::idle},
        {"a mini pet's blink keeps it idle", true, "idle", 2000, [](paint::PetEngine& p) { p.blink(); },
         paint::Motion::idle},
        {"a sleeping pet breathes", false, "sleeping", 1500, nullptr, paint::Motion::idle},
        {"a state's badge pops in", false, "working", 150, nullptr, paint::Motion::lively},
        {"a dancing pet", false, "idle", 2000, [](paint::PetEngine& p) { p.set_dancing(true); }, paint::Motion::lively},
        {"a colour fading to the new state", true, "error", 400, nullptr, paint::Motion::lively},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.pet.set_mini(c.mini);
        rig.pet.set_state(c.state);
        for (double t = 0; t < c.run_ms; t += 16) {
            // No blink of its own during the run.
            rig.pet.next_blink = rig.pet.seconds() + 60;
            rig.frame(16);
        }
        if (c.poke) {
            c.poke(rig.pet);
        }
        EXPECT_EQ(paint::motion_name(rig.pet.motion()), paint::motion_name(c.expected)) << c.what;
    }
}

}  // namespace
