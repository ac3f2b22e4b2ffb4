/*
 * Lowers the output volume and brings it back, keeping the old value in between. duck_volume(true)
 * saves the volume and starts a thread through restore_later, which calls duck_volume(false) when
 * its time is up. A restore that finds nothing lowered changes nothing, so the thread and a caller
 * may both ask for it.
 */
#include "voice/duck.hpp"

#include <algorithm>
#include <utility>

#include "platform/audio.hpp"

namespace pimu::voice {

// 100 gives min(20, 12) = 12 and 40 gives 8; 0 gives 0, which is not quieter, so the answer is
// nothing.
std::optional<unsigned> ducked_volume(unsigned volume) {
    unsigned target = std::min(volume / 5, 12U);
    if (target >= volume)
        return std::nullopt;
    return target;
}

Duck::Duck(std::shared_ptr<platform::OutputVolume> volume, std::chrono::milliseconds restore_after)
    : m_volume(std::move(volume)), m_restore_after(restore_after) {}

Duck::~Duck() {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(m_threads_mutex);
        waiters.swap(m_waiters);
    }
    for (auto& w : waiters)
        w.thread.request_stop();
    m_wake.notify_all();
    // The jthreads join as the vector goes.
}

bool Duck::ducked() const {
    std::lock_guard lock(m_mutex);
    return m_ducked;
}

void Duck::duck_volume(bool on) {
    if (!m_volume)
        return;
    std::unique_lock lock(m_mutex);
    if (!on) {
        bool was = std::exchange(m_ducked, false);
        if (was)
            (void)m_volume->set_volume(m_saved);
        return;
    }
    if (m_ducked)
        return;
    auto volume = m_volume->volume();
    if (!volume)
        return;
    auto target = ducked_volume(*volume);
    if (!target)
        return;
    m_ducked = true;
    m_saved = *volume;
    (void)m_volume->set_volume(*target);
    lock.unlock();
    restore_later();
}

void Duck::restore_later() {
    std::lock_guard lock(m_threads_mutex);
    // Erasing joins the thread; one with done set has its restore behind it and is about to
    // return, so the join is short.
    std::erase_if(m_waiters, [](const Waiter& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_waiters.push_back({std::jthread([this, done](std::stop_token stop) {
                             std::mutex idle;
                             std::unique_lock wait_lock(idle);
                             // The predicate never holds, so a stop and the end of the time both
                             // answer false. The stop request tells them apart, and on a stop the
                             // volume is left alone.
                             if (!m_wake.wait_for(wait_lock, stop, m_restore_after, [] { return false; }))
                                 if (!stop.stop_requested())
                                     duck_volume(false);
                             done->store(true);
                         }),
                         done});
}

}  // namespace pimu::voice
