/*
 * Changes configuration files that belong to other programs, in two steps: a preview that shows a
 * diff, and an apply that writes only if the files are still as the preview saw them. Both run the
 * same plans, each a path and an edit function from old contents to new. preview_diff returns a
 * fingerprint per file; write_checked needs that text back, compares it with fresh reads, backs up
 * the existing files and only then writes or removes. The two also share a locked map of backup
 * stamps, so that the backup name shown is normally the one used.
 */
#include "island/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"

namespace fs = std::filesystem;

namespace pimu::config_file {

// ---- Reading --------------------------------------------------------------------------------

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

std::string cant_read(const fs::path& path, const std::string& error) {
    return i18n::translate("Can't read {path}: {error}", {{"path", path.string()}, {"error", error}});
}

}  // namespace

// Has three outcomes: the text, an empty optional when nothing exists at the path, or an error
// message. Callers rely on the difference, since a missing file may be created while an unreadable
// one stops the whole operation.
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& path) {
    // Non-blocking so that a pipe planted at the path cannot stall the caller.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // Kept at once, because the lstat below may set errno again.
        int err = errno;
        struct stat st {};
        // A link whose target is gone still names a file of the user's: it is not "missing".
        if (err == ENOENT && ::lstat(path.c_str(), &st) != 0)
            return std::optional<std::string>{};
        return std::unexpected(cant_read(path, errno_text(err)));
    }
    // Asks about the open descriptor and not the path, so the checks hold for the very file that
    // is read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(cant_read(path, errno_text(errno)));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(cant_read(path, errno_text(EISDIR)));
    // The non-blocking open lets a pipe or device get this far; here it is turned away before
    // anything is read from it.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(cant_read(path, "not a regular file"));
    if (static_cast<std::size_t>(st.st_size) > max_file_bytes)
        return std::unexpected(
            i18n::translate("{path} is larger than 8 MB — Pimu won't touch it.", {{"path", path.string()}}));
    auto bytes = sys::read_all(fd.get(), max_file_bytes);
    if (!bytes) {
        if (bytes.error() == "file too large")  // grew past the limit while being read
            return std::unexpected(
                i18n::translate("{path} is larger than 8 MB — Pimu won't touch it.", {{"path", path.string()}}));
        return std::unexpected(cant_read(path, bytes.error()));
    }
    return std::optional<std::string>(std::move(*bytes));
}

// Reads contents as a JSON object for an edit to work on. Missing, empty and blank files all count
// as an empty object, whereas broken JSON or another kind of value, such as a list, is an error,
// so that the user's text is not replaced by a fresh object.
std::expected<Json, std::string> read_json_object(const std::optional<std::string>& contents,
                                                  std::string_view file_label) {
    if (!contents)
        return Json::object();
    std::string_view text = *contents;
    // The three bytes of a UTF-8 byte order mark are skipped, so a file holding just the mark also
    // counts as blank.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    if (text.find_first_not_of(" \t\n\r\f") == std::string_view::npos)
        return Json::object();
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::unexpected(i18n::translate(
            "{file} isn't valid JSON ({error}). Fix or move it, then try again — Nimbar won't overwrite it.",
            {{"file", std::string(file_label)}, {"error", parsed.error()}}));
    }
    if (!parsed->is_object())
        return std::unexpected(i18n::translate("{file} isn't a JSON object — Nimbar won't touch it.",
                                               {{"file", std::string(file_label)}}));
    return std::move(*parsed);
}

// Names the exact contents in a form without a colon, which lets preview_diff join several with
// ":" and write_checked split them again. Line ends and spaces count, so any rewrite that alters a
// byte is meant to show.
std::string fingerprint(const std::optional<std::string>& contents) {
    if (!contents)
        return "none";
    // This is 64-bit FNV-1a. An empty file skips the loop and gives "cbf29ce484222325", which
    // differs from the "none" of a missing file.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : *contents) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return fmt::format("{:016x}", hash);
}

// ---- The line diff --------------------------------------------------------------------------

