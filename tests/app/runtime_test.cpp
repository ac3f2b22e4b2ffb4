#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime.hpp"
#include "platform/headless/shell.hpp"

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

TEST(RuntimeTest, RunMainSyncRunsOnTheMainLoop) {
    pimu::platform::headless::Shell shell;
    shell.run_in_background();
    bool on_main = false;
    std::thread caller([&] { pimu::platform::run_main_sync(shell, [&] { on_main = shell.is_main_thread(); }); });
    caller.join();
    EXPECT_TRUE(on_main);
    EXPECT_FALSE(shell.is_main_thread());
}
