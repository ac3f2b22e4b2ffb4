#include "integrations/pollers.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/flags.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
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

constexpr std::string_view k_paused = "Pimu is paused";
constexpr std::string_view k_inactive = "its pill is not active";
constexpr std::string_view k_no_key = "its key is not stored";

// False only when the store says that a key is absent: a keyring that could not be asked may answer
// at the next tick.
bool keys_stored(const App& app, std::string_view id) {
    auto& store = secrets::app_store(app);
    for (auto name : keys_for(id))
        if (auto value = store.lookup_secret(name); value && !*value)
            return false;
    return true;
}

// A tick's work on the blocking pool, where the keyring may keep a read waiting: the keys, then the
// fetch. Resumes the awaiting task on its own executor with false when a key is not stored (nothing
// was asked).
asio::awaitable<bool> fetch_on_blocking_pool(App app, std::string_view id, Fetch fetch) {
    auto asked = std::make_shared<bool>(true);
    auto initiate = [app, id, asked, fetch = std::move(fetch)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        app.runtime().spawn_blocking([app, id, asked, fetch = std::move(fetch), shared] {
            try {
                *asked = keys_stored(app, id);
                if (*asked)
                    fetch(app);
            } catch (const std::exception& e) {
                append_log(fmt::format("integrations: a fetch failed: {}", e.what()));
            }
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { std::move (*shared)(); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
    co_return *asked;
}

// Why a tick of `id` fetches nothing, as far as the flag and the active list tell; empty when they
// let it fetch.
std::string_view tick_gate(const App& app, std::string_view id) {
    if (PAUSED.load(std::memory_order_acquire))
        return k_paused;
    if (!is_active(app, id))
        return k_inactive;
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

// Waits for the signal until the flag and the active list let the poller fetch. Its keys are looked
// at by the tick it goes on with: any command that may have stored one wakes it.
asio::awaitable<void> wait_for_gates(const App& app, std::string_view id, WakeSignal& wake) {
    do
        co_await wake.wait();
    while (!tick_gate(app, id).empty());
}

// The first tick on the grid anchor + k × period that falls at or after `now`.
std::int64_t next_tick(Waiter::Clock::time_point anchor, std::chrono::milliseconds period,
                       Waiter::Clock::time_point now) {
    if (now <= anchor)
        return 0;
    std::int64_t tick = (now - anchor) / period;
    return anchor + period * tick < now ? tick + 1 : tick;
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

std::vector<std::string_view> keys_for(std::string_view id) {
    static constexpr std::pair<std::string_view, std::string_view> keys[] = {
        {"integration_n8n", N8N_KEY},       {"integration_n8n", N8N_URL},       {"integration_vercel", VERCEL_TOKEN},
        {"integration_stripe", STRIPE_KEY}, {"integration_resend", RESEND_KEY}, {"integration_github", GITHUB_TOKEN},
        {"integration_calcom", CALCOM_KEY}, {"integration_notion", NOTION_KEY},
    };
    std::vector<std::string_view> out;
    for (const auto& [row, key] : keys)
        if (row == id)
            out.push_back(key);
    return out;
}

WakeSignal& PollerGates::signal(std::string_view id) {
    std::lock_guard lock(m_mutex);
    auto it = m_signals.find(id);
    if (it == m_signals.end())
        it = m_signals.try_emplace(std::string(id)).first;
    return it->second;
}

void PollerGates::changed() {
    std::lock_guard lock(m_mutex);
    for (auto& [id, signal] : m_signals)
        signal.signal();
}

void gates_changed(const App& app) {
    if (auto gates = app.state<PollerGates>())
        gates->changed();
}

Poller at_rate(Poller row, double rate) {
    return {row.id, divided(row.first_delay, rate), divided(row.period, rate)};
}

asio::awaitable<void> poll(App app, Poller row, Fetch fetch, Waiter& waiter) {
    if (!fetch)
        co_return;
    // Held for the task's life: the signal must outlive every wait.
    const auto gates = app.states().get_or_make<PollerGates>();
    WakeSignal& wake = gates->signal(row.id);
    co_await waiter.sleep_until(waiter.now() + row.first_delay);
    // Anchored where the first delay ended: tick k falls due at anchor + k × period, and a tick
    // that fell due during a long fetch is not skipped but runs as soon as that fetch ends.
    const auto anchor = waiter.now();
    std::optional<std::string_view> last_gate;
    for (std::int64_t tick = 0;; ++tick) {
        co_await waiter.sleep_until(anchor + row.period * tick);
        wake.forget();
        auto why = tick_gate(app, row.id);
        if (why.empty() && !co_await fetch_on_blocking_pool(app, row.id, fetch))
            why = k_no_key;
        note_gate(row.id, last_gate, why);
        if (why.empty())
            continue;
        co_await wait_for_gates(app, row.id, wake);
        tick = std::max(tick, next_tick(anchor, row.period, waiter.now()) - 1);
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
                asio::make_strand(io), [app, row, fetch, waiter]() { return poll(app, row, fetch, *waiter); },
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
