/*
 * Keeps an outgoing WebSocket to a relay open and bridges one encrypted phone session at a time to
 * the local connection task. run() repeats attempt() until it is stopped, and Backoff turns each
 * outcome into a shown state and a pause. Within a connection, reader, keep_alive and writer share
 * one strand: an init message creates session keys and a local socket pair, incoming frames are
 * opened and written to the pipe as lines, and pipe_reader seals the lines that come back.
 * Outgoing messages go through one channel to the writer. The first loop to fail fixes the outcome
 * and shuts down the others.
 */
#include "phone_link/relay_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/text.hpp"
#include "phone_link/protocol.hpp"
#include "phone_link/relay_crypto.hpp"
#include "phone_link/server.hpp"

namespace pimu::phone_link::relay_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Makes each awaited operation return its error code as part of a tuple instead of throwing, so
// the loops can end in an orderly way.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Limit for one incoming message. A larger one makes the read fail, which ends the connection as
// Lost.
constexpr std::size_t k_max_message = 67'024;
// Half of this, 66,000 bytes, is asked for each socket buffer of the pipe, slightly more than one
// line of max_line (65,536) bytes.
constexpr std::size_t k_pipe_bytes = 132'000;
constexpr std::size_t k_pipe_read = 8'192;
// Every relay session presents this one address (documentation block) to the admission.
constexpr const char* k_relay_peer = "192.0.2.255";

// Returns the state to show and the wait before the next attempt. Unreachable waits for the stored
// back-off as it stands: with 1 s stored and a maximum of 8 s, repeated failures wait 1, 2, 4, 8
// and 8 s. Refused, TooMany and RoomTaken wait for the flat refused_wait instead.
std::pair<RelayState, milliseconds> Backoff::after(Outcome outcome, milliseconds attempt) {
    std::pair<RelayState, milliseconds> out{RelayState::Unreachable, m_current};
    switch (outcome) {
        case Outcome::Refused:
            out = {RelayState::AccessRefused, m_timing.refused_wait};
            break;
        case Outcome::TooMany:
            out = {RelayState::TooMany, m_timing.refused_wait};
            break;
        case Outcome::RoomTaken:
            out = {RelayState::RoomTaken, m_timing.refused_wait};
            break;
        case Outcome::Lost:
            // attempt is the whole time since connecting began. Only a connection that lasted
            // longer than steady_after resets the back-off, so a relay that accepts and soon drops
            // the link still meets growing waits.
            if (attempt > m_timing.steady_after)
                m_current = m_timing.backoff_first;
            out.second = m_current;
            break;
        case Outcome::Unreachable:
            break;
    }
    // Every wait doubles the stored back-off, the flat ones too.
    m_current = std::min(m_current * 2, m_timing.backoff_max);
    return out;
}

// The reason text goes before the code, so 1008 with "access key changed" gives Refused, while
// 1008 with an unknown reason gives RoomTaken. A closure without a code and with an unknown reason
// is Lost.
Outcome close_outcome(std::optional<std::uint16_t> code, std::string_view reason) {
    if (reason == "access key changed")
        return Outcome::Refused;
    if (reason == "replaced" || reason == "join proof")
        return Outcome::RoomTaken;
    if (code && *code == 1008)
        return Outcome::RoomTaken;
    return Outcome::Lost;
}

// The part shared by the handle and the running coroutine. stopped is atomic because
// stop_relay_task sets it from the caller's thread; signal and close_current are used on the
// strand.
class RelayTask {
public:
    explicit RelayTask(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> stopped = false;
    // Drops the current connection's socket; set while one is open (on the strand only).
    std::function<void()> close_current;
};

namespace {

struct Task {
    RelayAddress address;
    RelayConfig config;
    std::shared_ptr<server::ServerState> state;
    Options options;
    std::shared_ptr<StateCell> cell;
    std::shared_ptr<RelayTask> control;
};

// Derives a value from the room key under the label "join", so the relay gets this proof and not
// the key itself. The raw bytes are wiped once they are encoded.
std::string join_proof(const RelayConfig& config) {
    auto proof = relay_crypto::derive_key(
        std::span<const unsigned char, relay_crypto::key_size>(config.room_key.bytes().data(), relay_crypto::key_size),
        "join");
    std::string text = base64url_encode(proof);
    relay_crypto::wipe(proof);
    return text;
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
}

// What the relay client sends: a text message ("ping") or a binary one (accept, data frame).
struct Out {
    bool binary = true;
    std::vector<unsigned char> bytes;
};
using OutChannel = asio::experimental::channel<void(boost::system::error_code, Out)>;

// One phone's encrypted session. linked turns true with the first frame that opens, and id tells
// this session from a later one when a coroutine resumes after a wait.
struct Session {
    relay_crypto::SessionKeys keys;
    std::uint64_t id = 0;
    bool linked = false;
    std::shared_ptr<asio::local::stream_protocol::socket> pipe;
};

// One open WebSocket and everything its three loops (reader, keep-alive, writer) share; all run
// on the task's strand.
template <class Ws>
struct Connection : std::enable_shared_from_this<Connection<Ws>> {
    // The parameter ws has been moved from by the time the other members are built, so they take
    // the executor through this->ws. That needs ws to stay declared before out, keepalive and
    // done.
    Connection(std::shared_ptr<Task> task, std::unique_ptr<Ws> ws)
        : task(std::move(task)),
          ws(std::move(ws)),
          out(this->ws->get_executor(), 1),
          keepalive(this->ws->get_executor()),
          done(this->ws->get_executor(), 1) {}

