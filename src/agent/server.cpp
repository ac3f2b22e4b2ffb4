#include "agent/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <set>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "agent/executor.hpp"
#include "agent/screen_image.hpp"
#include "core/app_handle.hpp"
#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace pimu::agent::server {

namespace {

constexpr std::string_view k_ok = "200 OK";
constexpr std::string_view k_accepted = "202 Accepted";
constexpr std::string_view k_bad_request = "400 Bad Request";
constexpr std::string_view k_unauthorized = "401 Unauthorized";
constexpr std::string_view k_forbidden = "403 Forbidden";
constexpr std::string_view k_not_found = "404 Not Found";
constexpr std::string_view k_not_allowed = "405 Method Not Allowed";
constexpr std::string_view k_too_large = "413 Payload Too Large";

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// The words of a line, split at Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        std::size_t at = i;
        bool space = text::is_white_space(text::next(line, i));
        if (space && start != std::string_view::npos) {
            out.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos)
        out.push_back(line.substr(start));
    return out;
}

// Constant time over the expected text, so the answer's timing tells nothing of the token.
bool same_secret(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Writes every byte; a client that has gone gives an error, never SIGPIPE. Errors are ignored.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads a connection through one 8 KiB buffer.
class Reader {
public:
    // `read` holds what came after the head, read with it.
    Reader(int fd, std::string read) : m_fd(fd), m_buffer(std::move(read)) {}

    // Exactly n bytes; false when the stream ends or fails first.
    bool read_exact(std::string& out, std::size_t n) {
        out.clear();
        while (out.size() < n) {
            if (m_pos == m_buffer.size() && fill() <= 0)
                return false;
            std::size_t take = std::min(n - out.size(), m_buffer.size() - m_pos);
            out.append(m_buffer, m_pos, take);
            m_pos += take;
        }
        return true;
    }

private:
    // Bytes read into the emptied buffer: 0 at the end of the stream, -1 on failure.
    int fill() {
        m_buffer.resize(8192);
        m_pos = 0;
        for (;;) {
            ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            m_buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return n < 0 ? -1 : static_cast<int>(n);
        }
    }

    int m_fd;
    std::string m_buffer;
    std::size_t m_pos = 0;
};

struct Answer {
    std::string_view status;
    std::string body;
    bool body_read = false;  // the request was read to its announced end
};

// What the head of a request says.
struct Head {
    std::string method, path;
    bool authorised = false;
    std::uint64_t length = 0;
    std::optional<std::string> host, origin;
};

// Reads a request head from the bytes fed to it, as they come: the request line, then header
// lines up to the first blank one.
class HeadReader {
public:
    HeadReader(std::string_view token, std::size_t max_line) : m_token(token), m_max_line(max_line) {}

    enum class State { More, Done, Broken };  // Broken: close without an answer

    State feed(std::string_view bytes) {
        m_buffer.append(bytes);
        std::size_t lf;
        while ((lf = m_buffer.find('\n')) != std::string::npos) {
            if (lf + 1 > m_max_line)
                return State::Broken;
            std::string line = m_buffer.substr(0, lf + 1);
            m_buffer.erase(0, lf + 1);
            if (State s = take(line); s != State::More)
                return s;
        }
        return m_buffer.size() > m_max_line ? State::Broken : State::More;
    }

    // The stream ended: what came last is a line of its own.
    State ended() {
        if (!m_buffer.empty()) {
            std::string line = std::move(m_buffer);
            m_buffer.clear();
            if (State s = take(line); s != State::More)
                return s;
        }
        return State::Done;
    }

    // Reading failed or the deadline passed: without a request line there is nothing to answer.
    State failed() {
        m_buffer.clear();
        return m_request_line ? State::Done : State::Broken;
    }

    Head head;
    // The bytes after the head (the start of the body) once it is done.
    [[nodiscard]] std::string rest() && { return std::move(m_buffer); }

private:
    State take(const std::string& line) {
        if (!m_request_line) {
            if (!text::valid_utf8(line))
                return State::Broken;
            m_request_line = true;
            auto request = words(line);
            head.method = request.size() > 0 ? std::string(request[0]) : std::string();
            head.path = request.size() > 1 ? std::string(request[1]) : std::string();
            return State::More;
        }
        if (!text::valid_utf8(line) || text::trim(line).empty())
            return State::Done;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            return State::More;
        std::string name = text::ascii_lower(text::trim(std::string_view(line).substr(0, colon)));
        std::string_view value = text::trim(std::string_view(line).substr(colon + 1));
        if (name == "authorization")
            head.authorised = value.starts_with("Bearer ") && same_secret(value.substr(7), m_token);
        else if (name == "content-length")
            head.length = parse_content_length(value);
        else if (name == "host")
            head.host = std::string(value);
        else if (name == "origin")
            head.origin = std::string(value);
        return State::More;
    }

    std::string_view m_token;
    std::size_t m_max_line;
    bool m_request_line = false;
    std::string m_buffer;
};

// A connection whose head has been read.
struct Request {
    sys::UniqueFd socket;
    Head head;
    std::string rest;
};

}  // namespace

