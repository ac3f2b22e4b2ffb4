// Pointer activity on an X server: a waiter wakes as soon as the pointer moves or a button is
// pressed or let go anywhere on the desktop, so that a loop that follows the pointer can rest while
// it lies still instead of asking where it is dozens of times a second. Reads the input extension's
// raw events (version 2.2) over a connection of its own.
//
// Raw events come from input devices. A pointer warped by a program, or set to a spot through XTEST
// (xdotool, remote desktop servers), sends none: callers look again after their limit, and keep
// looking at their own pace while they see the pointer move.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace pimu::platform::x11 {

class PointerActivity {
public:
    // Connects to `display` (null: $DISPLAY). Fails without an X server or its input extension.
    [[nodiscard]] static std::expected<std::unique_ptr<PointerActivity>, std::string> open(
        const char* display = nullptr);
    ~PointerActivity();
    PointerActivity(const PointerActivity&) = delete;
    PointerActivity& operator=(const PointerActivity&) = delete;

    // True once the pointer moved or a button changed since this thread's previous call (at once
    // when that happened meanwhile); false when `limit` passed without it or `stop` was requested.
    // Each call may bring a token of its own: a request made for an earlier one ends no later wait.
    // Several threads may wait at once (the pet's follower and the island's watcher), each hearing
    // of every move.
    bool wait(std::chrono::milliseconds limit, std::stop_token stop);
    // Counts as activity for the current or the next wait: the pointer as a client's own surfaces
    // hear it on a Wayland desktop, where the X server sees nothing of it. Any thread.
    void wake();

    class Impl;
    explicit PointerActivity(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace pimu::platform::x11
