// The command rows of voice mode and speech, in their order within the table (see
// pages/command_rows.hpp). Built alone into the program that writes the pages' bridge list.
#include "voice/commands.hpp"

#include "pages/command_rows.hpp"

namespace pimu::voice {

std::vector<commands::Row> command_rows() {
    using namespace commands::rows;
    return {
        {"voice_status", M, any, S{}, A{}, area::voice},
        {"voice_download", T, any, S{}, A{}, area::voice, strict},
        {"voice_listen_again", M, any, S{}, A{}, area::voice},
        {"voice_mute", M, any, S{}, A{boolean("muted")}, area::voice},
        {"voice_monitor", M, any, S{}, A{boolean("on")}, area::voice},
        {"voice_speak", M, any, S{}, A{text("text")}, area::voice},
        {"voice_speak_append", M, any, S{}, A{text("text"), boolean("last")}, area::voice},
        {"voice_stop_speaking", M, any, S{}, A{}, area::voice},
    };
}

}  // namespace pimu::voice
