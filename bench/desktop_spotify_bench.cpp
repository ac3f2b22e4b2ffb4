// The Spotify watcher's poll as the thread "pimu-spotify" makes it once a second: the player's
// properties over the session bus, the record made of them, and the comparison with the last state
// sent (a playing track sends nothing while its position follows the clock). CPU time of the whole
// process (GDBus's own thread included) per poll; at one poll a second, 1 ms per poll is 0.1 % of a
// core. Needs a player that owns org.mpris.MediaPlayer2.spotify on $DBUS_SESSION_BUS_ADDRESS:
// bench/spotify_watch.sh starts a private bus with the tests' player on it.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "integrations/spotify_mac.hpp"
#include "platform/headless/shell.hpp"
#include "platform/linux/mpris_player.hpp"

namespace {

void BM_WatcherPoll(benchmark::State& state) {
    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    pimu::runtime::Runtime runtime(1, 1);
    auto states = std::make_shared<pimu::States>();
    pimu::App app(shell, runtime, states);
    states->manage(std::make_shared<pimu::spotify_mac::Watcher>());
    auto player = pimu::platform::linux_desktop::make_mpris_player();
    auto first = player->read();
    if (!first || !first->running) {
        state.SkipWithError("no player owns org.mpris.MediaPlayer2.spotify on the session bus");
        return;
    }
    pimu::spotify_mac::emit_state(
        app, pimu::spotify_mac::from_reading(*first, true, pimu::spotify_mac::wall_clock_ms()), false);
    for (auto _ : state) {
        auto reading = player->read();
        if (reading)
            pimu::spotify_mac::emit_state(app,
                                          pimu::spotify_mac::from_reading(*reading, pimu::spotify_mac::is_installed(),
                                                                          pimu::spotify_mac::wall_clock_ms()),
                                          false);
        benchmark::DoNotOptimize(reading);
    }
    state.counters["events"] = static_cast<double>(shell.events().size());
    states->clear();
}
BENCHMARK(BM_WatcherPoll)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
