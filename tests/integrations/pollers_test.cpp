// The pollers' schedule on a clock the test moves: the first delay, the period, ticks caught up
// after a long fetch, and the pause, active-list and key gates, behind which a poller waits without
// a timer. The poller runs as it does in the program (a task on an io context, its fetch on the
// blocking pool, its keys in the application's store); only its clock is the test's.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/flags.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/shared.hpp"
#include "integrations/pollers.hpp"
#include "platform/headless/shell.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace asio = boost::asio;
namespace integrations = pimu::integrations;
using namespace std::chrono_literals;
using pimu::test::wait_until;

namespace {

using Clock = integrations::Waiter::Clock;

// A clock that moves only when the test says. A sleep parks on a timer that never fires by itself;
// moving the clock past its deadline cancels that timer. All of it runs on the poller's one thread.
class ManualWaiter final : public integrations::Waiter {
public:
    explicit ManualWaiter(asio::io_context& io) : m_io(io) {}

    [[nodiscard]] Clock::time_point now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    asio::awaitable<void> sleep_until(Clock::time_point when) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
        while (now() < when) {
            {
                std::lock_guard lock(m_mutex);
                m_parked = {&timer, when};
            }
            m_changed.notify_all();
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::lock_guard lock(m_mutex);
        m_parked = {};
    }

    // Moves the clock to `offset` after the start; a sleep whose deadline has come ends.
    void set(std::chrono::milliseconds offset) {
        {
            std::lock_guard lock(m_mutex);
            m_now = m_start + offset;
        }
        // On the poller's thread, so it cannot fall between its look at the clock and its park.
        asio::post(m_io, [this] {
            asio::steady_timer* timer = nullptr;
            {
                std::lock_guard lock(m_mutex);
                if (m_parked.timer && m_parked.when <= m_now)
                    timer = m_parked.timer;
            }
            if (timer)
                timer->cancel();
        });
    }

    // Waits until the poller is parked on a deadline still ahead: every tick that fell due has run.
    void wait_parked() {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_changed.wait_for(lock, 20s, [&] { return m_parked.timer && m_parked.when > m_now; }))
            << "the poller did not park again";
    }

    void move_to(std::chrono::milliseconds offset) {
        set(offset);
        wait_parked();
    }

    [[nodiscard]] std::chrono::milliseconds since_start(Clock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - m_start);
    }
    // The deadline the poller waits for, after the start.
    [[nodiscard]] std::chrono::milliseconds parked_until() const {
        std::lock_guard lock(m_mutex);
        return since_start(m_parked.when);
    }

private:
    struct Parked {
        asio::steady_timer* timer = nullptr;
        Clock::time_point when;
    };
    asio::io_context& m_io;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    const Clock::time_point m_start = Clock::now();
    Clock::time_point m_now = m_start;
    Parked m_parked;
};

}  // namespace

class PollersTest : public ::testing::Test {
protected:
    void SetUp() override {
        pimu::settings::Settings loaded;
        loaded.activeIntegrations = {"integration_n8n"};
        shared = std::make_shared<pimu::Shared>(loaded, nullptr);
        states->manage(shared);
        pimu::PAUSED = false;
        set_key("n8n-api-key", "n8n-key");
        set_key("n8n-url", "http://127.0.0.1:9");
    }
    void TearDown() override {
        release_fetch();
        io.stop();
        if (io_thread.joinable())
            io_thread.join();
        pimu::PAUSED = false;
        states->clear();
    }

    // Starts the n8n row (3 s, then every 15 s) with a fetch that records the clock's time.
    void start() {
        integrations::Fetch fetch = [this](const pimu::App&) {
            std::unique_lock lock(mutex);
            fetched.push_back(waiter.since_start(waiter.now()));
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
        };
        asio::co_spawn(io, integrations::poll(app, integrations::POLLERS[0], fetch, waiter), asio::detached);
        io_thread = std::thread([this] { io.run(); });
        ASSERT_TRUE(wait_until([&] { return waiter.parked_until() == 3s; }));
    }

