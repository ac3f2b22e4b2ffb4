// Sealing and opening the relay's line frames (AES-256-GCM with the 128-byte padding), for lines
// of 1 KB and 64 KB. Goal: at least 500 MB/s per core for 64 KB lines.
#include <benchmark/benchmark.h>

#include "phone_link/relay_crypto.hpp"

namespace {

using namespace pimu::phone_link::relay_crypto;

const std::string k_room = "QEFCQ0RFRkdISUpLTE1OTw";

AeadKey test_key() {
    KeyBytes key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i);
    return AeadKey(key);
}

void BM_SealLine(benchmark::State& state) {
    auto key = test_key();
    std::string line(static_cast<std::size_t>(state.range(0)), 'a');
    std::uint64_t counter = 0;
    for (auto _ : state) {
        auto frame = seal(key, k_room, computer_to_phone, counter++ & last_counter, line);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealLine)->Arg(1024)->Arg(65'536);

void BM_OpenFrame(benchmark::State& state) {
    auto key = test_key();
    std::string line(static_cast<std::size_t>(state.range(0)), 'a');
    auto frame = seal(key, k_room, phone_to_computer, 0, line).value();
    for (auto _ : state) {
        auto opened = open(key, k_room, phone_to_computer, 0, frame);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenFrame)->Arg(1024)->Arg(65'536);

}  // namespace

BENCHMARK_MAIN();
