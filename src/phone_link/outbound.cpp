/*
 * A bounded queue that carries outbound items from any number of Senders to a consumer. The mutex
 * guards the items and flags, while the channels m_ready and m_room only tell a waiting coroutine
 * to look again, so push and pop check the state anew after each wait. The consumer's side ends
 * once the last Sender is gone and the items are drained; close_consumer and close_with end the
 * senders' side.
 */
#include "phone_link/outbound.hpp"

#include <atomic>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pimu::phone_link::server {

namespace asio = boost::asio;

// Marks the io_context's end. Services shut down newest first, and this one is made after the
// channels' service, so the mark is set before the channels drop their waiting operations.
class Queue::Ending : public asio::execution_context::service {
public:
    using key_type = Ending;
    static inline asio::execution_context::id id;
    explicit Ending(asio::execution_context& context) : service(context) {}
    [[nodiscard]] bool ended() const { return m_ended.load(std::memory_order_acquire); }

private:
    void shutdown() override { m_ended.store(true, std::memory_order_release); }
    std::atomic<bool> m_ended{false};
};

// The channels must be constructed before use_service first makes Ending, or Ending would be the
// older service and shut down too late.
Queue::Queue(const asio::any_io_executor& executor)
    : m_ready(executor, 1),
      m_room(executor, 1),
      m_ending(&asio::use_service<Ending>(asio::query(executor, asio::execution::context))) {}

// A failed try_send is ignored: the slot then already holds a signal, and one is enough to make a
// waiter look again.
void Queue::wake(Signal& signal) {
    if (!m_ending->ended())
        signal.try_send(boost::system::error_code{});
}

bool Queue::try_push(Outbound item) {
    {
        std::lock_guard lock(m_mutex);
        if (m_consumer_gone || m_closing || m_items.size() >= capacity)
            return false;
        m_items.push_back(std::move(item));
    }
    wake(m_ready);
    return true;
}

// Moves from `item` only when there is room, so after false the caller still has it.
asio::awaitable<bool> Queue::push(Outbound& item) {
    for (;;) {
        bool pushed = false, room_left = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_consumer_gone || m_closing) {
                wake(m_room);  // the next waiting push sees it too
                co_return false;
            }
            if (m_items.size() < capacity) {
                m_items.push_back(std::move(item));
                pushed = true;
                // m_room holds a single signal, so two pops may leave just one for two waiting
                // pushes; the push that gets in passes it on.
                room_left = m_items.size() < capacity;
            }
        }
        if (!pushed) {
            // The wait lies outside the lock's scope, so pop can take the mutex and make room.
            co_await m_room.async_receive(asio::use_awaitable);
            continue;
        }
        wake(m_ready);
        if (room_left)  // another waiting sender may use the rest
            wake(m_room);
        co_return true;
    }
}

asio::awaitable<bool> Queue::pop(Outbound& out) {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            // Items are checked before senders, so what was queued before the last Sender went is
            // still delivered.
            if (!m_items.empty()) {
                out = std::move(m_items.front());
                m_items.pop_front();
                wake(m_room);
                co_return true;
            }
            if (m_senders == 0)
                co_return false;
        }
        co_await m_ready.async_receive(asio::use_awaitable);
    }
}

std::optional<Outbound> Queue::try_pop() {
    std::lock_guard lock(m_mutex);
    if (m_items.empty())
        return std::nullopt;
    Outbound item = std::move(m_items.front());
    m_items.pop_front();
    wake(m_room);
    return item;
}

void Queue::close_consumer() {
    {
        std::lock_guard lock(m_mutex);
        m_consumer_gone = true;
        m_items.clear();
    }
    wake(m_room);
}

bool Queue::close_with(ClosingError error) {
    {
        std::lock_guard lock(m_mutex);
        if (m_consumer_gone)
            return false;
        // Clearing first makes the error fit even into a full queue, and m_closing keeps later
        // pushes from following it.
        m_items.clear();
        m_items.emplace_back(std::move(error));
        m_closing = true;
    }
    wake(m_ready);
    wake(m_room);  // waiting pushes see the refusal
    return true;
}

void Queue::add_sender() {
    std::lock_guard lock(m_mutex);
    ++m_senders;
}

void Queue::drop_sender() {
    {
        std::lock_guard lock(m_mutex);
        if (--m_senders > 0)
            return;
    }
    // Wakes a waiting pop so that it sees there are no senders left and returns false.
    wake(m_ready);
}

std::size_t Queue::size() {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

Sender::Sender(std::shared_ptr<Queue> queue) : m_queue(std::move(queue)) {
    if (m_queue)
        m_queue->add_sender();
}

Sender::Sender(const Sender& other) : m_queue(other.m_queue) {
    if (m_queue)
        m_queue->add_sender();
}

// The by-value parameter already holds its own count; after the swap its destructor gives up the
// old queue's.
Sender& Sender::operator=(Sender other) noexcept {
    std::swap(m_queue, other.m_queue);
    return *this;
}

Sender::~Sender() {
    if (m_queue)
        m_queue->drop_sender();
}

asio::awaitable<bool> Sender::send(Outbound& item) const {
    if (!m_queue)
        co_return false;
    co_return co_await m_queue->push(item);
}

}  // namespace pimu::phone_link::server
