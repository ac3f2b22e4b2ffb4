#include "voice/voice.hpp"

#include "app/flags.hpp"

namespace pimu::voice {

bool ready() {
    return false;
}

void set_enabled(const App&, bool on) {
    if (!on)
        STOP_REQUESTED.store(true, std::memory_order_release);
    // Switching on starts voice mode only when ready(), which this build never is.
}

}  // namespace pimu::voice
