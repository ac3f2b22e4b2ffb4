/*
 * Accepts loopback connections on one thread and runs the test's handler for each on a worker
 * thread, which closes the socket once the handler returns. Handlers talk through a Connection,
 * which reports requests and peer closes back to the server, where m_mutex guards them. The
 * destructor ends the blocking polls by writing one byte to the stop pipe; nobody reads it, so the
 * pipe stays readable for each thread that polls it. The canned handlers are closures over the
 * same Connection calls and start with read_request.
 */
#include "support/http_server.hpp"

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pimu::test {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

// The Content-Length of a request head, 0 when it has none.
std::size_t content_length(std::string_view head) {
    std::string text = lower(head);
    // The leading line break keeps a name such as X-Content-Length from matching. The pattern is
    // 17 characters long, hence the offset below.
    std::size_t at = text.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    // The caller's head ends with a line break, so this finds at least that, even after a blank
    // value; from_chars then leaves value at 0.
    std::size_t start = text.find_first_not_of(' ', at + 17);
    std::size_t value = 0;
    std::from_chars(text.data() + start, text.data() + text.size(), value);
    return value;
}

}  // namespace

// ---- Connection -------------------------------------------------------------------------------------

std::string LoopbackServer::Connection::read_request() {
    // Bytes past the previous request come first, since one recv can return the end of one request
    // and the start of the next.
    std::string data = std::move(m_unread);
    m_unread.clear();
    char buffer[16384];
    for (;;) {
        std::size_t head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            // For "POST / HTTP/1.1", "Content-Length: 2" and the body "hi", the blank line is
            // found at 34, so total is 34 + 4 + 2 = 40.
            std::size_t total = head_end + 4 + content_length(std::string_view(data).substr(0, head_end + 2));
            if (data.size() >= total) {
                m_unread = data.substr(total);
                data.resize(total);
                // Recorded before the handler can answer, so a client that has its reply finds its
                // request in requests().
                m_server.record(data);
                return data;
            }
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_server.m_stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return {};
        if (fds[1].revents)
            return {};
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

bool LoopbackServer::Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // makes writing to a closed peer an error return instead of a SIGPIPE that would end the
        // test process.
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LoopbackServer::Connection::hold_open() {
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_server.m_stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
        if (fds[1].revents)
            return false;
        if (fds[0].revents) {
            // Late bytes are read and dropped, as an orderly close shows only after them. An error
            // such as a reset counts as a close too.
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_server.peer_closed();
                return true;
            }
        }
    }
}

bool LoopbackServer::Connection::pause(std::chrono::milliseconds pause) {
    pollfd stop = {m_server.m_stop_pipe[0], POLLIN, 0};
    // poll gives 0 only when the time runs out; a stop makes the pipe readable and gives 1.
    return ::poll(&stop, 1, static_cast<int>(pause.count())) == 0;
}

// ---- Server -----------------------------------------------------------------------------------------

LoopbackServer::LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
    if (::pipe2(m_stop_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname writes it back into
    // address.
    socklen_t length = sizeof address;
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 64) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    char byte = 0;
    (void)!::write(m_stop_pipe[1], &byte, 1);
    // Only the acceptor adds workers, so the list is final once it has ended.
    m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    // Joined without the lock, because a worker may still need m_mutex in record or peer_closed.
    // read_request, hold_open and pause end on the stop byte; a wait of the handler's own does
    // not.
    for (auto& worker : workers)
        worker.join();
    ::close(m_listen_fd);
    ::close(m_stop_pipe[0]);
    ::close(m_stop_pipe[1]);
}

void LoopbackServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        // An interrupted poll leaves both revents at 0 and comes through here.
        if (!fds[0].revents)
            continue;
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        ++m_connections;
        // Overlapping connections run the same m_handler at once, so state it captures by
        // reference needs its own locking.
        m_workers.emplace_back([this, fd] {
            Connection connection(*this, fd);
            m_handler(connection);
            ::close(fd);
        });
    }
}

std::string LoopbackServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", m_port, path);
}

void LoopbackServer::record(std::string request) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
    m_changed.notify_all();
}

void LoopbackServer::peer_closed() {
    std::lock_guard lock(m_mutex);
    ++m_peer_closes;
    m_changed.notify_all();
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t LoopbackServer::connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

bool LoopbackServer::wait_for_peer_closes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The count runs from the server's start, so closes before this call are included. Wake-ups
    // from record just test the condition again.
    return m_changed.wait_for(lock, timeout, [&] { return m_peer_closes >= count; });
}

// ---- Canned handlers --------------------------------------------------------------------------------

LoopbackServer::Handler LoopbackServer::reply(std::string raw_response) {
    return [raw_response](Connection& c) {
        if (!c.read_request().empty())
            c.write(raw_response);
    };
}

LoopbackServer::Handler LoopbackServer::respond(int status, std::string body, std::vector<std::string> header_lines) {
    // A 200 with body "hi" gives "HTTP/1.1 200 X" and "Content-Length: 2". Extra header lines are
    // passed without their line break, which is added below.
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
    for (const auto& line : header_lines)
        head += line + "\r\n";
    return reply(head + "\r\n" + body);
}

LoopbackServer::Handler LoopbackServer::chunked(std::vector<std::string> chunks, bool finish) {
    return [chunks, finish](Connection& c) {
        if (c.read_request().empty() || !c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return;
        for (const auto& chunk : chunks) {
            // Sizes are in hex: a chunk of 26 bytes is announced as "1a". An empty chunk would
            // read as the end of the body.
            if (!c.write(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk)))
                return;
        }
        // Without the closing zero chunk the client keeps waiting, and hold_open makes its giving
        // up visible to wait_for_peer_closes.
        if (finish)
            c.write("0\r\n\r\n");
        else
            c.hold_open();
    };
}

LoopbackServer::Handler LoopbackServer::stall() {
    return [](Connection& c) {
        if (!c.read_request().empty())
            c.hold_open();
    };
}

LoopbackServer::Handler LoopbackServer::announce(std::uint64_t length, std::string prefix) {
    return [length, prefix](Connection& c) {
        if (c.read_request().empty())
            return;
        if (c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", length, prefix)))
            c.hold_open();
    };
}

LoopbackServer::Handler LoopbackServer::trickle(std::chrono::milliseconds every) {
    return [every](Connection& c) {
        if (c.read_request().empty() || !c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return;
        while (c.write("1\r\nx\r\n") && c.pause(every)) {
        }
    };
}

}  // namespace pimu::test
