#include "core/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"

namespace asio = boost::asio;

namespace pimu::runtime {

// The blocking pool: shared with its threads, so a task still running after shutdown gave up on
// it finds the pool's state alive when it ends.
struct Blocking {
    explicit Blocking(std::size_t core, Timing timing) : core(core), timing(timing) {}

    void worker() {
        ::pthread_setname_np(::pthread_self(), "pimu-blocking");
        std::unique_lock lock(mutex);
        for (;;) {
            if (queue.empty()) {
                ++idle;
                auto given = [&] { return stopping || !queue.empty(); };
                // Only a thread beyond the core size has a reason to wake without work: to end. The
                // core ones sleep until given a task, so a resting program's pool does not wake at all.
                bool woke = true;
                if (threads > core)
                    woke = wake.wait_for(lock, timing.idle_thread_lifetime, given);
                else
                    wake.wait(lock, given);
                --idle;
                if (stopping || (!woke && threads > core)) {
                    --threads;
                    exited.notify_all();
                    return;
                }
                if (queue.empty())
                    continue;
            }
            auto fn = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                append_log(std::string("runtime: a blocking task failed: ") + e.what());
            } catch (...) {
                append_log("runtime: a blocking task failed");
            }
            fn = nullptr;  // what the task holds goes before the count says it ended
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake, exited;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0, idle = 0, core;
    bool stopping = false;
    Timing timing;
};

class Runtime::Impl {
public:
    Impl(std::size_t io_threads, std::size_t core_blocking, Timing timing)
        : m_work(asio::make_work_guard(m_io)), m_blocking(std::make_shared<Blocking>(core_blocking, timing)) {
        for (std::size_t i = 0; i < io_threads; ++i)
            m_io_threads.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "pimu-io");
                m_io.run();
            });
    }

    ~Impl() { shutdown(); }

    void spawn_blocking(std::function<void()> fn) {
        auto& b = *m_blocking;
        std::lock_guard lock(b.mutex);
        if (b.stopping)
            return;
        b.queue.push_back(std::move(fn));
        // An idle thread counts as idle until it has woken and taken the lock, so one that was
        // just handed a task still counts: a thread is free for this task only when the idle ones
        // outnumber the tasks waiting before it.
        if (b.queue.size() <= b.idle) {
            b.wake.notify_one();
            return;
        }
        ++b.threads;
        std::thread([pool = m_blocking] { pool->worker(); }).detach();
    }

    std::size_t blocking_threads() const {
        std::lock_guard lock(m_blocking->mutex);
        return m_blocking->threads;
    }

    void shutdown() {
        if (std::exchange(m_shut_down, true))
            return;  // once: a task left behind is not waited for a second time
        auto& b = *m_blocking;
        {
            std::lock_guard lock(b.mutex);
            b.stopping = true;
            b.wake.notify_all();
        }
        m_work.reset();
        m_io.stop();
        for (auto& t : m_io_threads)
            if (t.joinable())
                t.join();
        m_io_threads.clear();
        // Blocking threads are detached (an idle one ends on its own); wait for the running ones,
        // but not for ever.
        std::unique_lock lock(b.mutex);
        if (!b.exited.wait_for(lock, b.timing.shutdown_wait, [&] { return b.threads == 0; }))
            append_log(
                fmt::format("runtime: {} blocking task(s) still running at the end — not waiting for them", b.threads));
    }

    asio::io_context m_io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_io_threads;
    std::shared_ptr<Blocking> m_blocking;
    bool m_shut_down = false;
};

Runtime::Runtime(std::size_t io_threads, std::size_t core_blocking, Timing timing)
    : m_impl(std::make_unique<Impl>(io_threads, core_blocking, timing)) {}

Runtime::~Runtime() = default;

asio::io_context& Runtime::io() {
    return m_impl->m_io;
}

void Runtime::spawn_blocking(std::function<void()> fn) {
    m_impl->spawn_blocking(std::move(fn));
}

std::size_t Runtime::blocking_threads() const {
    return m_impl->blocking_threads();
}

void Runtime::shutdown() {
    m_impl->shutdown();
}

}  // namespace pimu::runtime
