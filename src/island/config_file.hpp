// The safe editor for files that belong to other programs (the coding agents' settings, hook
// and plugin files). Nothing is written blindly: a preview shows a line diff and a fingerprint of
// every file; an apply writes only when every file still has the fingerprint the user saw, backs
// each existing file up under a time-stamped name beside it, then replaces it atomically.
//
// The editor knows no file format: callers hand it plans, each a path and an edit that turns the
// file's current bytes into (what the diff shows as before, the new bytes or none to remove).
// It keeps no state and takes no lock; every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/data_dir.hpp"

namespace pimu::config_file {

using Json = nlohmann::ordered_json;

// ---- Plans and previews -------------------------------------------------------------------

// What an edit makes of a file: `before` is what the diff shows as the current state, `after`
// the complete new contents, or none to remove the file.
struct Edited {
    std::string before;
    std::optional<std::string> after;
};

// Receives the file's raw bytes, or none when the file does not exist. Errors are user messages.
using Edit = std::function<std::expected<Edited, std::string>(const std::optional<std::string>& contents)>;

struct Plan {
    std::filesystem::path path;  // absolute; neither the file nor its folder need exist
    Edit edit;
};

struct Preview {
    std::string diff;
    std::string backups;  // first backup name per existing file, joined by line feeds
    std::string paths;    // every plan's path, joined by line feeds
    std::string fingerprint;
};

// Local time used for backup names; tests inject a fixed one.
using Clock = std::function<LocalTime()>;

// Files larger than this are refused rather than read whole.
inline constexpr std::size_t max_file_bytes = 8u << 20;
// The line diff keeps one count per (before line + 1) x (after line + 1) once the common leading
// lines are set aside; a larger table is refused. 16 M cells of two bytes: at most 32 MiB.
inline constexpr std::size_t max_diff_cells = 16u << 20;

// ---- Operations ---------------------------------------------------------------------------

// The whole file following symbolic links; none when nothing exists at the path. A symbolic
// link whose target is missing is an error, so that it is never replaced by a plain file.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);

// The JSON object in a file's contents (a UTF-8 byte-order mark skipped; no file or only blanks
// give an empty object). `file_label` is how messages name the file. Member order is kept.
[[nodiscard]] std::expected<Json, std::string> read_json_object(const std::optional<std::string>& contents,
                                                                std::string_view file_label);

// FNV-1a 64 of the bytes as 16 lowercase hexadecimal digits; "none" for a missing file.
[[nodiscard]] std::string fingerprint(const std::optional<std::string>& contents);

// The line diff of two texts with three lines of context, as a preview shows it; "No change."
// when nothing differs. Fails (naming `label`) when the table would exceed max_diff_cells.
[[nodiscard]] std::expected<std::string, std::string> line_diff(std::string_view before, std::string_view after,
                                                                std::string_view label);

[[nodiscard]] std::expected<Preview, std::string> preview_diff(const std::vector<Plan>& plans,
                                                               const Clock& clock = local_time_now);

// Applies the plans when every file still has its piece of `expected_fingerprint`; answers the
// backups made, in plan order.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> write_checked(
    const std::vector<Plan>& plans, std::string_view expected_fingerprint, const Clock& clock = local_time_now);

// "<name>.bak-<stamp>" beside the file, with "-<attempt>" for attempts 1 to 99.
[[nodiscard]] std::filesystem::path backup_name(const std::filesystem::path& path, std::string_view stamp, int attempt);

// ---- JSON helpers for the edits -----------------------------------------------------------

// Two-space indent, one member per line, ": " after keys, non-ASCII as it is.
[[nodiscard]] std::string pretty(const Json& value);

// Removes a member by moving the object's last member into its position, the way these files
// have always been edited; the other members keep their order. No-op when the key is absent.
void remove_member_moving_last(Json& object, std::string_view key);

// The answer of a preview command: {"diff", "backup", <paths_key>, "fingerprint"}.
[[nodiscard]] Json preview_answer(const Preview& preview, std::string_view paths_key);

}  // namespace pimu::config_file
