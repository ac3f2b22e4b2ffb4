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
#include <set>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "agent/executor.hpp"
#include "agent/screen_image.hpp"
#include "agent/text.hpp"
#include "app/app_handle.hpp"
#include "chat/chat_text.hpp"
#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sys.hpp"

namespace pimu::agent::server {

namespace {

constexpr std::string_view k_ok = "200 OK";
constexpr std::string_view k_accepted = "202 Accepted";
constexpr std::string_view k_bad_request = "400 Bad Request";
constexpr std::string_view k_unauthorized = "401 Unauthorized";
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
    explicit Reader(int fd) : m_fd(fd) {}

    enum class Line { Read, End, Failed };
    // Up to and including LF, or what came before the end of the stream. Fails on a read error,
    // a time-out, a line longer than `max` or bytes that are not UTF-8.
    Line read_line(std::string& line, std::size_t max) {
        line.clear();
        for (;;) {
            auto lf = std::string_view(m_buffer).substr(m_pos).find('\n');
            std::size_t take = lf == std::string_view::npos ? m_buffer.size() - m_pos : lf + 1;
            line.append(m_buffer, m_pos, take);
            m_pos += take;
            if (line.size() > max)
                return Line::Failed;
            if (lf != std::string_view::npos)
                return text::valid_utf8(line) ? Line::Read : Line::Failed;
            int got = fill();
            if (got < 0)
                return Line::Failed;
            if (got == 0)
                return line.empty() ? Line::End : (text::valid_utf8(line) ? Line::Read : Line::Failed);
        }
    }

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
        answer["result"] = call(name && name->is_string() ? name->get<std::string_view>() : std::string_view(),
                                arguments ? *arguments : Json::object());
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
    bool stopping = false;    // guarded by mutex
    std::set<int> open;       // the connections' sockets, guarded by mutex
    std::size_t threads = 0;  // connection threads still running, guarded by mutex

    // `self` is this core, shared with each connection's thread.
    void accept_loop(const std::shared_ptr<Core>& self);
    void serve(sys::UniqueFd socket);
    Answer answer(Reader& reader, int fd, bool& close_silently);
};

namespace {

std::expected<std::pair<sys::UniqueFd, std::uint16_t>, std::string> bind_loopback() {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(sys::last_error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
        return std::unexpected(sys::last_error());
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(sys::last_error());
    return std::pair{std::move(fd), ntohs(addr.sin_port)};
}

}  // namespace

Answer Server::Core::answer(Reader& reader, int fd, bool& close_silently) {
    std::string line;
    if (reader.read_line(line, timing.max_line) == Reader::Line::Failed) {
        close_silently = true;
        return {};
    }
    auto request = words(line);
    std::string method = request.size() > 0 ? std::string(request[0]) : std::string();
    std::string path = request.size() > 1 ? std::string(request[1]) : std::string();

    bool authorised = false;
    std::uint64_t length = 0;
    for (;;) {
        auto read = reader.read_line(line, timing.max_line);
        if (read == Reader::Line::Failed && line.size() > timing.max_line) {
            close_silently = true;
            return {};
        }
        if (read != Reader::Line::Read || text::trim(line).empty())
            break;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = chat::text::ascii_lower(text::trim(std::string_view(line).substr(0, colon)));
        std::string_view value = text::trim(std::string_view(line).substr(colon + 1));
        if (name == "authorization")
            authorised = value.starts_with("Bearer ") && same_secret(value.substr(7), token);
        else if (name == "content-length")
            length = parse_content_length(value);
    }

    if (!authorised)
        return {k_unauthorized, {}};
    if (!path.starts_with("/mcp"))
        return {k_not_found, {}};
    if (method == "DELETE")
        return {k_ok, {}};
    if (method != "POST")
        return {k_not_allowed, {}};
    if (length > max_body)
        return {k_too_large, {}};
    std::string body;
    if (!reader.read_exact(body, static_cast<std::size_t>(length)))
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

void Server::Core::serve(sys::UniqueFd socket) {
    const int fd = socket.get();
    set_timeout(fd, SO_RCVTIMEO, timing.read_timeout);
    Reader reader(fd);
    bool close_silently = false;
    Answer a = answer(reader, fd, close_silently);
    if (!close_silently) {
        send_all(fd, response_head(a.status, a.body.size()) + a.body);
        ::shutdown(fd, SHUT_WR);
    }
    if (!close_silently && !a.body_read) {
        // Drain what the client still sends (a refused body) until it closes, for a short while:
        // closing with unread bytes would reset the connection and lose the answer on the way.
        const auto until = std::chrono::steady_clock::now() + timing.linger;
        char sink[8192];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            if (::recv(fd, sink, sizeof sink, 0) <= 0)
                break;
        }
    }
    std::lock_guard lock(mutex);
    open.erase(fd);
}

void Server::Core::accept_loop(const std::shared_ptr<Core>& self) {
    for (;;) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopping || threads < timing.max_connections; });
            if (stopping)
                return;
        }
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        sys::UniqueFd socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!socket || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
            continue;
        const int fd = socket.get();
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            open.insert(fd);
            ++threads;
        }
        try {
            // The thread shares the core, so it may end after the server is gone.
            std::thread([self, socket = std::move(socket)]() mutable {
                self->serve(std::move(socket));
                std::lock_guard lock(self->mutex);
                --self->threads;
                self->changed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: the connection closes unanswered, the others go on.
            std::lock_guard lock(mutex);
            open.erase(fd);
            --threads;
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
    std::optional<std::string> image;
    if (name == "see_screen")
        image = screen_image(app)->take();  // whatever the outcome, so no picture lingers
    return tool_call_result(result, image);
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
