/*
 * Turns what the desktop's media player reports into a NowPlaying record and sends it to the
 * island when it has changed. A reading goes through from_reading to emit_state, which compares it
 * with the last state sent and hands any cover address to request_cover. The watcher thread does
 * this unforced on a timer, while poll_spotify_state does it once, forced. Both meet in the
 * application's Watcher, which keeps the last state and the cover behind locks, and a generation
 * counter decides which watcher thread may go on. The install lookup at the end fills each
 * record's installed flag.
 */
#include "integrations/spotify_mac.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/data_dir.hpp"
#include "core/runtime.hpp"
#include "pages/events.hpp"

namespace pimu::spotify_mac {

namespace {

using Json = nlohmann::ordered_json;

// One counter for the whole process, not one per App: each start_watch moves it on, and a watcher
// holding an older number stops.
std::atomic<std::uint64_t> g_generation{0};

Json number(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// Spotify's Linux client names a track by an object path, "/com/spotify/track/4uLU6hMC"; its own
// id for it, as the island knows it ("spotify:track:4uLU6hMC", "spotify:ad:…"), is the same three
// parts joined by colons. Any other id is kept as the player gives it.
std::string spotify_id(const std::string& track_id) {
    constexpr std::string_view prefix = "/com/spotify/";
    if (!track_id.starts_with(prefix))
        return track_id;
    std::string rest = track_id.substr(prefix.size());
    std::replace(rest.begin(), rest.end(), '/', ':');
    return "spotify:" + rest;
}

// The separator depends on what is already written, so {"A", "B"} gives "A, B", and an empty list
// or a leading empty name adds no comma.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += ", ";
        out += p;
    }
    return out;
}

// Whether the player has a track loaded. Players say "nothing" in more than one way: Spotify sends
// empty metadata, mpv an id of its own ("/noplaylist") and nothing else, and the media-player
// interface has a path for it. A track has a title or at least a length.
bool has_track(const platform::PlayerReading& r) {
    if (r.track_id == "/org/mpris/MediaPlayer2/TrackList/NoTrack")
        return false;
    return !r.title.empty() || r.length_us > 0;
}

// Two absent tracks are equal; an absent and a present one are not. Comparing durations exactly
// works because both come from whole microseconds through the same division.
bool same_track(const std::optional<Track>& a, const std::optional<Track>& b) {
    if (!a || !b)
        return !a && !b;
    return a->duration == b->duration && a->id == b->id && a->title == b->title && a->artist == b->artist &&
           a->album == b->album && a->art_url == b->art_url;
}

// Null when the application holds no Watcher, so callers test it before use.
std::shared_ptr<Watcher> watcher_of(const App& app) {
    return app.state<Watcher>();
}

void emit_artwork(const App& app, const Artwork& artwork) {
    (void)events::emit_to(app.shell(), "island", "spotify-artwork", to_json(artwork));
}

}  // namespace

Json to_json(const NowPlaying& s) {
    Json track = nullptr;
    if (s.track) {
        const Track& t = *s.track;
        track = Json{{"id", t.id},
                     {"title", t.title},
                     {"artist", t.artist},
                     {"album", t.album},
                     {"duration", number(t.duration)},
                     {"artUrl", t.art_url ? Json(*t.art_url) : Json(nullptr)}};
    }
    return Json{{"running", s.running},
                {"installed", s.installed},
                {"track", std::move(track)},
                {"playing", s.playing},
                {"position", number(s.position)},
                {"positionAt", number(s.position_at)},
                {"shuffle", s.shuffle},
                {"repeat", s.repeat},
                {"volume", s.volume},
                {"source", s.source}};
}

Json to_json(const Artwork& a) {
    return Json{{"artUrl", a.art_url}, {"dataUrl", a.data_url}};
}

double wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return std::chrono::duration<double, std::milli>(since).count();
}

