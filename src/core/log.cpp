#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

#include "core/data_dir.hpp"
#include "core/sys.hpp"

namespace pimu {

namespace {

// The open log file, kept between lines: every hook call writes a line, and opening the file
// each time cost four system calls of the six a line took.
struct OpenLog {
    std::mutex mutex;
    std::filesystem::path path;
    sys::UniqueFd fd;
};

OpenLog& open_log() {
    static auto* log = new OpenLog;  // never destroyed: threads may still log during exit
    return *log;
}

sys::UniqueFd open_for_append(const std::filesystem::path& path) {
    auto fd = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    return fd ? std::move(*fd) : sys::UniqueFd();
}

// Opens the log as every file of the data folder is opened. A link, FIFO, socket or folder in its
// place is never written through nor waited on: it is moved aside, a new log takes its place, and
// the new log's first line says where it went.
sys::UniqueFd open_log_file(const std::filesystem::path& path) {
    auto fd = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd || !fd.error().not_a_file)
        return fd ? std::move(*fd) : sys::UniqueFd();
    auto aside = keep_aside(path, "not-a-file", local_time_now());
    sys::UniqueFd log = open_for_append(path);
    if (log)
        (void)sys::write_all(log.get(), log_stamp(local_time_now()) + " log: " + path.string() +
                                            " could not be written: " + fd.error().reason + " — " +
                                            (aside ? "moved to " + aside->string() : "not moved: " + aside.error()) +
                                            "\n");
    return log;
}

// Makes `log.fd` the file at `path`, rotated if too large. A file removed or replaced behind our
// back (nlink 0) or a data folder that moved (another HOME) is opened afresh.
bool ready(OpenLog& log, const std::filesystem::path& dir, const std::filesystem::path& path) {
    struct stat st {};
    bool current = log.fd && log.path == path && ::fstat(log.fd.get(), &st) == 0 && st.st_nlink > 0;
    if (!current) {
        log.fd.reset();
        if (!ensure_private_dir(dir))
            return false;
        log.fd = open_log_file(path);
        log.path = path;
        if (!log.fd || ::fstat(log.fd.get(), &st) != 0)
            return false;
    }
    if (static_cast<std::size_t>(st.st_size) > log_rotate_bytes) {
        ::rename(path.c_str(), (dir / "pimu.log.1").c_str());
        log.fd = open_log_file(path);
    }
    return static_cast<bool>(log.fd);
}

}  // namespace

void append_log(std::string_view message) {
    std::string line = log_stamp(local_time_now());
    line += ' ';
    line += message;
    line += '\n';

    auto dir = data_dir();
    auto path = dir / "pimu.log";
    auto& log = open_log();
    std::lock_guard lock(log.mutex);
    if (!ready(log, dir, path))
        return;
    // One write per line: O_APPEND keeps lines whole even beside another writer of the file.
    (void)sys::write_all(log.fd.get(), line);
}

}  // namespace pimu
