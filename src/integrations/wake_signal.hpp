// A wake-up signal with one stored permit, for a task that sleeps on the io context: signalling while
// the task waits ends its wait at once; signalling while it does not wait stores the permit, so that
// its next wait ends at once; several signals store one permit.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class any_io_executor;
}

namespace pimu::integrations {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Any thread.
    void signal();
    // Whether a permit is stored (nobody waits and a signal came since the last wait).
    [[nodiscard]] bool has_permit() const;
    // Drops a stored permit: for a task about to look at what the signals tell of, so that only a
    // signal after that look ends its next wait.
    void forget();
    // Whether a task waits for a signal now.
    [[nodiscard]] bool waiting() const;

    // Waits `limit`, or less when signalled. The awaiting coroutine must run on a strand (or a
    // one-thread context): the wake is posted to its executor and must not overtake the start of
    // the wait.
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration limit);
    // The same wait without a limit: only a signal ends it.
    boost::asio::awaitable<void> wait();

private:
    struct Waiting;
    boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

    mutable std::mutex m_mutex;
    bool m_permit = false;
    // The wait in progress. Owned by the waiting coroutine, so that its timer goes with the io
    // context that runs it, never after.
    std::weak_ptr<Waiting> m_waiting;
};

}  // namespace pimu::integrations
