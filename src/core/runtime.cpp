#include "core/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"

namespace asio = boost::asio;

namespace pimu::runtime {

class Runtime::Impl {
public:
    Impl(std::size_t io_threads, std::size_t core_blocking, Timing timing)
        : m_work(asio::make_work_guard(m_io)), m_core(core_blocking), m_timing(timing) {
        for (std::size_t i = 0; i < io_threads; ++i)
            m_io_threads.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "pimu-io");
                m_io.run();
            });
    }

    ~Impl() { shutdown(); }

    void spawn_blocking(std::function<void()> fn) {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_queue.push_back(std::move(fn));
        // An idle thread counts as idle until it has woken and taken the lock, so one that was
        // just handed a task still counts: a thread is free for this task only when the idle ones
        // outnumber the tasks waiting before it.
        if (m_queue.size() <= m_idle) {
            m_wake.notify_one();
            return;
        }
        ++m_threads;
        std::thread([this] { worker(); }).detach();
    }

    std::size_t blocking_threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

    void shutdown() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_wake.notify_all();
        }
        m_work.reset();
        m_io.stop();
        for (auto& t : m_io_threads)
            if (t.joinable())
                t.join();
        m_io_threads.clear();
        // Blocking threads are detached (an idle one ends on its own); wait for the running ones.
        std::unique_lock lock(m_mutex);
        m_exited.wait(lock, [&] { return m_threads == 0; });
    }

    asio::io_context m_io;

private:
    void worker() {
        ::pthread_setname_np(::pthread_self(), "pimu-blocking");
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_queue.empty()) {
                ++m_idle;
                bool woke = m_wake.wait_for(lock, m_timing.idle_thread_lifetime,
                                            [&] { return m_stopping || !m_queue.empty(); });
                --m_idle;
                if (m_stopping || (!woke && m_threads > m_core)) {
                    --m_threads;
                    m_exited.notify_all();
                    return;
                }
                if (m_queue.empty())
                    continue;
            }
            auto fn = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                append_log(std::string("runtime: a blocking task failed: ") + e.what());
            } catch (...) {
                append_log("runtime: a blocking task failed");
            }
            lock.lock();
        }
    }

    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_io_threads;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake, m_exited;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_threads = 0, m_idle = 0, m_core;
    bool m_stopping = false;
    Timing m_timing;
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
