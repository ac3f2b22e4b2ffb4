// The command bodies of this subsystem, one line each (the recipe is in app/command_bodies.cpp).
#include "voice/commands.hpp"

#include "voice/speech_commands.hpp"
#include "voice/voice_commands.hpp"

namespace pimu::voice {

std::vector<std::pair<std::string_view, commands::Body>> command_bodies() {
    // clang-format off
    return {
        {"voice_status", &voice::voice_status},
        {"voice_listen_again", &voice::voice_listen_again},
        {"voice_mute", &voice::voice_mute},
        {"voice_monitor", &voice::voice_monitor},
        {"voice_download", &voice::voice_download},
        {"voice_speak", &voice::voice_speak},
        {"voice_speak_append", &voice::voice_speak_append},
        {"voice_stop_speaking", &voice::voice_stop_speaking},
    };
    // clang-format on
}

}  // namespace pimu::voice
