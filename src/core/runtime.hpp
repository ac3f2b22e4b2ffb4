// The asynchronous runtime: one io_context run by a pool of threads for coroutines, sockets and
// timers, and a blocking pool for work that waits (task commands, libcurl calls, child processes).
// The blocking pool grows when all its threads are busy, so a chat turn that blocks for minutes
// never starves the hook server; idle threads beyond the core size end after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace pimu::runtime {

struct Timing {
    std::chrono::milliseconds idle_thread_lifetime{10'000};
    // How long shutdown waits for blocking tasks still running. A task stuck for good (a read that
    // never returns) must not hold up the end of the program: it is left behind, and logged.
    std::chrono::milliseconds shutdown_wait{5'000};
};

class Runtime {
public:
    // `io_threads` threads run the io_context; the blocking pool keeps `core_blocking` threads.
    explicit Runtime(std::size_t io_threads = 2, std::size_t core_blocking = 2, Timing timing = {});
    ~Runtime();  // shuts down
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::io_context& io();

    // Runs `fn` on the blocking pool, starting a new thread when no idle one is left for it. Exceptions that
    // escape `fn` are logged and dropped.
    void spawn_blocking(std::function<void()> fn);

    // Threads currently in the blocking pool (for tests and benchmarks).
    [[nodiscard]] std::size_t blocking_threads() const;

    // Stops accepting work, stops the io_context and joins its threads, then waits for the blocking
    // tasks still running at most timing.shutdown_wait; those still running then are left to end
    // on their own threads, which keep what they use alive.
    void shutdown();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace pimu::runtime
