// Process-wide flags. Every flag is false at launch, never saved, and read without a lock: a reader
// sees a change at its next check. A flag holds no handle and wires nothing; what a module needs to
// reach is handed to it at start-up (src/app/).
#pragma once

#include <atomic>

namespace pimu {

// Set only by the set_paused command; the plan-usage reader, the integration pollers and the
// GitHub tasks skip their work while it is set.
inline std::atomic<bool> PAUSED{false};

}  // namespace pimu

namespace pimu::chat {
// The chat stop flag: set by chat_stop, chat_reset and at exit; the Codex provider polls it.
inline std::atomic<bool> STOP_REQUESTED{false};
}  // namespace pimu::chat

namespace pimu::voice {
// The voice stop flag: set at exit and when voice mode is switched off; the listening loop and the
// speech-server start-up end at their next check.
inline std::atomic<bool> STOP_REQUESTED{false};
}  // namespace pimu::voice
