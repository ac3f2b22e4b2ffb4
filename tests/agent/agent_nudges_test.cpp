// Nudges: the battery and meeting decisions as tables, and the loop over an in-memory computer
// and calendar on a short cycle (the island's events as the headless shell records them).
#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "agent/nudges.hpp"
#include "core/settings.hpp"
#include "platform/headless/calendar.hpp"
#include "platform/headless/computer.hpp"
#include "support/agent_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::agent::nudges {
namespace {

using namespace std::chrono_literals;

TEST(Nudges, BatteryWarnsOnceUntilRearmed) {
    struct Step {
        int percent;
        bool discharging;
        bool warns;
        bool armed_after;
    };
    // One timeline: each step is one minute's check.
    std::vector<Step> steps = {
        {20, true, false, true},   // low, not yet critical: nothing, still armed
        {15, true, true, false},   // below 16 %: one warning
        {14, true, false, false},  // a minute later: none
        {20, true, false, false},  // 16-25 % while discharging: the armed state does not change
        {26, true, false, true},   // back at 26 %: armed again
        {15, true, true, false},   // and the next fall warns again
        {10, false, false, true},  // plugged in: armed, never a warning on the charger
        {5, true, true, false},   {100, false, false, true},
    };
    State state;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        auto notice = state.battery(steps[i].percent, steps[i].discharging);
        EXPECT_EQ(notice.has_value(), steps[i].warns);
        if (notice) {
            EXPECT_EQ(*notice,
                      fmt::format("Battery at {}%. Plug in soon so you don't lose your work.", steps[i].percent));
        }
        EXPECT_EQ(state.armed(), steps[i].armed_after);
    }
}

TEST(Nudges, MeetingMinutes) {
    struct Case {
        std::int64_t seconds;
        std::string notice;  // empty: none
    };
    std::vector<Case> cases = {
        {60, "“A” is starting now."},
        {1, "“A” is starting now."},
        {61, "“A” starts in 2 minutes."},
        {120, "“A” starts in 2 minutes."},
        {600, "“A” starts in 10 minutes."},
        {0, ""},
        {-30, ""},
        {-600, ""},
        {601, ""},
        {659, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        State state;
        auto notices = state.meetings({{c.seconds, "A"}});
        EXPECT_EQ(notices, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    }
}

TEST(Nudges, EachTitleOnceUntilTheSetIsEmptied) {
    State state;
    EXPECT_EQ(state.meetings({{300, "Standup"}, {300, "Standup"}}),
              std::vector<std::string>{"“Standup” starts in 5 minutes."});
    EXPECT_TRUE(state.meetings({{60, "Standup"}}).empty());
    // A title seen too early is not remembered: it is announced when it comes into range.
    EXPECT_TRUE(state.meetings({{900, "Later"}}).empty());
    EXPECT_EQ(state.meetings({{240, "Later"}}).size(), 1u);
    // Past 200 titles the set is emptied after the check, and "Standup" may come again.
    std::vector<State::Upcoming> many;
    for (int i = 0; i < 199; ++i)
        many.push_back({120, "t" + std::to_string(i)});
    EXPECT_EQ(state.meetings(many).size(), 199u);
    EXPECT_EQ(state.announced(), 0u);
    EXPECT_EQ(state.meetings({{60, "Standup"}}).size(), 1u);
}

// The loop on a short cycle over in-memory parts.
struct NudgeLoop : ::testing::Test {
    NudgeLoop() {
        env.app.states().manage<platform::Computer>(computer);
        env.app.states().manage<platform::Calendar>(calendar);
    }
    std::shared_ptr<Loop> loop() { return env.app.state<Loop>(); }
    // Waits until `n` more cycles have run.
    bool cycles(std::uint64_t n) {
        auto l = loop();
        std::uint64_t target = l->cycles() + n;
        return test::wait_until([&] { return l->cycles() >= target; }, 30s);
    }
    test::AgentEnv env;
    std::shared_ptr<platform::headless::Computer> computer = std::make_shared<platform::headless::Computer>(
        platform::headless::Computer::Answers{.power = {platform::Battery{12, "discharging"}, "Battery Power"}});
    std::shared_ptr<platform::headless::Calendar> calendar = std::make_shared<platform::headless::Calendar>();
};

TEST_F(NudgeLoop, OffMeansNoWorkAtAll) {
    for (const char* off : {R"({"nudges": false})", R"({"agentEnabled": false})"}) {
        SCOPED_TRACE(off);
        test::write_text(settings::settings_path(), off);
        start(env.app, {.cycle = 20ms});
        ASSERT_TRUE(cycles(4));
        EXPECT_EQ(calendar->reads(), 0);
        EXPECT_TRUE(env.payloads("pimu-nudge").empty());
        env.app.states().clear();  // ends the loop before the next one starts
        env.app.states().manage<platform::Computer>(computer);
        env.app.states().manage<platform::Calendar>(calendar);
    }
}

TEST_F(NudgeLoop, BatteryEveryCycleAndTheCalendarEverySecond) {
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(calendar->add_event("Standup", now + 3600, now + 3700));  // far off: read, not announced
    start(env.app, {.cycle = 20ms});
    ASSERT_TRUE(env.wait_count("pimu-nudge", 1));
    ASSERT_TRUE(cycles(4));
    // The first cycle checks only the battery, the second the calendar too, and so on.
    auto l = loop();
    EXPECT_EQ(env.payloads("pimu-nudge"),
              std::vector<std::string>{R"("Battery at 12%. Plug in soon so you don't lose your work.")"});
    EXPECT_GE(calendar->reads(), 1);
    EXPECT_LE(static_cast<std::uint64_t>(calendar->reads()), l->cycles() / 2 + 1);

    ASSERT_TRUE(calendar->add_event("Design review", static_cast<std::int64_t>(std::time(nullptr)) + 240, now + 9999));
    ASSERT_TRUE(env.wait_count("pimu-nudge", 2));
    ASSERT_TRUE(cycles(6));
    auto got = env.payloads("pimu-nudge");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1] == R"("“Design review” starts in 4 minutes.")" ||
                got[1] == R"("“Design review” starts in 3 minutes.")")
        << got[1];
}

}  // namespace
}  // namespace pimu::agent::nudges
