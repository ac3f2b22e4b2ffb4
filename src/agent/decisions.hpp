// The computer-use agent. For now only the piece the hook approvals need: handing the island's
// decision on a coding agent's permission request back to the waiting hook connection. The agent's
// own approvals (ids starting with "pimu-"), its runs and its tools will live here too.
#pragma once

#include <string_view>

namespace pimu {
class App;
}

namespace pimu::agent {

// Sends a decision word to the waiting hook request as its final answer. "allow", "always",
// "edits" and "plan" pass as they are; every other word (any other case or spelling too) becomes
// "deny". Logs "decision id=<id> <word>".
void reply_hook_decision(const App& app, std::string_view request_id, std::string_view word);

// The island's approval_decision: an id starting with "pimu-" answers the agent's own waiting
// approval (an id no longer pending changes nothing); every other id is a hook request's, recorded
// in the recap and answered through the hook socket. Never blocks; answers null.
void approval_decision(const App& app, std::string_view request_id, std::string_view decision);

}  // namespace pimu::agent
