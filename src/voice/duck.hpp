// The volume duck: when the wake words are heard the output volume drops to a fifth (at most 12 %)
// so that music or a video does not drown the request, and it comes back when the request was
// delivered, when nothing was said, after 12 s at the latest, or when the program exits.
//
// Any thread may call it; one mutex keeps a lowering and a restore from interleaving, and is held
// while the sound system is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pimu::platform {
class OutputVolume;
}

namespace pimu::voice {

// The lowered volume for `volume`; nothing when lowering would not make it quieter.
[[nodiscard]] std::optional<unsigned> ducked_volume(unsigned volume);

class Duck {
public:
    explicit Duck(std::shared_ptr<platform::OutputVolume> volume,
                  std::chrono::milliseconds restore_after = std::chrono::seconds(12));
    // Ends the restore threads still waiting (the volume is restored by the exit step, not here).
    ~Duck();
    Duck(const Duck&) = delete;
    Duck& operator=(const Duck&) = delete;

    // Lowers (true) or restores (false). A lowering while lowered does nothing; each lowering
    // starts its own restore thread, and any restore ends the current duck.
    void duck_volume(bool on);
    [[nodiscard]] bool ducked() const;

private:
    struct Waiter {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void restore_later();

    std::shared_ptr<platform::OutputVolume> m_volume;
    std::chrono::milliseconds m_restore_after;
    mutable std::mutex m_mutex;
    bool m_ducked = false;       // guarded by m_mutex
    unsigned m_saved = 0;        // guarded by m_mutex
    std::mutex m_threads_mutex;  // never held with m_mutex waiting on a thread
    std::condition_variable_any m_wake;
    std::vector<Waiter> m_waiters;  // guarded by m_threads_mutex
};

}  // namespace pimu::voice