// ---- The protocol --------------------------------------------------------------------------

std::string response_head(std::string_view status, std::size_t body_length) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
        body_length);
}

std::uint64_t parse_content_length(std::string_view value) {
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9')
        return 0;
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (error != std::errc() || end != value.data() + value.size())
        return 0;
    return n;
}

Json tool_call_result(const ToolResult& result, const std::optional<std::string>& image) {
    Json content = Json::array();
    if (!result.error && image)
        content.push_back(Json{{"type", "image"}, {"data", *image}, {"mimeType", "image/jpeg"}});
    content.push_back(Json{{"type", "text"}, {"text", result.text}});
    return Json{{"content", std::move(content)}, {"isError", result.error}};
}

std::optional<Json> dispatch_mcp_request(const Json& message, const ToolCaller& call) {
    if (!message.is_object() || !message.contains("id"))
        return std::nullopt;  // not a request, or a notification: nothing runs
    const Json& id = message["id"];
    auto method_it = message.find("method");
    const std::string method =
        method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : std::string();
    static const Json null_params;
    auto params_it = message.find("params");
    const Json& params = params_it != message.end() ? *params_it : null_params;
    auto member = [&](std::string_view key) -> const Json* {
        if (!params.is_object())
            return nullptr;
        auto it = params.find(key);
        return it == params.end() ? nullptr : &*it;
    };

    Json answer{{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "initialize") {
        const Json* version = member("protocolVersion");
        answer["result"] = Json{
            {"protocolVersion", version && version->is_string() ? *version : Json(default_protocol_version)},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "pimu"}, {"version", "1.0.0"}}},
            {"instructions", instructions},
        };
    } else if (method == "tools/list") {
        Json tools = Json::array();
        for (const ToolSpec& row : tool_table())
            tools.push_back(Json{{"name", row.name}, {"description", row.description}, {"inputSchema", row.schema()}});
        answer["result"] = Json{{"tools", std::move(tools)}};
    } else if (method == "tools/call") {
        const Json* name = member("name");
        const Json* arguments = member("arguments");
        std::string_view tool = name && name->is_string() ? name->get<std::string_view>() : std::string_view();
        try {
            answer["result"] = call(tool, arguments ? *arguments : Json::object());
        } catch (const std::exception& e) {
            // A tool that could not run (no thread for its overlay, no memory) fails alone.
            answer["result"] =
                tool_call_result(ToolResult::fail(fmt::format("The {} tool failed: {}", tool, e.what())), std::nullopt);
        }
    } else if (method == "ping") {
        answer["result"] = Json::object();
    } else {
        answer["error"] = Json{{"code", -32601}, {"message", "No method " + method}};
    }
    return answer;
}

std::optional<Json> handle_rpc_body(const Json& body, const ToolCaller& call) {
    if (!body.is_array())
        return dispatch_mcp_request(body, call);
    Json answers = Json::array();
    for (const Json& message : body)
        if (auto answer = dispatch_mcp_request(message, call))
            answers.push_back(std::move(*answer));
    if (answers.empty())
        return std::nullopt;
    return answers;
}

bool names_this_computer(std::string_view value, bool is_origin) {
    // An origin is a URL already; a host is one once a scheme goes in front.
    std::string url = is_origin ? std::string(value) : "http://" + std::string(value);
    if (is_origin && !url.starts_with("http://") && !url.starts_with("https://"))
        return false;
    return net::is_loopback_url(url);
}

