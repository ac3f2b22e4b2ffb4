// The line diff of the configuration-file preview, which runs on the main thread: its time on
// typical and large files, and the peak size of its table (reported as a counter).
#include <string>

#include <benchmark/benchmark.h>

#include "island/config_file.hpp"

namespace cf = pimu::config_file;

namespace {

std::string lines(const std::string& prefix, int count) {
    std::string text;
    for (int k = 0; k < count; ++k)
        text += prefix + std::to_string(k) + "\n";
    return text;
}

// A settings file of `count` lines with every 10th line changed: the worst case the table meets.
void BM_DiffScatteredChanges(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::string before, after;
    for (int k = 0; k < count; ++k) {
        before += "    \"key" + std::to_string(k) + "\": " + std::to_string(k) + ",\n";
        after += "    \"key" + std::to_string(k) + "\": " + std::to_string(k % 10 ? k : -k) + ",\n";
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(cf::line_diff(before, after, "f"));
    const double cells = (count + 1.0) * (count + 1.0);
    state.counters["table_MiB"] = cells * 2 / (1 << 20);
}
BENCHMARK(BM_DiffScatteredChanges)->Arg(100)->Arg(1000)->Arg(2800)->Unit(benchmark::kMillisecond);

// Hooks appended at the end of a long file: the shared start never enters the table.
void BM_DiffAppendToLongFile(benchmark::State& state) {
    const std::string shared = lines("line ", static_cast<int>(state.range(0)));
    const std::string after = shared + lines("hook ", 200);
    for (auto _ : state)
        benchmark::DoNotOptimize(cf::line_diff(shared, after, "f"));
}
BENCHMARK(BM_DiffAppendToLongFile)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// Two unrelated files of 5000 lines: refused before any table is made.
void BM_DiffRefusedBeyondTheLimit(benchmark::State& state) {
    const std::string before = lines("b", 5000), after = lines("a", 5000);
    for (auto _ : state)
        benchmark::DoNotOptimize(cf::line_diff(before, after, "f"));
}
BENCHMARK(BM_DiffRefusedBeyondTheLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
