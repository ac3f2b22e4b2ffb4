/*
 * Serves phones over TLS on the local network or over a local pipe for the relay. accept_loop
 * filters peers, obtains a ticket and starts serve_tls on a strand of its own; serve_relay_session
 * enters with a pipe and ticket already in hand. Both call serve, which spawns read_loop and runs
 * write_loop itself. The reader checks the hello, subscribes to the hub and acts on lines, while
 * everything sent to the phone passes through the connection's Queue to the writer. When the
 * writer stops, the reader is cancelled and awaited before the stream is shut down. ServerState is
 * shared by the connections and holds the token and the list of live queues.
 */
#include "phone_link/server.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "phone_link/outbound.hpp"

namespace pimu::phone_link::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Operations awaited with this return their error as the first tuple element instead of throwing;
// plain use_awaitable throws.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string ServerState::token() {
    std::lock_guard lock(m_token_mutex);
    return m_token;
}

// After the swap the parameter holds the old token, which is overwritten before its memory is
// released.
void ServerState::set_token(std::string token) {
    std::lock_guard lock(m_token_mutex);
    m_token.swap(token);
    std::fill(token.begin(), token.end(), '\0');
}

// Registers a queue so close_connections can reach it. Once the server has been closed, a
// latecomer gets the same closing error instead of being listed.
void ServerState::add_connection(const std::shared_ptr<Queue>& queue) {
    std::unique_lock lock(m_connections_mutex);
    if (m_closed_with) {
        // Copies, not references, because they are used after the lock is released.
        auto [code, message] = *m_closed_with;
        lock.unlock();
        (void)queue->close_with(ClosingError{std::move(code), std::move(message)});
        return;
    }
    // The list holds weak pointers, so finished connections leave expired entries; dropping them
    // here keeps the list from growing with every past connection.
    std::erase_if(m_connections, [](const std::weak_ptr<Queue>& q) { return q.expired(); });
    m_connections.push_back(queue);
}

