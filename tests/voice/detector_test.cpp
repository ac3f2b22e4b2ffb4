#include "voice/detector.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace pimu::voice::listen {
namespace {

constexpr std::size_t F = Detector::frame_samples;

// Generated signals, one frame at a time: a 400 Hz sine (eight whole periods per frame, so each
// frame's level is the same), silence, and quiet white noise.
struct Signal {
    std::vector<float> samples;
    std::mt19937 rng{11};

    Signal& tone(std::size_t frames, float rms = 0.1F) {
        const float amplitude = rms * std::numbers::sqrt2_v<float>;
        for (std::size_t k = 0; k < frames * F; ++k)
            samples.push_back(amplitude *
                              std::sin(2 * std::numbers::pi_v<float> * 400.0F * static_cast<float>(k) / 16000.0F));
        return *this;
    }
    Signal& silence(std::size_t frames) {
        samples.insert(samples.end(), frames * F, 0.0F);
        return *this;
    }
    Signal& noise(std::size_t frames, float amplitude) {
        std::uniform_real_distribution<float> d(-amplitude, amplitude);
        for (std::size_t k = 0; k < frames * F; ++k)
            samples.push_back(d(rng));
        return *this;
    }
    // Speech that never lets the floor rise: three loud frames and one silent, repeated. A quarter
    // of the window stays silent, so the 20th percentile stays at zero.
    Signal& speech(std::size_t frames) {
        for (std::size_t k = 0; k < frames; ++k)
            (k % 4 == 3) ? silence(1) : tone(1);
        return *this;
    }
};

std::vector<std::vector<float>> feed(Detector& d, const Signal& s) {
    return d.push(s.samples);
}

TEST(Detector, TheTwoInstancesCountFrames) {
    Detector wake(450, 6000), command(700, 12000);
    EXPECT_EQ(wake.silence_limit(), 22U);
    EXPECT_EQ(wake.maximum_frames(), 300U);
    EXPECT_EQ(command.silence_limit(), 35U);
    EXPECT_EQ(command.maximum_frames(), 600U);
    EXPECT_FLOAT_EQ(wake.floor(), 0.004F);
}

TEST(Detector, SilenceOnlyNeverSpeaks) {
    Detector quiet(450, 6000);
    Signal zeros;
    zeros.silence(300);
    EXPECT_TRUE(feed(quiet, zeros).empty());
    EXPECT_EQ(quiet.floor(), 0.0F);

    // A steady noise: the floor is the quietest fifth of the last 150 frames, all of them noise,
    // so it sits near the noise's level (uniform noise of amplitude a has rms a/sqrt(3)).
    Detector room(450, 6000);
    Signal noise;
    noise.noise(600, 0.01F);
    EXPECT_TRUE(feed(room, noise).empty());
    EXPECT_FALSE(room.in_utterance());
    EXPECT_NEAR(room.floor(), 0.01F / std::sqrt(3.0F), 0.0005F);
}

TEST(Detector, AClickIsNoUtterance) {
    Detector d(450, 6000);
    Signal s;
    s.silence(40).tone(1, 0.5F).silence(40);
    EXPECT_TRUE(feed(d, s).empty());
    EXPECT_FALSE(d.in_utterance());
}

TEST(Detector, WarmUpFramesAreNeverSpeech) {
    // Loud from the 11th frame on: frames 0..23 cannot count, the 25th (index 24) is the first
    // speech frame, and the utterance starts with the second one after it.
    Detector d(450, 6000);
    Signal s;
    s.silence(10).tone(15);
    EXPECT_TRUE(feed(d, s).empty());
    EXPECT_FALSE(d.in_utterance());
    Signal more;
    more.tone(1);
    EXPECT_TRUE(feed(d, more).empty());
    ASSERT_TRUE(d.in_utterance());
    // The pre-roll keeps its last 20 frames: frames 6..25, both speech frames included.
    EXPECT_EQ(d.utterance_length(), 20 * F);
    auto u = d.utterance();
    EXPECT_EQ(u[0], 0.0F);           // frame 6 was silent
    EXPECT_NE(u[19 * F + 1], 0.0F);  // frame 25 is the tone
}

TEST(Detector, AnUtteranceCarriesPreRollSpeechAndTheHangOver) {
    Detector d(450, 6000);
    Signal s;
    s.silence(60).speech(40).silence(30);
    auto utterances = feed(d, s);
    ASSERT_EQ(utterances.size(), 1U);
    // 20 pre-roll frames (18 silent and the first two loud ones), 38 more speech frames (the last
    // of them silent, where the hang-over already counts) and 21 further silent frames.
    EXPECT_EQ(utterances[0].size(), (20 + 38 + 21) * F);
    EXPECT_FALSE(d.in_utterance());
}

TEST(Detector, PausesEndUtterancesAtTheHangOver) {
    struct Case {
        const char* name;
        unsigned hang_ms, max_ms;
        std::size_t pause_frames, expected;
    };
    const Case cases[] = {
        {"wake, 400 ms pause", 450, 6000, 20, 1}, {"wake, 21 frames", 450, 6000, 21, 1},
        {"wake, 22 frames", 450, 6000, 22, 2},    {"wake, 460 ms pause", 450, 6000, 23, 2},
        {"command, 460 ms", 700, 12000, 23, 1},   {"command, 34 frames", 700, 12000, 34, 1},
        {"command, 700 ms", 700, 12000, 35, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Detector d(c.hang_ms, c.max_ms);
        Signal s;
        // Whole loud frames around the pause, so the pause is exactly its length.
        s.silence(60).tone(6).silence(c.pause_frames).tone(6).silence(60);
        EXPECT_EQ(feed(d, s).size(), c.expected);
    }
}

TEST(Detector, LongSpeechIsCutAtTheMaximum) {
    for (auto [hang, max, frames] : {std::tuple{450U, 6000U, 300U}, std::tuple{700U, 12000U, 600U}}) {
        SCOPED_TRACE(max);
        Detector d(hang, max);
        Signal s;
        s.silence(100).speech(frames + 100);
        auto utterances = feed(d, s);
        ASSERT_EQ(utterances.size(), 1U);
        EXPECT_EQ(utterances[0].size(), frames * F);
        // The speech goes on: a new utterance has started.
        EXPECT_TRUE(d.in_utterance());
    }
}

TEST(Detector, ANewUtteranceStartsTwoSpeechFramesAfterACut) {
    Detector d(450, 6000);
    Signal s;
    // Silence, then speech that the cut interrupts exactly at a silent frame boundary.
    s.silence(100);
    feed(d, s);
    Signal speech;
    speech.speech(400);
    // Push frame by frame and note where the first utterance ends and the second starts.
    std::size_t cut_at = 0, restart_at = 0;
    for (std::size_t k = 0; k < 400; ++k) {
        auto ended = d.push(speech.samples.data() + k * F, F);
        if (!ended.empty())
            cut_at = k;
        if (cut_at && !restart_at && d.in_utterance())
            restart_at = k;
    }
    ASSERT_NE(cut_at, 0U);
    // Frames after the cut: the pattern is loud, loud, loud, silent; two loud frames start one.
    std::size_t loud = 0, k = cut_at + 1;
    for (; loud < 2; ++k)
        loud = (k % 4 == 3) ? 0 : loud + 1;
    EXPECT_EQ(restart_at, k - 1);
}

TEST(Detector, QuietRoomsUseTheAbsoluteMinimumNoisyRoomsTheFloor) {
    struct Case {
        const char* name;
        float room, voice;
        bool heard;
    };
    const Case cases[] = {
        {"quiet room, below the minimum", 0.00005F, 0.00035F, false},
        {"quiet room, above the minimum", 0.00005F, 0.0006F, true},
        {"noisy room, under three floors", 0.01F, 0.02F, false},
        {"noisy room, over three floors", 0.01F, 0.04F, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Detector d(450, 6000);
        Signal s;
        s.noise(200, c.room * std::sqrt(3.0F)).tone(20, c.voice).noise(60, c.room * std::sqrt(3.0F));
        EXPECT_EQ(feed(d, s).size(), c.heard ? 1U : 0U);
    }
}

TEST(Detector, ResetDropsTheUtteranceButKeepsTheFloor) {
    Detector d(450, 6000);
    Signal s;
    s.noise(100, 0.003F).tone(10);
    feed(d, s);
    ASSERT_TRUE(d.in_utterance());
    float floor = d.floor();
    d.reset();
    EXPECT_FALSE(d.in_utterance());
    EXPECT_EQ(d.utterance_length(), 0U);
    EXPECT_EQ(d.floor(), floor);
    // Nothing of the dropped utterance comes out later; quiet noise ends nothing.
    Signal after;
    after.noise(60, 0.003F);
    EXPECT_TRUE(feed(d, after).empty());
}

TEST(Detector, SamplesMayArriveInAnyPieces) {
    Signal s;
    s.silence(50).speech(30).silence(40).noise(20, 0.002F).speech(50).silence(40);
    Detector whole(450, 6000), pieces(450, 6000);
    auto expected = whole.push(s.samples);
    ASSERT_EQ(expected.size(), 2U);
    std::vector<std::vector<float>> got;
    std::mt19937 rng(3);
    for (std::size_t at = 0; at < s.samples.size();) {
        std::size_t n = std::min<std::size_t>(rng() % 1000, s.samples.size() - at);
        for (auto& u : pieces.push(s.samples.data() + at, n))
            got.push_back(std::move(u));
        at += n;
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace pimu::voice::listen
