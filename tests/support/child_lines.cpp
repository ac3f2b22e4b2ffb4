/*
 * Turns the raw bytes of a pipe into lines, with a time limit on each wait. Bytes gather in a
 * buffer that outlives the call, so one read may serve several calls, and a line split over two
 * reads is joined.
 */
#include "support/child_lines.hpp"

#include <poll.h>
#include <unistd.h>

namespace pimu::test {

std::optional<std::string> ChildLines::next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Buffered lines go first, before the clock or the pipe is looked at: "a\nb" gives "a" and
        // keeps "b" for later.
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            m_seen.push_back(line);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        // A time-out or an interrupted wait goes round again, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildLines::until(std::string_view needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // Passes on only the time left, so `limit` covers all the lines skipped together.
        auto line = next(left);
        if (!line)
            return std::nullopt;
        if (line->find(needle) != std::string::npos)
            return line;
    }
}

}  // namespace pimu::test
