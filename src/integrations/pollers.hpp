// The seven integration pollers: one task per service on the runtime's io threads, waking on a
// timer and running its fetch on the blocking pool. Between ticks a poller is only a pending timer;
// a poller whose service is off, paused or without its key has no timer at all and waits for one of
// the commands that may change that.
// Also the two page commands of the integrations, refresh_integration and open_n8n.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "integrations/wake_signal.hpp"

namespace pimu::integrations {

using Fetch = std::function<void(const App&)>;

struct Poller {
    std::string_view id;
    std::chrono::milliseconds first_delay;
    std::chrono::milliseconds period;
};

// In the order the setup step starts them.
inline constexpr Poller POLLERS[] = {
    {"integration_n8n", std::chrono::seconds(3), std::chrono::seconds(15)},
    {"integration_vercel", std::chrono::seconds(5), std::chrono::seconds(30)},
    {"integration_stripe", std::chrono::seconds(6), std::chrono::seconds(30)},
    {"integration_resend", std::chrono::seconds(6), std::chrono::seconds(60)},
    {"integration_github", std::chrono::seconds(7), std::chrono::seconds(300)},
    {"integration_calcom", std::chrono::seconds(8), std::chrono::seconds(300)},
    {"integration_notion", std::chrono::seconds(9), std::chrono::seconds(300)},
};

// `row` on a clock `rate` times as fast as real time: its delay and period divided by it. Only tests
// ask for a rate other than 1 (app::Options::poll_clock_rate), so that minutes of polling pass in
// seconds.
[[nodiscard]] Poller at_rate(Poller row, double rate);

// The fetch of a poller row; empty for a service whose fetcher is not part of the program yet.
[[nodiscard]] Fetch fetch_for(std::string_view id);
// The keys that fetch reads; without any one of them it asks nothing.
[[nodiscard]] std::vector<std::string_view> keys_for(std::string_view id);

// What the pollers with closed gates wait on, a managed state. The paused flag, the active list and
// the keys change only through set_paused, save_settings, secret_set and secret_clear; each calls
// gates_changed once it has made its change.
class PollerGates {
public:
    // The signal of poller `id`, made on first use; it lives as long as this state.
    [[nodiscard]] WakeSignal& signal(std::string_view id);
    // Wakes every poller that waits; one that does not finds the wake stored for its next wait.
    void changed();

private:
    std::mutex m_mutex;
    std::map<std::string, WakeSignal, std::less<>> m_signals;
};

void gates_changed(const App& app);

// What a poller waits with. Production waits on the io context's steady timers; a test drives its
// own clock and releases the waits as it moves the time on.
class Waiter {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Waiter() = default;
    [[nodiscard]] virtual Clock::time_point now() const = 0;
    // Returns at once when `when` has passed.
    virtual boost::asio::awaitable<void> sleep_until(Clock::time_point when) = 0;
};

// The body of one poller task; runs until the io context stops. Sleeps `first_delay`, then ticks
// every `period` from that moment, the first tick at once. A tick does nothing while the paused
// flag is set, the id is not among the active integrations or a key of keys_for is not stored (the
// log says when a poller stops or starts fetching again); otherwise it runs `fetch` on the blocking
// pool and waits for it. Ticks that fell due meanwhile follow at once, one after another.
// A tick that did nothing leaves the poller waiting for the row's PollerGates signal instead of its
// timer: the ticks it skips meanwhile would do nothing either. Once woken with its pill on and
// Pimu running, it goes on at its next tick, where it would have been had it ticked all along.
// The task must run on a strand (the signal's rule).
boost::asio::awaitable<void> poll(App app, Poller row, Fetch fetch, Waiter& waiter);

// Starts the seven pollers on the application's io context in table order, their clock `rate` times
// as fast as real time (see at_rate); `after_github` runs right after the GitHub account poller is
// started (the GitHub tasks' place).
void start_pollers(const App& app, double rate = 1, const std::function<void()>& after_github = {});

// refresh_integration {id}: one fetch now, ignoring pause and the active list; nothing for an id
// outside the table. Blocking: a task command.
void refresh_integration(const App& app, std::string_view id);

// open_n8n: the user's n8n address to the desktop's opener, when it is a web address.
void open_n8n(const App& app);

}  // namespace pimu::integrations
