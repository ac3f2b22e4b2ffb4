// A local model server's streamed answer on its way to the island: how long a chunk takes from
// the server's write to its "chat-delta" event, and how many bytes the page receives for a
// 20,000-character answer with the 66 ms spacing of the events (and without it, for comparison).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/chat.hpp"
#include "chat/local_chat.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace lc = pimu::local_chat;

// A shell that only counts what reaches the island and when.
class CountingShell final : public pimu::platform::Shell {
public:
    void set_invoke_handler(pimu::platform::InvokeHandler) override {}
    // Counts every event whatever its window or name. The count, the bytes and the time change
    // under one lock, so a waiter woken by the notify sees all three together.
    void deliver_to(std::string_view, std::string_view, std::string payload_json) override {
        std::lock_guard lock(m_mutex);
        ++events;
        bytes += payload_json.size();
        last = Clock::now();
        m_changed.notify_all();
    }
    void deliver_all(std::string_view, std::string) override {}
    // Runs the work at once on the calling thread: run() returns immediately here, so there is no
    // main loop that would pick it up later.
    void post_main(std::function<void()> fn) override { fn(); }
    [[nodiscard]] bool is_main_thread() const override { return false; }
    void run() override {}
    void quit() override {}
    [[nodiscard]] bool has_window(const std::string&) const override { return true; }
    std::expected<void, std::string> create_window(const pimu::platform::WindowSpec&) override { return {}; }

    // Waits for the event after `seen`; its time.
    Clock::time_point wait_after(std::size_t seen) {
        std::unique_lock lock(m_mutex);
        // The test is on the count, not on the wake-up, so an event that came before the wait
        // began is not missed. After 5 s without one the wait gives up and `last` still holds the
        // earlier event's time.
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return events > seen; });
        return last;
    }
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return events;
    }

    std::size_t events = 0;
    std::size_t bytes = 0;
    Clock::time_point last;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

std::string piece_event(std::string_view text) {
    // The extra pair of braces around index and delta makes choices an array of one object:
    // [{"index":0,"delta":{"content":"word "}}].
    nlohmann::ordered_json chunk = {{"id", "chatcmpl-1"},
                                    {"object", "chat.completion.chunk"},
                                    {"choices", {{{"index", 0}, {"delta", {{"content", std::string(text)}}}}}}};
    // The empty line ends the event in a text/event-stream body; without it the reader would go on
    // waiting for more lines.
    return "data: " + chunk.dump() + "\n\n";
}

