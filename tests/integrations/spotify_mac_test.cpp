// What Spotify plays, as the island is told it: the record made of the player's bus properties,
// the rule that keeps an unchanged state from being sent again, the record's JSON, the picture
// types a cover may have, and the events of one application's watch state.
//
// Whether Spotify is installed, looked for where its Linux packages put it, over folders made in a
// temporary root: on PATH (an executable program only), the Debian package's folder, the snap, and
// the Flatpak app of the system or the user.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "integrations/spotify_mac.hpp"
#include "platform/headless/shell.hpp"
#include "support/env_scope.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using pimu::spotify_mac::InstallPlaces;
using pimu::spotify_mac::is_installed;

namespace {

// The mode is set by chmod after writing, so the umask of the test run does not decide whether the
// file is executable.
void program(const fs::path& file, mode_t mode = 0755) {
    pimu::test::write_text(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), mode);
}

}  // namespace

TEST(SpotifyInstalled, IsFoundWhereItsLinuxPackagesPutIt) {
    struct Case {
        std::string name;
        // A plain function pointer, so the lambdas of the rows cannot capture anything and get the
        // two folders of their own run as arguments.
        void (*make)(const fs::path& root, const fs::path& home);
        bool installed;
    };
    // The rows that must not be found sit next to those that must: the same path without the
    // executable bit, or as a folder, and a different application in the same Flatpak folder.
    const std::vector<Case> cases{
        {"nothing anywhere", [](const fs::path&, const fs::path&) {}, false},
        {"on PATH", [](const fs::path& root, const fs::path&) { program(root / "bin2/spotify"); }, true},
        {"on PATH but not executable",
         [](const fs::path& root, const fs::path&) { program(root / "bin2/spotify", 0644); }, false},
        {"a folder named spotify on PATH",
         [](const fs::path& root, const fs::path&) { fs::create_directories(root / "bin2/spotify"); }, false},
        {"the Debian package",
         [](const fs::path& root, const fs::path&) { program(root / "usr/share/spotify/spotify"); }, true},
        {"the snap", [](const fs::path& root, const fs::path&) { program(root / "snap/bin/spotify"); }, true},
        {"the system's Flatpak",
         [](const fs::path& root, const fs::path&) {
             // An empty folder named after the application is enough; nothing inside it is looked
             // at for the answer.
             fs::create_directories(root / "var/lib/flatpak/app/com.spotify.Client");
         },
         true},
        {"the user's Flatpak",
         [](const fs::path&, const fs::path& home) {
             // The same layout under the home folder, which lies beside `root` and not in it, so
             // this row passes only if `home` is searched too.
             fs::create_directories(home / ".local/share/flatpak/app/com.spotify.Client");
         },
         true},
        {"another Flatpak app only",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "var/lib/flatpak/app/org.example.Player");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new temporary folder for each row, so an installation made by an earlier row cannot be
        // found by a later one.
        pimu::test::TempHome temp;
        auto root = temp.path() / "root", home = temp.path() / "home";
        // The first PATH folder exists but stays empty, so the search has to go on to bin2. In
        // rows that make nothing there bin2 does not exist, and a missing PATH folder must not be
        // an error.
        fs::create_directories(root / "bin1");
        fs::create_directories(home);
        c.make(root, home);
        // `root` takes the place of "/", so what is installed on the machine running the test has
        // no influence.
        InstallPlaces places{{root / "bin1", root / "bin2"}, root, home};
        EXPECT_EQ(is_installed(places), c.installed);
        // What starts it: the program found, or the Flatpak app through `flatpak run`.
        auto launch = pimu::spotify_mac::launch_command(places);
        // Finding the program and knowing how to start it must agree in each row. The check is
        // fatal because `launch` is dereferenced below.
        ASSERT_EQ(launch.has_value(), c.installed);
        // The row's name picks the expectation, so a new Flatpak row needs that word in its name.
        // The row with another Flatpak app has no launch command and enters neither branch.
        if (launch && c.name.find("Flatpak") != std::string::npos) {
            EXPECT_EQ(launch->args, (std::vector<std::string>{"run", "com.spotify.Client"}));
        } else if (launch) {
            EXPECT_EQ(launch->program.filename(), "spotify");
        }
    }
}

