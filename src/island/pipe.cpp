#include "island/pipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/card_notes.hpp"
#include "agent/decisions.hpp"
#include "agent/remembered.hpp"
#include "core/data_dir.hpp"
#include "core/hook_paths.hpp"
#include "core/i18n.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "island/pipe_channel.hpp"
#include "island/recap.hpp"
#include "pages/events.hpp"

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace pimu::pipe {

// --- the reply channel ---

ReplyChannel::ReplyChannel(asio::any_io_executor executor) : m_executor(executor), m_timer(executor) {}

bool ReplyChannel::try_send(Reply reply) {
    std::lock_guard lock(m_mutex);
    if (m_closed || m_queue.size() >= reply_capacity)
        return false;
    m_queue.push_back(std::move(reply));
    wake_locked();
    return true;
}

void ReplyChannel::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    wake_locked();
}

void ReplyChannel::wake_locked() {
    if (!m_waiting)
        return;
    m_waiting = false;
    // The timer belongs to the waiting task's strand; cancelling it there ends the wait early.
    asio::post(m_executor, [self = shared_from_this()] { self->m_timer.cancel(); });
}

asio::awaitable<Received> ReplyChannel::receive(std::chrono::steady_clock::duration wait) {
    m_timer.expires_after(wait);
    for (;;) {
        std::optional<Received> ready;
        {
            std::lock_guard lock(m_mutex);
            if (!m_queue.empty()) {
                ready = Received{Received::Kind::Reply, std::move(m_queue.front())};
                m_queue.pop_front();
            } else if (m_closed) {
                ready = Received{Received::Kind::Closed, {}};
            } else {
                m_waiting = true;
            }
        }
        if (ready)
            co_return std::move(*ready);
        auto [ec] = co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            std::lock_guard lock(m_mutex);
            m_waiting = false;
            if (m_queue.empty())
                co_return Received{m_closed ? Received::Kind::Closed : Received::Kind::TimedOut, {}};
        }
        // Woken by a sender (or a stale wake-up): look again; the deadline stays as it was.
    }
}

struct ReplySender::End {
    explicit End(std::shared_ptr<ReplyChannel> c) : channel(std::move(c)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() { channel->close(); }

    std::shared_ptr<ReplyChannel> channel;
};

ReplySender::ReplySender(std::shared_ptr<ReplyChannel> channel) : m_end(std::make_shared<End>(std::move(channel))) {}

bool ReplySender::try_send(Reply reply) const {
    return m_end->channel->try_send(std::move(reply));
}

// --- Pending ---

std::string Pending::next_request_id() {
    return fmt::format("{}-{}", ::getpid(), m_counter.fetch_add(1, std::memory_order_relaxed));
}

void Pending::insert(const std::string& id, ReplySender sender) {
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(id, std::move(sender));
}

std::optional<ReplySender> Pending::take(std::string_view id) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return std::nullopt;
    ReplySender sender = std::move(it->second);
    m_entries.erase(it);
    return sender;
}

std::optional<ReplySender> Pending::find(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

void Pending::remove(std::string_view id) {
    std::optional<ReplySender> dropped = take(id);  // closes the channel outside the lock
}

std::size_t Pending::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// --- SessionProcesses ---

bool SessionProcesses::contains(std::string_view session_id) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.session_id == session_id; });
}

std::optional<std::vector<std::int32_t>> SessionProcesses::ancestors(std::string_view session_id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_entries)
        if (e.session_id == session_id)
            return e.ancestors;
    return std::nullopt;
}

void SessionProcesses::remove(std::string_view session_id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& e) { return e.session_id == session_id; });
}

void SessionProcesses::insert(std::string session_id, std::vector<std::int32_t> ancestors) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& e) { return e.session_id == session_id; });
    m_entries.push_back({std::move(session_id), std::move(ancestors)});
    if (m_entries.size() > max_sessions)
        m_entries.erase(m_entries.begin(), m_entries.end() - static_cast<std::ptrdiff_t>(max_sessions));
}

std::vector<SessionProcesses::Entry> SessionProcesses::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

void manage_states(States& states) {
    if (!states.get<Pending>())
        states.manage(std::make_shared<Pending>());
    if (!states.get<SessionProcesses>())
        states.manage(std::make_shared<SessionProcesses>());
}

