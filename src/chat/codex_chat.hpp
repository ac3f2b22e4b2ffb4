// Chat turns through the `codex` command-line tool: one `codex exec` per turn in a read-only
// sandbox, the instructions and the conversation on its standard input, its JSON event lines read
// until it ends, the answer so far sent to the island as "chat-delta" after each agent message.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "chat/chat.hpp"
#include "core/app_handle.hpp"

namespace pimu::codex_chat {

using Json = nlohmann::ordered_json;

struct Timing {
    std::chrono::milliseconds turn_limit{240'000};
    // How often the stop flag and the time limit are looked at.
    std::chrono::milliseconds poll{100};
};

// What one event line carries.
struct Event {
    enum class Kind { None, Piece, Error } kind = Kind::None;
    std::string text;
};
[[nodiscard]] Event read_event(std::string_view line);

// The failure text for a turn without answer text whose last error event said `message`.
[[nodiscard]] std::string error_outcome(const std::string& message);

// One whole turn; blocking.
[[nodiscard]] chat::TurnResult run_codex_turn(const App& app, const std::string& model, const std::string& prompt,
                                              const Timing& timing = {});

// The Codex provider of the chat's turn runner.
[[nodiscard]] chat::Provider provider(Timing timing = {});

}  // namespace pimu::codex_chat
