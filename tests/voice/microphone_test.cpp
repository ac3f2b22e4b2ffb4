// Microphone capture: the conversion of each sample format, the bounded buffer, the down-mix and
// the resampler with its carried position, and the list of microphones over an in-memory sound
// system (devices that fail, go away, appear, and the move to the loudest).
#include <cmath>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "support/memory_audio.hpp"
#include "voice/microphone.hpp"

namespace pimu::voice {
namespace {

using platform::SampleFormat;
using namespace std::chrono_literals;

// The same two values go in as each format, half scale and negative full scale, and must come out
// equal: 2^30 / 2^31 and 16384 / 32768 are both 0.5.
TEST(MicrophoneCapture, ConvertsEachSampleFormat) {
    Capture f32, s32, s16;
    std::vector<float> floats = {0.5F, -1.0F};
    // The lowest 32-bit value is written as a difference because 2147483648 doesn't fit an int
    // before the minus sign is applied.
    std::vector<std::int32_t> ints = {1 << 30, -2147483647 - 1};
    std::vector<std::int16_t> shorts = {16384, -32768};
    // The last argument is a length in bytes, not in samples.
    on_microphone_data(f32, SampleFormat::Float32, floats.data(), floats.size() * 4);
    on_microphone_data(s32, SampleFormat::Int32, ints.data(), ints.size() * 4);
    on_microphone_data(s16, SampleFormat::Int16, shorts.data(), shorts.size() * 2);
    for (auto* c : {&f32, &s32, &s16}) {
        ASSERT_EQ(c->buffer.size(), 2U);
        EXPECT_FLOAT_EQ(c->buffer[0], 0.5F);
        EXPECT_FLOAT_EQ(c->buffer[1], -1.0F);
    }
}

TEST(MicrophoneCapture, TheBufferKeepsTheNewestSamples) {
    Capture c;
    std::vector<float> block(100'000);
    // Each sample holds its own index, so the values left in the buffer tell which samples were
    // dropped. Floats hold whole numbers of this size exactly.
    std::iota(block.begin(), block.end(), 0.0F);
    on_microphone_data(c, SampleFormat::Float32, block.data(), block.size() * 4);
    on_microphone_data(c, SampleFormat::Float32, block.data(), block.size() * 4);
    // Two blocks make 200,000 samples, and the cap is reached by dropping from the front. The
    // front is then sample 8,000 of the first block, which leaves 192,000, and the second block is
    // there in full.
    ASSERT_EQ(c.buffer.size(), microphone_buffer_cap);
    EXPECT_EQ(c.buffer.front(), 8000.0F);  // the first 8,000 samples went
    EXPECT_EQ(c.buffer.back(), 99'999.0F);
}

TEST(MicrophoneCapture, DownMixAveragesFrames) {
    struct Row {
        std::vector<float> in;
        unsigned channels;
        std::vector<float> out;
    };
    // A frame is one sample from each channel, averaged: 3, 6 and 9 give 6. A frame cut short is
    // divided by the samples it has, so the 5 left alone in stereo stays 5 instead of becoming
    // 2.5.
    const Row rows[] = {
        {{1, 3, -1, 1}, 2, {2, 0}},
        {{1, 3, 5}, 2, {2, 5}},  // a short last frame over what it has
        {{3, 6, 9, 1, 2}, 3, {6, 1.5}},
        {{0.25F, -0.5F}, 1, {0.25F, -0.5F}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(down_mix(r.in, r.channels), r.out);
}

std::vector<float> sine(std::size_t n, double rate, double hz, std::size_t offset = 0) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i + offset) / rate));
    return out;
}

TEST(MicrophoneCapture, ResamplingCarriesItsPositionAcrossDrains) {
    struct Row {
        std::uint32_t rate;
        // Rounded down where 30 ms isn't a whole number of samples: at 22,050 Hz it would be
        // 661.5.
        std::size_t per_drain;  // mono samples in 30 ms
        std::vector<std::size_t> outputs;
    };
    const Row rows[] = {
        {48'000, 1440, {480, 480, 480, 480}},
        {44'100, 1323, {480, 480, 480, 480}},
        {22'050, 661, {480, 480, 480, 480}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rate);
        // resample() reads and updates both: `phase` is the position carried into the next drain,
        // and `last` lets it interpolate across the join. They belong to one stream and start at
        // zero. Resetting them between drains would put a jump at each join.
        double phase = 0;
        float last = 0;
        std::vector<float> whole_in = sine(r.per_drain * 4, r.rate, 300);
        std::vector<float> pieces;
        std::size_t total = 0;
        for (int k = 0; k < 4; ++k) {
            // A view into `whole_in`, so the four pieces are consecutive parts of the very signal
            // that is later resampled in one go.
            std::span<const float> in(whole_in.data() + k * r.per_drain, r.per_drain);
            auto out = resample(in, r.rate, phase, last);
            // 661 samples at a step of 1.378125 are 479.6 outputs, so single drains may be one off
            // while the carried position keeps the total right.
            EXPECT_NEAR(static_cast<double>(out.size()), 480.0, 1.0);
            total += out.size();
            pieces.insert(pieces.end(), out.begin(), out.end());
            EXPECT_GE(phase, 0.0);
        }
        // Four drains give what one drain of everything gives (the carried position may round
        // one sample differently at the very end).
        double p = 0;
        float l = 0;
        auto whole = resample(whole_in, r.rate, p, l);
        ASSERT_LE(std::max(pieces.size(), whole.size()) - std::min(pieces.size(), whole.size()), 1U);
        for (std::size_t i = 0; i < std::min(pieces.size(), whole.size()); ++i)
            ASSERT_NEAR(pieces[i], whole[i], 1e-5) << i;
        EXPECT_NEAR(static_cast<double>(total), 1920.0, 1.0);
        // Interpolated values follow the signal, one input sample late.
        double step = static_cast<double>(r.rate) / 16000;
        // Starts at output 10, past the beginning, where the values still lean on the initial zero
        // and not on the signal.
        for (std::size_t i = 10; i < whole.size(); i += 37) {
            // Output i lies at input position i × step - 1. At 48 kHz the step is 3, so output 10
            // belongs to input sample 29.
            double at = static_cast<double>(i) * step - 1;
            EXPECT_NEAR(whole[i], std::sin(2 * M_PI * 300 * at / r.rate), 0.01);
        }
    }
    // 44.1 kHz: step 2.75625, so the count per drain varies with the carried phase.
    double phase = 0;
    // The same state runs through all eight drains. The block is a temporary that lives until the
    // call's full expression ends, and only the number of outputs is kept.
    float last = 0;
    std::vector<std::size_t> counts;
    for (int k = 0; k < 8; ++k)
        counts.push_back(resample(std::vector<float>(1323, 0.1F), 44'100, phase, last).size());
    EXPECT_NE(*std::min_element(counts.begin(), counts.end()), *std::max_element(counts.begin(), counts.end()));
}

TEST(MicrophoneCapture, AStereo48kDrainGives480Samples) {
    test::MemoryAudio audio;
    audio.add({"usb", {SampleFormat::Int16, "s16le", 2, 48'000}});
    std::vector<std::string> log;
    // The list is built on `audio`, and the log callback writes to `log`; both are declared before
    // it and so outlive it.
    Microphones mics(audio, [&](std::string l) { log.push_back(std::move(l)); });
    mics.open_all(Microphones::Clock::now());
    ASSERT_EQ(mics.size(), 1U);
    EXPECT_EQ(log, std::vector<std::string>{"voice: microphone 0 open, 48000 Hz, 2 channels"});
    // 2880 values are 1440 stereo frames, which a step of 3 turns into 480 samples at 16 kHz. 8192
    // / 32768 is 0.25.
    std::vector<std::int16_t> raw(2880, 8192);  // 30 ms, both channels at 0.25
    audio.deliver("usb", raw);
    auto chunk = mics.next_chunk(Microphones::Clock::now());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 480U);
    // Looks at the end of the chunk, because its start is interpolated from the zero that stands
    // before the first sample.
    EXPECT_FLOAT_EQ(chunk->back(), 0.25F);
    EXPECT_GT(mics.at(0).level, 0.0F);
    // One 30 ms drain moves the level from 0 to 0.03 × 0.25 = 0.0075, just under the limit of
    // 0.00775.
    EXPECT_LT(mics.at(0).level, 0.25F * 0.031F);  // smoothed: 3 % of the new loudness
}

TEST(MicrophoneCapture, OpeningSkipsWhatFailsAndNamesTwiceCountOnce) {
    test::MemoryAudio audio;
    audio.add({"a", {SampleFormat::Float32, "float32le", 1, 16'000}});
    audio.add({"odd", {SampleFormat::Other, "u8", 1, 16'000}});
    audio.add({"broken", {}, std::string("device busy")});
    audio.add({"unbuilt",
               {SampleFormat::Float32, "float32le", 1, 16'000},
               {},
               platform::StreamError{platform::StreamError::Stage::Build, "no stream"}});
    // Differs from the device before it only in the stage that fails, and the stage decides the
    // message: a stream that can't be built "didn't open", one that is refused later "didn't
    // start".
    audio.add({"unstarted",
               {SampleFormat::Float32, "float32le", 1, 16'000},
               {},
               platform::StreamError{platform::StreamError::Stage::Start, "refused"}});
    audio.add({"b", {SampleFormat::Int32, "s32le", 1, 16'000}});
    audio.add({"a", {SampleFormat::Float32, "float32le", 1, 16'000}});
    std::vector<std::string> log;
    Microphones mics(audio, [&](std::string l) { log.push_back(std::move(l)); });
    mics.open_all(Microphones::Clock::now());
    // Seven devices are listed and two end up open. Failed ones take no number, so "b" becomes
    // microphone 1, and the second "a" is passed over without a log line.
    ASSERT_EQ(mics.size(), 2U);
    EXPECT_EQ(mics.at(0).name, "a");
    EXPECT_EQ(mics.at(1).name, "b");
    std::vector<std::string> expected = {
        "voice: microphone 0 open, 16000 Hz, 1 channels",
        "voice: a microphone didn't open: Unsupported microphone format u8.",
        "voice: a microphone didn't open: The microphone didn't open: device busy",
        "voice: a microphone didn't open: The microphone didn't open: no stream",
        "voice: a microphone didn't open: The microphone didn't start: refused",
        "voice: microphone 1 open, 16000 Hz, 1 channels",
    };
    EXPECT_EQ(log, expected);
}

// Feeds each named microphone 30 ms at the given loudness and runs a tick.
std::expected<std::vector<float>, std::string> tick(test::MemoryAudio& audio, Microphones& mics,
                                                    Microphones::Clock::time_point now,
                                                    std::vector<std::pair<std::string, float>> loudness) {
    // A microphone left out of the list delivers nothing in this tick, which is how the later
    // steps treat one that has failed.
    for (const auto& [name, v] : loudness)
        audio.deliver(name, std::vector<float>(480, v));
    auto chunk = mics.next_chunk(now);
    if (!chunk)
        return std::unexpected(chunk.error());
    // The samples are copied into a vector of the caller's own, so a test can keep them over later
    // ticks.
    return std::vector<float>(chunk->begin(), chunk->end());
}

TEST(MicrophoneCapture, TheLoudestMicrophoneTakesOverOnlyWhenTwiceAsLoud) {
    test::MemoryAudio audio;
    for (auto name : {"built-in", "headset", "webcam"})
        audio.add({name, {SampleFormat::Float32, "float32le", 1, 16'000}});
    std::vector<std::string> log;
    Microphones mics(audio, [&](std::string l) { log.push_back(std::move(l)); });
    // The same time is passed to each tick below, so the periodic check for new devices never
    // comes due and can't open a failed microphone again.
    auto now = Microphones::Clock::now();
    mics.open_all(now);
    // Drops the lines about opening, so that the log can be compared with the takeover line alone.
    log.clear();
    // Equal levels: the current one stays.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(tick(audio, mics, now, {{"built-in", 0.1F}, {"headset", 0.1F}, {"webcam", 0.1F}}));
    EXPECT_EQ(mics.current(), 0U);
    // The headset at 1.8 times: not enough.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(tick(audio, mics, now, {{"built-in", 0.1F}, {"headset", 0.18F}, {"webcam", 0.1F}}));
    // After 200 ticks only 0.97^200, about 0.2 %, of the old levels is left, so they stand close
    // to 0.1 and 0.18. The ratio has settled at 1.8 and isn't merely on its way up.
    EXPECT_EQ(mics.current(), 0U);
    // The headset far louder: it takes over, and its samples form the chunk.
    std::vector<float> chunk;
    // The levels are smoothed, so the takeover needs more than one tick: after the second they are
    // about 0.193 and 0.095, and the headset passes twice the other. The limit of 100 ends the
    // loop if it never happens.
    for (int i = 0; i < 100 && mics.current() == 0; ++i)
        chunk = *tick(audio, mics, now, {{"built-in", 0.01F}, {"headset", 0.4F}, {"webcam", 0.01F}});
    EXPECT_EQ(mics.current(), 1U);
    EXPECT_EQ(log, std::vector<std::string>{"voice: listening on microphone 1"});
    // One more tick with the headset already current, so the chunk checked below surely comes from
    // it.
    chunk = *tick(audio, mics, now, {{"built-in", 0.01F}, {"headset", 0.4F}, {"webcam", 0.01F}});
    EXPECT_FLOAT_EQ(chunk.front(), 0.4F);

    // The current headset fails: it is dropped at the next tick and the index moves down by one.
    audio.fail("headset", "unplugged");
    auto after = tick(audio, mics, now, {{"built-in", 0.01F}, {"webcam", 0.01F}});
    // Losing the current microphone isn't an error as long as another one is left.
    ASSERT_TRUE(after);
    EXPECT_EQ(mics.size(), 2U);
    EXPECT_EQ(mics.current(), 0U);
    // Dropping a microphone from the list also closes its stream.
    EXPECT_EQ(audio.open_streams("headset"), 0U);
    EXPECT_EQ(log.back(), "voice: microphone error: unplugged");

    // All gone: the run ends.
    audio.fail("built-in", "unplugged");
    audio.fail("webcam", "unplugged");
    auto none = tick(audio, mics, now, {});
    // With no microphone left there is nothing to read from, and the caller gets an error instead
    // of an empty chunk.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The microphone was disconnected.");
}

// However the audio of a stretch of time arrives, in one drain or in 30 ms ones, the smoothed
// level ends the same: the pace at which the loudest microphone is followed does not depend on
// the sound system's block length.
TEST(MicrophoneCapture, TheLevelFollowsTheRoomAtThePaceOfTimeNotOfDrains) {
    struct Row {
        const char* name;
        std::vector<std::size_t> drains;  // samples per drain, 16 kHz mono
    };
    // Each row adds up to 7680 samples, 480 ms or sixteen times 30 ms, so the rows differ only in
    // how the audio is cut up.
    const Row rows[] = {
        {"sixteen 30 ms drains", std::vector<std::size_t>(16, 480)},
        {"four 120 ms drains", std::vector<std::size_t>(4, 1920)},
        {"one drain of it all", {7680}},
        {"uneven drains", {100, 1340, 480, 4000, 1760}},
    };
    // Each 30 ms keeps 97 % of the old level, so after sixteen of them it is 0.2 × (1 - 0.97^16),
    // about 0.077. A drain of 1920 samples has to count as four such steps, 1 - 0.97^4 or about
    // 11.5 %, and not as one of 3 %.
    const float expected = 0.2F * (1 - std::pow(0.97F, 16.0F));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::MemoryAudio audio;
        audio.add({"mic", {SampleFormat::Float32, "float32le", 1, 16'000}});
        Microphones mics(audio, [](std::string) {});
        mics.open_all(Microphones::Clock::now());
        for (auto n : r.drains) {
            audio.deliver("mic", std::vector<float>(n, 0.2F));
            ASSERT_TRUE(mics.next_chunk(Microphones::Clock::now()));
        }
        EXPECT_NEAR(mics.at(0).level, expected, 1e-4);
    }
}

// The listening thread sleeps until a microphone delivers or fails: no delivery is missed, whether
// it comes before the wait or during it, from the sound system's thread.
TEST(MicrophoneCapture, WaitingForAudioEndsWithADeliveryOrAFailure) {
    test::MemoryAudio audio;
    audio.add({"a", {SampleFormat::Float32, "float32le", 1, 16'000}});
    audio.add({"b", {SampleFormat::Int16, "s16le", 2, 48'000}});
    Microphones mics(audio, [](std::string) {});
    mics.open_all(Microphones::Clock::now());
    ASSERT_EQ(mics.size(), 2U);
    using Clock = Microphones::Clock;
    EXPECT_FALSE(mics.wait_for_audio(Clock::now() + 20ms)) << "nothing came";

    audio.deliver("b", std::vector<std::int16_t>(96, 100));
    // The delivery is remembered until a wait takes it, so this returns without sleeping. The 60 s
    // are a limit for a failing run, not a time the test takes.
    EXPECT_TRUE(mics.wait_for_audio(Clock::now() + 60s)) << "a delivery before the wait";
    EXPECT_FALSE(mics.wait_for_audio(Clock::now() + 20ms)) << "each delivery ends one wait";

    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        // The thread may deliver before or after the wait below begins, and both orders must end
        // it. It is joined at the end of each round, so `name`, which it captures by reference,
        // outlives it.
        std::jthread sound([&] {
            if (std::string(name) == "a")
                audio.deliver("a", std::vector<float>(480, 0.1F));
            else
                audio.fail("b", "unplugged");
        });
        EXPECT_TRUE(mics.wait_for_audio(Clock::now() + 60s));
    }
    // The failure of "b" ended a wait, but the microphone leaves the list only in this call; "a"
    // remains, so the call succeeds.
    ASSERT_TRUE(mics.next_chunk(Clock::now()));
    EXPECT_EQ(mics.size(), 1U);
}

TEST(MicrophoneCapture, BlockLengthsReachEveryStreamAndThoseOpenedLater) {
    test::MemoryAudio audio;
    audio.add({"a", {SampleFormat::Float32, "float32le", 1, 16'000}});
    Microphones mics(audio, [](std::string) {});
    auto start = Microphones::Clock::now();
    mics.open_all(start);
    EXPECT_EQ(audio.block("a"), std::nullopt) << "opened as the sound system chose";
    // Applies to the streams already open and is kept for those opened later, which "b" shows
    // below.
    mics.set_block(90ms);
    EXPECT_EQ(audio.block("a"), 90ms);
    audio.add({"b", {SampleFormat::Float32, "float32le", 1, 16'000}});
    // No audio has been delivered; the call is made for its time, at which the check for new
    // devices is due.
    ASSERT_TRUE(mics.next_chunk(start + 10s));
    ASSERT_EQ(mics.size(), 2U);
    EXPECT_EQ(audio.block("b"), 90ms);
    mics.set_block(30ms);
    EXPECT_EQ(audio.block("a"), 30ms);
    EXPECT_EQ(audio.block("b"), 30ms);
}

TEST(MicrophoneCapture, NewDevicesJoinAtTheCheckAfterNineWholeSeconds) {
    test::MemoryAudio audio;
    audio.add({"a", {SampleFormat::Float32, "float32le", 1, 16'000}});
    Microphones mics(audio, [](std::string) {});
    auto start = Microphones::Clock::now();
    mics.open_all(start);
    audio.add({"b", {SampleFormat::Float32, "float32le", 1, 16'000}});
    ASSERT_TRUE(mics.next_chunk(start + 9900ms));
    // The elapsed time is cut to whole seconds before it is compared, and nine aren't enough; at
    // 10 s the check runs.
    EXPECT_EQ(mics.size(), 1U) << "9.9 s is 9 whole seconds";
    ASSERT_TRUE(mics.next_chunk(start + 10s));
    EXPECT_EQ(mics.size(), 2U);
    // A failed listing leaves the list as it was.
    audio.set_list_fails(true);
    // 15 s after the last check another one is due. It can't list the devices, and that must not
    // be taken for a list with no devices in it, which would close both microphones.
    ASSERT_TRUE(mics.next_chunk(start + 25s));
    EXPECT_EQ(mics.size(), 2U);
}

TEST(MicrophoneCapture, TheDefaultDeviceWhenNoneOpened) {
    test::MemoryAudio audio;
    Microphones mics(audio, [](std::string) {});
    mics.open_all(Microphones::Clock::now());
    // open_all() found no device and left the list empty without an error; the error comes from
    // asking for the default.
    auto none = mics.open_default();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No microphone found.");
    audio.add({"hidden", {SampleFormat::Int16, "s16le", 1, 16'000}});
    // The default device is opened even though listing fails, so this way in doesn't depend on the
    // list of devices.
    audio.set_list_fails(true);
    audio.set_default("hidden");
    ASSERT_TRUE(mics.open_default());
    EXPECT_EQ(mics.size(), 1U);
}

}  // namespace
}  // namespace pimu::voice