// --- fields of a hook call ---

std::optional<Json> parse_hook_line(std::string_view received) {
    auto line = received.substr(0, received.find('\n'));
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(*parsed);
}

std::string text_field(const Json& call, std::string_view key) {
    if (!call.is_object())
        return {};
    auto it = call.find(key);
    if (it == call.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

std::string session_source(const Json& call) {
    std::string agent = text_field(call, "nimbar_agent");
    bool agent_id = !agent.empty() && agent.size() <= 24 && agent != "claude" &&
                    std::all_of(agent.begin(), agent.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    if (agent_id)
        return "agent_" + agent;
    if (text_field(call, "term_editor") == "cursor")
        return "agent_cursor";
    return "integration_claude";
}

bool valid_session_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// --- the process table ---

namespace {

std::string read_small_file(const std::string& path) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {};
    auto bytes = sys::read_all(fd.get(), 65536);
    return bytes ? std::move(*bytes) : std::string();
}

// The value after "<key>:" in /proc/<pid>/status, up to the end of its line.
std::string_view status_value(std::string_view status, std::string_view key) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        auto end = status.find('\n', pos);
        if (end == std::string_view::npos)
            end = status.size();
        auto line = status.substr(pos, end - pos);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
                line.remove_prefix(1);
            return line;
        }
        pos = end + 1;
    }
    return {};
}

std::optional<std::int64_t> leading_number(std::string_view text) {
    std::int64_t v = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 12; ++i)
        v = v * 10 + (text[i] - '0');
    if (i == 0)
        return std::nullopt;
    return v;
}

std::string last_component_lower(std::string_view command) {
    auto slash = command.rfind('/');
    std::string name(slash == std::string_view::npos ? command : command.substr(slash + 1));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

constexpr std::string_view stop_names[] = {"launchd", "loginwindow", "login",   "sshd", "sshd-session",
                                           "sudo",    "su",          "systemd", "init"};

}  // namespace

std::map<std::int32_t, ProcessInfo> process_ancestry() {
    std::map<std::int32_t, ProcessInfo> table;
    const auto me = static_cast<std::int64_t>(::geteuid());
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        auto pid = leading_number(name);
        if (!pid || std::to_string(*pid) != name || *pid <= 1 || *pid > INT32_MAX)
            continue;
        std::string base = "/proc/" + std::string(name);
        std::string status = read_small_file(base + "/status");
        // "Uid:" holds the real, effective, saved and file-system ids; the effective one counts.
        auto uids = status_value(status, "Uid");
        auto tab = uids.find('\t');
        auto euid = tab == std::string_view::npos ? std::nullopt : leading_number(uids.substr(tab + 1));
        auto ppid = leading_number(status_value(status, "PPid"));
        if (!euid || !ppid || *euid != me || *ppid > INT32_MAX)
            continue;
        std::array<char, 4096> link{};
        ssize_t n = ::readlink((base + "/exe").c_str(), link.data(), link.size() - 1);
        std::string command =
            n > 0 ? std::string(link.data(), static_cast<std::size_t>(n)) : std::string(status_value(status, "Name"));
        if (command.ends_with(" (deleted)"))
            command.resize(command.size() - 10);
        table[static_cast<std::int32_t>(*pid)] = {static_cast<std::int32_t>(*ppid), std::move(command)};
    }
    ::closedir(dir);
    return table;
}

std::vector<std::int32_t> ancestors_of(std::int32_t pid, const std::map<std::int32_t, ProcessInfo>& table) {
    std::vector<std::int32_t> ancestors;
    std::vector<std::int32_t> visited{pid};
    std::int32_t current = pid;
    while (ancestors.size() < max_ancestors) {
        auto it = table.find(current);
        if (it == table.end())
            break;
        std::int32_t parent = it->second.parent;
        if (parent == 0 || std::find(visited.begin(), visited.end(), parent) != visited.end())
            break;
        auto up = table.find(parent);
        if (up == table.end())
            break;
        auto name = last_component_lower(up->second.command);
        if (std::find(std::begin(stop_names), std::end(stop_names), name) != std::end(stop_names))
            break;
        ancestors.push_back(parent);
        visited.push_back(parent);
        current = parent;
    }
    return ancestors;
}

