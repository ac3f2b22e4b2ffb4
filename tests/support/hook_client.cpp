/*
 * Talks to a Unix socket server as a plain client and reads back the program's log. exchange()
 * sends on one thread while the caller's thread collects the reply until the server closes or time
 * runs out. The log helpers strip timestamps, so tests can wait for a message by its text alone.
 */
#include "support/hook_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::test {

namespace {

int connect_fd(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed field holds keeps the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string exchange(const std::string& path, const std::string& bytes, bool end_stream,
                     std::chrono::milliseconds limit) {
    int fd = connect_fd(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect to " << path;
        return {};
    }
    // The server may stop reading (cap reached) and close: the rest is simply not delivered.
    std::thread writer([fd, &bytes, end_stream] {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
        if (end_stream)
            ::shutdown(fd, SHUT_WR);
    });
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The limit covers the whole exchange, not each read. After 300 ms of a 1000 ms limit,
        // poll gets at most 700.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "the server kept the connection open";
            break;
        }
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the server's close and a negative result an error; both end the reply with what
        // has arrived so far.
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown just before wakes a writer still blocked in send, so this join can finish. The
    // descriptor is closed only afterwards, while no thread uses it.
    writer.join();
    ::close(fd);
    return out;
}

bool can_connect(const std::string& path) {
    int fd = connect_fd(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::vector<std::string> log_messages(const std::filesystem::path& data_dir) {
    std::vector<std::string> lines;
    std::string text = read_text(data_dir / "pimu.log");
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // "YYYY-MM-DD HH:MM:SS " comes first.
        lines.push_back(end - pos >= 20 ? text.substr(pos + 20, end - pos - 20) : std::string());
        pos = end + 1;
    }
    return lines;
}

bool wait_for_log(const std::filesystem::path& data_dir, const std::string& message,
                  std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            // The log is read afresh on each try, and a whole line must equal `message`; a partial
            // match does not count.
            auto lines = log_messages(data_dir);
            return std::find(lines.begin(), lines.end(), message) != lines.end();
        },
        timeout);
}

}  // namespace pimu::test
