// Lines a child program writes on a pipe (Program's out()), read as they come: the test waits for
// the next one up to a limit, and may look for the first line that holds a text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::test {

class ChildLines {
public:
    explicit ChildLines(int fd) : m_fd(fd) {}

    // The next whole line (without its "\n"); nothing when the pipe ended or `limit` passed.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads on until a line holding `needle` arrives; that line, or nothing.
    std::optional<std::string> until(std::string_view needle,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every line read so far.
    [[nodiscard]] const std::vector<std::string>& seen() const { return m_seen; }

private:
    int m_fd;
    std::string m_buffer;
    std::vector<std::string> m_seen;
};

}  // namespace pimu::test
