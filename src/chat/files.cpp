#include "chat/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "chat/chat.hpp"
#include "core/data_dir.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace pimu::files {

// ---- recent drops -------------------------------------------------------------------------------

DropList::DropList(Clock clock, Timing timing) : m_clock(std::move(clock)), m_timing(timing) {}

void DropList::forget_old(std::chrono::steady_clock::time_point now) {
    std::erase_if(m_drops, [&](const DroppedFile& d) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - d.when) >= m_timing.drop_lifetime;
    });
}

void DropList::record(const std::vector<std::string>& raw_paths) {
    std::lock_guard lock(m_mutex);
    auto now = m_clock();
    forget_old(now);
    for (const auto& raw : raw_paths)
        m_drops.push_back({text::lossy_utf8(raw), now});
    if (m_drops.size() > m_timing.max_drops)
        m_drops.erase(m_drops.begin(), m_drops.end() - static_cast<std::ptrdiff_t>(m_timing.max_drops));
}

bool DropList::take(std::string_view path) {
    std::lock_guard lock(m_mutex);
    forget_old(m_clock());
    auto it = std::find_if(m_drops.begin(), m_drops.end(), [&](const DroppedFile& d) { return d.path == path; });
    if (it == m_drops.end())
        return false;
    m_drops.erase(it);
    return true;
}

std::vector<std::string> DropList::paths() {
    std::lock_guard lock(m_mutex);
    forget_old(m_clock());
    std::vector<std::string> out;
    for (const auto& d : m_drops)
        out.push_back(d.path);
    return out;
}

std::shared_ptr<DropList> dropped_files(const App& app) {
    return app.states().get_or_make<DropList>();
}

void record_drop(const App& app, const std::vector<std::string>& raw_paths) {
    dropped_files(app)->record(raw_paths);
}

fs::path inbox_dir() {
    return data_dir() / "inbox";
}

// ---- ingest_file --------------------------------------------------------------------------------

namespace {

// The last component of a path as the user's file name ("" when there is none), the way a path
// library names it: trailing slashes and "." components do not count; ".." has no name.
std::string last_component(std::string_view path) {
    std::string_view last;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".")
            last = part;
        i = j + 1;
    }
    if (last == "..")
        return {};
    return std::string(last);
}

// "notes.txt" → ("notes", ".txt"); ".env" → (".env", ""); "Makefile" → ("Makefile", "").
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// Something is at this place: a symbolic link counts even when it leads nowhere, so a copy is
// never written through one.
bool occupied(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Copies bytes [from, to) of `in` to the same place in `out`, or fewer when the file ends sooner.
std::expected<void, std::string> copy_range(int in, int out, off_t from, off_t to) {
    char buf[1 << 16];
    while (from < to) {
        auto want = static_cast<std::size_t>(std::min<off_t>(to - from, sizeof buf));
        ssize_t n = ::pread(in, buf, want, from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(sys::last_error());
        if (n == 0)
            return {};
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(out, buf + done, static_cast<std::size_t>(n - done), from + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return std::unexpected(sys::last_error());
            done += w;
        }
        from += n;
    }
    return {};
}

// Copies the first `size` bytes with their holes: only the parts that hold data are read and
// written, so a sparse file stays sparse (a file system that cannot tell holes gives all of it).
std::expected<void, std::string> copy_with_holes(int in, int out, off_t size) {
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // only a hole is left
        if (data < 0)
            data = at;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        if (data >= hole)
            break;
        if (auto copied = copy_range(in, out, data, hole); !copied)
            return copied;
        at = hole;
    }
    if (::ftruncate(out, size) != 0)
        return std::unexpected(sys::last_error());
    return {};
}

std::expected<void, std::string> copy_contents(const std::string& from, const fs::path& to) {
    sys::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in)
        return std::unexpected(sys::last_error());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return std::unexpected(sys::last_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            std::string("the source path is neither a regular file nor a symlink to a regular file"));
    // The file opened may not be the one measured before (it was replaced meanwhile).
    if (static_cast<std::uint64_t>(st.st_size) > max_drop_bytes)
        return std::unexpected(std::string(std::strerror(EFBIG)));
    // O_NOFOLLOW: a link placed at the destination is replaced, never written through.
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    sys::UniqueFd out(::open(to.c_str(), flags, st.st_mode & 07777));
    if (!out && errno == ELOOP) {
        ::unlink(to.c_str());
        out = sys::UniqueFd(::open(to.c_str(), flags | O_EXCL, st.st_mode & 07777));
    }
    if (!out)
        return std::unexpected(sys::last_error());
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        return std::unexpected(sys::last_error());
    if (auto copied = copy_with_holes(in.get(), out.get(), st.st_size); !copied)
        return copied;
    // The week in the inbox counts from the copy: modification time now, access time left alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(out.get(), times);
    if (out.close() != 0)
        return std::unexpected(sys::last_error());
    return {};
}

