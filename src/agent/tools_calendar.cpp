/*
 * Moves between the model's date text, broken-down local time and Unix seconds, and calls the
 * user's calendar with the result. Creating goes one way: parse_when checks the text,
 * local_seconds converts it, and the calendar stores it. The daily brief goes the other way, from
 * stored start times to offsets from midnight and then to a spoken sentence. Conversions depend on
 * the process's time zone. Reminders accept a missing or unreadable time, whereas events insist on
 * a start.
 */
#include "agent/tools_calendar.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "platform/calendar.hpp"

namespace pimu::agent::mac {

namespace {

// The pieces that read as unsigned 32-bit numbers (an optional "+" allowed); the others dropped.
std::vector<std::uint32_t> numbers(std::string_view s, char sep) {
    std::vector<std::uint32_t> out;
    // The condition allows pos to equal the size so that an empty last piece is still visited; the
    // step past it then ends the loop. "2025-03-14" split at '-' gives 2025, 3 and 14.
    for (std::size_t pos = 0; pos <= s.size();) {
        auto end = s.find(sep, pos);
        if (end == std::string_view::npos)
            end = s.size();
        std::string_view piece = s.substr(pos, end - pos);
        // from_chars does not accept a plus sign, so one is removed first. "++5" still has one
        // left and is dropped.
        if (piece.starts_with('+'))
            piece.remove_prefix(1);
        std::uint32_t n = 0;
        // Reaching the end of the piece is part of the test, so "14th" is dropped, not read as 14.
        // A value too large for 32 bits sets an error and is dropped too.
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (!piece.empty() && ec == std::errc{} && p == piece.data() + piece.size())
            out.push_back(n);
        pos = end + 1;
    }
    return out;
}

}  // namespace

std::optional<When> parse_when(std::string_view input) {
    std::string s(text::trim(input));
    std::replace(s.begin(), s.end(), 'T', ' ');
    auto space = s.find(' ');
    std::string date = s.substr(0, space);
    // Without a space, the whole text is the date and this default supplies the time.
    std::string time = space == std::string::npos ? "09:00" : s.substr(space + 1);
    auto d = numbers(date, '-');
    auto t = numbers(time, ':');
    // Dropped pieces make the lists shorter, and that is how bad text is noticed: "2025-March-14"
    // leaves two numbers and fails. The time may have more than two, which lets seconds through.
    if (d.size() != 3 || t.size() < 2)
        return std::nullopt;
    When w{d[0], d[1], d[2], t[0], t[1]};
    // The values are unsigned, so hour and minute need no lower limit. The day is not compared
    // with the month's length: 2025-02-31 passes here, and local_seconds turns it into 3 March.
    if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31 || w.hour > 23 || w.minute > 59)
        return std::nullopt;
    return w;
}

std::optional<std::int64_t> local_seconds(const When& w) {
    // Keeps the year small enough for the cast to int below, as parse_when puts no limit on it.
    if (w.year > 100000)
        return std::nullopt;
    std::tm tm{};
    // The C structure counts years from 1900 and months from zero, so March 2025 is stored as 125
    // and 2.
    tm.tm_year = static_cast<int>(w.year) - 1900;
    tm.tm_mon = static_cast<int>(w.month) - 1;
    tm.tm_mday = static_cast<int>(w.day);
    tm.tm_hour = static_cast<int>(w.hour);
    tm.tm_min = static_cast<int>(w.minute);
    tm.tm_isdst = -1;  // the zone's own rule for that day
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

Day today_span() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // The flag copied from the current moment may not hold at midnight on a day when the clocks
    // change, so the library is asked to work it out again.
    tm.tm_isdst = -1;
    // Copied before mktime runs, because mktime rewrites the structure it is given.
    std::tm next = tm;
    // Raising the calendar day, not adding 86400 seconds, keeps the end right on days of 23 or 25
    // hours. mktime carries 32 January over to 1 February.
    next.tm_mday += 1;
    return {static_cast<std::int64_t>(std::mktime(&tm)), static_cast<std::int64_t>(std::mktime(&next))};
}

std::string clock_text(std::int64_t s) {
    // Midnight and noon hours both read as 12, and later hours lose 12: 48600 is 13:30, so the
    // hour is 1 and the text "1:30 pm". A negative value falls into the first case and reads "12
    // am".
    std::int64_t hour = s < 3600 ? 12 : s < 43200 ? s / 3600 : s < 46800 ? 12 : s / 3600 - 12;
    std::string_view marker = s <= 43199 ? "am" : "pm";
    if (s % 3600 < 60)
        return fmt::format("{} {}", hour, marker);
    return fmt::format("{}:{:02} {}", hour, (s % 3600) / 60, marker);
}

