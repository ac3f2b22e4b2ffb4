// The listening thread's own costs: cutting an hour of microphone audio into utterances, and
// matching the wake words in one transcript.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "voice/detector.hpp"
#include "voice/phrases.hpp"

namespace {

// One minute of a room: quiet noise with a two-second "utterance" of a tone every ten seconds.
std::vector<float> minute_of_room() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.003F, 0.003F);
    std::vector<float> out(60 * 16000);
    for (std::size_t k = 0; k < out.size(); ++k) {
        float s = noise(rng);
        if ((k / 16000) % 10 < 2)
            s += 0.2F * std::sin(2 * std::numbers::pi_v<float> * 300.0F * static_cast<float>(k) / 16000.0F);
        out[k] = s;
    }
    return out;
}

// An hour of audio pushed in the listening loop's 30 ms pieces; the figure is per hour.
void BM_DetectorHourOfAudio(benchmark::State& state) {
    auto minute = minute_of_room();
    constexpr std::size_t piece = 480;
    std::size_t utterances = 0;
    for (auto _ : state) {
        pimu::voice::listen::Detector detector(700, 12000);
        for (int m = 0; m < 60; ++m)
            for (std::size_t at = 0; at + piece <= minute.size(); at += piece)
                utterances += detector.push(minute.data() + at, piece).size();
    }
    benchmark::DoNotOptimize(utterances);
    state.counters["utterances"] = static_cast<double>(utterances) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DetectorHourOfAudio)->Unit(benchmark::kMillisecond);

// Transcripts as the wake model writes them: the wake words in several forms, and none.
void BM_MatchWake(benchmark::State& state) {
    const std::string_view transcripts[] = {
        "Hey Pimu, open Safari.",  "[BLANK_AUDIO]",
        "heypimu what time is it", "okay so we went to the shop and then",
        "Hey puma, lights on.",    "What's the weather like tomorrow?",
    };
    std::size_t k = 0, found = 0;
    for (auto _ : state) {
        found += pimu::voice::listen::match_wake(transcripts[k]).has_value() ? 1 : 0;
        k = (k + 1) % std::size(transcripts);
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_MatchWake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
