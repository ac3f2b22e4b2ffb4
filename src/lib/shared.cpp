/*
 * Lets threads sleep until another thread opens a flag, which is read and written under one mutex.
 */
#include "lib/shared.hpp"

namespace pimu::island {

void Gate::set(bool open) {
    {
        std::lock_guard lock(m_mutex);
        m_open = open;
    }
    m_changed.notify_all();
}

void Gate::wait_open() {
    std::unique_lock lock(m_mutex);
    // Returns at once when the gate is already open.
    m_changed.wait(lock, [&] { return m_open; });
}

bool Gate::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

}  // namespace pimu::island