    std::shared_ptr<Task> task;
    std::unique_ptr<Ws> ws;
    // Holds one waiting message. Further senders are suspended until the writer takes it, so a
    // slow relay slows the senders down instead of filling memory.
    OutChannel out;
    asio::steady_timer keepalive;
    asio::experimental::channel<void(boost::system::error_code)> done;
    int running = 0;
    Clock::time_point last_received = Clock::now();
    std::uint32_t bad_inits = 0;
    std::optional<Clock::time_point> ignore_inits_until;
    std::optional<Session> session;
    std::uint64_t sessions = 0;
    // Empty while the connection is live. Once set it keeps its first value, and the loops also
    // read it as the sign to end.
    std::optional<Outcome> outcome;

    void set_state(RelayState state) { task->cell->set(state); }

    void end_session() {
        if (!session)
            return;
        boost::system::error_code ignored;
        session->pipe->close(ignored);  // the connection task reads the end and finishes
        session.reset();                // the keys are wiped with it
    }
    // For coroutines that may resume late. If session 1 was replaced by session 2, the old pipe
    // reader's end_session(1) finds another id and leaves session 2 alone.
    void end_session(std::uint64_t id) {
        if (session && session->id == id) {
            end_session();
            set_state(RelayState::Waiting);
        }
    }
    // The first loop to end decides the outcome; the others are stopped.
    void finish(Outcome o) {
        // Shutting down makes the other loops fail as well, and their calls arrive here later.
        // Keeping the first outcome stops a Refused from being overwritten by the Lost that
        // follows from it.
        if (!outcome)
            outcome = o;
        shut();
    }
    // May run more than once, from finish() and again when run() ends, so each step must tolerate
    // being repeated. The socket is closed directly, without a WebSocket closing handshake.
    void shut() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).close(ignored);
        keepalive.cancel();
        out.close();
        end_session();
    }

    const std::string& room_id() const { return task->config.room_id; }
    // The span has a fixed size and doesn't check it, so the configured room key must hold at
    // least key_size bytes.
    std::span<const unsigned char, relay_crypto::key_size> room_key() const {
        return std::span<const unsigned char, relay_crypto::key_size>(task->config.room_key.bytes().data(),
                                                                      relay_crypto::key_size);
    }

    // False once the connection is ending. The item is moved from the caller's variable: g++ 12
    // destroys temporaries of a co_await expression twice.
    asio::awaitable<bool> send(Out& item) {
        auto [ec] = co_await out.async_send(boost::system::error_code{}, std::move(item), use_tuple);
        co_return !ec;
    }

    // The only place that writes to the WebSocket, because the stream allows just one write at a
    // time. It ends without an outcome when shut() has closed the channel.
    asio::awaitable<void> writer() {
        for (;;) {
            auto [ec, item] = co_await out.async_receive(use_tuple);
            if (ec)
                co_return;
            // The message type is a setting of the stream that stays until it is changed, so it is
            // set before each write.
            ws->binary(item.binary);
            auto [written, n] = co_await ws->async_write(asio::buffer(item.bytes), use_tuple);
            (void)n;
            if (written) {
                finish(Outcome::Lost);
                co_return;
            }
        }
    }

