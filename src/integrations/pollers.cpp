#include "integrations/pollers.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/flags.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "integrations/fetchers.hpp"
#include "integrations/github.hpp"
#include "integrations/integrations.hpp"
#include "integrations/poll_clock.hpp"
#include "platform/opener.hpp"

namespace pimu::integrations {

namespace asio = boost::asio;

namespace {

// The io context's own steady timers.
class TimerWaiter final : public Waiter {
public:
    [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }
    asio::awaitable<void> sleep_until(Clock::time_point when) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, when);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// Runs `fetch` on the blocking pool and resumes the awaiting task on its own executor when it ends.
asio::awaitable<void> on_blocking_pool(App app, Fetch fetch) {
    auto initiate = [app, fetch = std::move(fetch)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        app.runtime().spawn_blocking([app, fetch = std::move(fetch), shared] {
            try {
                fetch(app);
            } catch (const std::exception& e) {
                append_log(fmt::format("integrations: a fetch failed: {}", e.what()));
            }
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { std::move (*shared)(); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

// Why a tick of `id` fetches nothing; empty when it fetches.
std::string_view tick_gate(const App& app, std::string_view id) {
    if (PAUSED.load(std::memory_order_acquire))
        return "Pimu is paused";
    if (!is_active(app, id))
        return "its pill is not active";
    return {};
}

// One log line each time a poller's ticks start or stop fetching, so that a poller gone quiet
// says why; the first tick only sets where it stands.
void note_gate(std::string_view id, std::optional<std::string_view>& last, std::string_view why) {
    if (last && *last != why)
        append_log(why.empty() ? fmt::format("integrations: {} fetches again", id)
                               : fmt::format("integrations: {} fetches nothing while {}", id, why));
    last = why;
}

}  // namespace

Fetch fetch_for(std::string_view id) {
    if (id == "integration_n8n")
        return fetch_n8n;
    if (id == "integration_vercel")
        return fetch_vercel;
    if (id == "integration_stripe")
        return fetch_stripe;
    if (id == "integration_resend")
        return fetch_resend;
    if (id == "integration_calcom")
        return fetch_calcom;
    if (id == "integration_notion")
        return fetch_notion;
    if (id == "integration_github")
        return fetch_github_account;
    return {};
}

Poller at_rate(Poller row, double rate) {
    return {row.id, divided(row.first_delay, rate), divided(row.period, rate)};
}

asio::awaitable<void> poll(App app, Poller row, Fetch fetch, Waiter& waiter) {
    co_await waiter.sleep_until(waiter.now() + row.first_delay);
    // Anchored where the first delay ended: tick k falls due at anchor + k × period, and a tick
    // that fell due during a long fetch is not skipped but runs as soon as that fetch ends.
    const auto anchor = waiter.now();
    std::optional<std::string_view> last_gate;
    for (std::int64_t tick = 0;; ++tick) {
        co_await waiter.sleep_until(anchor + row.period * tick);
        if (!fetch)
            continue;
        const auto why = tick_gate(app, row.id);
        note_gate(row.id, last_gate, why);
        if (why.empty())
            co_await on_blocking_pool(app, fetch);
    }
}

void start_pollers(const App& app, double rate, const std::function<void()>& after_github) {
    auto& io = app.runtime().io();
    for (const auto& table_row : POLLERS) {
        const auto row = at_rate(table_row, rate);
        // A task without a fetch would only tick: a service not built yet gets none.
        if (auto fetch = fetch_for(row.id)) {
            auto waiter = std::make_shared<TimerWaiter>();
            asio::co_spawn(
                io, [app, row, fetch, waiter]() { return poll(app, row, fetch, *waiter); },
                [id = row.id](std::exception_ptr e) {
                    if (!e)
                        return;
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        append_log(fmt::format("integrations: the {} poller ended: {}", id, ex.what()));
                    } catch (...) {
                    }
                });
        }
        if (row.id == "integration_github" && after_github)
            after_github();
    }
}

void refresh_integration(const App& app, std::string_view id) {
    if (id == "integration_github") {
        // The pulse is woken whatever its age; the activity only when it is stale.
        wake_pulse_now(app);
        github_refresh(app, "activity");
    }
    if (auto fetch = fetch_for(id))
        fetch(app);
}

void open_n8n(const App& app) {
    if (auto url = secret(app, "n8n-url"))
        platform::open_web_url(*url);
}

}  // namespace pimu::integrations
