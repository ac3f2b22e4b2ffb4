// The pointer's activity read from a real X server (Xvfb): pointer moves and button presses sent
// through XTEST with xdotool wake a waiter, a pointer at rest lets it wait its whole limit, and a
// stop request ends a long wait. A wake (the pointer heard over a Wayland surface) counts as
// activity, once. Threads that wait at once (the pet's follower, the island's watcher) all hear of a
// move.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "platform/linux/pointer_activity.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using pimu::platform::x11::PointerActivity;

namespace {

struct PointerActivityTest : ::testing::Test {
    void SetUp() override {
        if (!pimu::test::XSession::installed() || !pimu::test::on_path("xdotool"))
            GTEST_SKIP() << "needs Xvfb and xdotool";
        x.emplace(pimu::test::XSession::Options{.width = 640, .height = 480, .window_manager = false});
        auto opened = PointerActivity::open(x->display().c_str());
        ASSERT_TRUE(opened) << opened.error();
        activity = std::move(*opened);
    }

    static void tool(std::vector<std::string> argv) {
        int status = 0;
        pimu::test::run_tool(argv, &status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[1];
    }

    std::optional<pimu::test::XSession> x;
    std::unique_ptr<PointerActivity> activity;
};

TEST_F(PointerActivityTest, MovesAndButtonsWakeTheWaiterAndAPointerAtRestDoesNot) {
    struct Case {
        const char* name;
        std::vector<std::string> action;
    };
    const Case cases[] = {
        {"a move by steps", {"xdotool", "mousemove_relative", "--", "7", "5"}},
        {"a press and a release", {"xdotool", "click", "1"}},
        {"a move back", {"xdotool", "mousemove_relative", "--", "-7", "-5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever came before is read and forgotten: the pointer is at rest now.
        (void)activity->wait(0ms, {});
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(activity->wait(150ms, {}));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        // Activity that came before the wait began counts: the waiter never misses a move made
        // between two of its waits.
        tool(c.action);
        EXPECT_TRUE(activity->wait(60s, {}));
    }
}

TEST_F(PointerActivityTest, AWakeEndsTheWaitItFindsOrTheNextOneOnce) {
    (void)activity->wait(0ms, {});
    // Made during a wait, from another thread.
    auto waiting = std::async(std::launch::async, [&] { return activity->wait(120s, {}); });
    activity->wake();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    // Made between two waits: the next one ends at once, and the one after waits its limit.
    activity->wake();
    activity->wake();
    EXPECT_TRUE(activity->wait(60s, {}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(activity->wait(100ms, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(PointerActivityTest, ThreadsWaitingAtOnceAllHearOneMove) {
    constexpr int waiters = 3;
    std::latch ready(waiters);
    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < waiters; ++i)
        waiting.push_back(std::async(std::launch::async, [&] {
            // Each thread forgets what came before its own first wait.
            (void)activity->wait(0ms, {});
            ready.count_down();
            return activity->wait(30s, {});
        }));
    ready.wait();
    tool({"xdotool", "mousemove_relative", "--", "3", "4"});
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(25s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
}

TEST_F(PointerActivityTest, AStopRequestEndsAWait) {
    (void)activity->wait(0ms, {});
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return activity->wait(120s, stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    // The request is spent: the next wait with a new stop token waits its limit again.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(activity->wait(100ms, std::stop_source().get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