// The closing reason is set and the list taken under one lock, so a queue being added is either in
// the taken list or meets the reason in add_connection. The queues are closed after the lock is
// released.
void ServerState::close_connections(const std::string& code, const std::string& message) {
    std::vector<std::weak_ptr<Queue>> taken;
    {
        std::lock_guard lock(m_connections_mutex);
        m_closed_with.emplace(code, message);
        taken.swap(m_connections);
    }
    for (const auto& weak : taken)
        if (auto queue = weak.lock())
            (void)queue->close_with(ClosingError{code, message});
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

// When a newcomer that has not said its hello yet is let go.
Clock::time_point hello_deadline(const admission::Ticket& ticket, const ServerState& state) {
    // Counted from the call, so the TLS handshake and the wait for the hello line are each timed
    // from their own start.
    return Clock::now() + std::min<std::chrono::milliseconds>(ticket.hello_timeout(), state.timing.hello_limit);
}

// One phone's stream (TLS for a phone on the network, a pipe end for one across the relay) and
// what its two tasks (reader and writer) share; both run on its strand.
template <class Stream>
struct Connection {
    // The executor serves the queue and the channel; the remaining arguments go to the stream, a
    // socket and TLS context or just a pipe end.
    template <class... StreamArgs>
    Connection(const asio::any_io_executor& ex, StreamArgs&&... args)
        : stream(std::forward<StreamArgs>(args)...), queue(std::make_shared<Queue>(ex)), reader_done(ex, 1) {}
    Stream stream;
    std::shared_ptr<Queue> queue;
    asio::cancellation_signal abort_reader;
    // Room for one message lets the reader report its end before serve starts waiting for it.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> reader_done;
};

using TlsConnection = Connection<asio::ssl::stream<tcp::socket>>;
using PipeConnection = Connection<asio::local::stream_protocol::socket>;

// Cancels the connection's socket operations when `deadline` passes before disarm().
class Watchdog {
public:
    template <class Conn>
    Watchdog(const std::shared_ptr<Conn>& conn, Clock::time_point deadline)
        : m_timer(conn->stream.get_executor(), deadline), m_state(std::make_shared<State>()) {
        // The handler holds the connection and the shared state, so both outlive a Watchdog
        // destroyed before the handler runs. The disarmed flag is needed besides the error code: a
        // timer that has already expired can have its handler queued without an error, and
        // cancel() no longer stops it.
        m_timer.async_wait([conn, state = m_state](boost::system::error_code ec) {
            if (!ec && !state->disarmed) {
                state->fired = true;
                boost::system::error_code ignored;
                // Cancels whatever is pending on the socket, including the other task's operation,
                // but does not close it.
                conn->stream.lowest_layer().cancel(ignored);
            }
        });
    }
    ~Watchdog() { disarm(); }
    // Returns whether the deadline had already fired, which lets the caller tell a timeout from
    // another stream error. The flags are plain bools, so this must run on the connection's
    // strand, like the timer's handler.
    bool disarm() {
        m_state->disarmed = true;
        m_timer.cancel();
        return m_state->fired;
    }

private:
    struct State {
        bool disarmed = false, fired = false;
    };
    asio::steady_timer m_timer;
    std::shared_ptr<State> m_state;
};

enum class ReadResult { Line, End, TooLong, Deadline };

// Returns the next line, reading from the stream only when the splitter has none ready. One chunk
// may carry several lines, and the later ones are then served without another read. The deadline
// covers the whole line, so bytes trickling in do not extend it.
template <class Conn>
asio::awaitable<ReadResult> read_line(const std::shared_ptr<Conn>& conn, LineSplitter& lines, std::string& line,
                                      Clock::time_point deadline) {
    std::array<char, 8192> chunk{};
    for (;;) {
        switch (lines.next(line, false)) {
            case LineStatus::Line:
                co_return ReadResult::Line;
            case LineStatus::TooLong:
                co_return ReadResult::TooLong;
            default:
                break;
        }
        if (Clock::now() >= deadline)
            co_return ReadResult::Deadline;
        Watchdog watchdog(conn, deadline);
        auto read = co_await conn->stream.async_read_some(asio::buffer(chunk), use_tuple);
        bool expired = watchdog.disarm();
        auto n = std::get<1>(read);
        if (std::get<0>(read)) {
            if (expired)
                co_return ReadResult::Deadline;
            // At the end of the stream only an overlong remainder is reported; any other status,
            // even a line, counts as End.
            co_return lines.next(line, true) == LineStatus::TooLong ? ReadResult::TooLong : ReadResult::End;
        }
        lines.feed(std::string_view(chunk.data(), n));
    }
}

// Gives empty text for anything without a string "type", which matches no branch in serve_lines
// and is therefore ignored.
std::string type_of(const json::Json& message) {
    if (!message.is_object())
        return {};
    auto t = message.find("type");
    return t != message.end() && t->is_string() ? t->get<std::string>() : std::string{};
}

// A missing field or one of another type reads as empty text, so a malformed message does not
// throw here.
std::string text_field(const json::Json& message, const char* key) {
    auto v = message.find(key);
    return v != message.end() && v->is_string() ? v->get<std::string>() : std::string{};
}

// Queues the closing error with a waiting send.
asio::awaitable<void> close_with(const Sender& sender, const char* code, const char* message) {
    // The writer stops after writing a ClosingError, so callers just return after this.
    Outbound error = ClosingError{code, message};
    co_await sender.send(error);
}

// Handles lines after the hello until the stream ends, a line is late or too long, or the phone
// says "bye". "ping" and "decision" need no capability; the other types are acted on only when the
// hello was granted theirs.
template <class Conn>
asio::awaitable<void> serve_lines(std::shared_ptr<Conn> conn, LineSplitter& lines, const Sender& sender,
                                  ServerState& state, const hub::Subscription& sub, const Granted& granted) {
    std::string line;
    for (;;) {
        // The deadline starts afresh for each line, so a phone with nothing to say must still send
        // something, such as a ping, within line_deadline.
        auto read = co_await read_line(conn, lines, line, Clock::now() + state.timing.line_deadline);
        if (read == ReadResult::TooLong)
            co_await close_with(sender, "protocol", "line too long");
        if (read != ReadResult::Line)
            co_return;
        auto message = json::parse(line);
        // The closed flag is tested after the read, so a line that arrives once the subscription
        // is closed is not acted on.
        if (!message || sub.closed->load())
            co_return;
        std::string type = type_of(*message);
        if (type == "bye")
            co_return;
        if (type == "ping") {
            Outbound pong = share(R"({"type":"pong"})");
            co_await sender.send(pong);
        } else if (type == "decision") {
            state.hub->decide(text_field(*message, "fingerprint"), text_field(*message, "decision"), state.clock());
        } else if (type == "answer" && granted.grant.answers) {
            auto picks = message->find("picks");
            // Missing or unparsable picks drop the answer without a reply.
            if (auto parsed = picks != message->end() ? parse_picks(*picks) : std::nullopt)
                state.hub->answer(text_field(*message, "fingerprint"), *parsed, state.clock());
        } else if (type == "getDiff" && granted.grant.diffs) {
            if (auto request = parse_diff_request(*message))
                state.hub->request_diff(sub.clientId, request->pillId, request->fileId, state.clock());
        } else if (type.starts_with("chat") && granted.chat) {
            // Relies on grant_caps setting chat only when chat_on was true, since state.chat may
            // be null.
            state.chat->dispatch(sub.clientId, sender, *message, state.clock());
        }
        // Anything else (unknown, or without its capability) is ignored.
    }
}

// Takes the connection from the hello to its end. It owns the ticket, which is released when this
// coroutine finishes.
template <class Conn>
asio::awaitable<void> read_loop(std::shared_ptr<Conn> conn, std::unique_ptr<admission::Ticket> ticket, Sender sender,
                                std::shared_ptr<ServerState> state) {
    // Shared with serve_lines, so lines that arrived in the same chunk as the hello are not lost.
    LineSplitter lines;
    std::string line;
    auto first = co_await read_line(conn, lines, line, hello_deadline(*ticket, *state));
    if (first == ReadResult::TooLong)
        co_await close_with(sender, "protocol", "line too long");
    if (first != ReadResult::Line)
        co_return;
    std::string token = state->token();
    Hello hello = check_hello(line, token);
    // The local token copy and the line that may carry the phone's token are overwritten as soon
    // as the check is done.
    std::fill(token.begin(), token.end(), '\0');
    std::fill(line.begin(), line.end(), '\0');
    // A first line that is not a hello ends the reader without an error message.
    if (!hello.is_hello)
        co_return;
    if (!hello.correct) {
        // The pause makes guessing slow; it holds no lock.
        asio::steady_timer pause(conn->stream.get_executor(), state->timing.wrong_hello_pause);
        // If serve cancels the reader during the pause, this wait throws and the error below is
        // not queued.
        co_await pause.async_wait(asio::use_awaitable);
        co_await close_with(sender, "auth", "bad token or version");
        co_return;
    }
    ticket->mark_authenticated();
    // The chat backend is asked only when the phone listed "chat".
    bool chat_on = state->chat && caps_contains(hello.message, "chat") && state->chat->enabled();
    Granted granted = grant_caps(hello.message, state->settings, chat_on);
    // Sent before subscribing, so the welcome is queued ahead of anything the hub sends; if it
    // cannot be sent, no subscription is made.
    Outbound welcome = share(welcome_message(state->name, granted));
    if (!co_await sender.send(welcome))
        co_return;
    hub::Subscription sub = state->hub->subscribe(state->clock(), sender, granted.grant);
    // However the reader ends: out of the hub, and its running phone answer stopped.
    struct Leave {
        ServerState& state;
        std::uint64_t id;
        bool chat;
        ~Leave() {
            state.hub->unsubscribe(id);
            if (chat)
                state.chat->cancel(id);
        }
    } leave{*state, sub.clientId, granted.chat};
    co_await serve_lines(conn, lines, sender, *state, sub, granted);
}

// The line an item is written as, and whether the connection closes after it.
std::pair<std::string, bool> line_of(const Outbound& item) {
    if (const auto* error = std::get_if<ClosingError>(&item))
        return {error_message(error->code, error->message) + "\n", true};
    return {*std::get<SharedText>(item) + "\n", false};
}

// The only place that writes lines to the stream, so lines never interleave. It stops when the
// queue is closed, a write fails or times out, or a closing error has been written.
template <class Conn>
asio::awaitable<void> write_loop(const std::shared_ptr<Conn>& conn, std::chrono::milliseconds write_deadline) {
    for (;;) {
        Outbound item;
        if (!co_await conn->queue->pop(item))
            co_return;
        auto line = line_of(item);
        // The line has its own copy of the text, so the shared one is let go before a write that
        // may be slow.
        item = SharedText{};
        // A phone that stops reading would hold the stream and its queue for good.
        Watchdog watchdog(conn, Clock::now() + write_deadline);
        auto written = co_await asio::async_write(conn->stream, asio::buffer(line.first), use_tuple);
        // disarm() comes first so the timer is stopped whichever condition holds.
        if (watchdog.disarm() || std::get<0>(written) || line.second)
            co_return;
    }
}

// The reader and the writer of an established stream, until the writer stops (the queue closed
// or an error line written); then the reader is stopped and awaited.
template <class Conn>
asio::awaitable<void> serve(std::shared_ptr<Conn> conn, std::unique_ptr<admission::Ticket> ticket,
                            std::shared_ptr<ServerState> state) {
    // Registered before the hello, so close_connections also reaches phones that have not
    // identified themselves yet. If the server is already closed, the writer finds the closing
    // error in the queue.
    state->add_connection(conn->queue);
    auto ex = co_await asio::this_coro::executor;
    // The completion handler runs whether read_loop returns or throws, so reader_done is signalled
    // either way and the exception goes no further.
    asio::co_spawn(ex, read_loop(conn, std::move(ticket), Sender(conn->queue), state),
                   asio::bind_cancellation_slot(conn->abort_reader.slot(), [conn](const std::exception_ptr&) {
                       conn->reader_done.try_send(boost::system::error_code{});
                   }));
    co_await write_loop(conn, state->timing.write_deadline);
    // Nothing will pop from the queue any more, so its consumer side is closed before the reader
    // is stopped. The signal cancels what the coroutine is waiting for, and the socket cancel ends
    // a pending stream operation.
    conn->queue->close_consumer();
    conn->abort_reader.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    conn->stream.lowest_layer().cancel(ignored);
    // Waiting here means the caller can shut the stream down with no reader still using it.
    co_await conn->reader_done.async_receive(use_tuple);
}

}  // namespace

