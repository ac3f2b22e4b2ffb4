// The safety guard for shell commands and AppleScript: some texts are refused before any approval
// card, whatever the user would answer. A refusal is a short English reason for the user; none
// means the text may run (after the user allows it).
//
// The first table is the agent's own, kept identical on every system. Linux has dangerous commands
// of its own (pkexec, wipefs, writes to block devices, deleting /home, /root or the user's home by
// its absolute path...), refused by a second table that runs after the first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::agent {

using Refusal = std::optional<std::string_view>;

// Lower-cased, White_Space turned into single spaces, and & ( ) ; | ` standing as words of their own.
[[nodiscard]] std::string normalize_command(std::string_view text);
// Whether any of the words, stripped of surrounding double and then single quotes, is one of the
// protected folders or globs ("/", "~", "$home", "*", "/usr"...).
[[nodiscard]] bool rm_target_protected(const std::vector<std::string_view>& words);

// Both tables; the Linux one with the user's home folder (home_dir()).
[[nodiscard]] Refusal check_command_safety(std::string_view command);
[[nodiscard]] Refusal check_script_safety(std::string_view script);

// The agent's own table alone, then Linux's table alone (`home`: the user's home folder as an
// absolute path). check_command_safety is the first, then the second.
[[nodiscard]] Refusal check_command_safety_common(std::string_view command);
[[nodiscard]] Refusal check_linux_command_safety(std::string_view command, std::string_view home);

}  // namespace pimu::agent
