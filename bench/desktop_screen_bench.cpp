// What the screen tools cost on a real desktop: read_screen over a window of about 4,000
// accessible elements (goal: under 300 ms) and see_screen of the whole primary monitor (goals:
// 80 ms at 1920 × 1080, 250 ms at 3840 × 2160). bench/desktop_screen.sh runs it under Xvfb with
// an accessibility bus and a zenity form of 2,000 entries in front.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/screen_reader.hpp"
#include "agent/screenshots.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_capture.hpp"

namespace {

void BM_ReadScreen(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY");
        return;
    }
    auto access = pimu::platform::atspi::make_accessibility();
    pimu::agent::ax::ScreenReader reader;
    // The form registers with the accessibility bus some time after its window shows.
    for (int i = 0; i < 300 && reader.read_screen(*access).text.find("\n1. ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string reading;
    for (auto _ : state) {
        auto r = reader.read_screen(*access);
        if (r.error) {
            state.SkipWithError(r.text.c_str());
            return;
        }
        reading = std::move(r.text);
    }
    state.counters["lines"] = static_cast<double>(std::count(reading.begin(), reading.end(), '\n'));
    // The last reading, to compare the answers of two builds word for word.
    if (const char* path = std::getenv("READ_SCREEN_ANSWER"))
        std::ofstream(path) << reading;
}
BENCHMARK(BM_ReadScreen)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SeeScreen(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY");
        return;
    }
    auto capture = pimu::platform::x11::make_screen_capture();
    std::size_t size = 0;
    for (auto _ : state) {
        auto b64 = pimu::agent::mac::see_screen(*capture);
        if (!b64) {
            state.SkipWithError(b64.error().c_str());
            return;
        }
        size = b64->size();
    }
    state.counters["base64_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SeeScreen)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