namespace {

// Cuts text into views without their line ends: "a\r\nb\n" gives "a" and "b", with no empty line
// after the last newline. The views point into the text given, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return is dropped only before a newline; at the very end of the text it stays
        // part of the line.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// Compares by lines using the longest common subsequence and shows each change with up to three
// lines around it. For x, y, z against x, w, z it gives "  x", "- y", "+ w", "  z".
std::expected<std::string, std::string> line_diff(std::string_view before, std::string_view after,
                                                  std::string_view label) {
    while (after.ends_with('\n'))
        after.remove_suffix(1);
    const auto a = split_lines(before);
    const auto b = split_lines(after);

    // Output lines: the prefix ("  ", "- ", "+ ") and the line.
    std::vector<std::pair<char, std::string_view>> out;
    out.reserve(std::max(a.size(), b.size()));

    // Lines the two texts share at their start are matched by the walk below before it ever
    // consults the table, so setting them aside changes nothing in the result.
    std::size_t start = 0;
    while (start < a.size() && start < b.size() && a[start] == b[start])
        out.emplace_back(' ', a[start++]);

    const std::size_t n = a.size() - start, m = b.size() - start;
    // Divides where a product (n + 1) * (m + 1) could overflow. The test comes before the table is
    // allocated, and since the shared start is already set aside, a long file with a small change
    // near its end still fits.
    if (n + 1 > max_diff_cells / (m + 1))
        return std::unexpected(
            i18n::translate("{path} is too large to compare — Pimu won't touch it.", {{"path", std::string(label)}}));
    // Counts never exceed min(n, m), which the cell limit keeps far below 65536.
    const std::size_t width = m + 1;
    std::vector<std::uint16_t> table((n + 1) * width, 0);
    auto t = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * width + j]; };
    // Filled from the end, so t(i, j) holds how many lines the rests from i and j can share at
    // most. The extra last row and column stay 0 and spare the formula its bounds checks.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            t(i, j) = a[start + i] == b[start + j] ? static_cast<std::uint16_t>(t(i + 1, j + 1) + 1)
                                                   : std::max(t(i + 1, j), t(i, j + 1));
    std::size_t i = 0, j = 0;
    // Walks forward along the best match. On a tie the old line goes first, which is why a
    // replaced line reads as "-" and then "+": in the x, y, z example t(1, 0) and t(0, 1) are both
    // 1, so y is removed before w is added.
    while (i < n && j < m) {
        if (a[start + i] == b[start + j]) {
            out.emplace_back(' ', a[start + i]);
            ++i, ++j;
        } else if (t(i + 1, j) < t(i, j + 1)) {
            out.emplace_back('+', b[start + j++]);
        } else {
            out.emplace_back('-', a[start + i++]);
        }
    }
    // At most one of these two loops has work left, because the walk stops when either side runs
    // out.
    for (; i < n; ++i)
        out.emplace_back('-', a[start + i]);
    for (; j < m; ++j)
        out.emplace_back('+', b[start + j]);

    constexpr std::size_t context = 3;
    std::vector<bool> shown(out.size(), false);
    bool changed = false;
    for (std::size_t c = 0; c < out.size(); ++c) {
        if (out[c].first == ' ')
            continue;
        changed = true;
        std::size_t from = c >= context ? c - context : 0, to = std::min(out.size() - 1, c + context);
        for (std::size_t k = from; k <= to; ++k)
            shown[k] = true;
    }
    if (!changed)
        return i18n::translate("No change.");

    std::string body;
    bool in_hidden_run = false;
    for (std::size_t k = 0; k < out.size(); ++k) {
        // A whole run of hidden lines is replaced by a single "…" line, and the flag is cleared by
        // the next line shown.
        if (!shown[k]) {
            if (!in_hidden_run)
                body += "  \u2026\n";
            in_hidden_run = true;
            continue;
        }
        in_hidden_run = false;
        body += out[k].first == ' ' ? "  " : out[k].first == '+' ? "+ " : "- ";
        body += out[k].second;
        body += '\n';
    }
    return body;
}

