#include "support/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <future>
#include <thread>

namespace fs = std::filesystem;

namespace pimu::test {

bool make_fifo(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return ::mkfifo(path.c_str(), 0600) == 0;
}

bool ends_within(const std::function<void()>& fn, std::chrono::milliseconds limit, const std::vector<fs::path>& fifos) {
    std::packaged_task<void()> task(fn);
    auto ended = task.get_future();
    std::thread runner(std::move(task));
    const bool in_time = ended.wait_for(limit) == std::future_status::ready;
    if (!in_time) {
        // A writer let go finds nobody reading: the write fails instead of ending the test.
        std::signal(SIGPIPE, SIG_IGN);
        while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            for (const auto& fifo : fifos) {
                struct stat st {};
                if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                    continue;
                // Both ends at once: a reader waiting in open() or read() and a writer waiting in
                // open() all go on.
                if (int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                    ::close(fd);
            }
    }
    runner.join();
    ended.get();
    return in_time;
}

}  // namespace pimu::test
