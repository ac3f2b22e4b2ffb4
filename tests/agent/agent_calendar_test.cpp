// The calendar, reminder, note and brief tools: the date reader, the brief's clock and plural
// rules, and the tools over an in-memory calendar (and without one).
#include <gtest/gtest.h>

#include <ctime>

#include "agent/tools_calendar.hpp"
#include "platform/headless/calendar.hpp"

namespace pimu::agent::mac {
namespace {

TEST(AgentCalendar, ParseWhen) {
    struct Case {
        std::string text;
        std::optional<When> want;
    };
    std::vector<Case> cases = {
        {"2025-03-14 09:30", When{2025, 3, 14, 9, 30}},
        {"2025-03-14T09:30", When{2025, 3, 14, 9, 30}},
        {"2025-03-14", When{2025, 3, 14, 9, 0}},
        {"2025-03-14 9:5", When{2025, 3, 14, 9, 5}},
        {"  2025-03-14 10:15:59 ", When{2025, 3, 14, 10, 15}},
        {"+2025-+03-14 10:00", When{2025, 3, 14, 10, 0}},
        {"2025-02-31 10:00", When{2025, 2, 31, 10, 0}},
        {"14/03/2025 09:30", std::nullopt},
        {"2025-13-01 10:00", std::nullopt},
        {"2025-03-14 24:00", std::nullopt},
        {"2025-03-14 10:60", std::nullopt},
        {"2025-03-00 10:00", std::nullopt},
        {"2025-03-14 10", std::nullopt},
        {"tomorrow", std::nullopt},
        {"", std::nullopt},
        {"2025-03-14 99999999999:00", std::nullopt},
        {"2025-03-x-14 10:00", When{2025, 3, 14, 10, 0}},  // the piece that is no number is dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_when(c.text), c.want);
    }
}

TEST(AgentCalendar, LocalSecondsMovesPastTheMonthsEnd) {
    auto feb31 = local_seconds({2025, 2, 31, 10, 0});
    auto mar3 = local_seconds({2025, 3, 3, 10, 0});
    ASSERT_TRUE(feb31 && mar3);
    EXPECT_EQ(*feb31, *mar3);
}

TEST(AgentCalendar, ClockText) {
    struct Case {
        std::int64_t s;
        std::string text;
    };
    for (const auto& [s, text] : std::vector<Case>{{0, "12 am"},
                                                   {59, "12 am"},
                                                   {60, "12:01 am"},
                                                   {3600, "1 am"},
                                                   {43199, "11:59 am"},
                                                   {43200, "12 pm"},
                                                   {45000, "12:30 pm"},
                                                   {46800, "1 pm"},
                                                   {86340, "11:59 pm"}}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(clock_text(s), text);
    }
}

TEST(AgentCalendar, BriefText) {
    struct Case {
        std::string name;
        std::vector<DayEvent> events;
        std::vector<std::string> reminders;
        bool available;
        std::string text;
    };
    std::vector<Case> cases = {
        {"clear", {}, {}, true, "Your calendar is clear today."},
        {"no calendar", {}, {}, false, "The calendar isn't available on this system."},
        {"one event", {{32400, "Standup"}}, {}, true, "You have 1 event today: Standup at 9 am."},
        {"sorted, stable for equal times",
         {{46800, "Lunch"}, {3600, "Early"}, {46800, "Call"}},
         {},
         true,
         "You have 3 events today: Early at 1 am, Lunch at 1 pm, Call at 1 pm."},
        {"more than four",
         {{0, "a"}, {60, "b"}, {120, "c"}, {180, "d"}, {240, "e"}, {300, "f"}},
         {},
         true,
         "You have 6 events today: a at 12 am, b at 12:01 am, c at 12:02 am, d at 12:03 am, and 2 more."},
        {"one reminder", {}, {"Pay rent"}, true, "Your calendar is clear today. 1 reminder due: Pay rent."},
        {"reminders beyond three",
         {{45000, "Lunch"}},
         {"a", "b", "c", "d"},
         true,
         "You have 1 event today: Lunch at 12:30 pm. 4 reminders due: a, b, c."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(brief_text(c.events, c.reminders, c.available), c.text);
    }
}

TEST(AgentCalendar, ToolsOverACalendar) {
    platform::headless::Calendar cal;
    EXPECT_EQ(create_event(&cal, "Dentist", "2025-03-14 09:30", 1),
              ToolResult::ok("Added “Dentist” to your calendar at 2025-03-14 09:30."));
    EXPECT_EQ(create_event(&cal, "Retreat", "2025-03-14T08:00", 5000).error, false);
    EXPECT_EQ(create_event(&cal, "Never", "next week", 60),
              ToolResult::fail(R"(When? Give the start as "YYYY-MM-DD HH:MM".)"));
    auto events = cal.stored_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].start, *local_seconds({2025, 3, 14, 9, 30}));
    EXPECT_EQ(events[0].end - events[0].start, 5 * 60);
    EXPECT_EQ(events[1].end - events[1].start, 1440 * 60);

    EXPECT_EQ(create_reminder(&cal, "Call mum", "tomorrow"),
              ToolResult::ok("Added the reminder “Call mum” for tomorrow."));
    EXPECT_EQ(create_reminder(&cal, "Bins", ""), ToolResult::ok("Added the reminder “Bins”."));
    EXPECT_EQ(create_reminder(&cal, "Taxes", "2025-04-01 10:00").error, false);
    auto tasks = cal.stored_tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].due, std::nullopt);  // an unreadable due text makes a task without a due time
    EXPECT_EQ(tasks[2].due, local_seconds({2025, 4, 1, 10, 0}));
}

TEST(AgentCalendar, BriefReadsTodayAndTheTasksDue) {
    platform::headless::Calendar cal;
    Day day = today_span();
    ASSERT_TRUE(cal.add_event("Standup", day.start + 9 * 3600, day.start + 9 * 3600 + 900));
    ASSERT_TRUE(cal.add_event("Yesterday", day.start - 3600, day.start));
    ASSERT_TRUE(cal.add_event("Tomorrow", day.end, day.end + 60));
    ASSERT_TRUE(cal.add_task("Overdue", day.start - 86400));
    ASSERT_TRUE(cal.add_task("Later", day.end + 10));
    ASSERT_TRUE(cal.add_task("No date", std::nullopt));
    cal.add_completed_task("Done", day.start);
    EXPECT_EQ(daily_brief(&cal), ToolResult::ok("You have 1 event today: Standup at 9 am. 1 reminder due: Overdue."));
}

TEST(AgentCalendar, WithoutACalendar) {
    platform::headless::Calendar off;
    off.set_unavailable(true);
    for (platform::Calendar* cal :
         {static_cast<platform::Calendar*>(nullptr), static_cast<platform::Calendar*>(&off)}) {
        EXPECT_EQ(daily_brief(cal), ToolResult::ok("The calendar isn't available on this system."));
        EXPECT_EQ(create_event(cal, "x", "2025-03-14 09:30", 60),
                  ToolResult::fail("The calendar isn't available on this system."));
        EXPECT_EQ(create_reminder(cal, "x", ""), ToolResult::fail("The calendar isn't available on this system."));
    }
    EXPECT_EQ(create_note("A & B", "one\ntwo"), ToolResult::fail("Notes aren't available on this system."));
}

}  // namespace
}  // namespace pimu::agent::mac