// ---- Preview ------------------------------------------------------------------------------

fs::path backup_name(const fs::path& path, std::string_view stamp, int attempt) {
    // The backup sits beside the file. For "a.json" and stamp S, attempt 0 gives "a.json.bak-S"
    // and attempt 2 gives "a.json.bak-S-2".
    std::string name = path.filename().string() + ".bak-" + std::string(stamp);
    if (attempt > 0)
        name += "-" + std::to_string(attempt);
    return path.parent_path() / name;
}

namespace {

// The stamp each file's last preview named its backup with, and the contents it saw: the apply
// that follows names its backup the same while the file is unchanged, rather than by the second
// it happens to run in. One entry per previewed file, taken by the apply.
struct ShownBackup {
    std::string print;
    std::string stamp;
};
// Guards the map below, which previews and applies both change.
std::mutex g_shown_mutex;
std::map<fs::path, ShownBackup> g_shown_backups;

std::string preview_stamp(const fs::path& path, const std::string& print, const Clock& clock) {
    std::string stamp = file_stamp(clock());
    std::lock_guard lock(g_shown_mutex);
    // A later preview of the same file replaces the entry, so the latest one decides.
    g_shown_backups[path] = ShownBackup{print, stamp};
    return stamp;
}

// Chooses the stamp for a real backup: the previewed one if the contents still have the same
// fingerprint, otherwise the present time. The entry is erased in both cases, so a second apply
// without a new preview gets a stamp of its own.
std::string apply_stamp(const fs::path& path, const std::string& contents, const Clock& clock) {
    std::lock_guard lock(g_shown_mutex);
    auto shown = g_shown_backups.find(path);
    if (shown == g_shown_backups.end())
        return file_stamp(clock());
    std::string stamp = shown->second.print == fingerprint(contents) ? shown->second.stamp : file_stamp(clock());
    g_shown_backups.erase(shown);
    return stamp;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += sep;
        out += parts[k];
    }
    return out;
}

}  // namespace

// Builds the preview for all plans, or gives the first error and no partial preview. No file is
// written; the only thing left behind is the remembered backup stamp of each existing file.
std::expected<Preview, std::string> preview_diff(const std::vector<Plan>& plans, const Clock& clock) {
    std::vector<std::string> texts, backups, paths, prints;
    for (const Plan& plan : plans) {
        auto contents = read_text(plan.path);
        if (!contents)
            return std::unexpected(contents.error());
        auto edited = plan.edit(*contents);
        if (!edited)
            return std::unexpected(edited.error());
        const bool exists = contents->has_value();

        std::string body;
        // A file that is absent and is to stay absent has nothing to compare, so this is not
        // reported as a removal.
        if (!edited->after && !exists) {
            body = i18n::translate("No change.");
        } else {
            // For a removal the new text is taken as empty, so every old line is listed with "-".
            auto diff = line_diff(edited->before, edited->after.value_or(""), plan.path.string());
            if (!diff)
                return std::unexpected(diff.error());
            body = edited->after ? std::move(*diff) : i18n::translate("The file is removed.") + "\n" + *diff;
        }
        // The path heading appears only when several files are shown together.
        texts.push_back(plans.size() > 1 ? "\u2500\u2500 " + plan.path.string() + "\n" + body : body);
        const std::string print = fingerprint(*contents);
        // Only existing files are backed up, so this list can be shorter than the paths and
        // doesn't line up with them by position.
        if (exists)
            backups.push_back(backup_name(plan.path, preview_stamp(plan.path, print, clock), 0).string());
        paths.push_back(plan.path.string());
        prints.push_back(print);
    }
    // Fingerprints keep the order of the plans, and write_checked compares them by position, so it
    // has to be given the same plans in the same order.
    return Preview{join(texts, "\n"), join(backups, "\n"), join(paths, "\n"), join(prints, ":")};
}

// ---- Apply --------------------------------------------------------------------------------

