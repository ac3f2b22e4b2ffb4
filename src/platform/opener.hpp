// Handing paths and web addresses to the desktop, and starting the code editor.
//
// The desktop's opener is `xdg-open` and the editor is `code`, both looked up in PATH and the
// usual program folders. Each gets its target as one argument of its own, never through a shell,
// so a path such as "; rm -rf x" or "--help" stays a path. Started programs are not waited for
// beyond a verdict; a thread of ours reaps each one when it ends. Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform {

// The one detached start: `program` (a path, or a bare name looked up in the absolute search
// folders) with `args`, in a session of its own, its standard streams on /dev/null, none of our
// other descriptors, no blocked signals and every signal at its default. Returns once it runs; a
// thread of ours reaps it. The error is the system's text ("No such file or directory" for a
// program that is not found).
[[nodiscard]] std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args);

// Starts `name` (found as start_detached finds a bare name) and waits up to `limit` for its
// verdict. False when it is missing, cannot start or ends with a failure within the limit; true when
// it ends well or still runs at the limit (it is reaped whenever it ends). The desktop's opener runs
// the program it picked in the foreground or hands the target over and ends, and gives up at once
// when nothing takes the target.
[[nodiscard]] bool start_answered(std::string_view name, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);

// How long a button that opens a folder waits for the desktop's verdict.
inline constexpr std::chrono::milliseconds opener_verdict{5000};

// Opens a path or address with the desktop's opener; reports nothing.
void open_path(std::string_view target);

// Opens a path with the desktop's opener; false when no program answered for it.
[[nodiscard]] bool open_path_answered(std::string_view target, std::chrono::milliseconds limit = opener_verdict);

// Opens `text` only when it is a web address: at least "http://" or anything beginning with
// "https://", compared byte for byte. Anything else is ignored.
void open_web_url(std::string_view text);
[[nodiscard]] bool is_web_url(std::string_view text);

// What took a folder or file meant for the code editor.
enum class EditorOpen {
    Editor,   // `code` was started
    Opener,   // no `code`: the desktop's opener answered for the folder
    Nothing,  // neither
    Refused,  // not an absolute path naming an existing folder (or file); nothing was started
};

// A folder for the editor: none (no argument) or an absolute path naming an existing folder,
// links followed. Without `code` an existing folder goes to the desktop's opener.
[[nodiscard]] EditorOpen open_in_editor(const std::optional<std::string>& folder,
                                        std::chrono::milliseconds limit = opener_verdict);

// An absolute path naming an existing regular file, links followed. Without `code` the file's
// folder goes to the desktop's opener.
[[nodiscard]] EditorOpen open_file_in_editor(std::string_view path, std::chrono::milliseconds limit = opener_verdict);

// The words shown when the desktop's opener found no program for `folder`; the log names it too.
[[nodiscard]] std::string nothing_answered(const std::string& folder);

}  // namespace pimu::platform
