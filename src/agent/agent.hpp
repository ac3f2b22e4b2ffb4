// The agent's stop: the process-wide stop flag and the operation that sets it.
#pragma once

#include <atomic>

namespace pimu {
class App;
}

namespace pimu::agent {

// Set by stop(); cleared when a new chat question or quick request begins. While it is set the
// tool executor refuses every call.
inline std::atomic<bool> STOP_REQUESTED{false};

// Sets STOP_REQUESTED, ends the application's overlay session, sends "agent-step" "✕ Stopped" and
// "agent-stopped" to the island, then logs "agent: stopped by the user". Cannot fail. Called by
// agent_stop, the chat's stop and the stop key.
void stop(const App& app);

}  // namespace pimu::agent
