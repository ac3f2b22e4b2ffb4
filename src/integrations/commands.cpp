// The command bodies of this subsystem, one line each (the recipe is in app/command_bodies.cpp).
#include "integrations/commands.hpp"

#include "integrations/account.hpp"
#include "integrations/github.hpp"
#include "integrations/pollers.hpp"
#include "integrations/spotify.hpp"
#include "integrations/spotify_mac.hpp"

namespace pimu::integrations {

namespace {

using commands::answer;
using commands::Call;
using commands::Output;
using commands::Result;

}  // namespace

// The names are the ones listed in command_rows(), and the two lists must be kept in step; the
// order here differs from the rows'. Functions that already take a Call are listed directly, while
// the lambdas unpack the arguments for those that don't. Refresh and open commands wrapped this
// way answer null at once their call returns, as those calls give no result of their own.
std::vector<std::pair<std::string_view, commands::Body>> command_bodies() {
    // clang-format off
    return {
        {"spotify_installed", &spotify_mac::spotify_installed},
        {"spotify_open", &spotify::spotify_open},
        {"spotify_refresh", &spotify::spotify_refresh},
        {"spotify_control", &spotify::spotify_control},
        {"video_open", &spotify::video_open},
        {"video_refresh", &spotify::video_refresh},
        {"video_control", &spotify::video_control},
        {"refresh_integration", [](Call& c) { integrations::refresh_integration(c.app(), c.text("id")); return Result(Output::null()); }},
        {"open_n8n", [](Call& c) { integrations::open_n8n(c.app()); return Result(Output::null()); }},
        {"github_refresh", [](Call& c) { integrations::github_refresh(c.app(), c.text("section")); return Result(Output::null()); }},
        {"account_status", [](Call& c) { return answer(account::load(c.app())); }},
        {"account_sign_in", [](Call& c) {
             // Timing is a managed state only when something registered one; otherwise sign-in
             // runs with a default-made Timing.
             auto timing = c.app().state<account::Timing>();
             return answer(account::sign_in(c.app(), timing ? *timing : account::Timing{}));
         }},
        {"account_sign_out", [](Call& c) { return answer(account::sign_out(c.app())); }},
    };
    // clang-format on
}

}  // namespace pimu::integrations
