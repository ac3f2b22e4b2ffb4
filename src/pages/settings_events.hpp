// The settings record sent to the pages when it changes.
#pragma once

namespace pimu {
class App;
}
namespace pimu::settings {
struct Settings;
}

namespace pimu::settings {

// Sends the record to every window as "settings-changed" (a JSON object). Reports nothing.
void emit_settings_changed(App& app, Settings record);

}  // namespace pimu::settings
