/*
 * Runs an X server as a child that reports its display number through a pipe; construction blocks
 * until that line or end of file, and destruction terminates and reaps the child.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pimu::test {

bool Xvfb::installed() {
    return ::access("/usr/bin/Xvfb", X_OK) == 0;
}

Xvfb::Xvfb() {
    if (!installed()) return;
    int fds[2];
    // No close-on-exec: the child must inherit the write end under the number passed in argv.
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                          "-screen",       "0",          "640x480x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        m_pid = -1;
        return;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // A server that exits without reporting leaves this empty; "99\n" gives ":99".
    if (!number.empty()) m_display = ":" + number;
}

Xvfb::~Xvfb() {
    // With -1, kill would signal every process it may.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

}  // namespace pimu::test
