// The pointer follower: one thread that wakes every step while the pet is out and awake or held.
// Held, it moves the pet window with the pointer and starts the drop when the left button is let go
// (read system-wide, so a release over another program counts). Sitting on the desktop, it lets the
// window take the mouse only inside the circle the pet's body fills, and tells every page where the
// pointer is, in the pet window's points, when it moved by a point or more; while the pointer is
// away from the circle it looks less often, as rarely as the pointer could reach the circle. Once a
// look finds the pointer where the last one did, the next waits for the pointer to move, a button to
// change, the window to move (a flight, a drag) or the state to change (up to the longest rest: a
// warped pointer gives no notice), so a pointer resting beside the pet costs about one look a second.
// It parks on the desktop's gate otherwise and then costs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>

#include "pet/desktop.hpp"

namespace pimu::desktop {

class Follower {
public:
    Follower(App app, std::shared_ptr<Desktop> d)
        : m_app(std::move(app)), m_desktop(std::move(d)), m_sleep(m_desktop->timing.step) {}

    // After the gate opened: the first cycle comes after one step and its report goes out even when
    // the pointer did not move.
    void wake();
    // One cycle's work (after its pause).
    void tick();
    // The pause before the next cycle: one step, or longer while the pointer is away from the circle.
    [[nodiscard]] std::chrono::milliseconds next_sleep() const { return m_sleep; }
    // Whether the last look found the pointer at rest (where the look before found it).
    [[nodiscard]] bool pointer_at_rest() const { return m_at_rest; }
    // The desktop's rest changes (Rest::changes) as the last look began.
    [[nodiscard]] std::uint64_t changes_seen() const { return m_changes_seen; }

private:
    void follow_held(Point pointer, bool left_down, Point grab, Origin origin);
    void follow_free(Point pointer);

    App m_app;
    std::shared_ptr<Desktop> m_desktop;
    Point m_last{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    std::chrono::milliseconds m_sleep;
    Point m_seen{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    bool m_at_rest = false;
    std::uint64_t m_changes_seen = 0;
};

// The thread's body: runs until `stop` is requested.
void follow_pointer(App app, std::shared_ptr<Desktop> d, std::stop_token stop);

}  // namespace pimu::desktop
