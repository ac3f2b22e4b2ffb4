/*
 * Keeps events and tasks in two vectors and answers reads by scanning them in the order they were
 * added. One mutex guards the vectors, the read count and the unavailable flag. While that flag is
 * set, the four calendar operations fail, but the stored data stays and is answered again once it
 * is cleared.
 */
#include "platform/headless/calendar.hpp"

namespace pimu::platform::headless {

void Calendar::set_unavailable(bool unavailable) {
    std::lock_guard lock(m_mutex);
    m_unavailable = unavailable;
}

// Works even while the calendar is unavailable, since it fills the store directly.
void Calendar::add_completed_task(std::string title, std::int64_t due) {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back({std::move(title), due, true});
}

std::vector<Calendar::Event> Calendar::stored_events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<Calendar::Task> Calendar::stored_tasks() const {
    std::lock_guard lock(m_mutex);
    return m_tasks;
}

int Calendar::reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

std::expected<void, std::string> Calendar::add_event(std::string_view title, std::int64_t start, std::int64_t end) {
    std::lock_guard lock(m_mutex);
    if (m_unavailable)
        return std::unexpected(std::string(calendar_unavailable));
    m_events.push_back({std::string(title), start, end});
    return {};
}

std::expected<void, std::string> Calendar::add_task(std::string_view title, std::optional<std::int64_t> due) {
    std::lock_guard lock(m_mutex);
    if (m_unavailable)
        return std::unexpected(std::string(calendar_unavailable));
    m_tasks.push_back({std::string(title), due, false});
    return {};
}

std::expected<std::vector<CalendarEvent>, std::string> Calendar::events(std::int64_t from, std::int64_t to) {
    std::lock_guard lock(m_mutex);
    // Counted before the availability check, so a refused read counts too.
    ++m_reads;
    if (m_unavailable)
        return std::unexpected(std::string(calendar_unavailable));
    std::vector<CalendarEvent> out;
    // Only the start decides: for 100 to 200, an event starting at 100 is returned, one starting
    // at 200 is not, nor is one that began at 90 and still runs.
    for (const auto& e : m_events)
        if (e.start >= from && e.start < to)
            out.push_back({e.start, e.title});
    return out;
}

std::expected<std::vector<std::string>, std::string> Calendar::open_tasks_due_before(std::int64_t before) {
    std::lock_guard lock(m_mutex);
    ++m_reads;
    if (m_unavailable)
        return std::unexpected(std::string(calendar_unavailable));
    std::vector<std::string> out;
    // The due time is tested for presence before it is read, so an undated task is never listed.
    for (const auto& t : m_tasks)
        if (!t.completed && t.due && *t.due < before)
            out.push_back(t.title);
    return out;
}

}  // namespace pimu::platform::headless
