// Launch at login, as an XDG autostart entry: pimu.desktop in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), starting the program without arguments.
// Switching it off removes the entry.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pimu::autostart {

[[nodiscard]] std::filesystem::path entry_path();

// The program a login should start: $APPIMAGE when set, else this executable.
[[nodiscard]] std::filesystem::path program_path();

// One argument of an Exec line, quoted and escaped as desktop entries require, so that a path
// with blanks, quotes, "$", "`", "\" or "%" reaches the program unchanged. Fails on control
// characters, which an Exec line cannot carry.
[[nodiscard]] std::expected<std::string, std::string> exec_argument(std::string_view argument);

// The whole entry for `program`.
[[nodiscard]] std::expected<std::string, std::string> entry_text(const std::filesystem::path& program);

[[nodiscard]] std::expected<void, std::string> enable(const std::filesystem::path& program);
// Removing an entry that is not there succeeds.
[[nodiscard]] std::expected<void, std::string> disable();
// enable(program_path()) or disable().
[[nodiscard]] std::expected<void, std::string> set_enabled(bool on);
// Points an entry that is there at `program`: one written by another copy of Pimu (a build folder,
// or the installed package) starts this one from the next login on. No entry stays no entry: the
// setting, or the person who removed it, decides that. True when the entry was rewritten.
[[nodiscard]] std::expected<bool, std::string> refresh(const std::filesystem::path& program);
[[nodiscard]] bool is_enabled();

}  // namespace pimu::autostart
