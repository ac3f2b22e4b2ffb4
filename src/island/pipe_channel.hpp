// The reply channel of one waiting permission request. Internal to the hook socket (pipe.cpp) and
// its tests: it brings in Asio, which the module's public header keeps out.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "island/pipe.hpp"

namespace pimu::pipe {

struct Received {
    enum class Kind { Reply, TimedOut, Closed };
    Kind kind = Kind::TimedOut;
    Reply reply;
};

// Holds up to 4 replies between any number of senders (any thread) and the one task that waits
// on it. That task runs on `executor`, which must be a strand (or a single-threaded context):
// senders wake it by posting there, so the timer is only ever touched from the task's strand.
class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
public:
    explicit ReplyChannel(boost::asio::any_io_executor executor);

    // Never waits: false when the channel is full or closed.
    bool try_send(Reply reply);
    // No more replies are accepted; those already queued are still received.
    void close();

    // The next reply; TimedOut after `wait`; Closed once closed and drained. Call from the strand.
    boost::asio::awaitable<Received> receive(std::chrono::steady_clock::duration wait);

private:
    void wake_locked();

    boost::asio::any_io_executor m_executor;
    boost::asio::steady_timer m_timer;
    std::mutex m_mutex;
    std::deque<Reply> m_queue;
    bool m_closed = false;
    bool m_waiting = false;
};

}  // namespace pimu::pipe
