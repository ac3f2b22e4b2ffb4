// The music player over MPRIS: the program that owns a media-player name on the session bus
// ("org.mpris.MediaPlayer2.spotify" for Spotify's Linux client). The bus is the one of
// $DBUS_SESSION_BUS_ADDRESS when this object is made; the connection is opened on first use and
// opened again after the bus dropped it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/media_player.hpp"

namespace pimu::platform::linux_desktop {

inline constexpr std::string_view spotify_bus_name = "org.mpris.MediaPlayer2.spotify";

struct MprisTiming {
    std::chrono::milliseconds call{2000};  // one call's time limit
};

[[nodiscard]] std::shared_ptr<MediaPlayer> make_mpris_player(std::string bus_name = std::string(spotify_bus_name),
                                                             MprisTiming timing = {});

}  // namespace pimu::platform::linux_desktop
