#include "agent/agent.hpp"

#include <nlohmann/json.hpp>

#include "agent/overlay.hpp"
#include "app/flags.hpp"
#include "core/log.hpp"
#include "pages/events.hpp"

namespace pimu::agent {

void stop(const App* app) {
    STOP_REQUESTED.store(true);
    overlay::end_session();
    std::optional<App> registered;
    if (!app) {
        registered = global_app_handle.get();
        if (registered)
            app = &*registered;
    }
    if (app) {
        island::emit_to_island(app->shell(), "agent-step", "✕ Stopped");
        (void)events::emit_to(app->shell(), "island", "agent-stopped", nullptr);
    }
    append_log("agent: stopped by the user");
}

}  // namespace pimu::agent