asio::awaitable<void> serve_tls(tcp::socket socket, std::unique_ptr<admission::Ticket> ticket,
                                std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<ServerState> state) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<TlsConnection>(ex, std::move(socket), *tls);
    {
        // The inner scope ends this deadline with the handshake; otherwise it would later cancel
        // reads and writes of the running session.
        Watchdog watchdog(conn, hello_deadline(*ticket, *state));
        auto shaken = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (std::get<0>(shaken))
            co_return;  // the socket is dropped, the ticket released, nothing written
    }
    co_await serve(conn, std::move(ticket), state);
    // async_shutdown sends the TLS close notice and waits for the phone's, so a phone that does
    // not answer is cut off at close_notify_limit.
    Watchdog watchdog(conn, Clock::now() + state->timing.close_notify_limit);
    co_await conn->stream.async_shutdown(use_tuple);
}

// Needs no handshake, since the pipe carries plain lines; the hello is still required, because
// serve runs the same read_loop.
asio::awaitable<void> serve_relay_session(asio::local::stream_protocol::socket pipe,
                                          std::unique_ptr<admission::Ticket> ticket,
                                          std::shared_ptr<ServerState> state) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<PipeConnection>(ex, std::move(pipe));
    co_await serve(conn, std::move(ticket), state);
    boost::system::error_code ignored;
    // Closing the sending side lets the other end read the remaining lines and then an end of
    // file.
    conn->stream.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<ServerState> state) {
    for (;;) {
        // The accepted socket takes this strand as its executor, so one connection's handlers do
        // not run at the same time while different connections can.
        auto strand = asio::make_strand(acceptor->get_executor());
        auto accepted = co_await acceptor->async_accept(strand, use_tuple);
        // Closing the acceptor is how the loop is stopped. This is tested before the error,
        // because the aborted accept also reports one and would otherwise be retried.
        if (!acceptor->is_open())
            co_return;
        auto socket = std::move(std::get<1>(accepted));
        if (std::get<0>(accepted)) {
            // An error such as running out of file descriptors would likely return at once, so
            // without the pause the loop would spin.
            asio::steady_timer pause(acceptor->get_executor(), state->timing.accept_error_pause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        boost::system::error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error);
        // The peer address cannot be read when the phone has already gone, and that counts as a
        // refusal.
        if (peer_error || !is_private_peer(peer.address()))
            continue;  // the socket closes as it goes out of scope
        auto ticket = state->admission->admit(peer.address());
        // Without a ticket the socket is dropped before any TLS work and nothing is written.
        if (!ticket)
            continue;
        // The empty handler swallows an exception from one connection, so the loop and the other
        // phones go on.
        asio::co_spawn(strand, serve_tls(std::move(socket), std::move(ticket), tls, state),
                       [](const std::exception_ptr&) {});
    }
}

}  // namespace pimu::phone_link::server
