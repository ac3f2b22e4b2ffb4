// Reading response bodies from a loopback server: the throughput of read_body_limited, and that a
// body far over the limit costs neither the time nor the memory of reading it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net.hpp"

namespace {

// Answers every request with `megabytes` of chunked body, 64 KiB a chunk, until the client leaves.
class BodyServer {
public:
    explicit BodyServer(std::size_t megabytes) : m_megabytes(megabytes) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // bind was given port zero and took a free one; getsockname has written it into address.
        m_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
        // Started last, when the socket listens and the URL is complete.
        m_thread = std::thread([this] { serve(); });
    }
    // An idle serve() sees m_stop within its 100 ms poll. The join comes before the close, so that
    // the thread never polls or accepts on a closed descriptor.
    ~BodyServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    const std::string& url() const { return m_url; }

private:
    void serve() {
        // 0x10000 is 65,536 bytes, and the size line gives the same number in hexadecimal, so the
        // two must change together. Built once, to keep the server's own work out of the figures.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        while (!m_stop) {
            // Polled with a time limit, because a blocking accept4 would not notice m_stop while
            // no client connects.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            // 16 chunks of 64 KiB make one MiB, so 64 megabytes are 1,024 chunks. A failed or
            // short send means that the client has left, and ends the loop.
            for (std::size_t i = 0; open && i < m_megabytes * 16; ++i)
                open = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
            // The closing chunk goes out only after a full body; one that broke off is never
            // marked as complete.
            if (open)
                ::send(client, "0\r\n\r\n", 5, MSG_NOSIGNAL);
            ::close(client);
        }
    }
    std::size_t m_megabytes;
    int m_fd;
    std::string m_url;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

long max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The peak of the whole process so far, in KiB on Linux. It never falls, so a difference of
    // two readings shows only growth beyond the earlier peak.
    return usage.ru_maxrss;
}

void BM_ReadWholeBody(benchmark::State& state) {
    const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
    BodyServer server(megabytes);
    for (auto _ : state) {
        auto client = pimu::net::http_client(server.url(), std::chrono::seconds(60));
        auto response = client->send({.url = server.url()});
        // The limit equals the body's size, so this also checks that a body exactly at the limit
        // is accepted: 64 << 20 is 67,108,864 bytes.
        auto body = response ? pimu::net::read_body_limited(std::move(*response), megabytes << 20)
                             : std::expected<std::string, std::string>(std::unexpected(response.error()));
        if (!body || body->size() != megabytes << 20)
            state.SkipWithError("the body did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (megabytes << 20)));
}
// Real time, because the CPU time of the benchmark's thread leaves out its waits for the server's
// thread.
BENCHMARK(BM_ReadWholeBody)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BodyFarOverTheLimit(benchmark::State& state) {
    BodyServer server(1024);  // 1 GiB offered
    const long rss_before = max_rss_kib();
    for (auto _ : state) {
        auto client = pimu::net::http_client(server.url(), std::chrono::seconds(60));
        auto response = client->send({.url = server.url()});
        // The limit is 1 MiB, a 1,024th of what is offered; the time stays small only if reading
        // stops there.
        auto body = response ? pimu::net::read_body_limited(std::move(*response), 1 << 20)
                             : std::expected<std::string, std::string>(std::unexpected(response.error()));
        if (body)
            state.SkipWithError("a body over the limit was accepted");
    }
    // The server runs in this process too, so its memory is part of the figure.
    state.counters["max_rss_growth_KiB"] = static_cast<double>(max_rss_kib() - rss_before);
}
BENCHMARK(BM_BodyFarOverTheLimit)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