namespace {

// Permission bits of the file as the system reports them through links; 0600 when unknown.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // The mask keeps the nine read, write and execute bits and leaves out special ones such as
    // set-user-ID.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
}

// Makes a rename or a new name in `dir` durable.
void sync_dir(const fs::path& dir) {
    // An empty folder stands for a bare file name, so the current folder is opened instead.
    // Failure is ignored here, as the file itself is already in place.
    sys::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

// The file a write or removal really touches: a symbolic link's resolved target, so the
// link stays a link; the path itself otherwise.
fs::path real_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return path;
    // If the link can't be resolved, the path is used as given.
    fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved;
}

// Keeps empty parts and gives at least one: "a:b" gives two parts, and an empty text gives one
// empty part.
std::vector<std::string> split_all(std::string_view text, char sep) {
    std::vector<std::string> parts;
    while (true) {
        std::size_t at = text.find(sep);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Copies the contents already read and checked, not the file as it may be by now, and answers the
// backup's path only once the data is flushed and the file closed. A backup that fails halfway is
// removed, so none is left that looks complete.
std::expected<fs::path, std::string> make_backup(const fs::path& path, const std::string& contents,
                                                 const Clock& clock) {
    const std::string stamp = apply_stamp(path, contents, clock);
    const mode_t mode = mode_of(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path name = backup_name(path, stamp, attempt);
        // O_EXCL makes the name new or fails, so an earlier backup is not overwritten. The file
        // starts as 0600 and takes the original's mode only after its contents are written.
        sys::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            // A taken name leads to the next number, up to "-99"; any other error ends the
            // attempt.
            if (errno == EEXIST)
                continue;
            return std::unexpected(errno_text(errno));
        }
        // The error number comes in as a value, before closing and unlinking can change errno.
        auto failed = [&](int err) -> std::expected<fs::path, std::string> {
            fd.reset();
            ::unlink(name.c_str());
            return std::unexpected(errno_text(err));
        };
        if (auto w = sys::write_all(fd.get(), contents); !w)
            return failed(errno ? errno : EIO);
        if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), mode) != 0)
            return failed(errno);
        // Closed by hand because close can still report a write error, which would go unnoticed if
        // the descriptor were left to its destructor.
        if (fd.close() != 0) {
            int err = errno;
            ::unlink(name.c_str());
            return std::unexpected(errno_text(err));
        }
        sync_dir(name.parent_path());
        return name;
    }
    return std::unexpected(std::string("too many backups this second"));
}

}  // namespace