    // As secret_set and secret_clear store a key (the empty text clears it).
    void set_key(std::string_view name, std::string_view value) {
        ASSERT_TRUE(pimu::secrets::app_store(app).write_secret(name, value).has_value());
    }

    // The poller waits for its gates' signal, with no timer of its own.
    [[nodiscard]] bool waits_for_gates() {
        return states->get_or_make<integrations::PollerGates>()->signal("integration_n8n").waiting();
    }

    std::vector<std::chrono::milliseconds> fetches() {
        std::lock_guard lock(mutex);
        return fetched;
    }
    void release_fetch() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }

    pimu::test::TempHome home;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    std::shared_ptr<pimu::States> states = std::make_shared<pimu::States>();
    pimu::App app{shell, runtime, states};
    std::shared_ptr<pimu::Shared> shared;
    asio::io_context io;
    std::thread io_thread;
    ManualWaiter waiter{io};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> fetched;
    bool hold = false;
};

TEST_F(PollersTest, TheTableHoldsEachServicesFirstDelayAndPeriodInStartOrder) {
    using S = std::chrono::seconds;
    using Ms = std::chrono::milliseconds;
    const std::vector<std::tuple<std::string_view, Ms, Ms>> want = {
        {"integration_n8n", S(3), S(15)},     {"integration_vercel", S(5), S(30)},
        {"integration_stripe", S(6), S(30)},  {"integration_resend", S(6), S(60)},
        {"integration_github", S(7), S(300)}, {"integration_calcom", S(8), S(300)},
        {"integration_notion", S(9), S(300)},
    };
    std::vector<std::tuple<std::string_view, Ms, Ms>> got;
    for (const auto& row : integrations::POLLERS)
        got.emplace_back(row.id, row.first_delay, row.period);
    EXPECT_EQ(got, want);
}

// A test's faster clock divides a row's delay and period; real time (1), or a rate that is no rate,
// leaves the row as the table has it.
TEST(PollClock, AFasterClockDividesTheFirstDelayAndThePeriod) {
    const integrations::Poller n8n{"integration_n8n", 3s, 15s};
    struct Case {
        double rate;
        std::chrono::milliseconds first_delay, period;
    };
    for (const auto& c : {Case{1, 3s, 15s}, Case{10, 300ms, 1500ms}, Case{0.5, 6s, 30s}, Case{1e6, 1ms, 1ms},
                          Case{0, 3s, 15s}, Case{-2, 3s, 15s}, Case{std::nan(""), 3s, 15s}}) {
        const auto row = integrations::at_rate(n8n, c.rate);
        EXPECT_EQ(row.id, "integration_n8n");
        EXPECT_EQ(row.first_delay, c.first_delay) << c.rate;
        EXPECT_EQ(row.period, c.period) << c.rate;
    }
}

TEST_F(PollersTest, FirstFetchAtTheFirstDelayThenEveryPeriod) {
    start();
    waiter.move_to(2999ms);
    EXPECT_TRUE(fetches().empty());
    waiter.move_to(3000ms);
    EXPECT_EQ(fetches(), (std::vector<std::chrono::milliseconds>{3000ms}));
    EXPECT_EQ(waiter.parked_until(), 18s);
    waiter.move_to(18s);
    waiter.move_to(32s);
    waiter.move_to(33s);
    EXPECT_EQ(fetches(), (std::vector<std::chrono::milliseconds>{3s, 18s, 33s}));
}

TEST_F(PollersTest, TicksMissedDuringALongFetchFollowAtOnce) {
    start();
    waiter.move_to(3s);
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    waiter.set(18s);
    ASSERT_TRUE(wait_until([&] { return fetches().size() == 2; }));
    // The fetch of 18 s hangs until 80 s: the ticks of 33, 48, 63 and 78 s fall due meanwhile and
    // run one after another once it ends; the next one waits for 93 s.
    waiter.set(80s);
    release_fetch();
    waiter.wait_parked();
    EXPECT_EQ(fetches(), (std::vector<std::chrono::milliseconds>{3s, 18s, 80s, 80s, 80s, 80s}));
    EXPECT_EQ(waiter.parked_until(), 93s);
}

