// The data folder, private folders, the atomic write of the program's own files and the local clock.
// Every call may come from any thread; none takes a lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pimu {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// $HOME taken unchanged; "." when it is unset.
[[nodiscard]] std::filesystem::path home_dir();

// $XDG_DATA_HOME/Pimu when XDG_DATA_HOME is an absolute path, else <home>/.local/share/Pimu.
// Computed anew on every call; never created here.
[[nodiscard]] std::filesystem::path data_dir();

// Creates the folder and its missing ancestors, then sets the folder's own mode to 0700.
[[nodiscard]] std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

[[nodiscard]] LocalTime local_time_now();

// "YYYY-MM-DD HH:MM:SS", as log lines carry it.
[[nodiscard]] std::string log_stamp(const LocalTime& t);
// "YYYYMMDD-HHMMSS", as the names of files set aside carry it.
[[nodiscard]] std::string file_stamp(const LocalTime& t);

// How write_file_atomic writes one file. The defaults are the program's private files.
struct AtomicWrite {
    // Permission bits of the written file, set exactly: a leftover temporary file or the
    // file-creation mask never changes them.
    unsigned mode = 0600;
    // Let the file-creation mask narrow `mode` (settings.json is created 0666 before the mask).
    bool masked = false;
    // A symbolic link at the target: replaced by the new file (default), or followed, so the link
    // stays a link and the file it names is replaced (settings.json, other programs' files).
    bool follow_link = false;
    // The temporary file beside the (resolved) target: <prefix><name><tag><pid>.
    std::string_view temp_prefix = ".";
    std::string_view temp_tag = ".tmp-";
};

// The one atomic write: replaces `target` as a whole or not at all. Whatever sits at the temporary
// name (a leftover, a planted link) is removed and the file is created anew, never opened through a
// link; the bytes are flushed to disk, the file renamed over the target and the folder flushed.
// Writers of the same target are serialised inside, so concurrent writes never share the temporary
// file. Missing folders above the target are created. The error is the system's reason; callers name
// the file.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                                 std::string_view bytes, const AtomicWrite& how = {});

// Keeps an unusable file out of the way of the next save, as "<name>.<tag>-<file_stamp(now)>"
// beside it (then "-1" ... "-99" while that name is taken), never over a file already there. With
// `bytes` (what was read from it) a copy is written and the file stays for the save that replaces
// it whole; without, the file itself is moved, a link as the link. What is kept is private (0600)
// and never written through a link. Returns its path; the error is the system's reason, or "too
// many copies named <base>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_aside(
    const std::filesystem::path& path, std::string_view tag, const LocalTime& now,
    std::optional<std::string_view> bytes = std::nullopt);

// Reads a whole file. The error names the path and the system's reason; `missing` tells
// a file that does not exist apart from one that cannot be read.
struct ReadError {
    bool missing = false;
    std::string message;
};
[[nodiscard]] std::expected<std::string, ReadError> read_file(const std::filesystem::path& path);

}  // namespace pimu