TEST(SpotifyInstalled, ReadsThisProcesssPathAndHome) {
    pimu::test::TempHome temp;
    auto places = pimu::spotify_mac::install_places();
    // The home is the temporary one, which shows that it is read from the process's environment
    // and not from the user database.
    EXPECT_EQ(places.home, temp.path());
    EXPECT_EQ(places.root, fs::path("/"));
    EXPECT_FALSE(places.path_dirs.empty());
    pimu::test::EnvScope env;
    // Five entries: two absolute, one empty, "." and "bin". The last three depend on the working
    // folder (an empty PATH entry means the current one), so just /usr/bin and /opt/x/bin remain,
    // in their order.
    env.set("PATH", "/usr/bin::.:bin:/opt/x/bin");
    // The places are read again, because the value taken above still holds the earlier PATH.
    EXPECT_EQ(pimu::spotify_mac::install_places().path_dirs, (std::vector<fs::path>{"/usr/bin", "/opt/x/bin"}));
}

namespace {

using pimu::platform::PlayerReading;
using pimu::spotify_mac::NowPlaying;
using pimu::spotify_mac::Track;

// The full answer that each row of the next test starts from and changes. Times are in
// microseconds here and in seconds in the record: 215'000'000 becomes 215.0 and 12'500'000 becomes
// 12.5.
PlayerReading playing_reading() {
    PlayerReading r;
    r.running = true;
    r.status = "Playing";
    r.track_id = "/com/spotify/track/4uLU6hMC";
    r.title = "Rainy Jazz";
    r.artists = {"Tavi Orlen", "Mo Kest"};
    r.album = "Night Rooms";
    r.length_us = 215'000'000;
    r.art_url = "https://i.example/cover";
    r.position_us = 12'500'000;
    r.shuffle = true;
    r.loop_status = "Playlist";
    r.volume = 0.72;
    return r;
}

}  // namespace

