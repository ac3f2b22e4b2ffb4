/*
 * Runs a test's function in a forked child with its own mount namespace and brings the returned
 * string back over a pipe. The parent reads that pipe to its end before it waits for the child, so
 * a long answer cannot leave the child blocked on a full pipe. An empty string means success in
 * these helpers; a failed system call comes back as its errno text.
 */
#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace pimu::test {

namespace {

std::string reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0)
        return reason("unshare");
    // The new namespace inherits the propagation of the old one, so under a shared / later mounts
    // would still reach the parent's namespace. MS_REC covers the mounts below / as well.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return reason("making the mounts private");
    return {};
}

}  // namespace

bool can_mount_privately() {
    return in_private_mounts([] { return std::string(); }).empty();
}

std::string in_private_mounts(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return reason("pipe");
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return reason("fork");
    }
    if (pid == 0) {
        ::close(report[0]);
        std::string said = enter_private_mounts();
        if (said.empty())
            said = body();
        for (std::size_t done = 0; done < said.size();) {
            ssize_t n = ::write(report[1], said.data() + done, said.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        said.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A body that crashes may have sent nothing, which would read as success. A child killed by
    // signal 9, say, adds "status 9", so the answer is not empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        said += "\nthe child ended abnormally (status " + std::to_string(status) + ")";
    return said;
}

std::string mount_tmpfs(const std::filesystem::path& dir, std::size_t bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return "cannot create " + dir.string() + ": " + ec.message();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return reason("mounting a tmpfs");
    return {};
}

}  // namespace pimu::test
