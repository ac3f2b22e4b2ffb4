// Reads a command line the way bash will run it, for the command guard: which simple commands it
// holds, each with its words as the program receives them (quotes and backslashes removed, the
// home folder and known variables expanded), its redirections, and the commands that run inside
// its $( ), backticks, <( ) and >( ). It runs nothing and never fails: text bash would reject is
// read as far as it goes, so that a guard sees at least everything that could run.
//
// Not a full shell: arithmetic, brace expansion, aliases and globbing are left as written (a glob
// stays in its word as "*", "?" or "[...]"), and unknown variables stay as "$NAME".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::agent::shell {

struct Word {
    std::string text;
    // Indices (into the list read_commands returns) of the commands whose output forms part of
    // this word: $( ), backticks, <( ) and >( ).
    std::vector<std::size_t> nested;
};

struct Redirect {
    std::string op;  // "<", ">", ">>", ">|", "<>", "&>", "&>>", ">&", "<&", "<<", "<<-", "<<<"
    Word target;     // for a here-document: its body
};

struct Command {
    std::vector<std::string> assignments;  // leading NAME=value words
    std::vector<Word> words;               // the program's name and its arguments
    std::vector<Redirect> redirects;
    std::string separator;     // what ends it: ";", "&", "&&", "||", "|", "|&" ("" at the end)
    std::size_t pipeline = 0;  // commands joined by | or |& share this number
    std::size_t stage = 0;     // position inside its pipeline
    bool nested = false;       // runs inside a substitution or a script of another command
    std::string function;      // the function whose body holds it ("" outside any)
    std::string cwd;           // the working folder it starts in ("" when unknown)
};

struct Places {
    std::string home;  // what ~ and $HOME stand for
    std::string cwd;   // the working folder at the start ($PWD, ~+)
};

// A reading stops after this many commands and says it is too_deep.
inline constexpr std::size_t max_commands = 4096;

struct Reading {
    std::vector<Command> commands;  // in the order their text ends; a substitution before its host
    bool too_deep = false;          // nesting or length went past the reader's limits and was not followed
};

[[nodiscard]] Reading read_commands(std::string_view text, const Places& places);

// "/a//b/./c/../" -> "/a/b"; a relative path is taken from `cwd` first. Lexical only.
[[nodiscard]] std::string normal_path(std::string_view path, std::string_view cwd);

}  // namespace pimu::agent::shell
