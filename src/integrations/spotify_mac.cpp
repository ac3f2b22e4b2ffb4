#include "integrations/spotify_mac.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <pthread.h>

namespace pimu::spotify_mac {

namespace {

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

std::uint64_t generation() {
    return g_generation.load(std::memory_order_acquire);
}

void start_watch(const App& app, const std::vector<std::string>& active, std::string_view main_pill) {
    constexpr std::string_view spotify = "integration_spotify";
    bool on = main_pill == spotify || std::find(active.begin(), active.end(), spotify) != active.end();
    std::uint64_t g = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!on)
        return;
    auto watcher = app.state<Watcher>();
    if (!watcher || !watcher->body)
        return;
    WatchBody body = watcher->body;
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