    // The silence is judged once per round, before the next ping. With a keepalive of 20 s and a
    // silence limit of 50 s, a relay last heard at 0 s passes at 20 and 40 s and is given up at 60
    // s.
    asio::awaitable<void> keep_alive() {
        const auto& t = task->options.timing;
        for (;;) {
            if (Clock::now() - last_received > t.silence) {
                finish(Outcome::Lost);
                co_return;
            }
            Out ping{false, {'p', 'i', 'n', 'g'}};
            if (!co_await send(ping))
                co_return;
            keepalive.expires_after(t.keepalive);
            auto [ec] = co_await keepalive.async_wait(use_tuple);
            // Cancelling doesn't recall a wait that has already expired, so the outcome is tested
            // as well as the error.
            if (ec || outcome)
                co_return;
        }
    }

    asio::awaitable<void> reader() {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
            if (ec) {
                if (ec == websocket::error::closed) {
                    const auto& reason = ws->reason();
                    std::optional<std::uint16_t> code;
                    // A closure without a status code is passed on as no code, which leaves the
                    // decision to the reason text.
                    if (reason.code != websocket::close_code::none)
                        code = static_cast<std::uint16_t>(reason.code);
                    finish(close_outcome(code, std::string_view(reason.reason.data(), reason.reason.size())));
                } else {
                    finish(Outcome::Lost);
                }
                co_return;
            }
            last_received = Clock::now();
            auto data = buffer.cdata();
            // The read appends to whatever the buffer holds. The message is copied out and the
            // buffer emptied, or the next message would arrive joined to this one.
            std::vector<unsigned char> message(static_cast<const unsigned char*>(data.data()),
                                               static_cast<const unsigned char*>(data.data()) + data.size());
            buffer.consume(buffer.size());
            if (ws->got_text()) {
                std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
                // The text is searched for the quoted word and not parsed. Without a session there
                // is nothing to end, so the message is then ignored.
                if (text.find("\"offline\"") != std::string_view::npos && session) {
                    end_session();
                    set_state(RelayState::Waiting);
                }
            } else if (message.size() >= 2 && message[1] == 1) {
                // A second byte of 1 marks an init. It is tested before the session, so a phone
                // can start over while an old session still exists.
                co_await on_init(message);
            } else if (!session) {
                count_bad_init();
            } else {
                co_await on_frame(message);
            }
            // Another loop may have ended the connection while this one was handling the message.
            if (outcome)
                co_return;
        }
    }

    // Counts failed inits and binary messages that arrive without a session. The first two are
    // tolerated; the third resets the counter and starts a pause in which on_init ignores inits,
    // even good ones. A good init outside the pause sets the count back to 0.
    void count_bad_init() {
        if (++bad_inits > 2) {
            bad_inits = 0;
            ignore_inits_until = Clock::now() + task->options.timing.init_pause;
        }
    }

    asio::awaitable<void> on_init(const std::vector<unsigned char>& init) {
        if (ignore_inits_until && Clock::now() < *ignore_inits_until)
            co_return;
        // The init is verified before the current session is touched, so a bad one can't end a
        // session that works.
        auto accepted = relay_crypto::respond(room_key(), room_id(), init, relay_crypto::random_nonce());
        if (!accepted) {
            count_bad_init();
            co_return;
        }
        bad_inits = 0;
        end_session();
        // Relay sessions need a ticket from the same admission that the server state holds, and
        // the ticket moves into the session's task below.
        auto ticket = task->state->admission->admit(asio::ip::make_address(k_relay_peer));
        if (!ticket) {
            // The old session has ended: show that no phone is linked.
            set_state(RelayState::Waiting);
            co_return;
        }
        auto ex = ws->get_executor();
        auto ours = std::make_shared<asio::local::stream_protocol::socket>(ex);
        // Built on the executor beneath the relay's strand, so the connection task gets a strand
        // of its own and doesn't hold up the relay loops. The two sides meet only through the
        // socket pair.
        auto session_strand = asio::make_strand(task->control->strand.get_inner_executor());
        asio::local::stream_protocol::socket theirs(session_strand);
        boost::system::error_code ec;
        asio::local::connect_pair(*ours, theirs, ec);
        if (ec) {
            set_state(RelayState::Waiting);
            co_return;
        }
        // The buffer sizes are a request. An error leaves the system's default in place and the
        // session goes on.
        for (auto* s : {ours.get(), &theirs}) {
            s->set_option(asio::socket_base::send_buffer_size(static_cast<int>(k_pipe_bytes / 2)), ec);
            s->set_option(asio::socket_base::receive_buffer_size(static_cast<int>(k_pipe_bytes / 2)), ec);
        }
        asio::co_spawn(session_strand, server::serve_relay_session(std::move(theirs), std::move(ticket), task->state),
                       [](const std::exception_ptr&) {});
        session.emplace(Session{std::move(accepted->keys), ++sessions, false, ours});
        // This coroutine isn't counted in running and may still wait on the pipe when run()
        // returns, so it holds its own reference to the connection.
        asio::co_spawn(ex, pipe_reader(this->shared_from_this(), session->id, ours), [](const std::exception_ptr&) {});
        set_state(RelayState::Waiting);
        // Sent once the session and its pipe are in place. The state stays Waiting, since an
        // accept alone doesn't show that the phone has the keys.
        Out accept{true, std::vector<unsigned char>(accepted->accept.begin(), accepted->accept.end())};
        co_await send(accept);
    }

    // Needs a session, which the reader has checked. A frame that doesn't open ends the session
    // but leaves the WebSocket up, so the phone can send a new init.
    asio::awaitable<void> on_frame(const std::vector<unsigned char>& frame) {
        auto line = relay_crypto::open_frame(session->keys, room_id(), frame);
        if (!line) {
            end_session();
            set_state(RelayState::Waiting);
            co_return;
        }
        if (!session->linked) {
            session->linked = true;
            set_state(RelayState::Linked);
        }
        // A frame carries one line without its end, while the connection task cuts its input at
        // line breaks.
        line->push_back('\n');
        // Both are copied before the write is awaited, because the session may be ended or
        // replaced meanwhile. The shared pointer keeps the socket object alive, and the id limits
        // a late failure to this session.
        auto id = session->id;
        auto pipe = session->pipe;
        auto [ec, n] = co_await asio::async_write(*pipe, asio::buffer(*line), use_tuple);
        (void)n;
        relay_crypto::wipe({reinterpret_cast<unsigned char*>(line->data()), line->size()});
        if (ec)
            end_session(id);
    }

    // The session's lines from the connection task, each sealed into one frame.
    static asio::awaitable<void> pipe_reader(std::shared_ptr<Connection> self, std::uint64_t id,
                                             std::shared_ptr<asio::local::stream_protocol::socket> pipe) {
        server::LineSplitter lines;
        std::array<char, k_pipe_read> chunk{};
        std::string line;
        for (;;) {
            // Lines already buffered are used up before more is read, since one read may bring
            // several lines or only part of one.
            auto status = lines.next(line, false);
            if (status == server::LineStatus::TooLong ||
                (status == server::LineStatus::Line && !text::valid_utf8(line))) {
                self->end_session(id);
                co_return;
            }
            if (status == server::LineStatus::Line) {
                // Earlier waits may have let a new session begin. Without this test a line of the
                // old session would be sealed with the new one's keys.
                if (!self->session || self->session->id != id)
                    co_return;
                auto frame = relay_crypto::seal_line(self->session->keys, self->room_id(), line);
                if (!frame) {
                    self->end_session(id);
                    co_return;
                }
                Out item{true, std::move(*frame)};
                // While this waits for the channel the pipe isn't read, so the connection task is
                // slowed down in turn.
                auto [ec] = co_await self->out.async_send(boost::system::error_code{}, std::move(item), use_tuple);
                if (ec)
                    co_return;
                continue;
            }
            auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), use_tuple);
            if (ec) {
                // Also reached when end_session() closed the pipe. The session is then gone or has
                // another id, and the call does nothing.
                self->end_session(id);
                co_return;
            }
            lines.feed(std::string_view(chunk.data(), n));
        }
    }

    // Runs the three loops until the first ends.
    asio::awaitable<Outcome> run() {
        auto self = this->shared_from_this();
        auto ex = ws->get_executor();
        // Capturing self keeps the connection alive until each loop has finished, as the loops
        // themselves hold only a plain this. The last one to end signals done.
        auto one_done = [self](const std::exception_ptr&) {
            if (--self->running == 0)
                self->done.try_send(boost::system::error_code{});
        };
        // Set to the full count before the first loop is spawned, so an early end can't bring it
        // to 0 while others are still to start.
        running = 3;
        last_received = Clock::now();
        // Pings and pongs count as hearing from the relay too.
        std::weak_ptr<Connection> weak = self;
        // The stream keeps this callback and the connection owns the stream. A shared pointer here
        // would form a cycle that is not freed, hence the weak one.
        ws->control_callback([weak](websocket::frame_type, beast::string_view) {
            if (auto conn = weak.lock())
                conn->last_received = Clock::now();
        });
        asio::co_spawn(ex, reader(), one_done);
        asio::co_spawn(ex, keep_alive(), one_done);
        asio::co_spawn(ex, writer(), one_done);
        // However this ends (also when the task is stopped here), the loops are stopped.
        struct Shut {
            std::shared_ptr<Connection> conn;
            ~Shut() { conn->shut(); }
        } shut{self};
        // Resumes when the last loop has ended, not the first. The channel holds one signal, so an
        // end that comes before this wait isn't lost.
        co_await done.async_receive(use_tuple);
        co_return outcome.value_or(Outcome::Lost);
    }
};