// Applies the plans in three passes, so that a stale preview, a failing edit or a failing backup
// is found before the first target changes. Answers the backups made, which leave out files that
// didn't exist.
std::expected<std::vector<fs::path>, std::string> write_checked(const std::vector<Plan>& plans,
                                                                std::string_view expected_fingerprint,
                                                                const Clock& clock) {
    const auto expected = split_all(expected_fingerprint, ':');
    // The number of parts must match the plans, which also makes the indexing by k below valid. An
    // empty plan list is refused here too, as splitting gives at least one part.
    if (expected.size() != plans.size())
        return std::unexpected(
            i18n::translate("The preview is out of date. Nothing was written — review the new diff."));

    // First pass: every file as the preview saw it, and every edit computed, before any write.
    struct Checked {
        std::optional<std::string> contents;
        std::optional<std::string> after;
    };
    std::vector<Checked> checked;
    for (std::size_t k = 0; k < plans.size(); ++k) {
        auto contents = read_text(plans[k].path);
        if (!contents)
            return std::unexpected(contents.error());
        // A missing file has the fingerprint "none", so one created or deleted since the preview
        // is caught just like an edited one.
        if (fingerprint(*contents) != expected[k])
            return std::unexpected(
                i18n::translate("{path} changed since the preview. Nothing was written — review the new diff.",
                                {{"path", plans[k].path.string()}}));
        // The edit runs again on the fresh contents, which have the fingerprint the preview
        // showed; the new text itself is not passed from preview to apply.
        auto edited = plans[k].edit(*contents);
        if (!edited)
            return std::unexpected(edited.error());
        checked.push_back({std::move(*contents), std::move(edited->after)});
    }

    // Second pass: a backup of every existing file.
    std::vector<fs::path> backups;
    for (std::size_t k = 0; k < plans.size(); ++k) {
        if (!checked[k].contents)
            continue;
        auto made = make_backup(plans[k].path, *checked[k].contents, clock);
        // A failure ends the apply with all targets untouched; backups already made for earlier
        // plans stay.
        if (!made)
            return std::unexpected(i18n::translate("Backup of {path} failed, nothing was written: {error}",
                                                   {{"path", plans[k].path.string()}, {"error", made.error()}}));
        backups.push_back(std::move(*made));
    }

    // Third pass: write or remove.
    for (std::size_t k = 0; k < plans.size(); ++k) {
        // Plans are carried out in order and the first failure ends the pass, so files before it
        // already have their new state by then. A plan with neither old nor new contents does
        // nothing.
        const fs::path& path = plans[k].path;
        if (checked[k].after) {
            auto write_failed = [&](const std::string& error) {
                return std::unexpected(
                    i18n::translate("Write to {path} failed: {error}", {{"path", path.string()}, {"error", error}}));
            };
            std::error_code ec;
            // A bare file name has no folder to create. Folders that already exist are no error,
            // so ec is set only when creation really fails.
            if (path.has_parent_path())
                fs::create_directories(path.parent_path(), ec);
            if (ec)
                return write_failed(ec.message());
            // Other programs' files keep their mode; a link stays a link and its file is replaced.
            const fs::path target = real_target(path);
            // The mode is read from the old file before it is replaced; a new file has none, so
            // mode_of answers 0600.
            auto written = write_file_atomic(target, *checked[k].after,
                                             {.mode = mode_of(target), .temp_prefix = "", .temp_tag = ".nimbar-"});
            if (!written)
                return write_failed(written.error());
        } else if (checked[k].contents) {
            const fs::path target = real_target(path);
            // Removes the file behind a link and leaves the link itself, as real_target has
            // resolved it.
            if (::unlink(target.c_str()) != 0)
                return std::unexpected(i18n::translate("Could not remove {path}: {error}",
                                                       {{"path", path.string()}, {"error", errno_text(errno)}}));
            sync_dir(target.parent_path());
        }
    }
    return backups;
}

// ---- JSON helpers -------------------------------------------------------------------------

std::string pretty(const Json& value) {
    return json::dump_pretty(value);
}

// Removes a member and puts the last one in its place, so the order changes in a set way: taking b
// from {a, b, c, d} gives {a, d, c}. Removing the last member leaves the others in order, and a
// missing key or a value that isn't an object changes nothing.
void remove_member_moving_last(Json& object, std::string_view key) {
    if (!object.is_object())
        return;
    auto found = object.find(key);
    if (found == object.end())
        return;
    const std::string removed = found.key();
    Json rebuilt = Json::object();
    // The object has at least the found member, so stepping back from the end is valid.
    const auto last = std::prev(object.end());
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == removed) {
            // The last value is moved out early here; when the loop reaches it, only its key is
            // looked at, so the emptied value isn't used.
            if (it != last)
                rebuilt[last.key()] = std::move(last.value());
        } else if (it != last) {
            rebuilt[it.key()] = std::move(it.value());
        }
    }
    object = std::move(rebuilt);
}

// Packs a preview for the page. The caller names the member that holds the paths, while
// "fingerprint" is the text that write_checked expects back unchanged.
Json preview_answer(const Preview& preview, std::string_view paths_key) {
    Json answer = Json::object();
    answer["diff"] = preview.diff;
    answer["backup"] = preview.backups;
    answer[std::string(paths_key)] = preview.paths;
    answer["fingerprint"] = preview.fingerprint;
    return answer;
}

}  // namespace pimu::config_file
