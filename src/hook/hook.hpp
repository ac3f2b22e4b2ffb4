// The hook program's logic, apart from its input and output: reading the command line, turning an
// agent's hook data into the one line Pimu expects, and an answer into the agent's own output.
// docs/hook.md is the contract.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimu::hook {

using Json = nlohmann::ordered_json;

struct Invocation {
    std::string agent;  // empty for Claude Code
    std::string event;  // the event argument, when the command line has one
    bool statusline = false;
};

// Accepts the command lines of docs/hook.md; nothing for anything else.
[[nodiscard]] std::optional<Invocation> parse_args(const std::vector<std::string>& args);

// What the hook reads from its surroundings, gathered once so the logic stays pure.
struct Surroundings {
    std::string cwd;
    std::map<std::string, std::string> env;
};

inline constexpr std::size_t max_line_bytes = 512 * 1024;
inline constexpr std::size_t cut_text_bytes = 16 * 1024;

// The Claude Code spelling of an agent's event name; unknown names pass unchanged.
[[nodiscard]] std::string canonical_event(std::string_view event);

// Builds the object sent to Pimu; nothing when the input is not a JSON object.
[[nodiscard]] std::optional<Json> build_call(const Invocation& inv, std::string_view input, const Surroundings& env);

// Cuts long texts until the compact line fits under `limit`; marks the call when it did.
void fit_line(Json& call, std::size_t limit = max_line_bytes);

// Pimu's answer to a permission request: the decision line and, after "deny", an optional second
// line with the text to give the agent (already in the person's language).
struct Answer {
    std::string word;
    std::string reason;
};

// Reads what Pimu wrote; an empty word when there is no complete first line.
[[nodiscard]] Answer split_answer(std::string_view received);

// The agent's output for Pimu's answer line to a permission request; empty prints nothing. A refusal
// carries `reason`, or the program's own English text when it is empty.
[[nodiscard]] std::string agent_output(const Invocation& inv, const Json& call, std::string_view answer,
                                       std::string_view reason = {});

// The status line printed when the user has no command of their own.
[[nodiscard]] std::string default_status_line(const Json& status);

// 64-bit FNV-1a as 16 hex digits, for session ids made from a folder.
[[nodiscard]] std::string fnv1a_hex(std::string_view bytes);

// Compact JSON text with invalid UTF-8 replaced.
[[nodiscard]] std::string compact(const Json& value);

}  // namespace pimu::hook