// Closes the socket when the time-out passes before the attempt settles.
struct Deadline {
    struct State {
        bool fired = false, disarmed = false;
    };
    Deadline(const asio::any_io_executor& ex, milliseconds limit, std::function<void()> on_expiry)
        : timer(ex, limit), state(std::make_shared<State>()) {
        // The handler can run after the Deadline is gone, so it owns its copy of the state and the
        // callback and doesn't touch the object.
        timer.async_wait([state = state, on_expiry = std::move(on_expiry)](boost::system::error_code ec) {
            if (!ec && !state->disarmed) {
                state->fired = true;
                on_expiry();
            }
        });
    }
    ~Deadline() {
        // Cancelling doesn't stop a handler that is already queued as expired. The flag keeps such
        // a handler from closing a socket that is in use by then.
        state->disarmed = true;
        timer.cancel();
    }
    [[nodiscard]] bool fired() const { return state->fired; }
    asio::steady_timer timer;
    std::shared_ptr<State> state;
};

// When the relay declines the upgrade, the HTTP status tells why: 401 and 403 give Refused, 429
// gives TooMany, and other failures give Unreachable. A successful upgrade must also name one of
// the two offered subprotocols; a response without that header is Unreachable too.
std::expected<void, Outcome> upgrade_result(boost::system::error_code ec, const websocket::response_type& response,
                                            const std::string& offered_join) {
    if (ec) {
        auto status = response.result_int();
        if (status == 401 || status == 403)
            return std::unexpected(Outcome::Refused);
        if (status == 429)
            return std::unexpected(Outcome::TooMany);
        return std::unexpected(Outcome::Unreachable);
    }
    auto protocol = response[beast::http::field::sec_websocket_protocol];
    if (protocol != "nimbar.v1" && protocol != offered_join)
        return std::unexpected(Outcome::Unreachable);
    return {};
}

