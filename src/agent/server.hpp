// The local MCP server: the agent's 43 tools offered to Claude Code (and any MCP client) over
// HTTP/1.1 on 127.0.0.1, one JSON-RPC 2.0 message or batch per POST, behind a bearer token made
// anew at each launch. Every tool call goes through the tool executor, so it shows the same cards,
// steps and overlay as the chat models' calls. Started on first need by write_mcp_config; it runs
// until its application's states go.
//
// One thread ("pimu-agent-mcp") accepts and reads every request head itself, all at once, under
// one deadline per head; only a request that carries the token gets a thread of its own, so a local
// process without it cannot hold the token holder's calls up. Each connection carries exactly one
// request. The request is read by hand, not by an HTTP library: the order of checks, the lenient
// Content-Length and the exact answer heads are this endpoint's contract.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools.hpp"

namespace pimu {
class App;
}

namespace pimu::agent::server {

inline constexpr std::size_t max_body = 4'194'304;  // exactly 4 MiB is still read
inline constexpr std::string_view default_protocol_version = "2025-03-26";
inline constexpr std::string_view instructions =
    "Pimu's tools act on the user's computer. Each action shows an Allow card on the island first.";

struct Timing {
    // For the whole request head, however slowly it trickles in; then for each read of the body.
    std::chrono::milliseconds read_timeout{30'000};
    std::chrono::milliseconds write_timeout{30'000};  // for the answer
    // After the answer: how long the unread rest of a refused request is drained, so that the
    // client reads the answer rather than a reset.
    std::chrono::milliseconds linger{2'000};
    // Authorised requests served at once; more wait for a free slot with their heads read.
    std::size_t max_connections = 32;
    // Connections still sending their heads; beyond it the oldest whose head is still incomplete is
    // dropped for the newcomer (a head that has arrived whole is always answered).
    std::size_t max_waiting = 256;
    // How long a head in progress is given before it may give way; while every one is younger,
    // newcomers wait in the system's queue instead (a burst is accepted faster than it is read).
    std::chrono::milliseconds head_grace{1'000};
    // How long accepting pauses when the system has no descriptor left for a new connection.
    std::chrono::milliseconds accept_retry{250};
    // Nesting depth of a body beyond which it is refused as unreadable (400).
    int max_depth = 64;
    // A request line or header line longer than this ends the connection without an answer.
    std::size_t max_line = 65'536;
};

// Runs one tool and answers the tools/call result object ({content, isError}).
using ToolCaller = std::function<Json(std::string_view name, const Json& arguments)>;
// Fills the bytes from the system's secure random source; false when it cannot.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

[[nodiscard]] bool system_random(std::span<unsigned char> out);

// What a running server is reached by. The token is 48 lowercase hexadecimal digits.
struct Record {
    std::uint16_t port = 0;
    std::string token;
};

// ---- The protocol, without sockets ---------------------------------------------------------

// "HTTP/1.1 <status>\r\nContent-Type: application/json\r\nContent-Length: <n>\r\nConnection: close\r\n\r\n"
[[nodiscard]] std::string response_head(std::string_view status, std::size_t body_length);
// An unsigned decimal with at most one leading "+"; anything else, empty or too large gives 0.
[[nodiscard]] std::uint64_t parse_content_length(std::string_view value);
// The answer to one message, or none for a notification or a message that is not an object.
[[nodiscard]] std::optional<Json> dispatch_mcp_request(const Json& message, const ToolCaller& call);
// One message or a batch; none when nothing is to be answered.
[[nodiscard]] std::optional<Json> handle_rpc_body(const Json& body, const ToolCaller& call);
// The tools/call result for a tool's outcome and the picture it left, if any (dropped on error).
[[nodiscard]] Json tool_call_result(const ToolResult& result, const std::optional<std::string>& image);
// Whether a Host or Origin header names this computer, so that no web page reached under another
// name (a rebound DNS name) gets an answer from the tools.
[[nodiscard]] bool names_this_computer(std::string_view host_or_origin, bool is_origin);
// agent-mcp.json's content for a running server.
[[nodiscard]] Json mcp_config(const Record& record);

// ---- The server ----------------------------------------------------------------------------

// One application's server: a managed state that start-up registers. Not started until the first
// start(); a failed start is final. Dropping it stops accepting, ends the connections' reads and
// waits a while for their threads.
class Server {
public:
    explicit Server(Timing timing = {}, RandomSource random = system_random);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, makes the token and starts accepting, the first time only; later calls answer the
    // same record, or none when that first start failed.
    std::optional<Record> start(ToolCaller call);
    [[nodiscard]] std::optional<Record> record() const;

    struct Core;

private:
    std::optional<Record> start_once(ToolCaller call);

    const Timing m_timing;
    const RandomSource m_random;
    mutable std::mutex m_start_mutex;
    bool m_started = false;          // guarded by m_start_mutex
    std::optional<Record> m_record;  // written once under m_start_mutex, before any connection
    std::shared_ptr<Core> m_core;
    std::thread m_acceptor;
};

// Runs the tool through the application's executor and takes the see_screen picture.
[[nodiscard]] Json call_tool(const App& app, std::string_view name, const Json& arguments);

// <data folder>/agent-mcp.json
[[nodiscard]] std::filesystem::path config_path();

// Starts the application's server when needed and writes agent-mcp.json. None before start-up
// has finished, when the server could not start (or the application has none), or when the file
// cannot be written.
[[nodiscard]] std::optional<std::filesystem::path> write_mcp_config(const App& app);

}  // namespace pimu::agent::server
