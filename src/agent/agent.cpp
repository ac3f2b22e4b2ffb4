#include "agent/agent.hpp"

#include <nlohmann/json.hpp>

#include "events.hpp"
#include "lib/app_handle.hpp"
#include "log.hpp"

namespace pimu::agent {

void stop(const App* app) {
    STOP_REQUESTED.store(true, std::memory_order_release);
    if (app) {
        island::emit_to_island(app->shell(), "agent-step", "✕ Stopped");
        (void)events::emit_to(app->shell(), "island", "agent-stopped", nullptr);
    }
    append_log("agent: stopped by the user");
}

}  // namespace pimu::agent
