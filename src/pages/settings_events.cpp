/*
 * Converts the settings record to JSON and broadcasts it to every window, dropping the send's
 * result.
 */
#include "pages/settings_events.hpp"

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/settings.hpp"
#include "pages/events.hpp"

namespace pimu::settings {

void emit_settings_changed(App& app, Settings record) {
    (void)events::emit_all(app.shell(), "settings-changed", settings_to_json(record));
}

}  // namespace pimu::settings
