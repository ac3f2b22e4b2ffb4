/*
 * Checks how the bytes of a WAV file become loudness frames, from the window length through the
 * frame values to the JSON payload. The helpers build the files in memory from runs of equal
 * samples, so a window filled by one run has a known loudness. Frames are relative to the loudest
 * window and raised to the power 0.7, so the expected values are ratios, not sample values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "support/wav_bytes.hpp"
#include "voice/envelope.hpp"

namespace pimu::voice {
namespace {

using test::wav_chunk;
using test::wav_riff;

std::string chunk(std::string_view id, std::string_view body) {
    return wav_chunk(id, body);
}
std::string fmt_body(unsigned channels, unsigned rate) {
    return test::wav_format(channels, rate);
}
std::string riff(const std::string& chunks) {
    return wav_riff(chunks);
}
std::string samples(const std::vector<std::pair<std::size_t, std::int16_t>>& runs) {
    return test::wav_samples(runs);
}

TEST(Envelope, WindowSpansThirtyThreeMilliseconds) {
    struct Case {
        unsigned channels, rate;
        std::size_t window;
    };
    // The window is 33 ms of samples over both channels, rounded down: 22050 × 0.033 is 727.65 and
    // gives 727, and 48 kHz stereo gives 1584 × 2 = 3168. At 10 Hz the product is 0.33, and the
    // window stays at one sample.
    const Case cases[] = {{1, 16000, 528}, {1, 22050, 727}, {1, 24000, 792}, {2, 48000, 3168}, {1, 10, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(envelope_window(c.channels, c.rate), c.window) << c.channels << " x " << c.rate;
}

TEST(Envelope, FramesFollowTheLoudestWindow) {
    const double half = std::pow(0.5, 0.7);
    struct Case {
        const char* name;
        std::string wav;
        std::vector<double> frames;
    };
    const std::string fmt16k = chunk("fmt ", fmt_body(1, 16000));
    // With 16000 as the loudest, a window of 8000 gives 0.5^0.7 and the ten samples of 4000 still
    // get a frame, 0.25^0.7. Silence has no loudest value to divide by and gives zeros.
    const Case cases[] = {
        {"16 kHz mono, a short last window",
         riff(fmt16k + chunk("data", samples({{528, 8000}, {528, 16000}, {10, 4000}}))),
         {half, 1.0, std::pow(0.25, 0.7)}},
        {"no data chunk", riff(fmt16k + chunk("LIST", "abc")), {}},
        {"fewer than 20 bytes", "RIFF\x04\0\0\0WAVE", {}},
        {"silence", riff(fmt16k + chunk("data", samples({{1056, 0}}))), {0.0, 0.0}},
        {"no fmt chunk: 24 kHz mono", riff(chunk("data", samples({{792, 100}, {792, 200}}))), {half, 1.0}},
        {"an odd chunk is padded", riff(chunk("LIST", "odd") + fmt16k + chunk("data", samples({{528, 300}}))), {1.0}},
        {"stereo windows take both channels",
         riff(chunk("fmt ", fmt_body(2, 16000)) + chunk("data", samples({{1056, 500}, {1056, 250}}))),
         {1.0, half}},
        {"an odd data byte is left out", riff(fmt16k + chunk("data", samples({{528, 700}}) + "x")), {1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = envelope_of(c.wav).frames;
        ASSERT_EQ(got.size(), c.frames.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.frames[i], 1e-9) << i;
    }
}

TEST(Envelope, DataSizeIsClippedToTheFile) {
    std::string wav = riff(chunk("fmt ", fmt_body(1, 16000)) + "data");
    // The 628 samples that follow are 1256 bytes, one full window and a short one.
    test::put_le(wav, 1'000'000, 4);  // announces far more than follows
    wav += samples({{528, 900}, {100, 900}});
    auto env = envelope_of(wav);
    EXPECT_EQ(env.frames, (std::vector<double>{1.0, 1.0}));
}

TEST(Envelope, PayloadCarriesFramesAndTheirLength) {
    Envelope env{{0.5, 1.0}, 33};
    EXPECT_EQ(envelope_json(env).dump(), R"({"frames":[0.5,1.0],"frameMs":33})");
    EXPECT_EQ(envelope_json(Envelope{}).dump(), R"({"frames":[],"frameMs":33})");
}

}  // namespace
}  // namespace pimu::voice
