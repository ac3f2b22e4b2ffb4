// Which Spotify watcher may run. Every call of start_watch takes a new generation; a watcher runs
// only while its generation is the current one, so a newer call always ends the older watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"

namespace pimu::spotify_mac {

// The watcher's body: runs while generation() equals the given generation. A managed state that
// start-up registers once the Spotify integration is part of the program; until then none is.
using WatchBody = std::function<void(const App& app, std::uint64_t generation)>;
struct Watcher {
    WatchBody body;
};

[[nodiscard]] std::uint64_t generation();

// Starts a watcher thread "pimu-spotify" when `main_pill` is "integration_spotify" or `active`
// holds it; in every case the generation before this call stops being current.
void start_watch(const App& app, const std::vector<std::string>& active, std::string_view main_pill);

}  // namespace pimu::spotify_mac
