// The island's commands on the weekly recap: reading it, its preferences, clearing it, and saving
// the recap card the page rendered as a PNG image in the user's Pictures folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pages/commands.hpp"

namespace pimu::recap {

// "YYYY-MM-DD" by shape only: ten characters, digits but for "-" at the fifth and eighth.
[[nodiscard]] bool valid_week(std::string_view week);

// The image's bytes out of a data URL ("data:...," before the payload) or a bare base64 payload:
// standard alphabet, line feeds and carriage returns skipped, "=" only at the end, a short last
// group giving its complete bytes. Nothing when the text is not that.
[[nodiscard]] std::optional<std::string> decode_image_data(std::string_view data);

inline constexpr std::size_t max_image_data_bytes = 33'554'496;
inline constexpr int max_image_tries = 999;

// Writes `png` as "Pimu weekly recap {week}.png" (" (2)" ... " (999)" when taken) into the first
// existing folder of ~/Pictures, ~/Downloads, ~. Never leaves a partial file.
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_image(std::string_view png, std::string_view week);

// Bodies.
commands::Result recap_history(commands::Call& call);
commands::Result recap_prefs(commands::Call& call);
commands::Result recap_set_enabled(commands::Call& call);
commands::Result recap_set_hide_projects(commands::Call& call);
commands::Result recap_mark_shown(commands::Call& call);
commands::Result recap_clear(commands::Call& call);
commands::Result recap_save_png(commands::Call& call);  // task
// Puts the page's card (a PNG data URL, as recap_save_png takes it) on the clipboard.
commands::Result recap_copy_png(commands::Call& call);  // task
commands::Result recap_reveal_saved(commands::Call& call);

}  // namespace pimu::recap