std::string brief_text(std::vector<DayEvent> events, const std::vector<std::string>& reminders,
                       bool calendar_available) {
    // The list was taken by value, so sorting leaves the caller's data alone. Events with equal
    // times keep their incoming order.
    std::stable_sort(events.begin(), events.end(),
                     [](const DayEvent& a, const DayEvent& b) { return a.seconds < b.seconds; });
    std::string first;
    if (!calendar_available) {
        first = std::string(platform::calendar_unavailable);
    } else if (events.empty()) {
        first = "Your calendar is clear today.";
    } else {
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < std::min<std::size_t>(4, events.size()); ++i)
            shown.push_back(fmt::format("{} at {}", events[i].title, clock_text(events[i].seconds)));
        // The count covers all events while at most four are named: six events give "You have 6
        // events today", four titles and ", and 2 more".
        std::string more = events.size() > 4 ? fmt::format(", and {} more", events.size() - 4) : "";
        first = fmt::format("You have {} event{} today: {}{}.", events.size(), events.size() == 1 ? "" : "s",
                            fmt::join(shown, ", "), more);
    }
    if (reminders.empty())
        return first;
    // Names at most three reminders, though the number in the sentence is the full count.
    std::vector<std::string> names(reminders.begin(), reminders.begin() + std::min<std::size_t>(3, reminders.size()));
    return fmt::format("{} {} reminder{} due: {}.", first, reminders.size(), reminders.size() == 1 ? "" : "s",
                       fmt::join(names, ", "));
}

ToolResult create_note(std::string_view, std::string_view) {
    // Linux desktops share no notes store the way they share a calendar.
    return ToolResult::fail(std::string(notes_unavailable));
}

ToolResult create_reminder(platform::Calendar* calendar, std::string_view title, std::string_view due) {
    if (!calendar)
        return ToolResult::fail(std::string(platform::calendar_unavailable));
    // A due text that does not read as a date still makes the reminder, without a due time.
    std::optional<std::int64_t> at;
    if (auto when = parse_when(due))
        at = local_seconds(*when);
    if (auto added = calendar->add_task(title, at); !added)
        return ToolResult::fail(added.error());
    if (due.empty())
        return ToolResult::ok(fmt::format("Added the reminder “{}”.", title));
    return ToolResult::ok(fmt::format("Added the reminder “{}” for {}.", title, due));
}

ToolResult create_event(platform::Calendar* calendar, std::string_view title, std::string_view start,
                        std::int64_t minutes) {
    auto when = parse_when(start);
    std::optional<std::int64_t> at = when ? local_seconds(*when) : std::nullopt;
    // Checked before the calendar, so an unreadable start gets this question even where no
    // calendar exists.
    if (!at)
        return ToolResult::fail(R"(When? Give the start as "YYYY-MM-DD HH:MM".)");
    if (!calendar)
        return ToolResult::fail(std::string(platform::calendar_unavailable));
    // The length is limited here whatever the caller sends: 0 becomes 5 minutes and 2000 becomes
    // 1440, a full day.
    std::int64_t m = std::clamp<std::int64_t>(minutes, 5, 1440);
    if (auto added = calendar->add_event(title, *at, *at + m * 60); !added)
        return ToolResult::fail(added.error());
    return ToolResult::ok(fmt::format("Added “{}” to your calendar at {}.", title, start));
}

ToolResult daily_brief(platform::Calendar* calendar) {
    if (!calendar)
        return ToolResult::ok(brief_text({}, {}, false));
    Day day = today_span();
    auto events = calendar->events(day.start, day.end);
    // Recognises a missing calendar by comparing the error text, so the calendar has to return
    // exactly this constant for the brief to say so.
    if (!events && events.error() == platform::calendar_unavailable)
        return ToolResult::ok(brief_text({}, {}, false));
    // brief_text expects offsets, so each start has today's midnight subtracted. On an ordinary
    // day a 09:30 event becomes 34200 and reads "9:30 am".
    std::vector<DayEvent> today;
    if (events)
        for (auto& e : *events)
            today.push_back({e.start - day.start, std::move(e.title)});
    // A failing list counts as empty, as the brief always answers.
    auto tasks = calendar->open_tasks_due_before(day.end);
    return ToolResult::ok(brief_text(std::move(today), tasks ? *tasks : std::vector<std::string>{}));
}

}  // namespace pimu::agent::mac