void clean_inbox(const fs::path& inbox, std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
    std::error_code ec;
    fs::directory_iterator it(inbox, ec), end;
    if (ec)
        return;
    auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (; it != end; it.increment(ec)) {
        if (ec)
            return;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        if (st.st_mtim.tv_sec < now_secs && now_secs - st.st_mtim.tv_sec > max_age.count())
            ::unlink(it->path().c_str());  // folders stay: unlink refuses them
    }
}

}  // namespace

std::expected<Ingested, std::string> ingest(std::string_view path, DropList& drops,
                                            std::chrono::system_clock::time_point now, const Timing& timing) {
    if (!drops.take(path))
        return std::unexpected(chat::translate("Only files dropped on the island can be added."));
    const std::string arg(path);

    struct stat st {};
    if (::stat(arg.c_str(), &st) != 0)
        return std::unexpected(
            chat::translate("Cannot read {path}: {error}", {{"path", arg}, {"error", sys::last_error()}}));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(chat::translate("Folders can't be dropped yet."));
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::string name = text::lossy_utf8(last_component(arg));
    if (name.empty())
        name = "file";
    // By the size the file reads as, holes included: that is what a copy or a request would carry.
    if (size > max_drop_bytes)
        return std::unexpected(
            chat::translate("{name} is larger than 256 MB: files that big can't be added.", {{"name", name}}));

    if (auto made = ensure_private_dir(data_dir()); !made)
        return std::unexpected(made.error());
    fs::path inbox = inbox_dir();
    std::error_code ec;
    fs::create_directories(inbox, ec);
    if (ec)
        return std::unexpected(ec.message());
    // The inbox must be a folder of its own: a link there would carry the copies out of the data folder.
    struct stat inbox_st {};
    if (::lstat(inbox.c_str(), &inbox_st) != 0)
        return std::unexpected(sys::last_error());
    if (!S_ISDIR(inbox_st.st_mode))
        return std::unexpected(std::string(std::strerror(ENOTDIR)));

    fs::path dest = inbox / name;
    if (occupied(dest)) {
        auto [stem, ext] = stem_and_extension(name);
        for (int n = 2; n <= 999; ++n) {
            fs::path candidate = inbox / (stem + " (" + std::to_string(n) + ")" + ext);
            if (!occupied(candidate)) {
                dest = candidate;
                break;
            }
        }
    }

    if (auto copied = copy_contents(arg, dest); !copied)
        return std::unexpected(chat::translate("Cannot copy: {error}", {{"error", copied.error()}}));
    clean_inbox(inbox, now, timing.inbox_max_age);
    return Ingested{name, text::lossy_utf8(dest.string()), size};
}

commands::Result ingest_file(commands::Call& call) {
    auto done = ingest(call.text("path"), *dropped_files(call.app()), std::chrono::system_clock::now());
    if (!done)
        return std::unexpected(done.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = done->name;
    out["path"] = done->path;
    out["size"] = done->size;
    return commands::Output::json(out);
}

}  // namespace pimu::files
