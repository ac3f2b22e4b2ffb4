// The in-memory global-shortcut facility: keeps the registered combinations, refuses those a test
// marks as taken, and lets a test press and release them.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace pimu::platform::headless {

class GlobalShortcuts final : public platform::GlobalShortcuts {
public:
    void set_handler(HotkeyHandler handler) override;
    std::expected<void, std::string> register_hotkey(Hotkey hotkey) override;
    std::expected<void, std::string> unregister_hotkey(Hotkey hotkey) override;
    std::expected<void, std::string> unregister_all() override;
    bool is_registered(Hotkey hotkey) override;

    // Registration of this combination fails with `reason`, as when another program holds it.
    void refuse(Hotkey hotkey, std::string reason);
    // Each registration takes this long, as a desktop that answers slowly would.
    void set_delay(std::chrono::milliseconds delay);
    // unregister_all() fails with `reason` from now on.
    void fail_unregister(std::string reason);
    // Hands a press or release to the handler, on the calling thread, whether registered or not.
    void press(Hotkey hotkey, KeyState state = KeyState::Pressed);

    [[nodiscard]] std::set<std::uint32_t> registered_ids() const;
    [[nodiscard]] int register_calls() const;

private:
    mutable std::mutex m_mutex;
    HotkeyHandler m_handler;
    std::set<std::uint32_t> m_registered;
    std::map<std::uint32_t, std::string> m_refused;
    std::string m_unregister_failure;
    int m_register_calls = 0;
    std::chrono::milliseconds m_delay{0};
};

}  // namespace pimu::platform::headless
