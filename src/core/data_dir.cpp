#include "core/data_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include "core/sys.hpp"

namespace fs = std::filesystem;

namespace pimu {

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path(".");
}

fs::path data_dir() {
    // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return fs::path(xdg) / "Pimu";
    return home_dir() / ".local" / "share" / "Pimu";
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    // Only change the mode when it differs: the log calls this for every line, and a chmod
    // writes the folder's metadata each time.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700)
        return {};
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected("cannot make " + dir.string() + " private: " + std::strerror(errno));
    return {};
}

LocalTime local_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// No fmt in this file: it is also built into the hook program, which stays free of libraries the
// agents would load on every hook call.
std::string log_stamp(const LocalTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

std::string file_stamp(const LocalTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

namespace {

// The temporary name depends only on the target and the process, so two writers of one target
// would share it: one could rename the other's half-written file or find its own gone. Writers of
// the same target are serialised here (targets sharing a stripe merely wait for each other).
std::mutex& target_lock(const fs::path& target) {
    static std::mutex stripes[64];
    return stripes[std::hash<std::string>{}(target.lexically_normal().string()) % 64];
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   const AtomicWrite& how) {
    fs::path target = path;
    if (how.follow_link) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(path, ec)))
            if (fs::path resolved = fs::canonical(path, ec); !ec)
                target = resolved;
    }
    std::lock_guard lock(target_lock(target));
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return std::unexpected(ec.message());
    }
    const fs::path tmp = dir / (std::string(how.temp_prefix) + target.filename().string() + std::string(how.temp_tag) +
                                std::to_string(::getpid()));

    auto fail = [&](std::string reason) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(reason));
    };

    // A leftover or a link planted at the temporary name goes; the file is then made exclusively.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(std::strerror(errno));
    sys::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, how.mode));
    if (!fd)
        return std::unexpected(std::strerror(errno));
    if (!how.masked && ::fchmod(fd.get(), how.mode) != 0)
        return fail(std::strerror(errno));
    if (auto w = sys::write_all(fd.get(), bytes); !w) {
        fd.reset();
        return fail(w.error());
    }
    if (::fsync(fd.get()) != 0)
        return fail(std::strerror(errno));
    if (fd.close() != 0)
        return fail(std::strerror(errno));
    // rename() replaces a link at the target itself; it never writes through it.
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return fail(std::strerror(errno));
    if (sys::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
        ::fsync(folder.get());
    return {};
}

namespace {

// The process id a temporary name of ours ends in, when `name` is one.
std::optional<pid_t> temporary_owner(const std::string& name) {
    for (std::string_view tag : {".tmp-", ".nimbar-", ".new-"}) {
        auto at = name.rfind(tag);
        if (at == std::string::npos || at == 0 || (tag == ".tmp-" && name[0] != '.'))
            continue;
        std::string_view digits = std::string_view(name).substr(at + tag.size());
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        return static_cast<pid_t>(std::stol(std::string(digits)));
    }
    return std::nullopt;
}

bool process_gone(pid_t pid) {
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<fs::path> remove_stale_temporaries(const fs::path& dir) {
    std::vector<fs::path> removed;
    std::error_code ec;
    // Our folders are shallow; the limit keeps a link-free but deep tree from costing the start.
    constexpr int max_depth = 3;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it.depth() >= max_depth)
            it.disable_recursion_pending();
        auto owner = temporary_owner(it->path().filename().string());
        if (!owner || !it->is_regular_file(ec) || it->is_symlink(ec) || !process_gone(*owner))
            continue;
        if (::unlink(it->path().c_str()) == 0)
            removed.push_back(it->path());
    }
    return removed;
}

namespace {

// Both answer false when the name is taken.

// A new file at `copy` holding `bytes`, created exclusively with mode 0600 and flushed.
std::expected<bool, std::string> write_new_private(const fs::path& copy, std::string_view bytes) {
    sys::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno == EEXIST)
        return false;
    if (!fd)
        return std::unexpected(sys::last_error());
    std::string error;
    if (auto w = sys::write_all(fd.get(), bytes); !w)
        error = w.error();
    else if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0)
        error = sys::last_error();
    if (error.empty())
        return true;
    fd.reset();
    ::unlink(copy.c_str());
    return std::unexpected(std::move(error));
}

// Renames without replacing. A moved regular file is made private through a descriptor that never
// follows a link.
std::expected<bool, std::string> move_private(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return false;
        return std::unexpected(sys::last_error());
    }
    if (auto fd = open_own_file(to))
        ::fchmod(fd->get(), 0600);
    return true;
}

}  // namespace

std::expected<fs::path, std::string> keep_aside(const fs::path& path, std::string_view tag, const LocalTime& now,
                                                std::optional<std::string_view> bytes) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string base =
        (dir / (path.filename().string() + "." + std::string(tag) + "-" + file_stamp(now))).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path aside = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
        auto kept = bytes ? write_new_private(aside, *bytes) : move_private(path, aside);
        if (!kept)
            return std::unexpected(kept.error());
        if (*kept)
            return aside;
    }
    return std::unexpected("too many copies named " + base);
}

namespace {

// What takes a file's place, in the words of the log.
std::string kind_of(mode_t type) {
    switch (type) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        default:
            return "something other than a file";
    }
}

ReadError cannot_open(const fs::path& path, int error) {
    std::string reason = std::strerror(error);
    return {error == ENOENT, "cannot read " + path.string() + ": " + reason, error == EISDIR, error == EISDIR, reason};
}

ReadError not_a_file(const fs::path& path, mode_t type) {
    std::string reason = "it is " + kind_of(type) + ", not a file";
    return {false, "cannot read " + path.string() + ": " + reason, true, false, reason};
}

}  // namespace

std::expected<sys::UniqueFd, ReadError> open_own_file(const fs::path& path, int flags, unsigned mode, Links links) {
    const int follow = links == Links::Refuse ? O_NOFOLLOW : 0;
    sys::UniqueFd fd(::open(path.c_str(), flags | follow | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd) {
        const int error = errno;
        // O_NOFOLLOW answers ELOOP for a link at the end of the path; a FIFO opened for writing
        // with nobody reading answers ENXIO.
        struct stat st {};
        if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &st) == 0)
            return std::unexpected(not_a_file(path, st.st_mode & S_IFMT));
        return std::unexpected(cannot_open(path, error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(cannot_open(path, errno));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(cannot_open(path, EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(not_a_file(path, st.st_mode & S_IFMT));
    return fd;
}

std::expected<std::string, ReadError> read_file(const fs::path& path, std::size_t limit, Links links) {
    auto fd = open_own_file(path, 0, 0600, links);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    auto bytes = sys::read_all(fd->get(), limit);
    if (!bytes)
        return std::unexpected(
            ReadError{false, "cannot read " + path.string() + ": " + bytes.error(), false, false, bytes.error()});
    return std::move(*bytes);
}

}  // namespace pimu
