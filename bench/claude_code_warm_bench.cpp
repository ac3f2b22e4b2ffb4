// Time from a Claude Code turn's start to its first "chat-delta" on the island: a cold turn (a new
// `claude` process) against a warm one (the process kept from the conversation's previous turn).
// The real Claude Code CLI from tools/ answers against a loopback Messages API stand-in, inside a
// network namespace with only loopback (run as root).
#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "chat/claude_code.hpp"
#include "core/app_handle.hpp"
#include "core/data_dir.hpp"
#include "core/procs.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Setup {
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app{shell, runtime, std::make_shared<pimu::States>()};
    std::shared_ptr<pimu::claude_code::WarmSlot> warm = std::make_shared<pimu::claude_code::WarmSlot>();
    std::shared_ptr<pimu::procs::Child> api;
    std::string error;

    Setup() {
        const fs::path source = PIMU_SOURCE_DIR;
        if (!fs::exists(source / "tools/node_modules/.bin/claude")) {
            error = "Claude Code is not installed in tools/";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            error = "no network namespace (run as root)";
            return;
        }
        fs::path home = fs::temp_directory_path() / ("pimu-bench-" + std::to_string(::getpid()));
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        fs::create_directories(pimu::data_dir());
        std::ofstream(pimu::data_dir() / "settings.json") << R"({"agentEnabled": false})";
        fs::path port_file = home / "api.port";
        auto started = pimu::procs::Child::start(
            {"node",
             {(source / "tests/e2e/fake_messages_api.mjs").string(), port_file.string(), "true"},
             std::nullopt,
             {}},
            {});
        if (!started) {
            error = started.error();
            return;
        }
        api = *started;
        std::string port;
        for (int i = 0; i < 400 && port.empty(); ++i) {
            std::this_thread::sleep_for(25ms);
            std::ifstream(port_file) >> port;
        }
        ::setenv("PATH", ((source / "tools/node_modules/.bin").string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + port).c_str(), 1);
        ::setenv("ANTHROPIC_API_KEY", "sk-test", 1);
        ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
        ::setenv("DISABLE_AUTOUPDATER", "1", 1);
        shell.add_window("island");
        shell.run_in_background();
        pimu::mark_ready(app.states());
    }
};

Setup& setup() {
    static auto* s = new Setup;  // kept to the end: detached readers may still use the shell
    static const bool cleanup = [] {
        // The stand-in and the temporary HOME go when the benchmark ends.
        std::atexit([] {
            if (setup().api) {
                setup().api->kill_tree();
                setup().api->wait();
            }
            setup().warm->stop_turn(setup().app);
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("pimu-bench-" + std::to_string(::getpid())), ec);
        });
        return true;
    }();
    (void)cleanup;
    return *s;
}

// Runs one turn and answers the seconds until its first chat-delta.
double first_delta(bool first_turn, std::uint64_t generation, std::size_t view_length) {
    auto& s = setup();
    s.shell.clear_events();
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first{};
    std::thread watch([&] {
        if (s.shell.wait_for_event("chat-delta", 300s))
            first = std::chrono::steady_clock::now();
    });
    pimu::chat::CliTurn turn{s.app, "claude-test", "hello", "hello", first_turn, generation, view_length};
    auto answer = s.warm->run_turn(s.app, turn);
    watch.join();
    if (!answer || first == std::chrono::steady_clock::time_point{})
        return -1;
    return std::chrono::duration<double>(first - start).count();
}

void record(benchmark::State& state, double seconds) {
    if (seconds < 0) {
        state.SkipWithError("the turn gave no answer");
        return;
    }
    state.SetIterationTime(seconds);
}

void BM_ColdTurnFirstDelta(benchmark::State& state) {
    if (!setup().error.empty()) {
        state.SkipWithError(setup().error.c_str());
        return;
    }
    std::uint64_t generation = 100;
    for (auto _ : state) {
        setup().warm->stop_turn(setup().app);  // no warm process: the turn starts one
        record(state, first_delta(true, ++generation, 0));
    }
}

void BM_WarmTurnFirstDelta(benchmark::State& state) {
    if (!setup().error.empty()) {
        state.SkipWithError(setup().error.c_str());
        return;
    }
    setup().warm->stop_turn(setup().app);
    std::size_t view = 0;
    if (first_delta(true, 1, view) < 0) {  // the conversation's first turn leaves the process warm
        state.SkipWithError("the first turn gave no answer");
        return;
    }
    for (auto _ : state) {
        view += 2;
        record(state, first_delta(false, 1, view));
    }
}

}  // namespace

BENCHMARK(BM_ColdTurnFirstDelta)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmTurnFirstDelta)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
