// A loopback HTTP/1.1 server for tests, on plain sockets and an ephemeral port of 127.0.0.1. Each
// connection runs the handler on a thread of its own; the canned handlers below cover the usual
// needs (fixed bytes, chunked bodies, stalls, a large announced length, a slow trickle), and a
// test may write its own against `Connection`. Every request read is recorded byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pimu::test {

class LoopbackServer {
public:
    class Connection {
    public:
        // Reads one request: the head and a body of its Content-Length. The raw bytes (also
        // recorded by the server); empty when the peer closed first.
        std::string read_request();
        // Writes every byte; false once the peer is gone or the server stops.
        bool write(std::string_view bytes);
        // Keeps the connection open and silent until the peer closes it or the server stops.
        // True when the peer closed it (the server counts those).
        bool hold_open();
        // Waits `pause` unless the server stops first; false when it stopped.
        bool pause(std::chrono::milliseconds pause);

    private:
        friend class LoopbackServer;
        Connection(LoopbackServer& server, int fd) : m_server(server), m_fd(fd) {}
        LoopbackServer& m_server;
        int m_fd;
        std::string m_unread;
    };
    using Handler = std::function<void(Connection&)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path = "/") const;

    [[nodiscard]] std::vector<std::string> requests() const;
    [[nodiscard]] std::size_t connections() const;
    // Waits until `count` connections were closed by the peer while held open.
    bool wait_for_peer_closes(std::size_t count, std::chrono::milliseconds timeout);

    // Reads the request, writes these bytes as they stand, closes.
    static Handler reply(std::string raw_response);
    // Reads the request, answers with this status and body (and a Content-Length), closes.
    static Handler respond(int status, std::string body, std::vector<std::string> header_lines = {});
    // Reads the request, answers with a chunked body of these chunks; then ends the body and
    // closes, or (finish false) holds the connection open without ending it.
    static Handler chunked(std::vector<std::string> chunks, bool finish = true);
    // Reads the request and never answers.
    static Handler stall();
    // Reads the request, announces a body of `length` bytes, writes `prefix` of it, holds open.
    static Handler announce(std::uint64_t length, std::string prefix = "");
    // Reads the request, answers with a chunked body of one byte every `every`, never ending.
    static Handler trickle(std::chrono::milliseconds every);

private:
    void accept_loop();
    void record(std::string request);
    void peer_closed();

    Handler m_handler;
    int m_listen_fd = -1;
    int m_stop_pipe[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_workers;
    std::vector<std::string> m_requests;
    std::size_t m_connections = 0;
    std::size_t m_peer_closes = 0;
};

}  // namespace pimu::test
