// The four small commands the pages watch and steer voice mode with. Each runs on the main thread
// and only reads or stores voice mode's flags.
#pragma once

#include "pages/commands.hpp"
#include "voice/listen_loop.hpp"

namespace pimu::voice {

// What voice_status answers ("downloadSize" is the whole download's size).
[[nodiscard]] Json status_json(bool ready, const Flags* flags);

commands::Result voice_status(commands::Call& call);
// Asks the running loop for a follow-up window; answers whether voice mode runs.
commands::Result voice_listen_again(commands::Call& call);
commands::Result voice_mute(commands::Call& call);
commands::Result voice_monitor(commands::Call& call);
// Fetches the missing model files and, once they are all there, lets voice mode follow the
// setting; answers the status or the download's error text.
commands::Result voice_download(commands::Call& call);

}  // namespace pimu::voice
