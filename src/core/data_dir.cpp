#include "core/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
    if (sys::UniqueFd fd(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            ::fchmod(fd.get(), 0600);
    }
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

std::expected<std::string, ReadError> read_file(const fs::path& path) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(
            ReadError{errno == ENOENT, "cannot read " + path.string() + ": " + std::strerror(errno)});
    auto bytes = sys::read_all(fd.get());
    if (!bytes)
        return std::unexpected(ReadError{false, "cannot read " + path.string() + ": " + bytes.error()});
    return std::move(*bytes);
}

}  // namespace pimu
