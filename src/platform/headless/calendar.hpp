// A calendar kept in memory: events and tasks added are kept and read back with the same rules as
// a real store (starts inside the span, open tasks due before the moment). Tests drive the
// calendar tools and the nudges through it; `unavailable` makes it answer as a desktop without a
// calendar service does.
#pragma once

#include <mutex>

#include "platform/calendar.hpp"

namespace pimu::platform::headless {

class Calendar final : public platform::Calendar {
public:
    struct Task {
        std::string title;
        std::optional<std::int64_t> due;
        bool completed = false;
        bool operator==(const Task&) const = default;
    };
    struct Event {
        std::string title;
        std::int64_t start = 0, end = 0;
        bool operator==(const Event&) const = default;
    };

    void set_unavailable(bool unavailable);
    void add_completed_task(std::string title, std::int64_t due);
    [[nodiscard]] std::vector<Event> stored_events() const;
    [[nodiscard]] std::vector<Task> stored_tasks() const;
    // How many reads were asked (events and tasks together).
    [[nodiscard]] int reads() const;

    std::expected<void, std::string> add_event(std::string_view title, std::int64_t start, std::int64_t end) override;
    std::expected<void, std::string> add_task(std::string_view title, std::optional<std::int64_t> due) override;
    std::expected<std::vector<CalendarEvent>, std::string> events(std::int64_t from, std::int64_t to) override;
    std::expected<std::vector<std::string>, std::string> open_tasks_due_before(std::int64_t before) override;

private:
    mutable std::mutex m_mutex;
    bool m_unavailable = false;
    int m_reads = 0;
    std::vector<Event> m_events;
    std::vector<Task> m_tasks;
};

}  // namespace pimu::platform::headless
