// What Spotify is playing, told to the island. The player is reached through the desktop's media
// player (MPRIS on the session bus, platform::MediaPlayer); its answer becomes a NowPlaying record
// that is sent as "spotify" when it differs from the last one sent, and the track's cover is
// downloaded once per address and sent as "spotify-artwork".
//
// A watcher thread "pimu-spotify" polls once a second while the Spotify integration is active.
// Every call of start_watch takes a new generation; a watcher runs only while its generation is
// the current one, so a newer call always ends the older watcher after its current sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "pages/commands.hpp"
#include "platform/media_player.hpp"

namespace pimu::spotify_mac {

struct Track {
    std::string id;
    std::string title;
    std::string artist;
    std::string album;
    double duration = 0;                 // seconds
    std::optional<std::string> art_url;  // only an "https://" address
};

struct NowPlaying {
    bool running = false;  // the player answered in full
    bool installed = false;
    std::optional<Track> track;
    bool playing = false;
    double position = 0;     // seconds
    double position_at = 0;  // wall clock of the poll, epoch milliseconds with a fraction
    bool shuffle = false;
    bool repeat = false;
    std::int32_t volume = 50;  // 0-100
    std::string source;        // always empty for Spotify
};

struct Artwork {
    std::string art_url;
    std::string data_url;  // "data:{mime};base64,{data}"
};

// The records as the island reads them, keys in their fixed order; a number that is not finite
// is written as null.
[[nodiscard]] nlohmann::ordered_json to_json(const NowPlaying& state);
[[nodiscard]] nlohmann::ordered_json to_json(const Artwork& artwork);

// The wall clock as epoch milliseconds with a fraction; 0 before 1970.
[[nodiscard]] double wall_clock_ms();

// The record of what the player said: a player that is not running gives the defaults (with
// `installed`); one running with nothing loaded gives no track, not playing, at position 0, with
// its shuffle, repeat and volume; otherwise every field is filled from the player's properties.
[[nodiscard]] NowPlaying from_reading(const platform::PlayerReading& reading, bool installed, double now_ms);

// Whether `next` may go unsent after `last` was sent: everything the island shows is equal and the
// position is where the island works it out to be (within 2 s while playing, 0.5 s while paused).
// `installed` and `source` take no part.
[[nodiscard]] bool same_state(const NowPlaying& last, const NowPlaying& next);

// The picture's type from its first bytes ("image/jpeg", "image/png", "image/webp", "image/gif"),
// or nothing when it is not one of those.
[[nodiscard]] std::optional<std::string_view> picture_type(std::string_view bytes);

struct Timing {
    std::chrono::milliseconds poll{1000};
    // From a control to the forced poll that tells the island what it changed.
    std::chrono::milliseconds after_control{150};
    std::chrono::seconds cover_limit{10};
    std::size_t cover_cap = 3 * 1024 * 1024;
    // The certificate authorities covers are checked against; empty: the system's.
    std::filesystem::path cover_ca_file;
};

// The managed state of the Spotify watch: the last state sent, the one cover kept and the cover
// being downloaded, each behind its own lock and outliving the watcher threads. The only nesting
// is the last state's lock, then the cover's.
class Watcher {
public:
    explicit Watcher(Timing timing = {}) : m_timing(std::move(timing)) {}
    [[nodiscard]] const Timing& timing() const { return m_timing; }
    // Watcher threads that have not ended yet.
    [[nodiscard]] int watching() const { return m_watching.load(std::memory_order_acquire); }

private:
    friend void emit_state(const App& app, const NowPlaying& state, bool force);
    friend void request_cover(const App& app, const std::string& address);
    friend void fetch_cover(const App& app, const std::string& address);
    friend void start_watch(const App& app, const std::vector<std::string>& active, std::string_view main_pill);

    Timing m_timing;
    std::mutex m_last_mutex;
    std::optional<NowPlaying> m_last_sent;
    std::mutex m_cover_mutex;
    std::optional<Artwork> m_cover;
    std::mutex m_pending_mutex;
    std::optional<std::string> m_pending;
    std::atomic<int> m_watching{0};
};

// Sends "spotify" to the island unless same_state holds (or `force`), then takes care of the cover.
void emit_state(const App& app, const NowPlaying& state, bool force);
// The cached cover is sent again; an address already downloading is left alone; any other is
// downloaded on the blocking pool.
void request_cover(const App& app, const std::string& address);
// Downloads one cover (https, 10 s, 3 MiB, a known picture type) and sends it as
// "spotify-artwork"; a failure is logged as "spotify: cover not loaded ({error})".
void fetch_cover(const App& app, const std::string& address);

// Asks the player once and sends its state, forced; nothing when the player gave no answer.
// Blocks for as long as the player takes.
std::optional<NowPlaying> poll_spotify_state(const App& app);
// The watcher's body: a poll, unforced, every second while `generation` is the current one.
void watch(const App& app, std::uint64_t generation);

[[nodiscard]] std::uint64_t generation();

// Starts a watcher thread "pimu-spotify" when `main_pill` is "integration_spotify" or `active`
// holds it, and the application has a Watcher; in every case the generation before this call
// stops being current.
void start_watch(const App& app, const std::vector<std::string>& active, std::string_view main_pill);

// Where Spotify's Linux packages put it: the `spotify` program on PATH, the Debian package's folder
// (/usr/share/spotify), the snap (/snap/bin/spotify), or the Flatpak app for the system or the user.
struct InstallPlaces {
    std::vector<std::filesystem::path> path_dirs;  // the absolute folders of PATH, in order
    std::filesystem::path root = "/";
    std::filesystem::path home;
};
// This process's PATH, the real root and the user's home folder.
[[nodiscard]] InstallPlaces install_places();
// How to start the Spotify found there: its program, or the Flatpak app through `flatpak run`.
struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;
};
[[nodiscard]] std::optional<Launch> launch_command(const InstallPlaces& places);
[[nodiscard]] bool is_installed(const InstallPlaces& places);
[[nodiscard]] bool is_installed();

// spotify_installed (main thread): the boolean is_installed().
commands::Result spotify_installed(commands::Call& call);

}  // namespace pimu::spotify_mac
