// The cost of one translate call, which every user-facing message pays.
#include <benchmark/benchmark.h>

#include "core/i18n.hpp"

namespace {

void BM_TranslateEnglish(benchmark::State& state) {
    // Set once before the loop, so that the timing holds translate alone.
    pimu::i18n::set_requested_language("en");
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::i18n::translate("Network error: {error}", {{"error", "timed out"}}));
}
BENCHMARK(BM_TranslateEnglish);

void BM_TranslateFrench(benchmark::State& state) {
    pimu::i18n::set_requested_language("fr");
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::i18n::translate("Network error: {error}", {{"error", "timed out"}}));
    // The requested language outlasts this function, so English goes back for whatever the same
    // process runs next.
    pimu::i18n::set_requested_language("en");
}
BENCHMARK(BM_TranslateFrench);

void BM_BuildCatalog(benchmark::State& state) {
    // Fetched before the loop: the figure is the cost of from_documents, with the same documents
    // handed over in each iteration.
    auto documents = pimu::i18n::embedded_documents();
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::i18n::Catalog::from_documents(documents));
}
BENCHMARK(BM_BuildCatalog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
