// The calendar, reminder, note and daily-brief tools. Dates come from the model as
// "YYYY-MM-DD HH:MM" in local time. The events and tasks go to the user's calendar store
// (platform::Calendar); there is no shared notes store on Linux desktops, so notes answer that
// they are not available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"

namespace pimu::platform {
class Calendar;
}

namespace pimu::agent::mac {

struct When {
    std::uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
    bool operator==(const When&) const = default;
};

inline constexpr std::string_view notes_unavailable = "Notes aren't available on this system.";

// "2025-03-14 09:30", "2025-03-14T09:30", "2025-03-14" (09:00), "2025-03-14 9:5". Month 1-12,
// day 1-31, hour 0-23, minute 0-59; any year; seconds ignored.
[[nodiscard]] std::optional<When> parse_when(std::string_view text);
// The local time as Unix seconds; a day past the month's end moves on into the next month. None
// when the C library cannot represent it.
[[nodiscard]] std::optional<std::int64_t> local_seconds(const When& when);

// "12 am", "1 am", "12:30 pm" for a time `seconds` after midnight.
[[nodiscard]] std::string clock_text(std::int64_t seconds);

struct DayEvent {
    std::int64_t seconds = 0;  // after today's midnight
    std::string title;
};
// The brief's text from today's events (any order) and the open tasks due. Without a calendar the
// first part says so.
[[nodiscard]] std::string brief_text(std::vector<DayEvent> events, const std::vector<std::string>& reminders,
                                     bool calendar_available = true);

// The tools; `calendar` may be null (no calendar store on this desktop).
[[nodiscard]] ToolResult create_note(std::string_view title, std::string_view body);
[[nodiscard]] ToolResult create_reminder(platform::Calendar* calendar, std::string_view title, std::string_view due);
[[nodiscard]] ToolResult create_event(platform::Calendar* calendar, std::string_view title, std::string_view start,
                                      std::int64_t minutes);
// Never fails.
[[nodiscard]] ToolResult daily_brief(platform::Calendar* calendar);

// Today's local midnight and the next one, as Unix seconds.
struct Day {
    std::int64_t start = 0, end = 0;
};
[[nodiscard]] Day today_span();

}  // namespace pimu::agent::mac
