/*
 * Sorts peer addresses into local and other ranges, and counts connections from admission to
 * close. A connection enters through admit, which returns a ticket or null. It counts as open
 * until the ticket is destroyed, and as waiting until mark_authenticated or destruction, whichever
 * comes first. Where both locks are held, the ticket's is taken before the gate's.
 */
#include "phone_link/admission.hpp"

#include <algorithm>

namespace pimu::phone_link {

namespace ip = boost::asio::ip;

namespace server {

namespace {

bool private_v4(const ip::address_v4& a) {
    auto b = a.to_bytes();
    // The mask keeps the high four bits, so 172.16 to 172.31 pass: 20 & 0xF0 is 16, but 32 & 0xF0
    // is 32.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
}

}  // namespace

bool is_private_peer(const ip::address& address) {
    if (address.is_v4())
        return private_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return private_v4(ip::make_address_v4(ip::v4_mapped, v6));
    auto b = v6.to_bytes();
    return v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace server

namespace admission {

ip::address normalise(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

Ticket::Ticket(std::shared_ptr<Admission> admission, ip::address address, bool unknown, std::chrono::seconds timeout)
    : m_admission(std::move(admission)), m_address(address), m_unknown(unknown), m_timeout(timeout) {}

Ticket::~Ticket() {
    bool waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting = m_waiting;
    }
    m_admission->release(*this, waiting);
}

void Ticket::mark_authenticated() {
    std::lock_guard lock(m_mutex);
    if (!m_waiting)
        return;
    m_waiting = false;
    m_admission->authenticated(*this);
}

std::unique_ptr<Ticket> Admission::admit(const ip::address& peer) {
    // Both spellings of an IPv4 peer must share one waiting count.
    ip::address address = normalise(peer);
    std::lock_guard lock(m_mutex);
    if (m_open >= max_open)
        return nullptr;
    auto waiting = m_waiting.find(address);
    if (waiting != m_waiting.end() && waiting->second >= max_waiting_per_address)
        return nullptr;
    bool unknown = std::find(m_known.begin(), m_known.end(), address) == m_known.end();
    if (unknown && m_waiting_unknown >= max_waiting_unknown)
        return nullptr;
    // A busy gate shortens the time a newcomer gets for its handshake and hello.
    auto timeout = (m_open >= 6 || m_waiting_unknown >= 2) ? std::chrono::seconds(3) : std::chrono::seconds(10);
    // Counts change only after every refusal check, since a refused peer gets no ticket to undo
    // them.
    ++m_open;
    ++m_waiting[address];
    if (unknown)
        ++m_waiting_unknown;
    // shared_from_this needs the gate to be owned by a shared_ptr; the ticket then keeps it alive.
    return std::unique_ptr<Ticket>(new Ticket(shared_from_this(), address, unknown, timeout));
}

void Admission::authenticated(const Ticket& ticket) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_waiting.find(ticket.m_address); it != m_waiting.end() && --it->second == 0)
        m_waiting.erase(it);
    // Uses the flag fixed at admission, because another connection may have made the address known
    // since; this matches the earlier increment.
    if (ticket.m_unknown)
        --m_waiting_unknown;
    // Moves a repeat address to the front without duplicating it; a ninth address drops the one
    // authenticated longest ago.
    std::erase(m_known, ticket.m_address);
    m_known.insert(m_known.begin(), ticket.m_address);
    if (m_known.size() > known_addresses)
        m_known.resize(known_addresses);
}

void Admission::release(const Ticket& ticket, bool waiting) {
    std::lock_guard lock(m_mutex);
    --m_open;
    // An authenticated ticket has already given up its waiting place.
    if (!waiting)
        return;
    if (auto it = m_waiting.find(ticket.m_address); it != m_waiting.end() && --it->second == 0)
        m_waiting.erase(it);
    if (ticket.m_unknown)
        --m_waiting_unknown;
}

Admission::Counts Admission::counts() {
    std::lock_guard lock(m_mutex);
    return {m_open, m_waiting_unknown, m_known};
}

std::size_t Admission::waiting(const ip::address& address) {
    std::lock_guard lock(m_mutex);
    auto it = m_waiting.find(normalise(address));
    return it == m_waiting.end() ? 0 : it->second;
}

}  // namespace admission
}  // namespace pimu::phone_link
