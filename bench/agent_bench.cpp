// The agent's per-call costs: the safety guard runs on every shell command and script (twice: in
// the executor and again in the runner), the tool list is built for every chat turn that offers
// tools, and every remember loads and saves the whole memory file (up to 1000 entries).
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent/guard.hpp"
#include "agent/memory.hpp"
#include "agent/tool_access.hpp"

namespace {

struct BenchHome {
    std::string path;
    BenchHome() {
        char tmpl[] = "/tmp/pimu-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::setenv("HOME", path.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    ~BenchHome() { std::filesystem::remove_all(path); }
};

void BM_GuardShortCommand(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::agent::check_command_safety("ls -la ~/Documents | grep report"));
}
BENCHMARK(BM_GuardShortCommand);

void BM_GuardLongScript(benchmark::State& state) {
    std::string script;
    for (int i = 0; i < 200; ++i)
        script += "tell application \"Finder\" to set name of file " + std::to_string(i) + " to \"x\"\n";
    script += "do shell script \"ls -la ~/Documents\"";
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::agent::check_script_safety(script));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_GuardLongScript);

void BM_AnthropicTools(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::agent::anthropic_tools());
}
BENCHMARK(BM_AnthropicTools);

void BM_RememberIntoAFullMemory(benchmark::State& state) {
    BenchHome home;
    std::vector<pimu::agent::memory::Entry> full;
    for (int i = 0; i < 1000; ++i)
        full.push_back(
            {"Notes", "a remembered fact of moderate length, number " + std::to_string(i), "2026-01-01", "you"});
    (void)pimu::agent::memory::save_memory(full);
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::agent::memory::remember_entry("Notes", "new fact " + std::to_string(n++)));
}
BENCHMARK(BM_RememberIntoAFullMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
