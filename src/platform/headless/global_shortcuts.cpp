/*
 * Keeps hotkey registrations as a set of ids, next to a map of refusal reasons and one handler,
 * all behind one mutex. A registration passes the delay, then the refusals, then the duplicate
 * check, and a failure comes back as text. A press goes to the handler without a look at the set,
 * so the two sides work independently.
 */
#include "platform/headless/global_shortcuts.hpp"

#include <thread>

namespace pimu::platform::headless {

void GlobalShortcuts::set_handler(HotkeyHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::expected<void, std::string> GlobalShortcuts::register_hotkey(Hotkey hotkey) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        delay = m_delay;
    }
    // Sleeps without the mutex, so other threads can still press, query or unregister during a
    // long delay.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(m_mutex);
    ++m_register_calls;
    // A refused attempt has already been counted, and it leaves the set as it was.
    if (auto it = m_refused.find(hotkey.id()); it != m_refused.end())
        return std::unexpected(it->second);
    if (!m_registered.insert(hotkey.id()).second)
        return std::unexpected("the key combination is already registered");
    return {};
}

std::expected<void, std::string> GlobalShortcuts::unregister_hotkey(Hotkey hotkey) {
    std::lock_guard lock(m_mutex);
    if (m_registered.erase(hotkey.id()) == 0)
        return std::unexpected("the key combination is not registered");
    return {};
}

std::expected<void, std::string> GlobalShortcuts::unregister_all() {
    std::lock_guard lock(m_mutex);
    // With a failure set, this returns before the clear, so the registrations stay in place.
    if (!m_unregister_failure.empty())
        return std::unexpected(m_unregister_failure);
    m_registered.clear();
    return {};
}

bool GlobalShortcuts::is_registered(Hotkey hotkey) {
    std::lock_guard lock(m_mutex);
    return m_registered.contains(hotkey.id());
}

void GlobalShortcuts::refuse(Hotkey hotkey, std::string reason) {
    std::lock_guard lock(m_mutex);
    m_refused[hotkey.id()] = std::move(reason);
}

void GlobalShortcuts::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

void GlobalShortcuts::fail_unregister(std::string reason) {
    std::lock_guard lock(m_mutex);
    m_unregister_failure = std::move(reason);
}

void GlobalShortcuts::press(Hotkey hotkey, KeyState state) {
    HotkeyHandler handler;
    {
        std::lock_guard lock(m_mutex);
        // The copy is called outside the lock: the mutex is not recursive, so a handler that
        // registers a hotkey would otherwise deadlock.
        handler = m_handler;
    }
    if (handler)
        handler(hotkey, state);
}

std::set<std::uint32_t> GlobalShortcuts::registered_ids() const {
    std::lock_guard lock(m_mutex);
    return m_registered;
}

int GlobalShortcuts::register_calls() const {
    std::lock_guard lock(m_mutex);
    return m_register_calls;
}

}  // namespace pimu::platform::headless