TEST(SpotifyNowPlaying, IsMadeFromThePlayersProperties) {
    using Json = nlohmann::ordered_json;
    struct Case {
        std::string name;
        void (*change)(PlayerReading&);
        // A row names just the members its change is about, so a new member of the record needs
        // adding to the full rows and not to all of them.
        Json expected;  // the members of the record that this row checks
    };
    const std::vector<Case> cases{
        {"a full answer", [](PlayerReading&) {},
         Json::parse(R"({"running":true,"installed":true,"track":{"id":"spotify:track:4uLU6hMC","title":"Rainy Jazz",
           "artist":"Tavi Orlen, Mo Kest","album":"Night Rooms","duration":215.0,"artUrl":"https://i.example/cover"},
           "playing":true,"position":12.5,"positionAt":1700000000000.5,"shuffle":true,"repeat":true,"volume":72,"source":""})")},
        {"no player on the bus: the defaults", [](PlayerReading& r) { r = PlayerReading{}; },
         Json::parse(R"({"running":false,"installed":true,"track":null,"playing":false,"position":0.0,"positionAt":0.0,
           "shuffle":false,"repeat":false,"volume":50,"source":""})")},
        {"paused", [](PlayerReading& r) { r.status = "Paused"; }, Json::parse(R"({"playing":false})")},
        {"stopped", [](PlayerReading& r) { r.status = "Stopped"; }, Json::parse(R"({"playing":false})")},
        {"repeating one track", [](PlayerReading& r) { r.loop_status = "Track"; }, Json::parse(R"({"repeat":true})")},
        {"not repeating", [](PlayerReading& r) { r.loop_status = "None"; }, Json::parse(R"({"repeat":false})")},
        {"no shuffle", [](PlayerReading& r) { r.shuffle = false; }, Json::parse(R"({"shuffle":false})")},
        {"full volume", [](PlayerReading& r) { r.volume = 1.0; }, Json::parse(R"({"volume":100})")},
        {"silent", [](PlayerReading& r) { r.volume = 0.0; }, Json::parse(R"({"volume":0})")},
        {"a volume that rounds up", [](PlayerReading& r) { r.volume = 0.996; }, Json::parse(R"({"volume":100})")},
        {"an advertisement keeps Spotify's own id", [](PlayerReading& r) { r.track_id = "/com/spotify/ad/77"; },
         Json::parse(R"({"track":{"id":"spotify:ad:77"}})")},
        {"an id of older clients stays", [](PlayerReading& r) { r.track_id = "spotify:track:old"; },
         Json::parse(R"({"track":{"id":"spotify:track:old"}})")},
        {"another player's id stays", [](PlayerReading& r) { r.track_id = "/org/mpris/track/3"; },
         Json::parse(R"({"track":{"id":"/org/mpris/track/3"}})")},
        {"an http cover is not kept", [](PlayerReading& r) { r.art_url = "http://i.example/cover"; },
         Json::parse(R"({"track":{"artUrl":null}})")},
        {"the scheme is compared as written", [](PlayerReading& r) { r.art_url = "HTTPS://i.example/cover"; },
         Json::parse(R"({"track":{"artUrl":null}})")},
        {"the bare scheme is eight bytes", [](PlayerReading& r) { r.art_url = "https://"; },
         Json::parse(R"({"track":{"artUrl":"https://"}})")},
        {"no cover", [](PlayerReading& r) { r.art_url.clear(); }, Json::parse(R"({"track":{"artUrl":null}})")},
        {"an unknown length", [](PlayerReading& r) { r.length_us = 0; }, Json::parse(R"({"track":{"duration":0.0}})")},
        {"one artist", [](PlayerReading& r) { r.artists = {"Lu Ferra"}; },
         Json::parse(R"({"track":{"artist":"Lu Ferra"}})")},
        {"no artist", [](PlayerReading& r) { r.artists.clear(); }, Json::parse(R"({"track":{"artist":""}})")},
        {"started with nothing loaded: no track, not playing",
         [](PlayerReading& r) {
             // Saved before the reset and put back after it, because the row expects the 72 of the
             // full answer, which the reset would lose.
             const double volume = r.volume;
             r = PlayerReading{};
             // A running player without a track still gets the time of the reading as
             // `positionAt`, unlike the row with no player at all.
             r.running = true;
             r.status = "Stopped";
             r.volume = volume;
         },
         Json::parse(R"({"running":true,"installed":true,"track":null,"playing":false,"position":0.0,
           "positionAt":1700000000000.5,"shuffle":false,"repeat":false,"volume":72,"source":""})")},
        {"the no-track path names no track, even while the player says it plays",
         [](PlayerReading& r) { r.track_id = "/org/mpris/MediaPlayer2/TrackList/NoTrack"; },
         Json::parse(R"({"running":true,"track":null,"playing":false,"position":0.0,"shuffle":true})")},
        {"an id alone, without title or length (mpv with an empty playlist)",
         [](PlayerReading& r) {
             // An id alone does not make a track: with the title empty and the length 0 the record
             // has none, and "Playing" is overruled. The two rows after this one show that either
             // a title or a length is enough.
             r.track_id = "/noplaylist";
             r.title.clear();
             r.artists.clear();
             r.album.clear();
             r.length_us = 0;
             r.art_url.clear();
         },
         Json::parse(R"({"running":true,"track":null,"playing":false})")},
        {"a title without an id is a track", [](PlayerReading& r) { r.track_id.clear(); },
         Json::parse(R"({"track":{"id":"","title":"Rainy Jazz"},"playing":true})")},
        {"a length without a title is a track", [](PlayerReading& r) { r.title.clear(); },
         Json::parse(R"({"track":{"title":"","duration":215.0},"playing":true})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so the changes do not add up.
        PlayerReading r = playing_reading();
        c.change(r);
        // The two fixed arguments are the installed flag and the wall clock in milliseconds; they
        // come back as `installed` and, while the player runs, as `positionAt`.
        auto got = pimu::spotify_mac::to_json(pimu::spotify_mac::from_reading(r, true, 1700000000000.5));
        for (const auto& [key, want] : c.expected.items()) {
            // A track given as an object is compared member by member, so a row may name the id
            // alone. An expected null takes the other branch and must match the whole value.
            if (key == "track" && want.is_object()) {
                for (const auto& [k, v] : want.items())
                    EXPECT_EQ(got["track"][k], v) << "track." << k;
            } else {
                EXPECT_EQ(got[key], want) << key;
            }
        }
    }
}

TEST(SpotifyNowPlaying, IsWrittenWithItsKeysInOrderAndNoNonFiniteNumbers) {
    NowPlaying s;
    s.running = true;
    // JSON has no NaN or infinity, so the duration here and the position below must be written as
    // null for the text to stay readable to the page.
    s.track = Track{"spotify:track:1", "T", "A", "B", std::numeric_limits<double>::quiet_NaN(), std::nullopt};
    s.position = std::numeric_limits<double>::infinity();
    s.position_at = 5;
    // The text is compared, not the parsed value, because parsing would hide the order of the
    // keys. It also fixes how numbers look: `positionAt` is a double and is written 5.0, while the
    // volume is an integer and is written 50.
    EXPECT_EQ(
        pimu::spotify_mac::to_json(s).dump(),
        R"({"running":true,"installed":false,"track":{"id":"spotify:track:1","title":"T","artist":"A","album":"B",)"
        R"("duration":null,"artUrl":null},"playing":false,"position":null,"positionAt":5.0,"shuffle":false,)"
        R"("repeat":false,"volume":50,"source":""})");
    EXPECT_EQ(pimu::spotify_mac::to_json(pimu::spotify_mac::Artwork{"https://a", "data:image/png;base64,AA=="}).dump(),
              R"({"artUrl":"https://a","dataUrl":"data:image/png;base64,AA=="})");
}

TEST(SpotifyNowPlaying, AnUnchangedStateIsNotSentAgain) {
    // Position 10 s, read at 1'000'000 ms. The position is in seconds and its time in
    // milliseconds, so 3 s of play add 3 to the one and 3000 to the other.
    auto base = [] {
        NowPlaying s;
        s.running = true;
        s.installed = true;
        s.track = Track{"spotify:track:1", "T", "A", "B", 215, "https://a"};
        s.position = 10;
        s.position_at = 1'000'000;
        s.volume = 40;
        return s;
    };
    struct Case {
        std::string name;
        // Set on both states before the change, so it picks the rule for the position and is not
        // itself a difference.
        bool playing;
        void (*change)(NowPlaying&);
        bool same;
    };
    // While paused, a move of half a second either way counts as a change. While playing, the
    // position is measured against where the clock says it should be, and the rows put the limit
    // above 1.9 s and at no more than 2 s. `installed` and `source` do not count.
    const std::vector<Case> cases{
        {"nothing changed (paused)", false, [](NowPlaying&) {}, true},
        {"paused: moved 0.4 s", false, [](NowPlaying& s) { s.position += 0.4; }, true},
        {"paused: moved 0.5 s", false, [](NowPlaying& s) { s.position += 0.5; }, false},
        {"paused: moved back 0.5 s", false, [](NowPlaying& s) { s.position -= 0.5; }, false},
        {"playing: moved with the clock", true,
         [](NowPlaying& s) {
             s.position += 3;
             s.position_at += 3000;
         },
         true},
        {"playing: 1.9 s off the clock", true,
         [](NowPlaying& s) {
             // The clock moved 1 s, so 11 is expected; 12.9 is 1.9 s ahead and still passes as the
             // same.
             s.position += 2.9;
             s.position_at += 1000;
         },
         true},
        {"playing: a seek of 3 s", true, [](NowPlaying& s) { s.position += 3; }, false},
        {"playing: a seek back of 2 s", true,
         [](NowPlaying& s) {
             // The position went from 10 to 9 while the clock moved 1 s, so 11 was expected. The
             // difference is 2 s and the state is sent, though the position itself moved back by
             // just 1.
             s.position -= 1;
             s.position_at += 1000;
         },
         false},
        {"installed alone", false, [](NowPlaying& s) { s.installed = false; }, true},
        {"source alone", false, [](NowPlaying& s) { s.source = "x"; }, true},
        {"volume", false, [](NowPlaying& s) { s.volume = 41; }, false},
        {"shuffle", false, [](NowPlaying& s) { s.shuffle = true; }, false},
        {"repeat", false, [](NowPlaying& s) { s.repeat = true; }, false},
        {"running", false, [](NowPlaying& s) { s.running = false; }, false},
        {"title", false, [](NowPlaying& s) { s.track->title = "U"; }, false},
        {"id", false, [](NowPlaying& s) { s.track->id = "spotify:track:2"; }, false},
        {"duration", false, [](NowPlaying& s) { s.track->duration = 216; }, false},
        {"cover gone", false, [](NowPlaying& s) { s.track->art_url.reset(); }, false},
        {"no track now", false, [](NowPlaying& s) { s.track.reset(); }, false},
        {"started playing", false, [](NowPlaying& s) { s.playing = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NowPlaying last = base();
        // This must come before `next` is copied; otherwise each row for a playing state would
        // also differ in `playing`.
        last.playing = c.playing;
        NowPlaying next = last;
        c.change(next);
        EXPECT_EQ(pimu::spotify_mac::same_state(last, next), c.same);
    }
    // Two default records, neither running, that differ in the time of the reading alone. If that
    // time counted, each poll of an absent player would send an event.
    NowPlaying off, off_again;
    off_again.position_at = 123;
    EXPECT_TRUE(pimu::spotify_mac::same_state(off, off_again)) << "two answers of a player that is not running";
}

TEST(SpotifyNowPlaying, CoversAreKnownByTheirFirstBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string name, bytes;
        // Empty when the bytes are no picture the island may show; such a cover is not sent.
        std::optional<std::string_view> type;
    };
    // How much each type needs: three bytes for JPEG, the full eight for PNG, twelve for WEBP and
    // six for GIF. "RIFF" alone is not enough, as WAVE files begin with it too, so bytes 8 to 11
    // must say WEBP. The `s` suffix keeps the NULs of the RIFF size; without it those strings
    // would end after four bytes.
    const std::vector<Case> cases{
        {"empty", "", std::nullopt},
        {"two bytes of a JPEG", "\xFF\xD8"s, std::nullopt},
        {"JPEG", "\xFF\xD8\xFF"s, "image/jpeg"},
        {"PNG", "\x89PNG\r\n\x1A\n"s, "image/png"},
        {"PNG cut short", "\x89PNG\r\n\x1A"s, std::nullopt},
        {"WEBP", "RIFF\0\0\0\0WEBP"s, "image/webp"},
        {"WEBP of 11 bytes", "RIFF\0\0\0\0WEB"s, std::nullopt},
        {"RIFF that is not WEBP", "RIFF\0\0\0\0WAVE"s, std::nullopt},
        {"GIF87a", "GIF87a", "image/gif"},
        {"GIF89a", "GIF89a", "image/gif"},
        {"GIF8 alone", "GIF8", std::nullopt},
        {"HTML", "<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pimu::spotify_mac::picture_type(c.bytes), c.type);
    }
}

// The watch state of one application, with no player: what emit_state sends to the island.
TEST(SpotifyNowPlaying, TheFirstStateIsSentOnceAndAForcedOneAlways) {
    // Made before the application, so that what the application reads or writes in the home folder
    // stays in a temporary one.
    pimu::test::TempHome home;
    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    pimu::runtime::Runtime runtime(1, 1);
    auto states = std::make_shared<pimu::States>();
    pimu::App app(shell, runtime, states);
    // `emit_state` is given nothing but the application, so the state last sent has to live in
    // what is managed here, not in the test.
    states->manage(std::make_shared<pimu::spotify_mac::Watcher>());
    // Counts state events for the island alone; a true comparison adds 1.
    auto sent = [&] {
        int n = 0;
        for (const auto& e : shell.events())
            n += e.event == "spotify" && e.target == "island";
        return n;
    };

    // Not running, like a default record. It is still sent the first time, because there is no
    // earlier state to compare it with.
    NowPlaying off;
    off.installed = true;
    pimu::spotify_mac::emit_state(app, off, false);
    EXPECT_EQ(sent(), 1);
    off.installed = false;  // a change of `installed` alone
    pimu::spotify_mac::emit_state(app, off, false);
    EXPECT_EQ(sent(), 1);
    // Forcing skips the comparison, so even an equal state goes out.
    pimu::spotify_mac::emit_state(app, off, true);
    EXPECT_EQ(sent(), 2);
    // The forced state became the reference: the same again is not sent.
    pimu::spotify_mac::emit_state(app, off, false);
    EXPECT_EQ(sent(), 2);
    auto events = shell.events();
    // The first event carries the value from before the change, so each payload is written when it
    // is sent.
    EXPECT_EQ(nlohmann::json::parse(events.front().payload_json)["installed"], true);
    // Cleared while the shell, runtime and application are still alive, as the fixture of the
    // cover test does.
    states->clear();
}
