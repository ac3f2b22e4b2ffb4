// Records that windows send back to a test (commands, reports), kept in arrival order, each with the
// label of the window it came from and a key; a test waits for the first one that matches.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::test {

template <class Record, std::string Record::*Key>
class LabelledLog {
public:
    void add(Record r) {
        std::lock_guard lock(m_mutex);
        m_records.push_back(std::move(r));
        m_changed.notify_all();
    }
    // The first record with `key` from window `label` at or after index `from`.
    std::optional<Record> wait(std::string_view label, std::string_view key, std::size_t from = 0,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        std::optional<Record> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < m_records.size(); ++i)
                if (matches(m_records[i], label, key)) {
                    found = m_records[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    // The records at or after index `from`, in arrival order.
    std::vector<Record> since(std::size_t from) {
        std::lock_guard lock(m_mutex);
        return {m_records.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_records.size())), m_records.end()};
    }
    std::size_t size() {
        std::lock_guard lock(m_mutex);
        return m_records.size();
    }
    std::size_t count(std::string_view label, std::string_view key) {
        std::lock_guard lock(m_mutex);
        return std::count_if(m_records.begin(), m_records.end(),
                             [&](const Record& r) { return matches(r, label, key); });
    }

private:
    static bool matches(const Record& r, std::string_view label, std::string_view key) {
        return r.label == label && r.*Key == key;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Record> m_records;
};

}  // namespace pimu::test
