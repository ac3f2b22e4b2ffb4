// The volume duck over an in-memory output volume: the lowered volumes, a second lowering, the
// restore, and the restore thread of each lowering.
#include <gtest/gtest.h>

#include "support/memory_audio.hpp"
#include "support/wait.hpp"
#include "voice/duck.hpp"

namespace pimu::voice {
namespace {

using namespace std::chrono_literals;

TEST(VolumeDuck, LowersToAFifthAtMostTwelve) {
    struct Row {
        unsigned volume;
        std::optional<unsigned> lowered;
    };
    const Row rows[] = {{100, 12}, {150, 12}, {60, 12}, {40, 8}, {3, 0}, {1, 0}, {0, std::nullopt}};
    for (const auto& r : rows)
        EXPECT_EQ(ducked_volume(r.volume), r.lowered) << r.volume;
}

TEST(VolumeDuck, LowersOnceAndRestores) {
    struct Row {
        std::optional<unsigned> volume;
        std::vector<unsigned> writes;
    };
    const Row rows[] = {
        {100, {12, 100}},   {40, {8, 40}}, {3, {0, 3}}, {0, {}},  // nothing to lower
        {std::nullopt, {}},                                       // unreadable: left alone
    };
    for (const auto& r : rows) {
        auto volume = std::make_shared<test::MemoryAudio>();
        volume->put_volume(r.volume);
        Duck duck(volume, 1h);
        duck.duck_volume(true);
        duck.duck_volume(true);  // a second lowering changes nothing
        EXPECT_EQ(duck.ducked(), !r.writes.empty());
        duck.duck_volume(false);
        duck.duck_volume(false);  // a restore while not lowered does nothing
        EXPECT_EQ(volume->volume_history(), r.writes);
        EXPECT_FALSE(duck.ducked());
    }
}

TEST(VolumeDuck, TheRestoreThreadEndsTheDuck) {
    auto volume = std::make_shared<test::MemoryAudio>();
    volume->put_volume(80);
    Duck duck(volume, 50ms);
    duck.duck_volume(true);
    EXPECT_EQ(volume->volume(), 12U);
    ASSERT_TRUE(test::wait_until([&] { return !duck.ducked(); }, 10s));
    EXPECT_EQ(volume->volume(), 80U);
    // A later duck is restored by its own thread too.
    duck.duck_volume(true);
    ASSERT_TRUE(test::wait_until([&] { return !duck.ducked(); }, 10s));
    EXPECT_EQ(volume->volume_history(), (std::vector<unsigned>{12, 80, 12, 80}));
}

TEST(VolumeDuck, DestroyingTheDuckEndsItsWaitingThreads) {
    auto volume = std::make_shared<test::MemoryAudio>();
    volume->put_volume(50);
    {
        Duck duck(volume, 1h);
        duck.duck_volume(true);
    }  // returns at once: the hour-long wait ends with the duck
    EXPECT_EQ(volume->volume_history(), std::vector<unsigned>{10});
}

}  // namespace
}  // namespace pimu::voice