template <class Ws>
void configure(Ws& ws, const Task& task, const std::string& protocols) {
    ws.read_message_max(k_max_message);
    ws.auto_fragment(false);
    std::string bearer = "Bearer " + task.config.access_key;
    // The stream stores this function and calls it when it builds the upgrade request, so the
    // texts are captured by value.
    ws.set_option(websocket::stream_base::decorator([bearer, protocols](websocket::request_type& req) {
        req.set(beast::http::field::authorization, bearer);
        req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
}

// Opens the WebSocket (TCP, TLS for wss, the upgrade) and runs the connection on it.
template <class Ws>
asio::awaitable<Outcome> attempt(std::shared_ptr<Task> task, std::unique_ptr<Ws> ws) {
    auto ex = ws->get_executor();
    const auto& address = task->address;
    auto& socket = beast::get_lowest_layer(*ws);
    // The reference stays valid when ws is moved into the Connection, because only the pointer
    // moves and not the stream. Forget clears the hook when the attempt ends, so a later stop
    // doesn't reach a destroyed socket.
    task->control->close_current = [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    struct Forget {
        Task& task;
        ~Forget() { task.control->close_current = nullptr; }
    } forget{*task};

    std::string host = address.host;
    // The resolver and the certificate check need "::1" where the address says "[::1]". The Host
    // header below keeps the brackets.
    if (host.starts_with('['))
        host = host.substr(1, host.size() - 2);
    std::string proof = join_proof(task->config);
    std::string join = "nimbar.join." + proof;
    cleanse(proof);
    std::expected<void, Outcome> opened;
    {
        // Lives only in this block. It is destroyed before the connection runs, so the connect
        // limit doesn't cut an open link.
        Deadline deadline(ex, task->options.timing.connect_limit, [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        tcp::resolver resolver(ex);
        std::string port = std::to_string(address.port);
        auto [resolved_error, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
        if (resolved_error || endpoints.empty())
            co_return Outcome::Unreachable;
        auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
        (void)endpoint;
        if (connect_error)
            co_return Outcome::Unreachable;
        if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
            SSL* ssl = ws->next_layer().native_handle();
            // The certificate must name the relay's host: a server name alone checks nothing.
            if (is_ip_literal(host)) {
                // The certificate must then list the address itself. No server name is sent, as
                // that TLS extension carries only DNS names.
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, host.c_str());
                SSL_set1_host(ssl, host.c_str());
            }
            auto [shaken] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
            if (shaken)
                co_return Outcome::Unreachable;
        }
        configure(*ws, *task, "nimbar.v1, " + join);
        websocket::response_type response;
        std::string target = fmt::format("/v1/room/{}?role=pc", task->config.room_id);
        std::string host_header = fmt::format("{}:{}", address.host, address.port);
        auto [upgraded] = co_await ws->async_handshake(response, host_header, target, use_tuple);
        // Tested before the result, because the time-out or a stop may have closed the socket just
        // as the handshake succeeded.
        if (deadline.fired() || task->control->stopped)
            co_return Outcome::Unreachable;
        opened = upgrade_result(upgraded, response, join);
    }
    if (!opened)
        co_return opened.error();
    task->cell->set(RelayState::Waiting);
    auto conn = std::make_shared<Connection<Ws>>(task, std::move(ws));
    co_return co_await conn->run();
}

// A roots file replaces the system's roots and is not added to them. An error while loading isn't
// reported here; without a matching root, verify_peer makes the handshake fail and the attempt
// ends as Unreachable.
std::shared_ptr<asio::ssl::context> client_tls(const Options& options) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    boost::system::error_code ec;
    if (options.roots_file)
        ctx->load_verify_file(options.roots_file->string(), ec);
    else
        ctx->set_default_verify_paths(ec);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

asio::awaitable<void> run(std::shared_ptr<Task> task) {
    auto ex = co_await asio::this_coro::executor;
    Backoff backoff(task->options.timing);
    auto tls = task->address.secure ? client_tls(task->options) : nullptr;
    asio::steady_timer wait(ex);
    while (!task->control->stopped) {
        task->cell->set(RelayState::Connecting);
        auto started = Clock::now();
        Outcome outcome =
            task->address.secure
                ? co_await attempt(task, std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(ex, *tls))
                : co_await attempt(task, std::make_unique<websocket::stream<tcp::socket>>(ex));
        // Checked before the state is set, so a stopped task doesn't show a new state or begin
        // another pause.
        if (task->control->stopped)
            co_return;
        auto [state, pause] = backoff.after(outcome, std::chrono::duration_cast<milliseconds>(Clock::now() - started));
        task->cell->set(state);
        wait.expires_after(pause);
        // The result isn't needed: if a stop cuts the pause short, the loop condition sees it.
        co_await wait.async_wait(use_tuple);
    }
}

}  // namespace

RelayHandle spawn_relay_task(const asio::any_io_executor& executor, RelayAddress address, RelayConfig config,
                             std::shared_ptr<server::ServerState> state, Options options) {
    auto strand = asio::make_strand(executor);
    auto control = std::make_shared<RelayTask>(strand);
    auto cell = std::make_shared<StateCell>();
    auto task = std::make_shared<Task>(
        Task{std::move(address), std::move(config), std::move(state), std::move(options), cell, control});
    // Binding the slot is what lets stop_relay_task cancel run() and whatever it is waiting for.
    // An exception that escapes run() ends the task quietly.
    asio::co_spawn(strand, run(std::move(task)),
                   asio::bind_cancellation_slot(control->signal.slot(), [](const std::exception_ptr&) {}));
    return {control, cell};
}

void stop_relay_task(RelayHandle& handle) {
    if (handle.task) {
        // Set at once, so the task sees it at its next check even before the posted part runs. The
        // rest is posted because the signal and close_current belong to the strand, and the
        // captured pointer keeps them alive after the handle is cleared.
        handle.task->stopped = true;
        asio::post(handle.task->strand, [task = handle.task] {
            task->signal.emit(asio::cancellation_type::terminal);
            // The signal reaches run() and what it awaits, but not the three loops, which were
            // spawned separately. Closing the socket makes their pending reads and writes fail.
            if (task->close_current)
                task->close_current();
        });
    }
    if (handle.cell)
        handle.cell->stop();
    // Clearing the handle makes a second stop do nothing.
    handle = {};
}

}  // namespace pimu::phone_link::relay_client
