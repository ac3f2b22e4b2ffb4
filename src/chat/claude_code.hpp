// Chat turns through the `claude` command-line tool (Claude Code) in its streaming JSON mode. One
// process, the warm session, stays running between turns: pre-warmed ahead of the question,
// reused by the next turn of the conversation it has seen, and ended after ten minutes without
// use by the idle reaper ("tessik-idle"). Tool uses the process was not allowed up front are
// asked for over its pipes and answered from the island's approval card.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "chat/chat.hpp"
#include "core/app_handle.hpp"
#include "pages/commands.hpp"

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

// The path of `claude`: the search path, else ~/.local/bin/claude when it is a regular file.
[[nodiscard]] std::optional<std::filesystem::path> find_claude_binary();
// "Claude Code isn't installed. ..." in the user's language.
[[nodiscard]] std::string not_installed_text();

struct Flags {
    bool mac_control = false;
    bool connectors = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};

// Writes the configuration of the program's own MCP server for Claude Code and answers its path,
// or nothing. Without one Mac control stays off.
using McpConfigWriter = std::function<std::optional<std::filesystem::path>()>;

[[nodiscard]] std::string classify_claude_code_error(std::string_view error_text);
[[nodiscard]] std::string tool_display_name(std::string_view tool_name);
// A tool's input as its approval card shows it: one "name: value" line per member, every value
// whole (a text as it is, anything else as JSON).
[[nodiscard]] std::string tool_input_text(const Json& input);

// Ends the process (its whole group) and reaps it.
void kill_session(WarmSession& session);

// The warm session's process id and model, for tests and measurements.
struct WarmInfo {
    int pid = 0;
    std::string model;
    bool used = false;
};

// The slot of the warm session and the turn that runs on it: a managed state that start-up makes
// and hands to the provider. At most one process lives in it; a running turn holds the slot from
// its start to its end. The idle reaper ("tessik-idle") starts with the first process and ends
// with the slot, which ends its process too. Held by shared pointer: a pre-warm's thread keeps it.
class WarmSlot : public std::enable_shared_from_this<WarmSlot> {
public:
    explicit WarmSlot(Timing timing = {}, McpConfigWriter mcp_config = {});
    ~WarmSlot();
    WarmSlot(const WarmSlot&) = delete;
    WarmSlot& operator=(const WarmSlot&) = delete;

    // One turn (blocking). The message is written when the process has seen this conversation up
    // to now or the turn is the conversation's first, the transcript otherwise. Tool uses are
    // asked for on `app`'s island.
    [[nodiscard]] chat::TurnResult run_turn(const App& app, const chat::CliTurn& turn);
    // Makes sure a warm session for the model (trimmed, the default when empty) exists, on the
    // thread "tessik-warm"; returns at once.
    void prewarm(std::string model);
    // Stops the running turn (withdrawing its approval cards from `app`'s island), or ends the
    // idle warm session.
    void stop_turn(const App& app);

    // As a process started now would get them (reads the settings file; writes the MCP configuration).
    [[nodiscard]] Flags session_flags() const;
    [[nodiscard]] std::expected<WarmSession, std::string> spawn(const std::string& model);

    // Nothing when the slot is empty. Waits while a turn holds the slot.
    [[nodiscard]] std::optional<WarmInfo> warm_info();
    // True while a turn runs; the process id the running turn uses, 0 when none.
    [[nodiscard]] bool turn_running() const { return m_turn_running.load(); }
    [[nodiscard]] std::int32_t turn_pid() const { return m_turn_pid.load(std::memory_order_acquire); }

private:
    void warm(const std::string& model);
    void start_reaper();
    void set_turn_child(std::shared_ptr<procs::Child> child);

    const Timing m_timing;
    const McpConfigWriter m_mcp_config;

    std::atomic<bool> m_turn_running{false};
    std::atomic<std::int32_t> m_turn_pid{0};

    std::mutex m_slot_mutex;
    std::optional<WarmSession> m_slot;  // guarded by m_slot_mutex

    // The running turn's process, for a stop from another thread. Signalled through the child
    // handle, which refuses once the child is reaped, so a reused process id is never hit.
    std::mutex m_turn_mutex;
    std::shared_ptr<procs::Child> m_turn_child;  // guarded by m_turn_mutex

    std::mutex m_reaper_mutex;
    std::condition_variable m_reaper_wake;
    bool m_closing = false;  // guarded by m_reaper_mutex
    std::thread m_reaper;
};

// The Claude Code provider of the chat's turn runner, on `slot`.
[[nodiscard]] chat::Provider provider(std::shared_ptr<WarmSlot> slot);

// Puts the voice model in place of the Claude Code chat model when Claude Code is the provider.
void apply_voice_model(chat::ChatSettings& settings);
// chat_prewarm_voice: warms the application's WarmSlot for the voice model.
commands::Result chat_prewarm_voice(commands::Call& call);

}  // namespace pimu::claude_code
