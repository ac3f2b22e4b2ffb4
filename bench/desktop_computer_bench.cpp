// What the agent's status and list tools cost on the Linux computer, and the file search over a
// large home: `system_status` (power, Wi-Fi, disk, colour scheme, front window, uptime) and
// `list_open_apps` should answer in under 100 ms; `find_files` over a home of 200,000 entries in
// under 500 ms, within its cap. Run under a display (xvfb-run) for the window figures.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/ax.hpp"
#include "agent/tools_files.hpp"
#include "agent/tools_system.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"
#include "platform/linux/computer.hpp"
#include "platform/linux/front_window.hpp"

namespace fs = std::filesystem;

namespace {

struct BenchApp {
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app{shell, runtime, std::make_shared<pimu::States>()};
    std::shared_ptr<pimu::platform::Computer> computer = pimu::platform::linux_desktop::make_computer();
    BenchApp() { app.states().manage(pimu::platform::x11::make_front_window_reader()); }
};

void BM_SystemStatus(benchmark::State& state) {
    BenchApp b;
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::agent::mac::system_status(b.app, *b.computer));
}
// The first answer in a process also loads GIO's modules and opens the settings database, once.
BENCHMARK(BM_SystemStatus)->Name("BM_SystemStatusFirstCall")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SystemStatus)->Unit(benchmark::kMillisecond)->Iterations(20);

// The parts of the status answer alone, to see which one its time is spent waiting for.
void BM_StatusPart(benchmark::State& state) {
    BenchApp b;
    auto& c = *b.computer;
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:
                benchmark::DoNotOptimize(c.power());
                break;
            case 1:
                benchmark::DoNotOptimize(c.wifi_network());
                break;
            case 2:
                benchmark::DoNotOptimize(c.dark_mode());
                break;
            case 3:
                benchmark::DoNotOptimize(pimu::agent::ax::front_window_title(b.app));
                break;
            default:
                benchmark::DoNotOptimize(c.disk() + c.uptime());
                break;
        }
    }
}
// 0 power, 1 Wi-Fi, 2 colour scheme, 3 front window, 4 disk and uptime.
BENCHMARK(BM_StatusPart)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ListOpenApps(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY");
        return;
    }
    auto computer = pimu::platform::linux_desktop::make_computer();
    for (auto _ : state)
        benchmark::DoNotOptimize(computer->list_open_apps());
}
BENCHMARK(BM_ListOpenApps)->Unit(benchmark::kMillisecond)->Iterations(50);

// A home of about 200,000 entries: Desktop, Documents and Downloads each hold folders of folders
// of files, a few of which match the query.
struct BigHome {
    fs::path path;
    BigHome() {
        char tmpl[] = "/tmp/pimu-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::setenv("HOME", path.c_str(), 1);
        int made = 0;
        for (const char* top : {"Desktop", "Documents", "Downloads"})
            for (int a = 0; a < 40; ++a)
                for (int b = 0; b < 40; ++b) {
                    fs::path dir = path / top / ("project-" + std::to_string(a)) / ("part-" + std::to_string(b));
                    fs::create_directories(dir);
                    for (int f = 0; f < 40; ++f, ++made)
                        std::ofstream(dir / ((a == 39 && b == 39 && f < 3 ? "Quarterly-Report-" : "notes-") +
                                             std::to_string(f) + ".txt"));
                }
    }
    ~BigHome() { fs::remove_all(path); }
};

void BM_FindFilesBigHome(benchmark::State& state) {
    BigHome home;
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::agent::mac::find_files("quarterly-report"));
}
BENCHMARK(BM_FindFilesBigHome)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindFilesBigHomeMatch(benchmark::State& state) {
    BigHome home;
    for (auto _ : state)
        benchmark::DoNotOptimize(pimu::agent::mac::find_files("notes-1"));
}
BENCHMARK(BM_FindFilesBigHomeMatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
