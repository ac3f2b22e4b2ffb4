// A phone connection's outbound queue: at most 64 items, one consumer (the writer loop), any
// number of senders. A sender either waits for room or gives up at once (try_send); the queue
// closes for its consumer when the last sender is gone, after the items already queued.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace pimu::phone_link::server {

using SharedText = std::shared_ptr<const std::string>;
// Written as the "error" line, after which the connection closes.
struct ClosingError {
    std::string code, message;
};
using Outbound = std::variant<SharedText, ClosingError>;

[[nodiscard]] inline SharedText share(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

class Queue {
public:
    static constexpr std::size_t capacity = 64;
    explicit Queue(const boost::asio::any_io_executor& executor);

    // False when the queue is full or its consumer has gone.
    bool try_push(Outbound item);
    // Waits for room; false when the consumer has gone. The item is moved from a variable of the
    // caller's: g++ 12 destroys temporaries and by-value items of a co_await expression twice.
    boost::asio::awaitable<bool> push(Outbound& item);
    // Waits for the next item into `out`; false once every sender is gone and the queue is empty.
    // (An out-parameter: g++ 12 destroys a non-trivial value handed back by co_return twice.)
    boost::asio::awaitable<bool> pop(Outbound& out);
    // The next item when one is queued, without waiting.
    std::optional<Outbound> try_pop();
    // The consumer is gone: every push from now on is refused, waiting pushes return.
    void close_consumer();
    // Ends the connection whatever the queue holds: the items still waiting are dropped, the error
    // is the next item and every push from now on is refused. False when the consumer has gone.
    bool close_with(ClosingError error);

    void add_sender();
    void drop_sender();
    [[nodiscard]] std::size_t size();

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    class Ending;
    // Sends a wake-up unless the io_context is ending. Then the channels have dropped their waiting
    // operations but still believe they have some, and a send from a frame destroyed afterwards
    // (a reader holding a sender, say) would complete an operation that is gone.
    void wake(Signal& signal);

    std::mutex m_mutex;
    std::deque<Outbound> m_items;
    std::size_t m_senders = 0;
    bool m_consumer_gone = false;
    bool m_closing = false;  // a closing error is queued: nothing more is taken
    Signal m_ready, m_room;  // wake-ups, one pending at most
    const Ending* m_ending;
};

// One sender of a queue; copies are senders of their own.
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Queue> queue);
    Sender(const Sender& other);
    Sender& operator=(Sender other) noexcept;
    Sender(Sender&& other) noexcept = default;
    ~Sender();

    bool try_send(Outbound item) const { return m_queue && m_queue->try_push(std::move(item)); }
    // See Queue::close_with.
    bool close_with(ClosingError error) const { return m_queue && m_queue->close_with(std::move(error)); }
    // Waits for room (see Queue::push for why the item is a reference).
    boost::asio::awaitable<bool> send(Outbound& item) const;
    [[nodiscard]] explicit operator bool() const { return m_queue != nullptr; }

private:
    std::shared_ptr<Queue> m_queue;
};

}  // namespace pimu::phone_link::server
