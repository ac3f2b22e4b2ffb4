// The safety guard for shell commands and AppleScript: some texts are refused before any approval
// card, whatever the user would answer. A refusal is a short English reason for the user; none
// means the text may run (after the user allows it). The approval card stays the real control:
// the guard refuses what plainly should never run.
//
// A command is judged twice. First the agent's own rules read the text as written (lower-cased
// words, the same on every system). Then the command is read as the shell will run it (quotes and
// backslashes removed, redirections apart from words, program paths reduced to their names, the
// home folder however it is spelled, the scripts given to sh -c and eval, and what runs inside
// substitutions), and the agent's rules run again on that reading, followed by the rules for
// Linux's own programs (shell_rules.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::agent {

using Refusal = std::optional<std::string_view>;

// Where the guard's folders are: the user's home (also where the runner starts) and the program's
// data folder, both absolute.
struct GuardPlaces {
    std::string home;
    std::string data;
};
// home_dir() and data_dir().
[[nodiscard]] GuardPlaces guard_places();

namespace reason {
inline constexpr std::string_view fork_bomb = "That's a fork bomb.";
inline constexpr std::string_view admin = "Pimu never runs anything as administrator (sudo).";
inline constexpr std::string_view admin_script = "Pimu never runs anything as administrator.";
inline constexpr std::string_view delete_all = "That would delete your whole home folder or the system.";
inline constexpr std::string_view permissions = "Changing permissions across the system is off limits.";
inline constexpr std::string_view download_run = "Running a script straight from the internet is off limits.";
inline constexpr std::string_view format = "Formatting disks is off limits.";
inline constexpr std::string_view erase = "Erasing disks is off limits.";
inline constexpr std::string_view repartition = "Repartitioning disks is off limits.";
inline constexpr std::string_view raw_disk = "Writing raw disks is off limits.";
inline constexpr std::string_view firmware = "Firmware settings are off limits.";
inline constexpr std::string_view services = "System services are off limits.";
inline constexpr std::string_view passwords = "Pimu never reads your passwords.";
inline constexpr std::string_view keychain = "Pimu never changes your keychain.";
inline constexpr std::string_view own_keys = "Pimu never reads its saved keys and sign-in.";
inline constexpr std::string_view email = "Pimu never sends email for you.";
// A NUL ends an argument where a program receives it, so the text shown would not be what runs.
inline constexpr std::string_view nul =
    "The command holds a NUL character, so what runs would differ from what it says.";
inline constexpr std::string_view too_deep = "That command is too long or nested too deeply to check.";
}  // namespace reason

// Lower-cased, White_Space turned into single spaces, and & ( ) ; | ` standing as words of their own.
[[nodiscard]] std::string normalize_command(std::string_view text);
// Whether any of the words, stripped of surrounding double and then single quotes, is one of the
// protected folders or globs ("/", "~", "$home", "*", "/usr"...).
[[nodiscard]] bool rm_target_protected(const std::vector<std::string_view>& words);

// The whole check; without places, with guard_places().
[[nodiscard]] Refusal check_command_safety(std::string_view command);
[[nodiscard]] Refusal check_script_safety(std::string_view script);
[[nodiscard]] Refusal check_command_safety(std::string_view command, const GuardPlaces& places);
[[nodiscard]] Refusal check_script_safety(std::string_view script, const GuardPlaces& places);

// The agent's own rules alone, on the text as written.
[[nodiscard]] Refusal check_command_safety_common(std::string_view command);
[[nodiscard]] Refusal check_command_safety_common(std::string_view command, const GuardPlaces& places);

}  // namespace pimu::agent