NowPlaying from_reading(const platform::PlayerReading& r, bool installed, double now_ms) {
    NowPlaying s;
    s.installed = installed;
    // The defaults stand here, so a stopped player reports volume 50 and position_at 0.
    if (!r.running)
        return s;
    s.running = true;
    s.shuffle = r.shuffle;
    s.repeat = r.loop_status == "Track" || r.loop_status == "Playlist";
    double volume = std::round(r.volume * 100.0);  // halves away from zero
    // Converting a double outside the int32 range is undefined behaviour, hence the clamp before
    // the cast and 0 for a value that is not finite. A volume of 0.125 becomes 12.5, then 13.
    s.volume = std::isfinite(volume) ? static_cast<std::int32_t>(std::clamp(volume, -2147483648.0, 2147483647.0)) : 0;
    // Set before the early return below, so a record without a track still carries the time of its
    // poll.
    s.position_at = now_ms;
    // A player started with nothing loaded is running without a track: the island says "Not
    // playing" instead of showing a blank track at 0:00.
    if (!has_track(r))
        return s;
    s.playing = r.status == "Playing";
    Track t;
    t.id = spotify_id(r.track_id);
    t.title = r.title;
    t.artist = joined(r.artists);
    t.album = r.album;
    t.duration = static_cast<double>(r.length_us) / 1e6;
    if (r.art_url.size() >= 8 && r.art_url.starts_with("https://"))
        t.art_url = r.art_url;
    s.track = std::move(t);
    s.position = static_cast<double>(r.position_us) / 1e6;
    return s;
}

bool same_state(const NowPlaying& last, const NowPlaying& next) {
    if (last.playing != next.playing || !same_track(last.track, next.track) || last.shuffle != next.shuffle ||
        last.repeat != next.repeat || last.volume != next.volume || last.running != next.running)
        return false;
    // While playing, the old position is advanced by the time between the two polls. Sent at 30 s,
    // then read 3000 ms later, 33 s is expected: 33.4 stays unsent, 36 after a seek is sent. A
    // wall clock that jumps by 2 s or more also causes a send.
    if (next.playing)
        return std::abs(last.position + (next.position_at - last.position_at) / 1000.0 - next.position) < 2.0;
    return std::abs(last.position - next.position) < 0.5;
}

void emit_state(const App& app, const NowPlaying& state, bool force) {
    auto w = watcher_of(app);
    if (!w)
        return;
    // Carries the address out of the locked block: request_cover locks m_cover_mutex itself, and a
    // std::mutex must not be locked twice by one thread.
    std::optional<std::string> cover_for;
    {
        // Held over both the comparison and the replacement, so a forced poll and the watcher
        // cannot interleave between them.
        std::unique_lock last(w->m_last_mutex);
        if (!force && w->m_last_sent && same_state(*w->m_last_sent, state)) {
            // Unchanged: the island keeps its position reference; only a missing cover is asked for.
            if (state.track && state.track->art_url) {
                // Taken while m_last_mutex is held. Code that took the two in the opposite order
                // could deadlock with this.
                std::lock_guard cover(w->m_cover_mutex);
                // This asks again on each unchanged poll until m_cover holds the address;
                // request_cover ignores the repeats while m_pending names it.
                if (!w->m_cover || w->m_cover->art_url != *state.track->art_url)
                    cover_for = state.track->art_url;
            }
            last.unlock();
            if (cover_for)
                request_cover(app, *cover_for);
            return;
        }
        // Only a state that goes out is stored. Later polls are measured from this position and
        // time, so small drifts add up against the limit instead of being forgiven each second.
        w->m_last_sent = state;
    }
    (void)events::emit_to(app.shell(), "island", "spotify", to_json(state));
    if (state.track && state.track->art_url)
        request_cover(app, *state.track->art_url);
}

void request_cover(const App& app, const std::string& address) {
    auto w = watcher_of(app);
    if (!w)
        return;
    // Copied under the lock so that the cover is sent without holding it.
    std::optional<Artwork> cached;
    {
        std::lock_guard cover(w->m_cover_mutex);
        if (w->m_cover && w->m_cover->art_url == address)
            cached = w->m_cover;
    }
    if (cached) {
        emit_artwork(app, *cached);
        return;
    }
    {
        // Test and set share one lock, so two callers with the same address start one download. A
        // different address replaces m_pending, and nothing here stops the earlier download.
        std::lock_guard pending(w->m_pending_mutex);
        if (w->m_pending == address)
            return;
        w->m_pending = address;
    }
    // The task may run after this call returns, so it captures its own copies of both.
    app.runtime().spawn_blocking([app, address] { fetch_cover(app, address); });
}

std::optional<NowPlaying> poll_spotify_state(const App& app) {
    auto player = app.state<platform::MediaPlayer>();
    if (!player)
        return std::nullopt;
    auto reading = player->read();
    if (!reading)
        return std::nullopt;
    NowPlaying state = from_reading(*reading, is_installed(), wall_clock_ms());
    // Without a Watcher this sends nothing, yet the caller still gets the state.
    emit_state(app, state, true);
    return state;
}