// --- one hook connection ---

namespace {

void register_session(const App& app, const Json& call, const std::string& event, pid_t peer) {
    auto registry = app.state<SessionProcesses>();
    auto it = call.find("session_id");
    if (!registry || it == call.end() || !it->is_string())
        return;
    const auto& session_id = it->get_ref<const std::string&>();
    if (event == "SessionEnd") {
        registry->remove(session_id);
        return;
    }
    // A session is registered once, on its first hook call; an id that could never be registered
    // is not worth a walk through the process table.
    if (registry->contains(session_id) || peer < 2 || !valid_session_id(session_id))
        return;
    auto ancestors = ancestors_of(peer, process_ancestry());
    if (!ancestors.empty())
        registry->insert(session_id, std::move(ancestors));
}

// Whether the hook program of a waiting request is still there. It half-closes its side once its
// line is written, so an end of stream is normal; a hang-up (both sides closed) means it is gone:
// its agent was stopped, or the program was killed. The wait then ends at once.
struct HookWatch {
    bool ended = false;  // the request is over; stop watching
    bool gone = false;
};

asio::awaitable<void> watch_hook_program(std::shared_ptr<local::socket> socket, std::shared_ptr<ReplyChannel> channel,
                                         std::shared_ptr<HookWatch> watch) {
    if (watch->ended)
        co_return;
    auto [ec] = co_await socket->async_wait(local::socket::wait_error, asio::as_tuple(asio::use_awaitable));
    if (ec || watch->ended)
        co_return;
    watch->gone = true;
    channel->close();
}

// The waits of one permission request; the answer line to write, if any.
asio::awaitable<std::optional<std::string>> permission_road(App app, std::shared_ptr<local::socket> socket, Json& call,
                                                            Timing timing) {
    auto pending = app.state<Pending>();
    std::string id = pending->next_request_id();
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<ReplyChannel>(executor);
    pending->insert(id, ReplySender(channel));
    auto watch = std::make_shared<HookWatch>();
    asio::co_spawn(executor, watch_hook_program(socket, channel, watch), asio::detached);

    if (auto store = app.state<recap::Store>()) {
        auto source = session_source(call);
        auto lock = store->lock();
        if (store->request_sources.size() >= recap::request_sources_flush)
            store->request_sources.clear();
        store->request_sources.insert_or_assign(id, std::move(source));
    }
    call["request_id"] = id;
    // What the card should warn about (a chained command, an address hiding its host), read here
    // with the agent's shell reading so that the page needs no parser of its own.
    if (auto input = call.find("tool_input"); input != call.end())
        if (auto notes = agent::tool_input_notes(*input); !notes.empty())
            call["pimu_notes"] = agent::notes_json(notes);
    const bool always_offered = agent::hook_tool_offers_always(text_field(call, "tool_name"));
    if (!always_offered)
        call["pimu_always"] = false;
    append_log(fmt::format("hook PermissionRequest id={}", id));
    (void)events::emit_to(app.shell(), "island", "hook", call);

    std::optional<std::string> answer;
    auto first = co_await channel->receive(timing.ack_wait);
    if (first.kind == Received::Kind::Reply && first.reply.kind == Reply::Kind::Ack) {
        append_log(fmt::format("hook id={} shown on the island", id));
        auto second = co_await channel->receive(timing.decision_wait);
        if (second.kind == Received::Kind::Reply && second.reply.kind == Reply::Kind::Answer)
            answer = std::move(second.reply.text);
        else if (second.kind == Received::Kind::Reply && second.reply.kind == Reply::Kind::Decline)
            append_log(fmt::format("hook id={} released without a decision", id));
        else if (!watch->gone)
            append_log(fmt::format("hook id={} timed out — terminal takes over", id));
    } else if (first.kind == Received::Kind::Reply && first.reply.kind == Reply::Kind::Answer) {
        answer = std::move(first.reply.text);
    } else if (first.kind == Received::Kind::Reply) {
        append_log(fmt::format("hook id={} not shown — terminal takes over", id));
    } else if (first.kind == Received::Kind::TimedOut) {
        append_log(fmt::format("hook id={} island never acknowledged — terminal takes over", id));
    }
    if (answer && *answer == "always" && !always_offered) {
        // The card had no "Always" (a phone or an older page may still send it): allowed this once.
        append_log(fmt::format("hook id={} always is not offered for this tool — allowed once", id));
        *answer = "allow";
    }
    if (answer) {
        if (answer->starts_with('{'))
            append_log(fmt::format("hook id={} answered a question", id));
        else
            append_log(fmt::format("hook id={} answered {}", id, *answer));
    }
    pending->remove(id);
    channel->close();
    watch->ended = true;
    boost::system::error_code ignored;
    socket->cancel(ignored);
    if (!answer) {
        // Nobody waits for this answer any more: the card goes, and the next request can be shown.
        // A busy island may show the card only after the wait was given up; it goes then too.
        if (watch->gone) {
            append_log(fmt::format("hook id={} withdrawn — its hook program is gone", id));
            forget_source(app, id);
        }
        (void)events::emit_to(app.shell(), "island", "hook-withdrawn", Json(id));
    }
    co_return answer;
}

enum class Read { More, Done, Failed };

// Appends one chunk; the line is complete at a line feed or past the cap.
Read take_chunk(std::string& received, const char* data, std::size_t n) {
    received.append(data, n);
    return std::memchr(data, '\n', n) || received.size() > max_line_bytes ? Read::Done : Read::More;
}

// Takes what the client has already written, without waiting: most hook programs have written
// their whole line before the connection is accepted.
Read read_available(int fd, std::string& received) {
    std::array<char, read_chunk_bytes> chunk;
    for (;;) {
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Failed;
        if (n == 0 || take_chunk(received, chunk.data(), static_cast<std::size_t>(n)) == Read::Done)
            return Read::Done;
    }
}

// Everything a hook call does once its line is in: the session registry, the recap accounting,
// the log line and the "hook" event. A permission request is handed back, to wait for the island.
std::optional<Json> take_call(const App& app, std::string received, pid_t peer) {
    auto call = parse_hook_line(received);
    if (!call)
        return std::nullopt;
    received = {};
    const std::string event = text_field(*call, "hook_event_name");
    register_session(app, *call, event, peer);
    if (auto store = app.state<recap::Store>())
        if (recap::account_hook_call(*store, *call, session_source(*call), store->now()))
            recap::save_soon(app, store);
    if (event == "SessionStart" || event == "UserPromptSubmit")
        (void)events::emit_to(app.shell(), "island", "recap-check", Json());
    if (event == "PermissionRequest")
        return call;
    if (event != "StatusLine")
        append_log("hook " + event);
    (void)events::emit_to(app.shell(), "island", "hook", *call);
    return std::nullopt;
}

asio::awaitable<void> answer_permission(App app, local::socket connection, Json call, Timing timing) {
    // Shared with the watch on the hook program, which may outlive this task by a moment.
    auto socket = std::make_shared<local::socket>(std::move(connection));
    if (auto answer = co_await permission_road(app, socket, call, timing)) {
        // A refusal carries the text the agent is told, in the person's language: the hook program
        // has no catalog of its own.
        if (*answer == "deny")
            *answer += "\n" + i18n::translate("Denied from the Pimu island.");
        answer->push_back('\n');
        // A client that left meanwhile simply misses the answer.
        (void)co_await asio::async_write(*socket, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    socket->close(ignored);
}

void log_task_failure(std::exception_ptr e);

// A permission request keeps its connection open on a strand of its own while it waits.
void wait_for_island(const App& app, sys::UniqueFd client, Json call, Timing timing) {
    auto strand = asio::make_strand(app.runtime().io());
    local::socket socket(strand);
    boost::system::error_code ec;
    socket.assign(local(), client.release(), ec);
    if (!ec)
        asio::co_spawn(strand, answer_permission(app, std::move(socket), std::move(call), timing), log_task_failure);
}

// Calls are taken one after the other, in the order their connections came: a hook program ends
// without waiting, and its agent's next call may come in before this one's line has. Each
// connection holds a turn from its accept; a turn given up (a read that failed or timed out, or
// dropped without a call) lets the next one go.
class CallOrder : public std::enable_shared_from_this<CallOrder> {
public:
    using Take = std::function<void()>;

    class Turn {
    public:
        Turn(std::shared_ptr<CallOrder> order, std::uint64_t number) : order_(std::move(order)), number_(number) {}
        Turn(Turn&& other) noexcept : order_(std::move(other.order_)), number_(other.number_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() { take({}); }
        // `what` runs once every earlier turn has been taken or given up.
        void take(Take what) {
            if (auto order = std::exchange(order_, nullptr))
                order->done(number_, std::move(what));
        }

    private:
        std::shared_ptr<CallOrder> order_;
        std::uint64_t number_;
    };

    explicit CallOrder(asio::io_context& io) : strand_(asio::make_strand(io)) {}

    // Called by the accepting task alone.
    Turn next() { return Turn(shared_from_this(), issued_++); }

private:
    void done(std::uint64_t number, Take what) {
        asio::post(strand_, [self = shared_from_this(), number, what = std::move(what)]() mutable {
            self->ready_.emplace(number, std::move(what));
            auto& ready = self->ready_;
            for (auto it = ready.begin(); it != ready.end() && it->first == self->next_;
                 it = ready.erase(it), ++self->next_)
                if (it->second)
                    run(it->second);
        });
    }
    static void run(const Take& what) {
        try {
            what();
        } catch (...) {
            log_task_failure(std::current_exception());
        }
    }

    asio::strand<asio::io_context::executor_type> strand_;
    std::uint64_t issued_ = 0;
    std::uint64_t next_ = 0;  // on the strand
    std::map<std::uint64_t, Take> ready_;
};

// Takes a complete line in its turn; a permission request then waits for the island.
void take_in_turn(const App& app, CallOrder::Turn& turn, sys::UniqueFd client, pid_t peer, std::string received,
                  Timing timing) {
    turn.take([app, client = std::make_shared<sys::UniqueFd>(std::move(client)), peer, received = std::move(received),
               timing]() mutable {
        if (auto call = take_call(app, std::move(received), peer))
            wait_for_island(app, std::move(*client), std::move(*call), timing);
    });
}

// A client still writing: the rest of its line, in chunks, within the read time-out.
asio::awaitable<void> read_rest(App app, local::socket socket, CallOrder::Turn turn, pid_t peer, std::string received,
                                Timing timing) {
    std::array<char, read_chunk_bytes> chunk;
    asio::steady_timer deadline(socket.get_executor(), timing.read_timeout);
    for (Read state = Read::More; state == Read::More;) {
        auto [order, read_ec, n, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                socket.async_read_some(asio::buffer(chunk), asio::deferred), deadline.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1)
            co_return;  // the time-out: closed like a read error
        if (read_ec == asio::error::eof)
            break;
        if (read_ec)
            co_return;
        state = take_chunk(received, chunk.data(), n);
    }
    take_in_turn(app, turn, sys::UniqueFd(socket.release()), peer, std::move(received), timing);
}

// One accepted connection. A complete line is taken without registering the socket with the
// reactor; only a slow writer or a permission request needs it.
void handle_connection(const App& app, CallOrder::Turn turn, sys::UniqueFd client, pid_t peer, Timing timing) {
    std::string received;
    Read state = read_available(client.get(), received);
    if (state == Read::Failed)
        return;
    if (state == Read::Done) {
        take_in_turn(app, turn, std::move(client), peer, std::move(received), timing);
        return;
    }
    auto strand = asio::make_strand(app.runtime().io());
    local::socket socket(strand);
    boost::system::error_code ec;
    socket.assign(local(), client.release(), ec);
    if (!ec)
        asio::co_spawn(strand, read_rest(app, std::move(socket), std::move(turn), peer, std::move(received), timing),
                       log_task_failure);
}

// True when a server answers at `path` (a connection succeeds, or its queue is full).
bool someone_serves(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    return errno == EAGAIN;
}

std::expected<sys::UniqueFd, std::string> listen_at(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(std::string(std::strerror(ENAMETOOLONG)));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        return std::unexpected(sys::last_error());
    return fd;
}

void log_task_failure(std::exception_ptr e) {
    if (!e)
        return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        append_log(std::string("hook connection failed: ") + x.what());
    } catch (...) {
        append_log("hook connection failed");
    }
}

}  // namespace

asio::awaitable<void> serve_socket(App app, Timing timing) {
    manage_states(app.states());
    const auto dir = hook_paths::run_dir();
    const auto path = hook_paths::socket_path().string();

    // The folder must be ours alone: the socket's own mode is set only after bind. A link in its
    // place is refused below; it is not followed here, so its target's mode stays as it is.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        (void)ensure_private_dir(dir);
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        append_log("no private runtime directory for the relay socket — Claude Code hooks are inactive");
        co_return;
    }
    if (::lstat(path.c_str(), &st) == 0) {
        if (someone_serves(path)) {
            append_log("another Pimu already serves the relay socket");
            co_return;
        }
        ::unlink(path.c_str());
    }
    auto listening = listen_at(path);
    if (!listening) {
        append_log("cannot open the relay socket: " + listening.error());
        co_return;
    }
    (void)::chmod(path.c_str(), 0600);
    const uid_t me = ::geteuid();

    auto& io = app.runtime().io();
    const int listen_fd = listening->get();
    local::acceptor acceptor(io);
    acceptor.assign(local(), listening->release());
    asio::steady_timer retry(io);
    auto order = std::make_shared<CallOrder>(io);
    for (;;) {
        auto [wait_ec] = co_await acceptor.async_wait(local::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec == asio::error::operation_aborted)
            co_return;
        bool failed = static_cast<bool>(wait_ec);
        // Take every connection that is waiting, then wait again.
        for (int taken = 0; !failed && taken < 64; ++taken) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                failed = !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED);
                break;
            }
            sys::UniqueFd client(fd);
            ucred peer{};
            socklen_t len = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != me) {
                append_log("refused a relay connection from another user");
                continue;
            }
            handle_connection(app, order->next(), std::move(client), peer.pid, timing);
        }
        if (failed) {
            retry.expires_after(timing.accept_retry);
            co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

void start(App app, Timing timing) {
    auto& io = app.runtime().io();
    asio::co_spawn(io, serve_socket(std::move(app), timing), [](std::exception_ptr e) {
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            append_log(std::string("hook server failed: ") + x.what());
        } catch (...) {
            append_log("hook server failed");
        }
    });
}

