// The door of the phone link: which peers are served at all (private, loopback and link-local
// addresses only) and how many connections may be open or still waiting for their hello.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace pimu::phone_link {

namespace server {
// True for 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, ::1, fc00::/7, fe80::/10 and IPv4
// addresses of those ranges mapped into IPv6; everything else is refused.
[[nodiscard]] bool is_private_peer(const boost::asio::ip::address& address);
}  // namespace server

namespace admission {

inline constexpr std::size_t max_open = 8;
inline constexpr std::size_t max_waiting_per_address = 2;
inline constexpr std::size_t max_waiting_unknown = 4;
inline constexpr std::size_t known_addresses = 8;

// The IPv4 address an IPv4-mapped IPv6 address stands for; others unchanged.
[[nodiscard]] boost::asio::ip::address normalise(const boost::asio::ip::address& address);

class Admission;

// One admitted connection; dropping it releases its place.
class Ticket {
public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    [[nodiscard]] std::chrono::seconds hello_timeout() const { return m_timeout; }
    [[nodiscard]] const boost::asio::ip::address& address() const { return m_address; }
    // After a correct hello: the address becomes known and stops counting as waiting. Idempotent.
    void mark_authenticated();

private:
    friend class Admission;
    Ticket(std::shared_ptr<Admission> admission, boost::asio::ip::address address, bool unknown,
           std::chrono::seconds timeout);
    std::shared_ptr<Admission> m_admission;
    boost::asio::ip::address m_address;
    bool m_unknown;
    std::chrono::seconds m_timeout;
    std::mutex m_mutex;
    bool m_waiting = true;
};

class Admission : public std::enable_shared_from_this<Admission> {
public:
    // A ticket, or nothing when the connection must be refused.
    std::unique_ptr<Ticket> admit(const boost::asio::ip::address& address);

    struct Counts {
        std::size_t open = 0, waiting_unknown = 0;
        std::vector<boost::asio::ip::address> known;
    };
    [[nodiscard]] Counts counts();
    [[nodiscard]] std::size_t waiting(const boost::asio::ip::address& address);

private:
    friend class Ticket;
    void authenticated(const Ticket& ticket);
    void release(const Ticket& ticket, bool waiting);

    std::mutex m_mutex;
    std::vector<boost::asio::ip::address> m_known;  // newest first
    std::map<boost::asio::ip::address, std::size_t> m_waiting;
    std::size_t m_open = 0, m_waiting_unknown = 0;
};

}  // namespace admission
}  // namespace pimu::phone_link