namespace {

// Only a weak hold between polls: the watcher also ends once its application is gone.
void watch_weak(const WeakApp& weak, std::uint64_t own) {
    while (generation() == own) {
        // Declared outside the block because the strong pointers, w among them, are released at
        // its end, before the sleep.
        std::chrono::milliseconds pause{};
        {
            auto live = weak.lock();
            auto w = live ? watcher_of(*live) : nullptr;
            auto player = live ? live->state<platform::MediaPlayer>() : nullptr;
            if (!w || !player)
                return;
            // A poll without an answer sends nothing; the last state stands until the next turn.
            if (auto reading = player->read())
                emit_state(*live, from_reading(*reading, is_installed(), wall_clock_ms()), false);
            pause = w->timing().poll;
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

// Occupies the calling thread until the generation moves on or the application is gone.
void watch(const App& app, std::uint64_t own) {
    watch_weak(app.weak(), own);
}

std::uint64_t generation() {
    return g_generation.load(std::memory_order_acquire);
}

void start_watch(const App& app, const std::vector<std::string>& active, std::string_view main_pill) {
    constexpr std::string_view spotify = "integration_spotify";
    bool on = main_pill == spotify || std::find(active.begin(), active.end(), spotify) != active.end();
    // fetch_add returns the old value: from 4 this call gets 5, and the watcher of 4 ends. It
    // comes before the test of w, so switching the integration off also stops a running watcher.
    std::uint64_t g = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto w = on ? watcher_of(app) : nullptr;
    if (!w)
        return;
    try {
        // Counted before the thread exists, so watching() never misses one that has started; the
        // catch below takes the count back.
        w->m_watching.fetch_add(1, std::memory_order_acq_rel);
        // The thread holds w strongly, so its final fetch_sub has a live Watcher even after the
        // application is gone.
        std::thread([weak = app.weak(), g, w] {
            // Linux allows thread names of at most 15 characters; this one has 12.
            pthread_setname_np(pthread_self(), "pimu-spotify");
            watch_weak(weak, g);
            w->m_watching.fetch_sub(1, std::memory_order_acq_rel);
        }).detach();
    } catch (const std::system_error&) {
        // A watcher that cannot start is simply not there; nothing is logged.
        w->m_watching.fetch_sub(1, std::memory_order_acq_rel);
    }
}

InstallPlaces install_places() {
    InstallPlaces places;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            // A relative entry ("." or "bin") would start whatever the working folder holds.
            if (dir.starts_with('/'))
                places.path_dirs.emplace_back(dir);
            // The last entry has no colon and must end the loop here: npos + 1 wraps to 0, and
            // substr(0) would return the same entry forever.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    places.home = home_dir();
    return places;
}

std::optional<Launch> launch_command(const InstallPlaces& places) {
    namespace fs = std::filesystem;
    // With an error code the filesystem checks return false instead of throwing, so an unreadable
    // folder counts as not found.
    std::error_code ec;
    auto program = [&](const fs::path& file) {
        // Both tests are needed: access with X_OK also succeeds on a folder that may be entered.
        return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
    };
    for (const auto& dir : places.path_dirs)
        if (program(dir / "spotify"))
            return Launch{dir / "spotify", {}};
    const fs::path& root = places.root;
    // Written without a leading slash, because joining an absolute path with / would discard root.
    for (const char* file : {"usr/share/spotify/spotify", "snap/bin/spotify"})
        if (program(root / file))
            return Launch{root / file, {}};
    const char* flatpak_app = "flatpak/app/com.spotify.Client";
    // An empty home is skipped, as the path would otherwise be relative to the working folder.
    if (fs::is_directory(root / "var/lib" / flatpak_app, ec) ||
        (!places.home.empty() && fs::is_directory(places.home / ".local/share" / flatpak_app, ec)))
        return Launch{"flatpak", {"run", "com.spotify.Client"}};
    return std::nullopt;
}

bool is_installed(const InstallPlaces& places) {
    return launch_command(places).has_value();
}

// Reads PATH and the disk anew on each call, and so on each answered poll.
bool is_installed() {
    return is_installed(install_places());
}

commands::Result spotify_installed(commands::Call&) {
    return commands::Output::json(is_installed());
}

}  // namespace pimu::spotify_mac
