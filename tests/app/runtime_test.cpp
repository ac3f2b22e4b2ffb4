#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"
#include "support/fifo.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RuntimeTest, BlockedTasksDoNotDelayOthers) {
    pimu::runtime::Runtime rt(2, 1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    for (int i = 0; i < 4; ++i)
        rt.spawn_blocking([gate] { gate.wait(); });  // four tasks stuck "for seconds"

    std::promise<void> quick_done;
    rt.spawn_blocking([&] { quick_done.set_value(); });
    EXPECT_EQ(quick_done.get_future().wait_for(2s), std::future_status::ready);

    // A coroutine timer on the io threads is not held up either.
    std::promise<void> timer_done;
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
            co_await t.async_wait(asio::use_awaitable);
            timer_done.set_value();
        },
        asio::detached);
    EXPECT_EQ(timer_done.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_GE(rt.blocking_threads(), 5u);
    release.set_value();
    rt.shutdown();
    EXPECT_EQ(rt.blocking_threads(), 0u);
}

// A task caught for good (here reading a FIFO nobody writes to, with a blocking open) does not hold
// up the end: shutdown waits for it a while, says so in the log, and returns.
TEST(RuntimeTest, ShutdownNeverWaitsOnATaskThatIsStuck) {
    pimu::test::TempHome home;
    const auto fifo = home.path() / "stuck";
    ASSERT_TRUE(pimu::test::make_fifo(fifo));
    std::atomic<bool> started = false, ended = false;
    {
        pimu::runtime::Runtime rt(1, 1, {.shutdown_wait = 200ms});
        rt.spawn_blocking([&] {
            started = true;
            int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // the blocking read of old
            char byte;
            if (fd >= 0) {
                (void)!::read(fd, &byte, 1);
                ::close(fd);
            }
            ended = true;
        });
        ASSERT_TRUE(pimu::test::wait_until([&] { return started.load(); }));
        EXPECT_TRUE(pimu::test::ends_within([&] { rt.shutdown(); }, 30s, {fifo}));
        EXPECT_FALSE(ended.load());
        auto log = pimu::test::read_text(home.data() / "pimu.log");
        EXPECT_NE(log.find("runtime: 1 blocking task(s) still running at the end — not waiting for them"),
                  std::string::npos)
            << log;
    }
    // The test ends what it started: the task lets go once the FIFO has a writer that leaves.
    EXPECT_TRUE(pimu::test::wait_until(
        [&] {
            if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                ::close(fd);
            return ended.load();
        },
        30s));
}

// Threads that were idle a moment ago and have just been handed a task are busy: a task spawned
// right after them must get a thread of its own, not wait behind one that may block for minutes.
// Each round's tasks all wait for one another, so a round ends only when every one of them runs at
// once; the pool is left with idle threads from the round before, fewer than the next one needs.
TEST(RuntimeTest, TasksSpawnedInABurstAllRunAtOnceWhateverThreadsWereIdle) {
    pimu::runtime::Runtime rt(1, 1);
    struct Round {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0, ended = 0;
        bool give_up = false;
    };
    for (int width : {4, 8, 16, 32, 64}) {
        SCOPED_TRACE(width);
        auto round = std::make_shared<Round>();
        for (int i = 0; i < width; ++i)
            rt.spawn_blocking([round, width] {
                std::unique_lock lock(round->mutex);
                ++round->started;
                round->changed.notify_all();
                round->changed.wait(lock, [&] { return round->started == width || round->give_up; });
                ++round->ended;
                round->changed.notify_all();
            });
        std::unique_lock lock(round->mutex);
        const bool all_ran = round->changed.wait_for(lock, 60s, [&] { return round->ended == width; });
        if (!all_ran) {
            // Let the stuck ones go, so the runtime can end.
            round->give_up = true;
            round->changed.notify_all();
        }
        ASSERT_TRUE(all_ran) << round->started << " of " << width << " tasks started";
    }
}

TEST(RuntimeTest, IdleThreadsBeyondTheCoreEnd) {
    pimu::runtime::Runtime rt(1, 1, {.idle_thread_lifetime = 50ms});
    std::atomic<int> ran = 0;
    for (int i = 0; i < 6; ++i)
        rt.spawn_blocking([&] {
            std::this_thread::sleep_for(20ms);
            ++ran;
        });
    for (int i = 0; i < 200 && rt.blocking_threads() > 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(rt.blocking_threads(), 1u);
}

// Line `key` of /proc/self/task/<tid>/status, e.g. "State:".
std::string task_status(pid_t tid, std::string_view key) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key))
            return line.substr(key.size());
    return {};
}

TEST(RuntimeTest, ACoreThreadSleepsUntilGivenWork) {
    pimu::runtime::Runtime rt(1, 1, {.idle_thread_lifetime = 10ms});
    std::promise<pid_t> ran;
    rt.spawn_blocking([&] { ran.set_value(::gettid()); });
    pid_t tid = ran.get_future().get();
    // Asleep in the pool's wait: the only place the thread sleeps once its task has ended.
    ASSERT_TRUE(pimu::test::wait_until([&] { return task_status(tid, "State:").find('S') != std::string::npos; }));
    std::string before = task_status(tid, "voluntary_ctxt_switches:");
    // Thirty of the lifetimes an extra thread waits before it ends: the core thread wakes for none.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(task_status(tid, "voluntary_ctxt_switches:"), before);
    std::promise<void> again;
    rt.spawn_blocking([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(rt.blocking_threads(), 1u);
}

TEST(RuntimeTest, RunMainSyncRunsOnTheMainLoop) {
    pimu::platform::headless::Shell shell;
    shell.run_in_background();
    bool on_main = false;
    std::thread caller([&] { pimu::platform::run_main_sync(shell, [&] { on_main = shell.is_main_thread(); }); });
    caller.join();
    EXPECT_TRUE(on_main);
    EXPECT_FALSE(shell.is_main_thread());
}
