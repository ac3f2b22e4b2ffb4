#include "integrations/wake_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pimu::integrations {

namespace asio = boost::asio;

struct WakeSignal::Waiting {
    explicit Waiting(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
};

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;

void WakeSignal::signal() {
    std::shared_ptr<Waiting> waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting = m_waiting.lock();
        m_waiting.reset();
        if (!waiting) {
            m_permit = true;
            return;
        }
    }
    // The timer belongs to the waiter's executor: cancelling it there keeps the timer on one thread.
    asio::post(waiting->timer.get_executor(), [waiting] { waiting->timer.cancel(); });
}

bool WakeSignal::has_permit() const {
    std::lock_guard lock(m_mutex);
    return m_permit;
}

void WakeSignal::forget() {
    std::lock_guard lock(m_mutex);
    m_permit = false;
}

bool WakeSignal::waiting() const {
    std::lock_guard lock(m_mutex);
    return !m_waiting.expired();
}

asio::awaitable<void> WakeSignal::wait(std::chrono::steady_clock::duration limit) {
    co_await wait_until(std::chrono::steady_clock::now() + limit);
}

asio::awaitable<void> WakeSignal::wait() {
    // A timer that never falls due: only a signal ends the wait.
    co_await wait_until(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<void> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    auto waiting = std::make_shared<Waiting>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(m_mutex);
        if (m_permit) {
            m_permit = false;
            co_return;
        }
        m_waiting = waiting;
    }
    waiting->timer.expires_at(deadline);
    // A cancel is the wake; either way the wait is over.
    co_await waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(m_mutex);
    if (m_waiting.lock() == waiting)
        m_waiting.reset();
}

}  // namespace pimu::integrations
