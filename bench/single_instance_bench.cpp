// A second launch: the hand-over of a command line to the running copy, in-process and as a whole
// process that starts, finds the lock taken, hands over and ends.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pages/single_instance.hpp"

namespace fs = std::filesystem;
namespace si = pimu::single_instance;
extern char** environ;

namespace {

// Started with PIMU_BENCH_RUN_DIR, this program is the second launch itself.
[[maybe_unused]] const int second_launch = [] {
    // This initializer runs before main, so a process started with the variable set ends here
    // without running a benchmark; without it, start-up goes on as usual.
    const char* dir = std::getenv("PIMU_BENCH_RUN_DIR");
    if (!dir)
        return 0;
    auto claimed = si::claim(dir, {{"pimu", "--shortcut", "openChat"}, "/"}, nullptr);
    // The parent sees only this status: 0 when the claim ended as a hand-over, 1 for an error or
    // any other outcome.
    std::_Exit(claimed && std::holds_alternative<si::HandedOver>(*claimed) ? 0 : 1);
}();

struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    long seen = 0;
    void bump() {
        std::lock_guard lock(mutex);
        ++seen;
        changed.notify_all();
    }
    void wait_for(long n) {
        std::unique_lock lock(mutex);
        // The count is tested under the mutex, so a launch counted before the wait began is not
        // missed.
        changed.wait(lock, [&] { return seen >= n; });
    }
};

fs::path make_run_dir() {
    char tmpl[] = "/tmp/pimu-bench-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. The returned "run" path is not
    // created here, and its parent is the directory to delete afterwards.
    return fs::path(::mkdtemp(tmpl)) / "run";
}

void BM_HandOverInProcess(benchmark::State& state) {
    auto dir = make_run_dir();
    Counter counter;
    auto claimed = si::claim(dir, {{"pimu"}, "/"}, [&](si::Launch) { counter.bump(); });
    if (!claimed) {
        state.SkipWithError(claimed.error().c_str());
        return;
    }
    long n = 0;
    for (auto _ : state) {
        if (!si::hand_over(si::socket_path(dir), {{"pimu", "--shortcut", "openChat"}, "/"})) {
            state.SkipWithError("hand-over failed");
            break;
        }
        // The iteration lasts until the callback has run, not just until the hand-over returns. n
        // keeps growing with the total: the third iteration waits for seen >= 3.
        counter.wait_for(++n);
    }
    // Replacing the held alternative destroys the claim while the counter its callback refers to
    // still exists, and before its directory is removed.
    claimed->emplace<si::HandedOver>();
    fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_HandOverInProcess)->Unit(benchmark::kMicrosecond);

void BM_SecondLaunchProcess(benchmark::State& state) {
    auto dir = make_run_dir();
    Counter counter;
    auto claimed = si::claim(dir, {{"pimu"}, "/"}, [&](si::Launch) { counter.bump(); });
    if (!claimed) {
        state.SkipWithError(claimed.error().c_str());
        return;
    }
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string env_entry = "PIMU_BENCH_RUN_DIR=" + dir.string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    // envp borrows these pointers, so env_entry must outlive the loop. The variable goes only to
    // the child; this process's own environment stays unchanged.
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), nullptr};
    long n = 0;
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status, so WIFEXITED is tested first.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the second launch failed");
            break;
        }
        counter.wait_for(++n);
    }
    claimed->emplace<si::HandedOver>();
    fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_SecondLaunchProcess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
