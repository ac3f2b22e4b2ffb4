// Whole-program figures of the desktop shell on a real display (bench/gtk_shell.sh starts one):
// the round trip of an invoke from a page to the back end and back in a real web view, the CPU
// time Pimu's process takes while the island is collapsed, and its resident memory with the three
// windows. With --demo it only opens the three windows with the built-in pages, the island open,
// and stays (for screenshots); --demo collapsed does the same with the island collapsed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "island/island.hpp"
#include "pages/bridge.hpp"
#include "platform/linux/gtk_shell.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace gtk = pimu::platform::gtk;

namespace {

// Goes to the page as the payload of start-bench. 3000 calls leave 2999 gaps between arrivals, and
// those gaps are the samples.
constexpr int round_trips = 3000;
// Clock ticks are coarse: at 100 ticks a second, one tick over 10 s is 0.1 % of a core, so a
// shorter window would blur small figures.
constexpr auto idle_window = 10s;

// The script is a file of its own because the page is served with default-src 'self', under which
// an inline script would be refused.
constexpr const char* bench_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/bench.js"></script></head><body></body></html>)";

// Each invoke is awaited before the next, so one call is in flight at a time and the spacing of
// arrivals is the round trip. The listener is registered before "ready" is sent.
constexpr const char* bench_js = R"js(
const P = window.__PIMU__;
P.listen("start-bench", async (e) => {
  for (let i = 0; i < e.payload; i++) await P.invoke("noop", { i });
  await P.invoke("bench-done");
});
P.invoke("ready");
)js";

// utime + stime of a process, in clock ticks; -1 when it is gone.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. Skipping two characters lands on field 3, the state.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Numbered as in proc(5): the first word read is field 3, so utime is 14 and stime 15.
    for (int i = 3; rest >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

// Returns 0 when the process is gone or has no such line, so it adds nothing to a sum. stol skips
// the padding after the colon and stops before "kB".
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

// Direct children only: a process started by one of the children has another parent and is not
// counted.
std::vector<pid_t> children(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        // Stays 0 if the stat text is cut short, which matches no real parent.
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            out.push_back(std::stoi(name));
    }
    return out;
}

// 25 ticks over 10 s at 100 ticks a second is 0.25 s of CPU, so 2.5 %. The result can pass 100
// when several threads are busy.
double percent_of_one_core(long long ticks, Clock::duration over) {
    return 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / std::chrono::duration<double>(over).count();
}

// Shared by the invoke handler, which fills it, and the driver thread, which waits on the promises
// and then reads the arrivals. The mutex guards arrivals and ready_set.
struct Probe {
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::promise<void> ready, done;
    // More than one page may report ready, and setting a promise twice throws, so the first report
    // sets this and later ones are ignored.
    bool ready_set = false;
};

}  // namespace

