// Chat turns through the `claude` command-line tool (Claude Code) in its streaming JSON mode. One
// process, the warm session, stays running between turns: pre-warmed ahead of the question,
// reused by the next turn of the conversation it has seen, and ended after ten minutes without
// use by the idle reaper ("tessik-idle"). Tool uses the process was not allowed up front are
// asked for over its pipes and answered from the island's approval card.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "chat/chat.hpp"
#include "app/app_handle.hpp"
#include "app/commands.hpp"

namespace pimu::procs {
class Child;
}
namespace pimu::line_reader {
class Channel;
class CappedText;
}  // namespace pimu::line_reader

namespace pimu::claude_code {

using Json = nlohmann::ordered_json;

struct Timing {
    std::chrono::milliseconds turn_limit{240'000};  // from the message written, approvals included
    std::chrono::milliseconds reaper_tick{60'000};
    std::chrono::milliseconds idle_limit{600'000};
};
void set_timing(Timing timing);

inline constexpr std::size_t max_error_text = 65'536;
inline constexpr std::string_view default_model = "claude-sonnet-5-5";
inline constexpr std::string_view deny_message = "The user said no on the island. Don't try again unless they ask.";

// Which conversation a process has been given, up to where.
struct Seen {
    std::uint64_t generation = 0;
    std::size_t view_length = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// One Claude Code process.
struct WarmSession {
    std::shared_ptr<procs::Child> process;  // leads a process group of its own
    std::shared_ptr<line_reader::Channel> lines;
    std::shared_ptr<line_reader::CappedText> error_text;
    std::string model;
    bool mac_control = false;
    bool connectors = false;
    bool used = false;
    std::optional<Seen> seen;  // after a turn that got a result: the conversation and its length
    std::chrono::steady_clock::time_point last_used;
};

// True while a turn runs; the process id the running turn uses, 0 when none.
inline std::atomic<bool> TURN_RUNNING{false};
inline std::atomic<std::int32_t> TURN_PID{0};

// The path of `claude`: the search path, else ~/.local/bin/claude when it is a regular file.
[[nodiscard]] std::optional<std::filesystem::path> find_claude_binary();
// "Claude Code isn't installed. ..." in the user's language.
[[nodiscard]] std::string not_installed_text();

struct Flags {
    bool mac_control = false;
    bool connectors = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};
// As a process started now would get them (reads the settings file; writes the MCP configuration).
[[nodiscard]] Flags warm_session_flags();

// Writes the configuration of the program's own MCP server for Claude Code and answers its path,
// or nothing. Until the computer-use agent supplies one, there is none and Mac control stays off.
using McpConfigWriter = std::function<std::optional<std::filesystem::path>()>;
void set_mcp_config_writer(McpConfigWriter writer);

[[nodiscard]] std::string classify_claude_code_error(std::string_view error_text);
[[nodiscard]] std::string tool_display_name(std::string_view tool_name);
[[nodiscard]] std::string tool_input_summary(const Json& input);

[[nodiscard]] std::expected<WarmSession, std::string> spawn_claude_code(const std::string& model);
// Ends the process (its whole group) and reaps it.
void kill_session(WarmSession& session);

// One turn (blocking). The message is written when the process has seen this conversation up to
// now or the turn is the conversation's first, the transcript otherwise.
[[nodiscard]] chat::TurnResult run_claude_code_turn(const App& app, const chat::CliTurn& turn);

// Makes sure a warm session for the model (trimmed, the default when empty) exists, on the thread
// "tessik-warm"; returns at once.
void prewarm(std::string model);
// Stops the running turn, or ends the idle warm session.
void stop_chat_turn();

// Puts the voice model in place of the Claude Code chat model when Claude Code is the provider.
void apply_voice_model(chat::ChatSettings& settings);
commands::Result chat_prewarm_voice(commands::Call& call);

// The warm session's process id and model, for tests and measurements; nothing when the slot is
// empty. Waits while a turn holds the slot.
struct WarmInfo {
    int pid = 0;
    std::string model;
    bool used = false;
};
[[nodiscard]] std::optional<WarmInfo> warm_info();

// Registers the provider with the chat's turn runner.
void register_provider();

}  // namespace pimu::claude_code
