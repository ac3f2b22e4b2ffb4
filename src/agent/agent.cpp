/*
 * Stops the agent by raising the stop flag before anything else, then ending the overlay session
 * if the application has one, telling the island and logging.
 */
#include "agent/agent.hpp"

#include <nlohmann/json.hpp>

#include "agent/overlay.hpp"
#include "core/app_handle.hpp"
#include "core/log.hpp"
#include "pages/events.hpp"

namespace pimu::agent {

void stop(const App& app) {
    STOP_REQUESTED.store(true);
    if (auto session = app.state<overlay::Session>())
        session->end_session();
    island::emit_to_island(app.shell(), "agent-step", "✕ Stopped");
    (void)events::emit_to(app.shell(), "island", "agent-stopped", nullptr);
    append_log("agent: stopped by the user");
}

}  // namespace pimu::agent
