// The data folder, private folders, the atomic write of the program's own files and the local clock.
// Every call may come from any thread; none takes a lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys.hpp"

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

// Removes the temporary files an atomic write left behind in a process that ended before its rename
// (killed, or the machine went down): files named as write_file_atomic names them (".<name>.tmp-<pid>",
// "<name>.nimbar-<pid>", "<name>.new-<pid>") whose process is gone, in `dir` and the folders below
// it. Links are neither followed nor removed; a temporary of a running process is left to it.
// Returns what was removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

// Keeps an unusable file out of the way of the next save, as "<name>.<tag>-<file_stamp(now)>"
// beside it (then "-1" ... "-99" while that name is taken), never over a file already there. With
// `bytes` (what was read from it) a copy is written and the file stays for the save that replaces
// it whole; without, the file itself is moved, a link as the link. What is kept is private (0600)
// and never written through a link. Returns its path; the error is the system's reason, or "too
// many copies named <base>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_aside(
    const std::filesystem::path& path, std::string_view tag, const LocalTime& now,
    std::optional<std::string_view> bytes = std::nullopt);

// Why a file of the program's own could not be opened or read. The error names the path and the
// reason; `missing` tells a file that does not exist apart from one that cannot be read, and
// `not_a_file` one whose place is taken by something else: a symbolic link, a FIFO, a socket, a
// device or a folder (`folder` then says which of these it was).
struct ReadError {
    bool missing = false;
    std::string message;
    bool not_a_file = false;
    bool folder = false;
    std::string reason;  // the message without the path: the system's text, or what is there instead
};

// Whether a symbolic link at the end of the path is refused (the program's own files) or followed
// (files the user points the program at: the custom sounds, the shipped hook program).
enum class Links { Refuse, Follow };

// Opens one of the program's own files, as every reader and writer of the data folder does: never
// through a symbolic link, never waiting on a FIFO or a device (a FIFO with nobody at its other end
// would hold the caller for good), and only when fstat finds a regular file there, before any byte
// is read or written. `flags` adds to O_RDONLY what the caller needs (O_WRONLY | O_APPEND | O_CREAT
// for the log); a created file gets `mode` before the file-creation mask.
[[nodiscard]] std::expected<sys::UniqueFd, ReadError> open_own_file(const std::filesystem::path& path, int flags = 0,
                                                                    unsigned mode = 0600, Links links = Links::Refuse);

// Reads a whole regular file opened as open_own_file does. More than `limit` bytes is an error.
[[nodiscard]] std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                              std::size_t limit = std::string::npos,
                                                              Links links = Links::Refuse);

}  // namespace pimu