int main(int argc, char** argv) {
    bool demo = argc > 1 && std::strcmp(argv[1], "--demo") == 0;
    if (!std::getenv("DISPLAY")) {
        std::puts("gtk_shell_bench: needs an X display; bench/gtk_shell.sh runs it on one");
        return 0;
    }
    auto made = gtk::GtkShell::create({.route_message = &pimu::bridge::route});
    if (!made) {
        std::fprintf(stderr, "gtk_shell_bench: %s\n", made.error().c_str());
        return 1;
    }
    auto& shell = **made;
    Probe probe;
    if (!demo) {
        // Replaces two paths and passes the rest on to the built-in pages. It is set before the
        // windows are created, so their first load already gets the bench page.
        shell.set_asset_server([](std::string_view path) -> std::optional<pimu::platform::ServedAsset> {
            if (path == "/bench.js")
                return pimu::platform::ServedAsset{"text/javascript", bench_js, ""};
            if (path == "/index.html")
                return pimu::platform::ServedAsset{"text/html", bench_html, "default-src 'self'"};
            return gtk::builtin_pages()(path);
        });
    }
    // Every command is answered with null, known or not, so an awaiting page goes on. The lock is
    // released before the reply, which keeps the reply out of the critical section.
    shell.set_invoke_handler([&probe](std::string, std::string cmd, std::string, pimu::platform::ReplyFn reply) {
        if (cmd == "noop") {
            std::lock_guard lock(probe.mutex);
            probe.arrivals.push_back(Clock::now());
        } else if (cmd == "ready") {
            std::lock_guard lock(probe.mutex);
            if (!std::exchange(probe.ready_set, true))
                probe.ready.set_value();
        } else if (cmd == "bench-done") {
            probe.done.set_value();
        }
        reply(pimu::platform::Reply::json("null"));
    });
    for (const auto& spec :
         {pimu::platform::island_window_spec(), pimu::platform::settings_window_spec("Settings — Pimu"),
          pimu::platform::pet_window_spec()})
        if (auto r = shell.create_window(spec); !r) {
            std::fprintf(stderr, "gtk_shell_bench: %s\n", r.error().c_str());
            return 1;
        }

    pimu::island::IslandState state;
    // Needs its own thread because shell.run() occupies the main one.
    std::jthread watcher([&](std::stop_token stop) {
        pimu::island::watch(
            shell, state, [] { return std::string("primary"); }, {}, stop);
    });
    bool collapsed = demo && argc > 2 && std::strcmp(argv[2], "collapsed") == 0;
    pimu::island::set_collapsed(shell, state, "primary", collapsed);
    if (demo) {
        shell.run();
        // Leaves without running destructors, so the watcher thread is not joined.
        std::_Exit(0);
    }

    // The measurements sleep and block, so they run beside the shell's loop rather than in it.
    std::thread driver([&] {
        probe.ready.get_future().wait();
        auto measure = [&](const char* what) {
            std::this_thread::sleep_for(10s);  // let the web views finish starting up
            // Listed once and used for both readings, so the two sums cover the same processes.
            auto kids = children(getpid());
            long long self0 = cpu_ticks(getpid()), kids0 = 0;
            // cpu_ticks gives -1 for a process that is gone; the max turns that into 0.
            for (auto k : kids)
                kids0 += std::max(0LL, cpu_ticks(k));
            auto t0 = Clock::now();
            std::this_thread::sleep_for(idle_window);
            // The time really slept, which can exceed idle_window, is what the ticks are divided
            // by.
            auto took = Clock::now() - t0;
            long long self1 = cpu_ticks(getpid()), kids1 = 0;
            for (auto k : kids)
                kids1 += std::max(0LL, cpu_ticks(k));
            std::printf("CPU over %.0f s with the island %s: Pimu %.2f%% of one core; its %zu web processes %.2f%%\n",
                        std::chrono::duration<double>(took).count(), what, percent_of_one_core(self1 - self0, took),
                        kids.size(), percent_of_one_core(kids1 - kids0, took));
            std::fflush(stdout);
        };
        // Collapsed: the watcher is parked on its gate.
        pimu::island::set_collapsed(shell, state, "primary", true);
        measure("collapsed");
        // Open, the pointer still: the watcher ticks every 16 ms.
        pimu::island::set_collapsed(shell, state, "primary", false);
        measure("open (pointer still)");

        long kids_rss = 0;
        auto kids = children(getpid());
        for (auto k : kids)
            kids_rss += rss_kib(k);
        std::printf("resident memory with the three windows: Pimu %.1f MiB; with its %zu web processes %.1f MiB\n",
                    double(rss_kib(getpid())) / 1024, kids.size(), double(rss_kib(getpid()) + kids_rss) / 1024);

        shell.deliver_to("island", "start-bench", std::to_string(round_trips));
        probe.done.get_future().wait();
        std::vector<double> trips;
        {
            std::lock_guard lock(probe.mutex);
            // From one arrival to the next lies the reply to the earlier call, the page resuming,
            // and the next call's way in: one full round trip.
            for (std::size_t i = 1; i < probe.arrivals.size(); ++i)
                trips.push_back(
                    std::chrono::duration<double, std::micro>(probe.arrivals[i] - probe.arrivals[i - 1]).count());
        }
        std::sort(trips.begin(), trips.end());
        // Picks a sample without interpolating, rounding the index down: of 2999 sorted trips the
        // median is index 1499, p90 is 2698 and p99 is 2968.
        auto at = [&](double q) { return trips[static_cast<std::size_t>(q * double(trips.size() - 1))]; };
        std::printf(
            "invoke round trip, page -> back end -> page (%zu sequential calls): median %.0f us, p90 %.0f us, "
            "p99 %.0f us\n",
            trips.size(), at(0.5), at(0.9), at(0.99));
        // _Exit does not flush stdio, so without this the last lines could be lost when the output
        // is a pipe or file.
        std::fflush(stdout);
        std::_Exit(0);
    });
    shell.run();
    driver.join();
}
