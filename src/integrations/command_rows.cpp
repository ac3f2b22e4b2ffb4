// The command rows of the integrations, the account and the music and video players, in their order within the table
// (see pages/command_rows.hpp). Built alone into the program that writes the pages' bridge list.
#include "integrations/commands.hpp"

#include "pages/command_rows.hpp"

namespace pimu::integrations {

std::vector<commands::Row> command_rows() {
    using namespace commands::rows;
    return {
        {"refresh_integration", T, any, S{}, A{text("id")}, area::integrations},
        {"github_refresh", M, any, S{}, A{text("section")}, area::integrations},
        {"open_n8n", M, any, S{}, A{}, area::integrations},
        {"account_status", T, any, S{}, A{}, area::integrations},
        {"account_sign_in", T, any, S{}, A{}, area::integrations, strict},
        {"account_sign_out", T, any, S{}, A{}, area::integrations, strict},
        {"spotify_installed", M, any, S{}, A{}, area::integrations},
        {"spotify_open", T, any, S{}, A{}, area::integrations},
        {"spotify_refresh", T, any, S{}, A{}, area::integrations},
        {"spotify_control", T, any, S{}, A{text("action"), optional(number("value"))}, area::integrations},
        {"video_open", T, any, S{}, A{}, area::integrations},
        {"video_refresh", T, any, S{}, A{}, area::integrations},
        {"video_control", T, any, S{}, A{text("action"), optional(number("value"))}, area::integrations},
    };
}

}  // namespace pimu::integrations
