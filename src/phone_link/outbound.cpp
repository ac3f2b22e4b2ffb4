#include "phone_link/outbound.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace pimu::phone_link::server {

namespace asio = boost::asio;

Queue::Queue(const asio::any_io_executor& executor) : m_ready(executor, 1), m_room(executor, 1) {}

bool Queue::try_push(Outbound item) {
    {
        std::lock_guard lock(m_mutex);
        if (m_consumer_gone || m_items.size() >= capacity)
            return false;
        m_items.push_back(std::move(item));
    }
    m_ready.try_send(boost::system::error_code{});
    return true;
}

asio::awaitable<bool> Queue::push(Outbound& item) {
    for (;;) {
        bool pushed = false, room_left = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_consumer_gone)
                co_return false;
            if (m_items.size() < capacity) {
                m_items.push_back(std::move(item));
                pushed = true;
                room_left = m_items.size() < capacity;
            }
        }
        if (!pushed) {
            co_await m_room.async_receive(asio::use_awaitable);
            continue;
        }
        m_ready.try_send(boost::system::error_code{});
        if (room_left)  // another waiting sender may use the rest
            m_room.try_send(boost::system::error_code{});
        co_return true;
    }
}

asio::awaitable<bool> Queue::pop(Outbound& out) {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_items.empty()) {
                out = std::move(m_items.front());
                m_items.pop_front();
                m_room.try_send(boost::system::error_code{});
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
    m_room.try_send(boost::system::error_code{});
    return item;
}

void Queue::close_consumer() {
    {
        std::lock_guard lock(m_mutex);
        m_consumer_gone = true;
        m_items.clear();
    }
    m_room.try_send(boost::system::error_code{});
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
    m_ready.try_send(boost::system::error_code{});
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
