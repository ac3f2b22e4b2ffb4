// A child that floods both streams: run_with_timeout must drain everything while keeping only the
// cap, so the time is the child's writing time and the memory does not grow with the output.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "core/procs.hpp"

namespace {

long max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_FloodedChild(benchmark::State& state) {
    const auto megabytes = state.range(0);
    const std::string script = "head -c " + std::to_string(megabytes << 20) + " /dev/zero & head -c " +
                               std::to_string(megabytes << 20) + " /dev/zero >&2; wait";
    const long rss_before = max_rss_kib();
    for (auto _ : state) {
        auto result = pimu::procs::run_with_timeout({"/bin/sh", {"-c", script}}, std::chrono::seconds(60), 8192);
        auto* finished = std::get_if<pimu::procs::Finished>(&result);
        if (!finished || finished->out.size() != 8192 || finished->err.size() != 8192)
            state.SkipWithError("the child did not finish with capped streams");
    }
    state.SetBytesProcessed(state.iterations() * 2 * (megabytes << 20));
    state.counters["max_rss_growth_KiB"] = static_cast<double>(max_rss_kib() - rss_before);
}
BENCHMARK(BM_FloodedChild)->Arg(1)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ShortChild(benchmark::State& state) {
    for (auto _ : state) {
        auto result = pimu::procs::run_with_timeout({"true"}, std::chrono::seconds(10), 8192);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ShortChild)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
