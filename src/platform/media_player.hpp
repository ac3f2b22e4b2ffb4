// The music player the island shows and controls: on Linux the player that owns a media-player
// name on the session bus (MPRIS), Spotify's own by default. Every call blocks its thread for at
// most the player's time limit; any thread may call, several at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pimu::platform {

// What the player said about itself, as its bus interface gives it.
struct PlayerReading {
    // False when no program owns the player's name (the player is not running); the other fields
    // then keep their defaults.
    bool running = false;
    std::string status;  // "Playing", "Paused" or "Stopped"
    // The track's id: an object path ("/com/spotify/track/4uLU6hMC") or the player's own text.
    std::string track_id;
    std::string title;
    std::vector<std::string> artists;
    std::string album;
    std::int64_t length_us = 0;  // the track's length in microseconds, 0 when unknown
    std::string art_url;
    std::int64_t position_us = 0;
    bool shuffle = false;
    std::string loop_status;  // "None", "Track" or "Playlist"
    double volume = 0.5;      // 0 to 1
};

// One control, with its number already bounded by the caller.
struct PlayerCommand {
    enum class Kind { PlayPause, Next, Previous, Shuffle, Repeat, Volume, Seek, Play };
    Kind kind = Kind::PlayPause;
    bool on = false;    // Shuffle, Repeat
    double number = 0;  // Volume: 0-100; Seek: seconds from the track's start
};

class MediaPlayer {
public:
    virtual ~MediaPlayer() = default;
    // Nothing when the bus could not be asked at all or the player gave no usable answer.
    [[nodiscard]] virtual std::optional<PlayerReading> read() = 0;
    // True when the player accepted the command.
    [[nodiscard]] virtual bool control(const PlayerCommand& command) = 0;
    // Hands the player an address to open ("spotify:search:jazz"); true when it accepted it.
    [[nodiscard]] virtual bool open_uri(const std::string& uri) = 0;
};

}  // namespace pimu::platform
