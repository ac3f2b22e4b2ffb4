// Which Spotify watcher may run. Every call of start_watch takes a new generation; a watcher runs
// only while its generation is the current one, so a newer call always ends the older watcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/commands.hpp"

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

// Where Spotify's Linux packages put it: the `spotify` program on PATH, the Debian package's folder
// (/usr/share/spotify), the snap (/snap/bin/spotify), or the Flatpak app for the system or the user.
struct InstallPlaces {
    std::vector<std::filesystem::path> path_dirs;  // PATH, in order
    std::filesystem::path root = "/";
    std::filesystem::path home;
};
// This process's PATH, the real root and the user's home folder.
[[nodiscard]] InstallPlaces install_places();
[[nodiscard]] bool is_installed(const InstallPlaces& places);
[[nodiscard]] bool is_installed();

// spotify_installed (main thread): the boolean is_installed().
commands::Result spotify_installed(commands::Call& call);

}  // namespace pimu::spotify_mac
