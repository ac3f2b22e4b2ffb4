// The programs a command line runs, as the command guard needs to see them: each simple command
// with its wrappers taken off (env, nice, nohup, timeout, xargs...), the programs of find -exec, and
// the scripts shells and eval are handed (sh -c TEXT, eval WORDS, a here-document on a shell).
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shell_reading.hpp"

namespace pimu::agent::shell {

// One program run: its name word and its arguments.
struct Call {
    const Command* cmd = nullptr;
    std::span<const Word> words;  // words[0] names the program
    bool via_xargs = false;       // takes more arguments from its standard input
    [[nodiscard]] std::string_view name() const;
};

// The programs a command runs: itself (wrappers taken off) and those of its find -exec.
[[nodiscard]] std::vector<Call> calls_of(const Command& c);
// The script a shell or eval is told to run.
[[nodiscard]] std::optional<std::string> script_of(const Call& call);

// A program's name however it is called: /usr/bin/rm, ./rm and zsh's =rm all run rm.
[[nodiscard]] std::string_view program_name(std::string_view word);
[[nodiscard]] bool is_shell(std::string_view name);
// Programs that run the text they are given or read (shells, eval, source, python...).
[[nodiscard]] bool is_interpreter(std::string_view name);

[[nodiscard]] bool is_option(std::string_view word);
[[nodiscard]] bool in(std::string_view word, std::span<const std::string_view> set);
[[nodiscard]] bool in(std::string_view word, std::initializer_list<std::string_view> set);

}  // namespace pimu::agent::shell
