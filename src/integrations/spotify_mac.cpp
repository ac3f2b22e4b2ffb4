#include "integrations/spotify_mac.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "core/data_dir.hpp"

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

InstallPlaces install_places() {
    InstallPlaces places;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            if (!dir.empty())
                places.path_dirs.emplace_back(dir);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    places.home = home_dir();
    return places;
}

bool is_installed(const InstallPlaces& places) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto program = [&](const fs::path& file) {
        return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
    };
    for (const auto& dir : places.path_dirs)
        if (program(dir / "spotify"))
            return true;
    const fs::path& root = places.root;
    if (program(root / "usr/share/spotify/spotify") || program(root / "snap/bin/spotify"))
        return true;
    const char* flatpak_app = "flatpak/app/com.spotify.Client";
    if (fs::is_directory(root / "var/lib" / flatpak_app, ec))
        return true;
    return !places.home.empty() && fs::is_directory(places.home / ".local/share" / flatpak_app, ec);
}

bool is_installed() {
    return is_installed(install_places());
}

commands::Result spotify_installed(commands::Call&) {
    return commands::Output::json(is_installed());
}

}  // namespace pimu::spotify_mac
