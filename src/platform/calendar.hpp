// What the agent needs of the user's calendar and task list: adding an event and a task, reading
// the events of a span of time and the open tasks due before a moment. Times are Unix seconds.
//
// The Linux desktop implements it over Evolution Data Server, the calendar and task store that
// GNOME Calendar, Evolution and the desktop shell share (platform/linux/calendar_eds.*). When no
// such service answers, every operation fails with `calendar_unavailable`. Every operation blocks
// for at most its time limit: call them on a worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform {

inline constexpr std::string_view calendar_unavailable = "The calendar isn't available on this system.";

struct CalendarEvent {
    std::int64_t start = 0;
    std::string title;
    bool operator==(const CalendarEvent&) const = default;
};

class Calendar {
public:
    virtual ~Calendar() = default;

    // Into the default calendar, from `start` to `end`.
    [[nodiscard]] virtual std::expected<void, std::string> add_event(std::string_view title, std::int64_t start,
                                                                     std::int64_t end) = 0;
    // Into the default task list, due at `due` when given.
    [[nodiscard]] virtual std::expected<void, std::string> add_task(std::string_view title,
                                                                    std::optional<std::int64_t> due) = 0;
    // Every occurrence (repeating events included) starting in [from, to), of every enabled calendar.
    [[nodiscard]] virtual std::expected<std::vector<CalendarEvent>, std::string> events(std::int64_t from,
                                                                                        std::int64_t to) = 0;
    // The titles of the tasks not completed whose due time is before `before`, overdue ones
    // included, of every enabled task list.
    [[nodiscard]] virtual std::expected<std::vector<std::string>, std::string> open_tasks_due_before(
        std::int64_t before) = 0;
};

}  // namespace pimu::platform
