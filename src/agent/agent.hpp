// The computer-use agent as the chat uses it: its stop flag and its stop operation. The agent
// itself (tools, overlay, approvals) is a subsystem of its own; only this much exists so far.
#pragma once

#include <atomic>

namespace pimu {
class App;
}

namespace pimu::agent {

// Set by stop(); cleared by every chat question. While set, the tool executor refuses tool calls.
inline std::atomic<bool> STOP_REQUESTED{false};

// Sets STOP_REQUESTED and, with an application handle, tells the island ("agent-step" "✕ Stopped"
// and "agent-stopped"), then logs "agent: stopped by the user". Cannot fail.
void stop(const App* app);

}  // namespace pimu::agent
