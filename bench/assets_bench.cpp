// Serving from the asset table: each request decodes its one Brotli stream. Pages also get their
// policy built and their nonces drawn.
#include <benchmark/benchmark.h>

#include "pages/app_config.hpp"
#include "pages/assets.hpp"

namespace {

// The function-local static is built on the first call and shared by every later benchmark in the
// process; value() throws if the configuration did not load.
const pimu::assets::Server& server() {
    static const pimu::assets::Server s(pimu::app_config::load().value().policy);
    return s;
}

// Keeps the first of equally large entries, since only a strictly greater size replaces the best;
// with no match the answer is an empty string.
std::string largest(std::string_view prefix, std::string_view suffix) {
    std::string best;
    std::size_t size = 0;
    for (const auto& e : pimu::assets::entries()) {
        if (e.path.starts_with(prefix) && e.path.ends_with(suffix) && e.size > size) {
            size = e.size;
            best = std::string(e.path);
        }
    }
    return best;
}

void serve(benchmark::State& state, const std::string& path) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = server().serve(path);
        bytes += r.body.size();
        benchmark::DoNotOptimize(r);
    }
    // Throughput counts the body bytes handed back, summed over all iterations.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(path);
}

void BM_ServeSettingsPage(benchmark::State& state) {
    serve(state, "/settings.html");
}
void BM_ServeLargestScript(benchmark::State& state) {
    // The table is searched once, as the argument is evaluated, so the search stays outside the
    // timed loop.
    serve(state, largest("/assets/", ".js"));
}
void BM_ServeGreetingSound(benchmark::State& state) {
    serve(state, "/sounds/greeting.wav");
}

void BM_LoadConfiguration(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::app_config::load());
}

}  // namespace

BENCHMARK(BM_ServeSettingsPage);
BENCHMARK(BM_ServeLargestScript);
BENCHMARK(BM_ServeGreetingSound);
BENCHMARK(BM_LoadConfiguration);
BENCHMARK_MAIN();
