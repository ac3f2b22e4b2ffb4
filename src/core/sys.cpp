/*
 * Keeps one owner per descriptor, with -1 meaning none, and loops read(2) and write(2) until the
 * whole transfer is done.
 */
#include "core/sys.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace pimu::sys {

void UniqueFd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int UniqueFd::close() {
    if (m_fd < 0)
        return 0;
    // The field is already -1 when close(2) runs, so the destructor won't close the same number
    // again, even if this call fails.
    return ::close(std::exchange(m_fd, -1));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            return out;
        // Tested before appending, so the text never outgrows the limit: with limit 10 and 8 bytes
        // held, reading 2 more passes and 3 fails.
        if (limit != std::string::npos && out.size() + static_cast<std::size_t>(n) > limit)
            return std::unexpected(std::string("file too large"));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string last_error() {
    return std::strerror(errno);
}

}  // namespace pimu::sys