// Serves one streamed answer on 127.0.0.1; `write_chunks` writes the body's chunks on the socket.
class StreamServer {
public:
    explicit StreamServer(std::function<void(int fd)> write_chunks) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        // sin_port was left at zero, so bind took a free port and getsockname reads back which.
        // The socket already listens by now, so a client may connect before the thread reaches
        // accept4.
        port = ntohs(a.sin_port);
        m_thread = std::thread([this, write_chunks = std::move(write_chunks)] {
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Without TCP_NODELAY the kernel may hold a small chunk back until earlier data is
            // acknowledged, and that delay would count as delivery time.
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string request;
            char buffer[65536];
            // The request counts as complete once its headers have ended and its text ends with
            // "4096}"; Content-Length is not read. If the request body comes to end differently,
            // this marker has to follow, or the loop waits until the client closes.
            while (request.find("\r\n\r\n") == std::string::npos || !request.ends_with("4096}")) {
                ssize_t r = ::recv(c, buffer, sizeof buffer, 0);
                if (r <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(r));
            }
            send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
            write_chunks(c);
            // A chunk of size zero ends the chunked body.
            send(c, "0\r\n\r\n");
            ::close(c);
        });
    }
    ~StreamServer() {
        // Waits until the thread has accepted its one connection and written the whole answer, so
        // a client has to connect before the server goes. The listening socket closes only after
        // that, as accept4 uses it.
        m_thread.join();
        ::close(m_fd);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the process. The result is dropped on purpose.
    static void send(int fd, std::string_view bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    static void send_chunk(int fd, std::string_view data) {
        // Chunk framing: the size in hexadecimal, then the data, each ended by CRLF. 26 bytes of
        // data go out under the size line "1a".
        send(fd, fmt::format("{:x}\r\n{}\r\n", data.size(), data));
    }

    std::uint16_t port = 0;

private:
    int m_fd = -1;
    std::thread m_thread;
};

// One application for one turn. app is built from the three members above it, so it must stay
// declared after them: it is then built last and destroyed first.
struct Turn {
    CountingShell shell;
    pimu::runtime::Runtime runtime{1, 1};
    std::shared_ptr<pimu::States> states = std::make_shared<pimu::States>();
    pimu::App app{shell, runtime, states};

    pimu::chat::TurnResult run(std::uint16_t port, lc::Timing timing) {
        pimu::chat::ChatSettings settings;
        settings.ollama_url = fmt::format("http://127.0.0.1:{}", port);
        // The first function finds no value for any name and the second reports success without
        // keeping anything, so a turn does not depend on what is stored on the machine.
        lc::LocalChat provider({[](std::string_view) { return std::optional<std::string>(); },
                                [](std::string_view, std::string_view) { return std::expected<void, std::string>(); }},
                               timing);
        return provider.run(
            {app, std::make_shared<pimu::chat::Chat>(), "ollama", "q", std::nullopt, "llama3.2", settings});
    }
};

// Each chunk is written once the previous one's event has arrived; the time to its event is the
// figure. The event spacing is off here so that every chunk has an event of its own.
void BM_ChunkToDelta(benchmark::State& state) {
    const int chunks = 200;
    for (auto _ : state) {
        // A new Turn in each iteration starts the shell's counts from zero.
        Turn turn;
        std::vector<double> micros;
        // Declared after turn and micros, which its function uses by reference on the server's
        // thread: the server is destroyed first, and its join ends that thread while both still
        // exist.
        StreamServer server([&](int fd) {
            for (int i = 0; i < chunks; ++i) {
                // Read before the chunk is sent. Read afterwards, the count could already include
                // this chunk's event, and the wait would be for one that does not come.
                std::size_t seen = turn.shell.count();
                Clock::time_point sent = Clock::now();
                StreamServer::send_chunk(fd, piece_event("word "));
                Clock::time_point delivered = turn.shell.wait_after(seen);
                micros.push_back(std::chrono::duration<double, std::micro>(delivered - sent).count());
            }
        });
        auto answer = turn.run(server.port, lc::Timing{.delta_every = std::chrono::milliseconds(0)});
        if (!answer)
            state.SkipWithError(answer.error().c_str());
        // With 200 sorted times the median is at index 100 and the 99th percentile at index 198.
        // The counters are set anew in each iteration, so those of the last one are reported.
        std::sort(micros.begin(), micros.end());
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
}
BENCHMARK(BM_ChunkToDelta)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20,000 characters in 5,000 pieces of four, one piece a millisecond (a fast local model).
void BM_BytesToPage20k(benchmark::State& state) {
    const auto spacing = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        Turn turn;
        StreamServer server([](int fd) {
            for (int i = 0; i < 5000; ++i) {
                // The same four characters each time, so 5,000 pieces make the 20,000 characters
                // checked below.
                StreamServer::send_chunk(fd, piece_event("abcd"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto answer = turn.run(server.port, lc::Timing{.delta_every = spacing});
        // Lost text would lower the byte count and pass for a saving, so the figures count only
        // for a whole answer.
        if (!answer || answer->size() != 20'000)
            state.SkipWithError("wrong answer");
        state.counters["events"] = static_cast<double>(turn.shell.events);
        state.counters["bytes_to_page"] = static_cast<double>(turn.shell.bytes);
    }
}
// The argument is the event spacing in milliseconds. One iteration is enough, as the 5,000 sleeps
// alone take at least 5 s.
BENCHMARK(BM_BytesToPage20k)->Arg(66)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
