// The hook socket: the coding agents' hook program connects to <data>/run/pimu.sock, writes one
// JSON line per hook call and, for a permission request, waits for one answer line.
//
// `serve_socket` is the listener (one per application, on the runtime's io_context); each accepted
// connection becomes one `handle_connection` task. A permission request waits in its task on a
// small reply channel registered in `Pending` until the island (or a phone) answers through
// `reply`. The three mutexes involved (Pending, SessionProcesses, the recap store) are never
// held together, and none is held while a task waits.
//
// Start-up: pipe::manage_states(app.states()) with the other managed states, then, in the setup
// step, pipe::start(app). The recap store is optional: without it nothing is counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"

namespace pimu::pipe {

using Json = nlohmann::ordered_json;

// Every wait of the socket side; tests shrink them.
struct Timing {
    std::chrono::milliseconds ack_wait{800};           // for the island to show a permission request
    std::chrono::milliseconds decision_wait{108'000};  // for the user's decision once shown
    std::chrono::milliseconds accept_retry{200};       // after a failed accept
    // For the whole hook line to arrive. A client that connects and sends nothing (or never ends
    // its line) would otherwise hold a task and its buffer for the life of the application.
    std::chrono::milliseconds read_timeout{10'000};
};

inline constexpr std::size_t read_chunk_bytes = 4096;
inline constexpr std::size_t max_line_bytes = 1'048'576;
inline constexpr std::size_t reply_capacity = 4;
inline constexpr std::size_t max_sessions = 64;
inline constexpr std::size_t max_ancestors = 16;

// One reply to a waiting permission request.
struct Reply {
    enum class Kind { Ack, Answer, Decline };
    Kind kind = Kind::Ack;
    std::string text;  // the answer line for Answer

    static Reply ack() { return {Kind::Ack, {}}; }
    static Reply answer(std::string text) { return {Kind::Answer, std::move(text)}; }
    static Reply decline() { return {Kind::Decline, {}}; }
};

// Final replies remove the request's entry; Keep leaves it (an acknowledgement).
enum class Delivery { Final, Keep };

class ReplyChannel;

// The sending end of one request's reply channel. Copies share one end; when the last copy is
// dropped the channel is closed (the waiting task still reads what was queued before).
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyChannel> channel);
    // Queues without waiting; false (the reply is dropped) when 4 replies are unread or the
    // receiving task has finished. Any thread.
    bool try_send(Reply reply) const;

private:
    struct End;
    std::shared_ptr<End> m_end;
};

// The waiting permission requests: request id -> sending end. Managed state; any thread.
class Pending {
public:
    // "<our process id>-<n>", n counting from 1 in this application.
    [[nodiscard]] std::string next_request_id();

    void insert(const std::string& id, ReplySender sender);  // replaces an entry with the same id
    [[nodiscard]] std::optional<ReplySender> take(std::string_view id);
    [[nodiscard]] std::optional<ReplySender> find(std::string_view id) const;
    void remove(std::string_view id);
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, ReplySender, std::less<>> m_entries;
    std::atomic<std::uint64_t> m_counter{1};
};

// Each coding-agent session's host processes (the hook program's ancestors, nearest first),
// written on the session's first hook call. At most 64 sessions, the oldest dropped first.
// Managed state; any thread.
class SessionProcesses {
public:
    struct Entry {
        std::string session_id;
        std::vector<std::int32_t> ancestors;
    };

    [[nodiscard]] bool contains(std::string_view session_id) const;
    [[nodiscard]] std::optional<std::vector<std::int32_t>> ancestors(std::string_view session_id) const;
    void remove(std::string_view session_id);
    // Replaces any entry of the session and appends this one as the newest.
    void insert(std::string session_id, std::vector<std::int32_t> ancestors);
    [[nodiscard]] std::vector<Entry> entries() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// Registers Pending and SessionProcesses unless they are there; start-up calls it once.
void manage_states(States& states);

// The listener: checks the run folder, replaces a stale socket, binds pimu.sock (0600) and accepts
// hook connections of our own user for ever. Ends early, after one log line, when it cannot serve.
// Runs on app.runtime().io().
boost::asio::awaitable<void> serve_socket(App app, Timing timing = {});
// Starts serve_socket as a task of the runtime; returns at once.
void start(App app, Timing timing = {});

// The object of one hook line: the bytes before the first line feed (all of them when there is
// none) parsed as JSON; nothing when that fails or is not an object.
[[nodiscard]] std::optional<Json> parse_hook_line(std::string_view received);

// The text value of `key`, or empty when absent, not text, or `call` is not an object.
[[nodiscard]] std::string text_field(const Json& call, std::string_view key);
// "agent_<id>" for another agent's call, "agent_cursor" inside Cursor, else "integration_claude".
[[nodiscard]] std::string session_source(const Json& call);
// 1 to 128 ASCII letters, digits, '-' or '_'.
[[nodiscard]] bool valid_session_id(std::string_view id);

struct ProcessInfo {
    std::int32_t parent = 0;
    std::string command;  // the executable's path, or the process name when it cannot be read
};
// Our own user's processes with an id above 1, read from /proc.
[[nodiscard]] std::map<std::int32_t, ProcessInfo> process_ancestry();
// The walk up from `pid` through `table`: at most 16 ancestors, stopping at a login, sshd, sudo,
// su, launchd, loginwindow, systemd or init process.
[[nodiscard]] std::vector<std::int32_t> ancestors_of(std::int32_t pid,
                                                     const std::map<std::int32_t, ProcessInfo>& table);

// --- replies to waiting requests ---

// Delivers one reply. An unknown or finished id is logged and the reply dropped.
void reply(const App& app, std::string_view request_id, Reply reply, Delivery delivery);
// Sends {"answers": <answers>} as the final answer.
void answer_question(const App& app, std::string_view request_id, const Json& answers);
// Removes the request from the recap store's request-to-source map.
void forget_source(const App& app, std::string_view request_id);

// --- the approval commands of the island page (synchronous; each answers null) ---
// Arguments are decoded by the command table: requestId text, answers an object, decision text.

// approval_ack {requestId}: the island shows the request; keeps it waiting for the decision.
std::expected<Json, std::string> approval_ack(const App& app, const std::string& request_id);
// approval_decline {requestId}: the island will not show it; the agent's terminal takes over.
std::expected<Json, std::string> approval_decline(const App& app, const std::string& request_id);
// approval_answer {requestId, answers}: answers to the agent's questions, written back as one line.
std::expected<Json, std::string> approval_answer(const App& app, const std::string& request_id, const Json& answers);
// approval_decision {requestId, decision}: a hook request's decision is recorded in the recap and
// written back. Ids starting with "pimu-" belong to the computer-use agent's own approvals, which
// are not built yet: they answer the error "approval_decision is not built yet".
std::expected<Json, std::string> approval_decision(const App& app, const std::string& request_id,
                                                   const std::string& decision);

}  // namespace pimu::pipe
