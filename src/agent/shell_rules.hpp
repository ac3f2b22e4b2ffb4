// The command guard's rules over a command as the shell reads it (shell_reading.hpp): each program
// by its name wherever it runs (after sudo-like wrappers such as env, nice, xargs or timeout, inside
// find -exec, substitutions and the scripts given to sh -c and eval), its options read as GNU tools
// read them, and paths resolved against the folder the command runs in. These rules cover Linux's
// own dangerous programs and the shapes the plain word rules cannot see.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agent/guard.hpp"
#include "agent/shell_reading.hpp"

namespace pimu::agent {

// The command as the shell will run it, with the scripts it hands to shells (sh -c, bash <<EOF,
// eval) read too, up to a limit past which the reading says too_deep.
[[nodiscard]] shell::Reading read_for_guard(std::string_view command, const GuardPlaces& places);
// The reading written out again as one command text (words space-separated, separators kept),
// for the word rules that work on text. A quoted word stays one word unless the command hands text
// to an interpreter or xargs, whose data may run.
[[nodiscard]] std::string render_reading(const shell::Reading& reading);
// The rules over the reading; the first that matches gives the refusal.
[[nodiscard]] Refusal check_shell_reading(const shell::Reading& reading, const GuardPlaces& places);

// The long option a word names, as GNU getopt reads it: the option spelled out, or the only one
// the word abbreviates ("--recur" -> "recursive"). Empty when it names none or several.
[[nodiscard]] std::string_view gnu_long_option(std::string_view word, std::span<const std::string_view> options);

}  // namespace pimu::agent
