// How much of the user's Codex plan is used: the `codex` tool is started in its app-server mode
// and asked for the account's rate limits over JSON-RPC lines. Also the lookup of command-line
// programs that the rest of the program relies on, and where `codex` may be installed.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pages/commands.hpp"

namespace pimu::codex_plan {

using Json = nlohmann::ordered_json;

// True while a read runs; a read asked for meanwhile gets no answer.
inline std::atomic<bool> READ_RUNNING{false};

// The request written to the tool, three lines, 154 bytes.
extern const std::string_view REQUEST;

inline constexpr std::size_t max_reply_line = 262'144;
inline constexpr std::size_t max_reply_total = 2'097'152;

struct Timing {
    std::chrono::milliseconds reply_wait{15'000};
};

// The path of an executable file named `name` in the PATH folders (relative ones skipped), then
// /opt/homebrew/bin, /usr/local/bin and ~/.local/bin; nothing when none has one.
[[nodiscard]] std::optional<std::filesystem::path> command_search_path(std::string_view name);

// {"rateLimits", "rateLimitResetCredits"} from the reply's payload (null members when missing).
[[nodiscard]] Json usage_from_payload(const Json& payload);

// Starts `codex app-server`, asks for the rate limits and answers the usage object, or nothing
// (paused, a read already running, no codex, no reply within the wait). Blocking.
[[nodiscard]] std::optional<Json> read_rate_limits(const Timing& timing = {});

// codex_plan_usage: the usage object or null; never an error.
commands::Result codex_plan_usage(commands::Call& call);

}  // namespace pimu::codex_plan

namespace pimu::agents {

// True when version name `a` is newer than `b` (digit runs compare as numbers, other runs as
// bytes, a number below a text, a shorter prefix below the longer list).
[[nodiscard]] bool compare_version_names(std::string_view a, std::string_view b);

// Every existing executable `codex` candidate, in order of preference (the same path may appear
// twice): the search path, the per-user install folders, /opt/homebrew/bin, /usr/local/bin, and
// the Node version manager's versions newest first.
[[nodiscard]] std::vector<std::filesystem::path> find_codex_binary();

// The first candidate that is a regular file, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> locate_codex();

}  // namespace pimu::agents
