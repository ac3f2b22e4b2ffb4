/*
 * Runs a background thread that waits one cycle, samples the battery and, on odd cycles, the
 * calendar, and sends the notices State returns to the island. State remembers what was announced,
 * so a lasting condition does not bring a notice every cycle. The application owns the loop, so
 * the loop holds it weakly and locks it for one cycle at a time.
 */
#include "agent/nudges.hpp"

#include <ctime>

#include <fmt/format.h>
#include <pthread.h>

#include "core/settings.hpp"
#include "pages/events.hpp"
#include "platform/calendar.hpp"
#include "platform/computer.hpp"

namespace pimu::agent::nudges {

std::optional<std::string> State::battery(int percent, bool discharging) {
    // The gap between 16 and 26 keeps a level hovering near the limit from warning repeatedly: 15
    // warns and disarms, 17 and then 15 stay silent, and 26 arms it again.
    if (!discharging || percent >= 26) {
        m_armed = true;
        return std::nullopt;
    }
    if (percent >= 16 || !m_armed)
        return std::nullopt;
    m_armed = false;
    return fmt::format("Battery at {}%. Plug in soon so you don't lose your work.", percent);
}

std::vector<std::string> State::meetings(const std::vector<Upcoming>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // Whole minutes, rounded up; the division truncates toward zero for past starts.
        std::int64_t minutes = (e.seconds + 59) / 60;
        // 600 seconds gives 659 / 60 = 10 and passes; 601 gives 11 and is left for a later check;
        // a start 30 seconds ago gives 0 and is left out.
        if (minutes < 1 || minutes > 10 || m_announced.contains(e.title))
            continue;
        m_announced.insert(e.title);
        out.push_back(minutes == 1 ? fmt::format("“{}” is starting now.", e.title)
                                   : fmt::format("“{}” starts in {} minutes.", e.title, minutes));
    }
    // Keeps the set from growing without end: past 200 titles it starts over, and earlier ones
    // count as new.
    if (m_announced.size() > max_announced)
        m_announced.clear();
    return out;
}

Loop::Loop(WeakApp app, Timing timing) : m_app(std::move(app)), m_timing(timing) {
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

Loop::~Loop() {
    // Wakes the wait at once; the thread's destructor then joins it.
    m_thread.request_stop();
}

std::uint64_t Loop::cycles() const {
    std::lock_guard lock(m_mutex);
    return m_cycles;
}

void Loop::run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "pimu-nudges");
    for (std::uint64_t n = 0;; ++n) {
        {
            // The predicate is always false, so only the timeout or a stop ends the wait; a stop
            // requested during a cycle is noticed here at once.
            std::unique_lock lock(m_mutex);
            (void)m_wake.wait_for(lock, stop, m_timing.cycle, [] { return false; });
            if (stop.stop_requested())
                return;
        }
        cycle(n);
        // Counted after the work, so a reader who sees n + 1 knows cycle n has finished.
        std::lock_guard lock(m_mutex);
        m_cycles = n + 1;
    }
}

void Loop::cycle(std::uint64_t n) {
    auto app = m_app.lock();
    if (!app)
        return;
    // Read afresh every minute; while either is off nothing is asked of the computer.
    auto settings = settings::load_settings();
    if (!settings.agentEnabled || !settings.nudges)
        return;
    if (auto computer = app->state<platform::Computer>()) {
        auto power = computer->power();
        if (power.battery)
            if (auto notice = m_state.battery(power.battery->percent, power.battery->state == "discharging"))
                island::emit_to_island(app->shell(), "pimu-nudge", std::move(*notice));
    }
    // Counting starts at 0, so the first calendar check comes on the second cycle.
    if (n % 2 == 0)
        return;
    auto calendar = app->state<platform::Calendar>();
    if (!calendar)
        return;
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    auto window = std::chrono::duration_cast<std::chrono::seconds>(calendar_window).count();
    // A calendar that fails this time is asked again in two minutes; nothing is shown.
    auto events = calendar->events(now, now + window);
    if (!events)
        return;
    std::vector<State::Upcoming> upcoming;
    for (const auto& e : *events)
        upcoming.push_back({e.start - now, e.title});
    for (auto& notice : m_state.meetings(upcoming))
        island::emit_to_island(app->shell(), "pimu-nudge", std::move(notice));
}

void start(const App& app, Timing timing) {
    app.states().manage(std::make_shared<Loop>(app.weak(), timing));
}

}  // namespace pimu::agent::nudges
