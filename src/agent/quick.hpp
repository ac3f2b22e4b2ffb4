// Quick intents: simple requests typed into the island or spoken after the wake word ("pause the
// music", "open youtube", "set volume to 40") recognised with fixed phrase lists, without a
// language model, and turned into exactly one call of a tool of the agent's table. The matcher is
// pure; the command runs the call through the ordinary executor, so approvals, the guard and the
// step lines behave as for a model's call.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools.hpp"
#include "pages/commands.hpp"

namespace pimu::agent::quick {

struct Intent {
    std::string reply;      // answered when the call succeeds; empty: the tool's own text
    std::string_view tool;  // a row of the tool table
    Json arguments = Json::object();
    bool operator==(const Intent&) const = default;
};

// What a memory phrase asks: to save the last question and answer, or one fact.
struct MemoryFact {
    bool last_exchange = false;
    std::string fact;
    bool operator==(const MemoryFact&) const = default;
};

// Asked only when a "play ..." request might be for Spotify.
using SpotifyInstalled = std::function<bool()>;

// Lower case; every character but letters, digits and "." becomes a space; filler words dropped
// at both ends; single spaces; trailing dots removed.
[[nodiscard]] std::string normalize(std::string_view text);
[[nodiscard]] std::optional<Intent> run_intent(std::string_view text, const SpotifyInstalled& spotify_installed);

// For the first prefix the text starts with (bytes, not words): the rest trimmed, without leading
// "the "; nothing when that rest is empty (no later prefix is tried) or no prefix matches.
[[nodiscard]] std::optional<std::string> strip_first_prefix(std::string_view text,
                                                            std::span<const std::string_view> prefixes);
// The same with each prefix taken as whole words: followed by a space or the end of the text.
[[nodiscard]] std::optional<std::string> strip_first_word_prefix(std::string_view text,
                                                                 std::span<const std::string_view> prefixes);
// Every word with its first character upper-cased, joined by single spaces.
[[nodiscard]] std::string title_case(std::string_view text);

// The sub-matchers, on the normalised text.
[[nodiscard]] std::optional<Intent> system_intent(std::string_view n);
[[nodiscard]] std::optional<MemoryFact> memory_fact(std::string_view n);
[[nodiscard]] std::optional<Intent> screenshot_intent(std::string_view n);

// Helpers the sub-matchers share.
[[nodiscard]] std::size_t word_count(std::string_view s);
[[nodiscard]] std::string trimmed(std::string_view s);

// The command: the text to show or speak, or null when the sentence goes to the model instead.
commands::Result agent_quick(commands::Call& call);

}  // namespace pimu::agent::quick
