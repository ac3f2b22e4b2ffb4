// Process-wide flags and the application-handle slot. Every flag is false at launch, never saved,
// and read without a lock: a reader sees a change at its next check.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "app/app_handle.hpp"

namespace pimu {

// Set only by the set_paused command; the plan-usage reader, the integration pollers and the
// GitHub tasks skip their work while it is set.
inline std::atomic<bool> PAUSED{false};

// A slot holding a copy of the application handle, for code that runs without a handle of its own.
// Empty until the setup step fills it; a reader that finds it empty treats the application as not
// ready yet.
class AppHandleSlot {
public:
    // Fills the slot once; a second fill is ignored. Returns whether this call filled it.
    bool fill(const App& app) {
        std::lock_guard lock(m_mutex);
        if (m_app)
            return false;
        m_app.emplace(app);
        return true;
    }
    [[nodiscard]] std::optional<App> get() const {
        std::lock_guard lock(m_mutex);
        return m_app;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<App> m_app;
};

inline AppHandleSlot global_app_handle;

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