// Each gate as the command that moves it leaves it: closed at one tick, the poller fetches nothing
// and waits without a timer however long it stays closed; opened, the poller goes on at its next
// tick, not at once (10 s later here, where it would have been had it ticked all along).
TEST_F(PollersTest, AClosedGateLeavesThePollerWaitingWithoutATimerUntilItOpens) {
    struct Gate {
        std::string why;
        std::function<void(bool open)> set;
    };
    const std::vector<Gate> gates = {
        {"Pimu is paused", [](bool open) { pimu::PAUSED = !open; }},
        {"its pill is not active",
         [this](bool open) {
             // An id is compared exactly: the wrong case is not this poller's.
             shared->lock_settings()->activeIntegrations = {"integration_vercel",
                                                            open ? "integration_n8n" : "Integration_n8n"};
         }},
        {"its key is not stored", [this](bool open) { set_key("n8n-url", open ? "http://127.0.0.1:9" : ""); }},
    };
    start();
    waiter.move_to(3s);
    std::vector<std::chrono::milliseconds> want = {3s};
    auto at = 3s;
    for (const auto& gate : gates) {
        SCOPED_TRACE(gate.why);
        gate.set(false);
        integrations::gates_changed(app);
        at += 15s;
        waiter.set(at);
        ASSERT_TRUE(wait_until([&] { return waits_for_gates(); }));
        at += 80s;
        waiter.set(at);
        EXPECT_EQ(fetches(), want);

        gate.set(true);
        integrations::gates_changed(app);
        waiter.wait_parked();
        EXPECT_FALSE(waits_for_gates());
        EXPECT_EQ(fetches(), want) << "no fetch on opening: the next tick fetches";
        EXPECT_EQ(waiter.parked_until(), at + 10s);
        at += 10s;
        waiter.move_to(at);
        want.push_back(at);
        EXPECT_EQ(fetches(), want);
    }

    // Each change of the gates left one line, and only those.
    std::vector<std::string> lines;
    std::istringstream log(pimu::test::read_text(home.data() / "pimu.log"));
    for (std::string line; std::getline(log, line);)
        if (auto at_text = line.find("integrations: "); at_text != std::string::npos)
            lines.push_back(line.substr(at_text));
    std::vector<std::string> want_lines;
    for (const auto& gate : gates) {
        want_lines.push_back("integrations: integration_n8n fetches nothing while " + gate.why);
        want_lines.push_back("integrations: integration_n8n fetches again");
    }
    EXPECT_EQ(lines, want_lines);
}

// A service off from the start (a fresh install lists pills whose keys nobody stored) waits from its
// first tick on, and another gate's command does not wake it for good: it looks at its key once
// more and waits again. Its key stored, it fetches at its next tick.
TEST_F(PollersTest, APollerWithoutItsKeyWaitsFromItsFirstTickUntilTheKeyIsStored) {
    set_key("n8n-api-key", "");
    start();
    waiter.set(3s);
    ASSERT_TRUE(wait_until([&] { return waits_for_gates(); }));
    pimu::PAUSED = true;
    integrations::gates_changed(app);
    pimu::PAUSED = false;
    integrations::gates_changed(app);
    waiter.move_to(10s);
    EXPECT_EQ(waiter.parked_until(), 18s);
    waiter.set(18s);
    ASSERT_TRUE(wait_until([&] { return waits_for_gates(); }));
    EXPECT_TRUE(fetches().empty());

    waiter.set(40s);
    set_key("n8n-api-key", "n8n-key");
    integrations::gates_changed(app);
    waiter.wait_parked();
    EXPECT_EQ(waiter.parked_until(), 48s);
    waiter.move_to(48s);
    EXPECT_EQ(fetches(), (std::vector<std::chrono::milliseconds>{48s}));
}
