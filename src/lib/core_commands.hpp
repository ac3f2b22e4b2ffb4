// The core's own command bodies that need nothing beyond the data folder, the log and events:
// the pages' log lines, the paused flag and the user's replacement sounds.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/commands.hpp"

namespace pimu::core_commands {

// Replacement sounds: <data folder>/sounds/<name>.<ext>, where the name is 1 to 32 letters a-z, the
// extensions are tried in this order and the first regular file (links followed) of 1 byte to
// 8 MiB wins.
inline constexpr std::uintmax_t max_sound_bytes = 8'388'608;
inline constexpr std::string_view sound_extensions[] = {"wav", "mp3",  "ogg",  "oga", "m4a",
                                                        "aac", "flac", "aiff", "aif", "caf"};

[[nodiscard]] std::filesystem::path sounds_dir();
[[nodiscard]] std::optional<std::filesystem::path> find_custom_sound(const std::filesystem::path& folder,
                                                                     std::string_view name);

// Bodies (main thread).
commands::Result log_line(commands::Call& call);
commands::Result set_paused(commands::Call& call);
commands::Result custom_sounds(commands::Call& call);
commands::Result custom_sound(commands::Call& call);
commands::Result reload_sounds(commands::Call& call);

}  // namespace pimu::core_commands
