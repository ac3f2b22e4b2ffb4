// The LAN side of the phone link: the accept loop with its peer filter and admission, and the
// connection task that serves one phone over TLS (the hello, the welcome, the hub's messages and
// the phone's lines). Every connection runs on a strand of the shared io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include "phone_link/admission.hpp"
#include "phone_link/chat.hpp"
#include "phone_link/hub.hpp"
#include "phone_link/protocol.hpp"

namespace pimu::phone_link::server {

struct Timing {
    std::chrono::milliseconds wrong_hello_pause{400};
    std::chrono::milliseconds line_deadline{1'200'000};
    std::chrono::milliseconds accept_error_pause{200};
    std::chrono::milliseconds close_notify_limit{2'000};
    // How long one line may take to go out: a phone that stops reading is let go after it.
    std::chrono::milliseconds write_deadline{30'000};
    // The longest a newcomer is given for its handshake and hello: the door's own time-out (10 s, or
    // 3 s when it is busy) cut to this; tests shorten it.
    std::chrono::milliseconds hello_limit{10'000};
};

class Queue;

// Shared by the accept loop and every connection of one run of the link.
struct ServerState {
    std::string name;
    std::shared_ptr<hub::Hub> hub;
    std::function<std::uint64_t()> clock;
    SettingsView settings;
    std::shared_ptr<admission::Admission> admission = std::make_shared<admission::Admission>();
    std::shared_ptr<chat::PhoneChat> chat;  // none: phones are not offered chat
    Timing timing;

    [[nodiscard]] std::string token();
    void set_token(std::string token);

    // Every connection of this run is counted in, so that the link's stop reaches those that are
    // not subscribed yet too. Once the run is closed, the connection is closed with the same error.
    void add_connection(const std::shared_ptr<Queue>& queue);
    // Closes every connection of the run with the error, whatever its queue holds, and every
    // connection that would come after.
    void close_connections(const std::string& code, const std::string& message);

private:
    std::mutex m_token_mutex;
    std::string m_token;
    std::mutex m_connections_mutex;
    std::vector<std::weak_ptr<Queue>> m_connections;                   // guarded by m_connections_mutex
    std::optional<std::pair<std::string, std::string>> m_closed_with;  // guarded by m_connections_mutex
};

// Wall-clock milliseconds since 1970 (0 when the clock reads earlier).
[[nodiscard]] std::uint64_t now_ms();

// Accepts until the acceptor is closed: private peers only, through the admission, each served
// by serve_tls on a strand of its own. Nothing is written to a refused socket.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         std::shared_ptr<ServerState> state);

// One local-network phone, from the TLS handshake (limited by the ticket's hello time-out) to the
// close notification.
boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket, std::unique_ptr<admission::Ticket> ticket,
                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                       std::shared_ptr<ServerState> state);

// One phone across the relay: the same lines over one end of the relay client's pipe. Ends when
// the other end closes; at its own end it shuts its writing side.
boost::asio::awaitable<void> serve_relay_session(boost::asio::local::stream_protocol::socket pipe,
                                                 std::unique_ptr<admission::Ticket> ticket,
                                                 std::shared_ptr<ServerState> state);

}  // namespace pimu::phone_link::server
