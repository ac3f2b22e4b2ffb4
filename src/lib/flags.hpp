// Process-wide flags: false at every launch, never saved.
#pragma once

#include <atomic>

namespace pimu {

// Set by the `set_paused` command only. The Codex plan-usage reader, the integration pollers and the
// GitHub tasks skip their work while it is set; they read it without a lock at their next check.
inline std::atomic<bool> PAUSED{false};

}  // namespace pimu
