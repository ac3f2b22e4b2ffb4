// The pet's flights: the window moves in steps along an easing curve on a thread of its own, and any
// newer flight, drag or pick-up (each moves the desktop's generation on) stops it at its next step.
// The two flight commands take the pet from the island to its spot on the desktop and back.
#pragma once

#include <chrono>
#include <future>

#include "pet/desktop.hpp"

namespace pimu::desktop {

using Ease = double (*)(double);

[[nodiscard]] double ease_in_out_cubic(double t);
// Overshoots 1 and comes back.
[[nodiscard]] double ease_out_back(double t);

inline constexpr std::chrono::milliseconds flight_time{450};
inline constexpr std::chrono::milliseconds settle_time{250};

// Moves per flight: the duration in 16 ms steps, rounded down, at least one. (The pause between
// two moves is the desktop's Timing::step, 16 ms unless a test shortens it.)
[[nodiscard]] int step_count(std::chrono::milliseconds duration);

// Starts a flight from the recorded position to `target`. The future holds true when the flight
// reached its last step while still the newest, false when it was stopped.
[[nodiscard]] std::future<bool> fly(const App& app, const std::shared_ptr<Desktop>& d, Ease ease, Point target,
                                    std::chrono::milliseconds duration);

// The two commands' bodies; each waits for its flight.
[[nodiscard]] bool fly_out(const App& app, const std::shared_ptr<Desktop>& d, bool anywhere);
[[nodiscard]] bool fly_home(const App& app, const std::shared_ptr<Desktop>& d, bool forget);

}  // namespace pimu::desktop