Json mcp_config(const Record& record) {
    return Json{{"mcpServers",
                 {{"pimu",
                   {{"type", "http"},
                    {"url", fmt::format("http://127.0.0.1:{}/mcp", record.port)},
                    {"headers", {{"Authorization", "Bearer " + record.token}}}}}}}};
}

bool system_random(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        std::size_t piece = std::min<std::size_t>(out.size() - got, 256);
        ssize_t n = ::getrandom(out.data() + got, piece, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// ---- The server ----------------------------------------------------------------------------

struct Server::Core {
    Timing timing;
    std::string token;
    ToolCaller call;
    sys::UniqueFd listener;
    sys::UniqueFd wake_read, wake_write;  // a byte here ends the accept loop

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;       // guarded by mutex
    std::set<int> open;          // the served connections' sockets, guarded by mutex
    std::size_t threads = 0;     // connection threads still running, guarded by mutex
    std::deque<Request> queued;  // authorised requests waiting for a free thread, guarded by mutex

    // `self` is this core, shared with each connection's thread.
    void accept_loop(const std::shared_ptr<Core>& self);
    void hand_over(const std::shared_ptr<Core>& self, Request request);
    void serve(Request request);
    Answer answer(const Head& head, Reader& reader, int fd);
};

namespace {

using Clock = std::chrono::steady_clock;

std::expected<std::pair<sys::UniqueFd, std::uint16_t>, std::string> bind_loopback() {
    // Non-blocking: the accept loop takes every waiting connection and goes back to its poll.
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return std::unexpected(sys::last_error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return std::unexpected(sys::last_error());
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(sys::last_error());
    return std::pair{std::move(fd), ntohs(addr.sin_port)};
}

// A connection whose head is still coming in, or whose refusal is being drained.
struct Waiting {
    sys::UniqueFd socket;
    HeadReader reader;
    Clock::time_point deadline;
    bool refused = false;  // answered 401; what the client still sends is read and dropped
    Clock::time_point accepted = Clock::now();
};

int millis_until(Clock::time_point t, Clock::time_point now) {
    if (t <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

void drop_rest(int fd) {
    char sink[8192];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

Answer Server::Core::answer(const Head& head, Reader& reader, int fd) {
    if (head.host && !names_this_computer(*head.host, false))
        return {k_forbidden, {}};
    if (head.origin && !names_this_computer(*head.origin, true))
        return {k_forbidden, {}};
    if (!head.path.starts_with("/mcp"))
        return {k_not_found, {}};
    if (head.method == "DELETE")
        return {k_ok, {}};
    if (head.method != "POST")
        return {k_not_allowed, {}};
    if (head.length > max_body)
        return {k_too_large, {}};
    std::string body;
    if (!reader.read_exact(body, static_cast<std::size_t>(head.length)))
        return {k_bad_request, {}};
    auto parsed = json::parse(body, {.max_depth = timing.max_depth});
    if (!parsed)
        return {k_bad_request, {}, true};
    set_timeout(fd, SO_SNDTIMEO, timing.write_timeout);
    auto reply = handle_rpc_body(*parsed, call);
    if (!reply)
        return {k_accepted, {}, true};
    return {k_ok, json::dump(*reply), true};
}

void Server::Core::serve(Request request) {
    const int fd = request.socket.get();
    // The head was read without blocking; the body is read by this thread, each read within the limit.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    set_timeout(fd, SO_RCVTIMEO, timing.read_timeout);
    Reader reader(fd, std::move(request.rest));
    Answer a = answer(request.head, reader, fd);
    send_all(fd, response_head(a.status, a.body.size()) + a.body);
    ::shutdown(fd, SHUT_WR);
    if (!a.body_read) {
        // Drain what the client still sends (a refused body) until it closes, for a short while:
        // closing with unread bytes would reset the connection and lose the answer on the way.
        const auto until = Clock::now() + timing.linger;
        char sink[8192];
        for (;;) {
            int left = millis_until(until, Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            if (::recv(fd, sink, sizeof sink, 0) <= 0)
                break;
        }
    }
}

void Server::Core::hand_over(const std::shared_ptr<Core>& self, Request request) {
    std::unique_lock lock(mutex);
    if (stopping)
        return;
    if (threads >= timing.max_connections) {
        queued.push_back(std::move(request));
        return;
    }
    const int fd = request.socket.get();
    open.insert(fd);
    ++threads;
    try {
        // The thread shares the core, so it may end after the server is gone. It serves the
        // requests that queued up meanwhile before it ends.
        std::thread([self, request = std::move(request)]() mutable {
            for (;;) {
                const int fd = request.socket.get();
                try {
                    self->serve(std::move(request));
                } catch (const std::exception& e) {
                    append_log(std::string("agent: MCP request failed: ") + e.what());
                }
                std::lock_guard lock(self->mutex);
                self->open.erase(fd);
                if (self->stopping || self->queued.empty()) {
                    --self->threads;
                    self->changed.notify_all();
                    return;
                }
                request = std::move(self->queued.front());
                self->queued.pop_front();
                self->open.insert(request.socket.get());
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread for it: the connection closes unanswered, the others go on.
        open.erase(fd);
        --threads;
    }
}

void Server::Core::accept_loop(const std::shared_ptr<Core>& self) {
    std::deque<Waiting> waiting;
    Clock::time_point accept_again{};  // while the system is out of descriptors
    bool out_of_descriptors = false;
    std::vector<pollfd> fds;
    char buffer[8192];

    // A finished head: refused at once when it lacks the token, else served by a thread.
    auto finish = [&](Waiting& w, HeadReader::State state) {
        if (state == HeadReader::State::Broken) {
            w.socket.reset();
            return;
        }
        if (!w.reader.head.authorised) {
            const std::string refusal = response_head(k_unauthorized, 0);
            (void)::send(w.socket.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(w.socket.get(), SHUT_WR);
            w.refused = true;
            w.deadline = Clock::now() + timing.linger;
            return;
        }
        hand_over(self, Request{std::move(w.socket), std::move(w.reader.head), std::move(w.reader).rest()});
    };

    // Reads what has arrived on one connection, without waiting: the rest of its head, or what a
    // refused client still sends.
    auto take_bytes = [&](Waiting& w) {
        for (;;) {
            ssize_t n = ::recv(w.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (w.refused) {
                if (n <= 0)
                    w.socket.reset();
                else
                    drop_rest(w.socket.get());
                return;
            }
            auto state = n > 0    ? w.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)))
                         : n == 0 ? w.reader.ended()
                                  : w.reader.failed();
            if (state != HeadReader::State::More) {
                finish(w, state);
                return;
            }
        }
    };

    auto in_progress = [&] {
        return static_cast<std::size_t>(
            std::count_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.socket && !w.refused; }));
    };
    // While no head may give way, newcomers wait in the system's queue until this time.
    Clock::time_point room_at{};

    // Room for one more head in progress. Heads that have arrived whole are taken first (a burst of
    // connections is accepted faster than it is read); then the oldest head still incomplete gives
    // way, once it has had its grace. Refused connections, answered already, end at their deadline.
    auto make_room = [&]() -> bool {
        if (in_progress() < timing.max_waiting)
            return true;
        for (auto& w : waiting)
            if (w.socket && !w.refused)
                take_bytes(w);
        std::erase_if(waiting, [](const Waiting& w) { return !w.socket; });
        if (in_progress() < timing.max_waiting)
            return true;
        auto oldest = std::find_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return !w.refused; });
        if (auto due = oldest->accepted + timing.head_grace; due > Clock::now()) {
            room_at = due;
            return false;
        }
        waiting.erase(oldest);
        return true;
    };

    for (;;) {
        auto now = Clock::now();
        for (auto& w : waiting)
            if (w.socket && w.deadline <= now) {
                if (w.refused)
                    w.socket.reset();
                else
                    finish(w, w.reader.failed());
            }
        std::erase_if(waiting, [](const Waiting& w) { return !w.socket; });

        const bool has_room = room_at <= now || in_progress() < timing.max_waiting;
        const bool accepting = (!out_of_descriptors || accept_again <= now) && has_room;
        int timeout = -1;
        fds.clear();
        fds.push_back({wake_read.get(), POLLIN, 0});
        fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
        if (!accepting)
            timeout = millis_until(has_room ? accept_again : room_at, now);
        for (const auto& w : waiting) {
            fds.push_back({w.socket.get(), POLLIN, 0});
            int left = millis_until(w.deadline, now);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            append_log("agent: MCP server stopped: " + sys::last_error());
            return;
        }
        if (fds[0].revents != 0)
            return;

        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (fds[i + 2].revents != 0)
                take_bytes(waiting[i]);
        std::erase_if(waiting, [](const Waiting& w) { return !w.socket; });

        if (!accepting || fds[1].revents == 0)
            continue;
        const bool was_out = std::exchange(out_of_descriptors, false);
        for (std::size_t taken = 0; taken < timing.max_waiting; ++taken) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            sys::UniqueFd socket(
                ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!socket) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The connection stays queued; retrying at once would only spin.
                    if (!was_out)
                        append_log("agent: MCP server cannot take a connection now: " + sys::last_error());
                    out_of_descriptors = true;
                    accept_again = Clock::now() + timing.accept_retry;
                }
                break;
            }
            if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
                continue;
            if (!make_room()) {
                // This one waits inside; it is taken first once a head makes room.
                waiting.push_back(
                    {std::move(socket), HeadReader(token, timing.max_line), Clock::now() + timing.read_timeout});
                break;
            }
            waiting.push_back(
                {std::move(socket), HeadReader(token, timing.max_line), Clock::now() + timing.read_timeout});
        }
    }
}

Server::Server(Timing timing, RandomSource random) : m_timing(timing), m_random(std::move(random)) {}

Server::~Server() {
    if (!m_core)
        return;
    {
        std::lock_guard lock(m_core->mutex);
        m_core->stopping = true;
        m_core->changed.notify_all();
    }
    (void)sys::write_all(m_core->wake_write.get(), "x");
    if (m_acceptor.joinable())
        m_acceptor.join();
    m_core->listener.reset();  // refuses new connections at once, while connection threads may hold the core
    // Ends the reads of the connections still open; a tool call under way finishes first.
    std::unique_lock lock(m_core->mutex);
    m_core->queued.clear();
    for (int fd : m_core->open)
        ::shutdown(fd, SHUT_RDWR);
    if (!m_core->changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_core->threads == 0; }))
        append_log("agent: MCP connections still busy at shutdown");
}

std::optional<Record> Server::start(ToolCaller call) {
    std::lock_guard lock(m_start_mutex);
    if (!m_started) {
        m_started = true;
        m_record = start_once(std::move(call));
    }
    return m_record;
}

std::optional<Record> Server::record() const {
    std::lock_guard lock(m_start_mutex);
    return m_record;
}

std::optional<Record> Server::start_once(ToolCaller call) {
    auto bound = bind_loopback();
    if (!bound)
        return std::nullopt;
    // A token that could be guessed would open an endpoint that runs commands: without the secure
    // source the server does not start.
    unsigned char bytes[24];
    if (!m_random(bytes)) {
        append_log("agent: no secure random bytes for the MCP token; the MCP server is off");
        return std::nullopt;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return std::nullopt;
    auto core = std::make_shared<Core>();
    core->timing = m_timing;
    core->token = hex(bytes);
    core->call = std::move(call);
    core->listener = std::move(bound->first);
    core->wake_read = sys::UniqueFd(wake[0]);
    core->wake_write = sys::UniqueFd(wake[1]);
    try {
        m_acceptor = std::thread([core] {
            pthread_setname_np(pthread_self(), "pimu-agent-mcp");
            core->accept_loop(core);
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    m_core = core;
    return Record{bound->second, core->token};
}

// ---- The application's side ----------------------------------------------------------------

Json call_tool(const App& app, std::string_view name, const Json& arguments) {
    ToolResult result = execute_tool_call(app, name, arguments);
    return tool_call_result(result, take_screen_picture(app, name, result.error));
}

std::filesystem::path config_path() {
    return data_dir() / "agent-mcp.json";
}

std::optional<std::filesystem::path> write_mcp_config(const App& app) {
    if (!is_ready(app))
        return std::nullopt;
    auto server = app.state<Server>();
    if (!server)
        return std::nullopt;
    auto record = server->start([weak = app.weak()](std::string_view name, const Json& arguments) {
        if (auto live = weak.lock())
            return call_tool(*live, name, arguments);
        return tool_call_result(ToolResult::fail("Pimu isn't ready yet."), std::nullopt);
    });
    if (!record)
        return std::nullopt;
    (void)ensure_private_dir(data_dir());
    auto path = config_path();
    if (!write_file_atomic(path, json::dump_pretty(mcp_config(*record))))
        return std::nullopt;
    return path;
}

}  // namespace pimu::agent::server
