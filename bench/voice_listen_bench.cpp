// Voice mode listening in a quiet room: the back end's work for one 30 ms tick, from the sound
// system's callback (30 ms of a 48 kHz stereo float stream appended to the microphone's buffer)
// through the drain (down-mix, resampling to 16 kHz, level) to the listening loop's tick (the
// monitor off, no window open: the wake detector). Divided by 30 ms it is the share of one core.
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "voice/listen_loop.hpp"
#include "voice/microphone.hpp"

namespace {

using namespace pimu::voice;

class Silent : public Transcriber {
public:
    std::optional<std::string> transcribe(std::span<const float>, std::string_view, std::string_view,
                                          std::optional<std::string_view>) override {
        return std::string();
    }
    std::string transcribe_command(std::span<const float>) override { return {}; }
    bool has_large_model() const override { return false; }
};

std::shared_ptr<LoopParts> quiet_parts() {
    auto parts = std::make_shared<LoopParts>();
    parts->transcriber = std::make_shared<Silent>();
    parts->duck = [](bool) {};
    parts->to_island = [](std::string_view, const Json&) {};
    parts->to_all = [](std::string_view, const Json&) {};
    parts->log = [](std::string) {};
    parts->now = [] { return Clock::now(); };
    parts->ui_language = [] { return std::string("en"); };
    parts->spawn_partial = [](std::function<void()> f) { f(); };
    return parts;
}

void BM_QuietRoomTick(benchmark::State& state) {
    Flags flags;
    Listener listener(quiet_parts(), flags);
    Microphone mic;
    mic.channels = 2;
    mic.rate = 48'000;
    // 30 ms of a quiet room, as a 48 kHz stereo device delivers it.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.002F, 0.002F);
    std::vector<float> delivered(2880);
    for (auto& s : delivered)
        s = noise(rng);
    for (auto _ : state) {
        on_microphone_data(*mic.capture, pimu::platform::SampleFormat::Float32, delivered.data(),
                           delivered.size() * sizeof(float));
        auto chunk = drain(mic);
        listener.tick(chunk);
        benchmark::DoNotOptimize(chunk.data());
    }
    // CPU time per tick over the tick's 30 ms, in percent of one core.
    state.counters["core_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.030 / 100.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QuietRoomTick);

}  // namespace

BENCHMARK_MAIN();