// --- replies ---

void reply(const App& app, std::string_view request_id, Reply reply, Delivery delivery) {
    std::optional<ReplySender> sender;
    if (auto pending = app.state<Pending>())
        sender = delivery == Delivery::Final ? pending->take(request_id) : pending->find(request_id);
    if (!sender) {
        append_log(fmt::format("reply for id={} — no pending request", request_id));
        return;
    }
    // Full or finished: the reply is lost, and the waiting task ends by its own rules.
    (void)sender->try_send(std::move(reply));
}

void answer_question(const App& app, std::string_view request_id, const Json& answers) {
    append_log(fmt::format("decision id={} answered a question", request_id));
    Json object = Json::object();
    object["answers"] = answers;
    reply(app, request_id, Reply::answer(json::dump(object)), Delivery::Final);
}

void forget_source(const App& app, std::string_view request_id) {
    auto store = app.state<recap::Store>();
    if (!store)
        return;
    auto lock = store->lock();
    if (auto it = store->request_sources.find(request_id); it != store->request_sources.end())
        store->request_sources.erase(it);
}

std::expected<Json, std::string> approval_ack(const App& app, const std::string& request_id) {
    reply(app, request_id, Reply::ack(), Delivery::Keep);
    return Json();
}

std::expected<Json, std::string> approval_decline(const App& app, const std::string& request_id) {
    forget_source(app, request_id);
    append_log(fmt::format("decline id={}", request_id));
    reply(app, request_id, Reply::decline(), Delivery::Final);
    return Json();
}

std::expected<Json, std::string> approval_answer(const App& app, const std::string& request_id, const Json& answers) {
    forget_source(app, request_id);
    answer_question(app, request_id, answers);
    return Json();
}

std::expected<Json, std::string> approval_decision(const App& app, const std::string& request_id,
                                                   const std::string& decision) {
    if (request_id.starts_with("pimu-"))
        return std::unexpected(std::string("approval_decision is not built yet"));
    recap::record_decision(app, request_id, decision);
    agent::reply_hook_decision(app, request_id, decision);
    return Json();
}

}  // namespace pimu::pipe
