// Turning the page's rendered recap card into a file: decoding the data URL (up to 32 MiB of
// base64) and writing the image with fsync. recap_save_png runs this as a task, so it only has to
// stay well clear of the page's patience, not of the main loop.
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "island/recap_commands.hpp"

namespace {

struct BenchHome {
    std::string path;
    BenchHome() {
        char tmpl[] = "/tmp/pimu-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::setenv("HOME", path.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        std::filesystem::create_directories(path + "/Pictures");
    }
    ~BenchHome() { std::filesystem::remove_all(path); }
};

std::string png_of_size(std::size_t bytes) {
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(bytes, 'x');
    for (std::size_t i = 8; i < bytes; ++i)
        png[i] = static_cast<char>(i * 131 % 251);
    return png;
}

std::string data_url(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:image/png;base64,";
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    return out;
}

void BM_DecodeDataUrl(benchmark::State& state) {
    const auto url = data_url(png_of_size(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::recap::decode_image_data(url));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_DecodeDataUrl)->Arg(1 << 20)->Arg(4 << 20)->Arg(24 << 20)->Unit(benchmark::kMillisecond);

void BM_SaveImage(benchmark::State& state) {
    static BenchHome home;
    const auto png = png_of_size(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto saved = pimu::recap::save_image(png, "2026-12-07");
        state.PauseTiming();
        if (saved)
            std::filesystem::remove(*saved);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SaveImage)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
