// Nudges: short unprompted notices on the island, "pimu-nudge" with the text: a low-battery warning
// while the computer runs on battery, and a heads-up shortly before a calendar event begins. One
// thread checks the battery every minute and the calendar every second minute, and only while the
// user allows both acting on the computer (agentEnabled) and nudges; otherwise it asks nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.hpp"

namespace pimu::agent::nudges {

// The decisions, free of clocks and programs.
class State {
public:
    // The battery warning when it is due: below 16 % while discharging, once until the battery is
    // back at 26 % or more or no longer discharging.
    [[nodiscard]] std::optional<std::string> battery(int percent, bool discharging);

    struct Upcoming {
        std::int64_t seconds = 0;  // until the start
        std::string title;
    };
    // The heads-ups for events starting 1 to 600 seconds from now, each title once.
    [[nodiscard]] std::vector<std::string> meetings(const std::vector<Upcoming>& events);

    [[nodiscard]] bool armed() const { return m_armed; }
    [[nodiscard]] std::size_t announced() const { return m_announced.size(); }

private:
    bool m_armed = true;
    std::set<std::string> m_announced;
};

inline constexpr std::size_t max_announced = 200;
// The calendar is read this far ahead: an event 600 s away rounds up to 10 minutes.
inline constexpr std::chrono::minutes calendar_window{11};

struct Timing {
    std::chrono::milliseconds cycle{60'000};
};

// The loop's thread, a managed state of the application; stopped and joined when dropped.
class Loop {
public:
    Loop(WeakApp app, Timing timing = {});
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Cycles run so far (each one minute apart).
    [[nodiscard]] std::uint64_t cycles() const;

private:
    void run(std::stop_token stop);
    void cycle(std::uint64_t n);

    WeakApp m_app;
    Timing m_timing;
    State m_state;  // touched by the loop's thread only
    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::uint64_t m_cycles = 0;
    std::jthread m_thread;  // last: started once everything above exists
};

// Starts the loop as the application's managed state.
void start(const App& app, Timing timing = {});

}  // namespace pimu::agent::nudges
