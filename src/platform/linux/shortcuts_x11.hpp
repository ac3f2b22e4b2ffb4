// Global shortcuts on an X server: passive key grabs on the root window over a connection of
// our own, so the toolkit's connection and its error handling are left alone. A thread of its own
// owns the connection: it carries out registrations (the callers wait for the answer) and reads the
// key events, handing presses and releases to the handler.
//
// A combination is grabbed with and without Caps Lock and Num Lock, so those never hide it. A held
// combination counts as one press: the keyboard's repeats are not passed on as presses.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/global_shortcuts.hpp"

namespace pimu::platform::x11 {

struct Timing {
    // How long a registration waits for the X server's answer.
    std::chrono::milliseconds answer_wait{2000};
};

class X11Shortcuts final : public GlobalShortcuts {
public:
    // Connects to `display` (null: $DISPLAY). Fails when there is no X server to reach, as on a
    // Wayland session without X11 or with no display at all.
    [[nodiscard]] static std::expected<std::unique_ptr<X11Shortcuts>, std::string> open(const char* display = nullptr,
                                                                                        Timing timing = {});
    ~X11Shortcuts() override;

    void set_handler(HotkeyHandler handler) override;
    std::expected<void, std::string> register_hotkey(Hotkey hotkey) override;
    std::expected<void, std::string> unregister_hotkey(Hotkey hotkey) override;
    std::expected<void, std::string> unregister_all() override;
    bool is_registered(Hotkey hotkey) override;

    class Impl;
    explicit X11Shortcuts(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace pimu::platform::x11
