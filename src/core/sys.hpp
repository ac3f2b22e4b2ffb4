// Thin wrappers over the system calls the core uses: errno becomes a value here and nowhere else.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pimu::sys {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    // Closes now and reports close(2)'s result (0 or -1 with errno), for writers that must know.
    int close();

private:
    int m_fd = -1;
};

// Writes every byte, retrying on EINTR and short writes. The error is strerror's text.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Reads to end of file. `limit` caps the bytes kept; more than that is an error.
[[nodiscard]] std::expected<std::string, std::string> read_all(int fd, std::size_t limit = std::string::npos);

// strerror(errno) as a string.
[[nodiscard]] std::string last_error();

}  // namespace pimu::sys
