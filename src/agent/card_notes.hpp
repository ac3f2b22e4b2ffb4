// What an approval card warns about beside its text: the ways a command does more than run one
// program (several commands in a row, output handed on, commands inside the command, text handed
// to an interpreter, several lines) and an address whose host is not where it seems to lead. The
// island shows each note as a translated line, so a person who reads only the start of a long
// command still learns that more follows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimu::agent {

struct CardNote {
    // "chain", "pipe", "substitution", "interpreter", "lines", "userinfo", "keys"
    std::string kind;
    // What the note names: the interpreters ("python3 -c, sh"), the host an address opens.
    std::string detail;
    friend bool operator==(const CardNote&, const CardNote&) = default;
};

// The notes of a shell command, read the way bash reads it.
[[nodiscard]] std::vector<CardNote> command_notes(std::string_view command);
// The note of an address whose text before its host ("bank.example@") could pass for the site.
[[nodiscard]] std::vector<CardNote> address_notes(std::string_view url);
// The notes of one of the agent's tool calls.
[[nodiscard]] std::vector<CardNote> tool_call_notes(std::string_view tool, const nlohmann::ordered_json& args);

// The notes of a tool input a coding agent or Claude Code asks to run: its "command" read as a
// shell command, its "url" as an address.
[[nodiscard]] std::vector<CardNote> tool_input_notes(const nlohmann::ordered_json& input);

// An address as its card names it: the host first, then the whole address
// ("evil.example — https://bank.example@evil.example/login"); the text alone when it names no host.
[[nodiscard]] std::string address_with_host(std::string_view url);

// [{"kind", "detail"}, ...] as the card's "notes" member.
[[nodiscard]] nlohmann::ordered_json notes_json(const std::vector<CardNote>& notes);

}  // namespace pimu::agent
