// The seven integration pollers: one task per service on the runtime's io threads, waking on a
// timer and running its fetch on the blocking pool. Between ticks a poller is only a pending timer.
// Also the two page commands of the integrations, refresh_integration and open_n8n.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"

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
// flag is set or the id is not among the active integrations (the log says when a poller stops
// or starts fetching again); otherwise it runs `fetch` on the blocking pool and waits for it. Ticks
// that fell due meanwhile follow at once, one after another.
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
