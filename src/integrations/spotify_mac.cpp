#include "integrations/spotify_mac.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace pimu::spotify_mac {

namespace {

std::atomic<std::uint64_t> g_generation{0};
std::mutex g_body_mutex;
WatchBody g_body;

}  // namespace

void set_watch_body(WatchBody body) {
    std::lock_guard lock(g_body_mutex);
    g_body = std::move(body);
}

std::uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

void start_watch(const App& app, const std::vector<std::string>& active, std::string_view main_pill) {
    constexpr std::string_view spotify = "integration_spotify";
    bool on = main_pill == spotify || std::find(active.begin(), active.end(), spotify) != active.end();
    std::uint64_t g = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!on)
        return;
    WatchBody body;
    {
        std::lock_guard lock(g_body_mutex);
        body = g_body;
    }
    if (!body)
        return;
    try {
        std::thread([app, g, body = std::move(body)] {
            pthread_setname_np(pthread_self(), "pimu-spotify");
            body(app, g);
        }).detach();
    } catch (const std::system_error&) {
        // A watcher that cannot start is simply not there; nothing is logged.
    }
}

}  // namespace pimu::spotify_mac
