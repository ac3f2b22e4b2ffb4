// Handing paths and web addresses to the desktop, and starting the code editor.
//
// The desktop's opener is `xdg-open` and the editor is `code`, both looked up in PATH and the
// usual program folders. Each gets its target as one argument of its own, never through a shell,
// so a path such as "; rm -rf x" or "--help" stays a path. Started programs are not waited for;
// a thread of ours reaps each one when it ends. Any thread.
#pragma once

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

// Opens a path or address with the desktop's opener; reports nothing.
void open_path(std::string_view target);

// Opens `text` only when it is a web address: at least "http://" or anything beginning with
// "https://", compared byte for byte. Anything else is ignored.
void open_web_url(std::string_view text);
[[nodiscard]] bool is_web_url(std::string_view text);

// A folder for the editor: none (no argument) or an absolute path naming an existing folder,
// links followed. True only when `code` was started; without it an existing folder goes to the
// desktop's opener and the answer is false.
[[nodiscard]] bool open_in_editor(const std::optional<std::string>& folder);

// An absolute path naming an existing regular file, links followed. True only when `code` was
// started on it; without it the file's folder goes to the desktop's opener.
[[nodiscard]] bool open_file_in_editor(std::string_view path);

}  // namespace pimu::platform
