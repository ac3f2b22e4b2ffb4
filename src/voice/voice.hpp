// Voice mode as the rest of the program switches it. This build has no speech engine, so voice
// mode is never ready: switching it on changes nothing, switching it off raises the stop flag
// (app/flags.hpp) that any listening loop ends on.
#pragma once

namespace pimu {
class App;
}

namespace pimu::voice {

// Whether the local speech engine and its base model files are present.
[[nodiscard]] bool ready();
// On: starts voice mode when it is ready and not running yet. Off: asks it to stop. Reports nothing.
void set_enabled(const App& app, bool on);

}  // namespace pimu::voice
