/*
 * Runs chat turns through one `claude` child process that is kept alive between turns and spoken
 * to in JSON lines over its pipes. A turn takes the slot, reuses or replaces the process, writes
 * one user line and reads lines until the result, answering tool permission requests on the way.
 * Prewarming starts a process ahead of the next turn, a reaper thread ends one left idle, and a
 * stop kills it mid-turn. m_slot_mutex guards the process and is held for the whole turn, so a
 * stop reaches the child through a separate mutex and an atomic pid.
 */
#include "chat/claude_code.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "agent/card_notes.hpp"
#include "agent/remembered.hpp"
#include "chat/files.hpp"
#include "core/json.hpp"
#include "core/line_reader.hpp"
#include "core/log.hpp"
#include "core/procs.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "core/text.hpp"
#include "island/codex_plan.hpp"
#include "pages/events.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace pimu::claude_code {

namespace {

bool is_blank(std::string_view s) {
    return text::trim_lossy(s).empty();
}

std::string could_not_answer() {
    return chat::translate("Claude Code could not answer.");
}

// The pointer points into `object`, so it holds only while that Json lives unchanged. A
// non-object, a missing key and a non-string value all give null, which lets callers probe
// unexpected lines without exceptions.
const std::string* string_member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

// The thread is detached and nobody joins it, so `body` must own everything it uses.
void start_named_thread(const char* name, std::function<void()> body) {
    try {
        std::thread thread(std::move(body));
        // Named before this returns, so the thread never runs unnamed for an observer.
        pthread_setname_np(thread.native_handle(), name);
        thread.detach();
    } catch (const std::system_error&) {
        // No thread: nothing happens.
    }
}

// Lowercases ASCII letters; enough for the key words looked for.
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (lower.find(w) != std::string_view::npos)
            return true;
    return false;
}

}  // namespace

// An empty writer is allowed: session_flags() and spawn() test it before calling, and sessions
// then run without Mac control.
WarmSlot::WarmSlot(Timing timing, McpConfigWriter mcp_config) : m_timing(timing), m_mcp_config(std::move(mcp_config)) {}

// The reaper is joined before m_slot_mutex is taken: its loop locks that mutex too, so joining
// while holding it could deadlock. m_closing is set under m_reaper_mutex so that the wake-up
// cannot slip in between the reaper's check and its wait.
WarmSlot::~WarmSlot() {
    {
        std::lock_guard lock(m_reaper_mutex);
        m_closing = true;
    }
    m_reaper_wake.notify_all();
    if (m_reaper.joinable())
        m_reaper.join();
    std::lock_guard lock(m_slot_mutex);
    if (m_slot)
        kill_session(*m_slot);
}

// Has its own mutex because the running turn holds m_slot_mutex throughout, and stop_turn must
// read the child during that time.
void WarmSlot::set_turn_child(std::shared_ptr<procs::Child> child) {
    std::lock_guard lock(m_turn_mutex);
    m_turn_child = std::move(child);
}

std::optional<fs::path> find_claude_binary() {
    if (auto found = codex_plan::command_search_path("claude"))
        return found;
    fs::path local = home_dir() / ".local/bin/claude";
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    if (fs::is_regular_file(local, ec))
        return local;
    return std::nullopt;
}

std::string not_installed_text() {
    return chat::translate(
        "Claude Code isn't installed. Install it from https://docs.anthropic.com/en/docs/claude-code/setup, sign in, "
        "then try again.");
}

// Must reach the same values as spawn() does for a new session. same_settings() compares the two,
// and a lasting difference would replace the process on every turn.
Flags WarmSlot::session_flags() const {
    settings::Settings s = settings::load_settings();
    Flags flags;
    flags.mac_control = s.agentEnabled && m_mcp_config && m_mcp_config().has_value();
    flags.connectors = s.connectorsEnabled;
    return flags;
}

// Sign-in key words anywhere in the text win over its wording. Otherwise the first non-blank line
// is shown, cut to 300 characters: "\n\nOverloaded\nretry later" gives "Overloaded". Blank or
// empty text falls through to the general message.
std::string classify_claude_code_error(std::string_view error_text) {
    std::string lower = text::ascii_lower(error_text);
    if (contains_any(lower, {"login", "log in", "authenticat", "api key"}))
        return chat::translate(
            "Claude Code isn't signed in. Run `claude` in a terminal and sign in with your Claude account.");
    std::string_view rest = error_text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!is_blank(line))
            return text::first_scalars(text::trim_lossy(line), 300);
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    return could_not_answer();
}

// Splits an MCP name at the first "__" after the prefix: "mcp__claude_ai_My_Notes__find_page" has
// server "claude_ai_My_Notes" and tool "find_page", and becomes "My Notes · find page". Names
// without the "mcp__" prefix are returned unchanged.
std::string tool_display_name(std::string_view tool_name) {
    if (!tool_name.starts_with("mcp__"))
        return std::string(tool_name);
    std::string_view rest = tool_name.substr(5);
    std::string server, tool;
    if (auto sep = rest.find("__"); sep != std::string_view::npos) {
        server = rest.substr(0, sep);
        tool = rest.substr(sep + 2);
    } else {
        server = rest;
    }
    // The prefix is ten characters long, hence the 10; it must go before underscores become
    // spaces, or it would no longer match.
    if (server.starts_with("claude_ai_"))
        server.erase(0, 10);
    std::replace(server.begin(), server.end(), '_', ' ');
    std::replace(tool.begin(), tool.end(), '_', ' ');
    return server + " · " + tool;
}

// {"query": "rain", "limit": 5} becomes "query: rain" and "limit: 5" on two lines. Strings are
// shown without quotes and other values as JSON; null and {} give an empty text, which the caller
// takes as nothing to show.
std::string tool_input_text(const Json& input) {
    if (input.is_null() || (input.is_object() && input.empty()))
        return {};
    if (!input.is_object())
        return json::dump(input);
    std::string text;
    for (const auto& [key, value] : input.items()) {
        if (!text.empty())
            text += '\n';
        text += key + ": " + (value.is_string() ? value.get<std::string>() : json::dump(value));
    }
    return text;
}

// Both callers hold m_slot_mutex and store the returned session themselves; m_slot is not touched
// here. The model, Mac control and connector choices are fixed at start, so a change to one of
// them needs a new process.
std::expected<WarmSession, std::string> WarmSlot::spawn(const std::string& model) {
    auto program = find_claude_binary();
    if (!program)
        return std::unexpected(not_installed_text());

    std::error_code ec;
    // The inbox is the child's working folder, so it has to exist before the start.
    fs::create_directories(files::inbox_dir(), ec);  // a failure is ignored

    settings::Settings s = settings::load_settings();
    std::optional<fs::path> mcp_config;
    if (s.agentEnabled && m_mcp_config)
        mcp_config = m_mcp_config();
    // Follows from a config really having been written, not from the setting alone, so the prompt
    // does not promise control that the arguments below leave out.
    const bool mac_control = mcp_config.has_value();

    std::string prompt = chat::build_system_prompt(true);
    if (mac_control) {
        prompt += ' ';
        prompt += chat::COMPUTER_CONTROL_PROMPT;
    }
    std::vector<std::string> args = {"-p",
                                     "--input-format",
                                     "stream-json",
                                     "--output-format",
                                     "stream-json",
                                     "--verbose",
                                     "--include-partial-messages",
                                     "--model",
                                     model,
                                     "--append-system-prompt",
                                     prompt,
                                     "--disallowedTools",
                                     "Bash,Edit,MultiEdit,Write,NotebookEdit,Task,KillShell,BashOutput"};
    if (mac_control) {
        args.insert(args.end(), {"--mcp-config", mcp_config->string(), "--allowedTools", "mcp__pimu", "WebSearch"});
    }
    // With "stdio" the permission questions arrive as control_request lines on the output, which
    // read_turn() answers on the input. Without it answer_tool_request() would have nothing to
    // answer.
    args.insert(args.end(), {"--permission-prompt-tool", "stdio"});
    if (!s.connectorsEnabled)
        args.emplace_back("--strict-mcp-config");
    args.insert(args.end(), {"--setting-sources", "local", "--settings", "{\"disableAllHooks\":true}"});

    procs::Command command{program->string(), std::move(args),
                           procs::environment_with_path_first(program->parent_path()), files::inbox_dir()};
    auto started = procs::Child::start(command, {.input = true, .output = true, .error = true});
    if (!started)
        return std::unexpected(chat::translate("Claude Code: {error}", {{"error", started.error()}}));
    std::shared_ptr<procs::Child> child = *started;
    // A turn needs both pipes. The child is already running here, so it is killed and waited for
    // rather than left behind.
    if (child->input.get() < 0 || child->output.get() < 0) {
        child->kill_tree();
        child->wait();
        return std::unexpected(could_not_answer());
    }

    WarmSession session;
    session.process = child;
    session.lines = std::make_shared<line_reader::Channel>();
    session.error_text = std::make_shared<line_reader::CappedText>(max_error_text);
    // The read end moves to the reading thread; from here on the output is reached through
    // session.lines.
    line_reader::start_line_reader(std::move(child->output), session.lines);
    if (child->error.get() >= 0)
        line_reader::start_text_collector(std::move(child->error), session.error_text);

    // The new thread cannot look at a half-filled slot, because it needs m_slot_mutex, which the
    // caller of spawn() still holds.
    start_reaper();

    session.model = model;
    session.mac_control = mac_control;
    session.connectors = s.connectorsEnabled;
    session.last_used = Clock::now();
    return session;
}

// One reaper serves all sessions of the slot: a joinable m_reaper means it has been started. None
// is started once m_closing is set, as the destructor may already be past its join.
void WarmSlot::start_reaper() {
    std::lock_guard lock(m_reaper_mutex);
    if (m_reaper.joinable() || m_closing)
        return;
    try {
        m_reaper = std::thread([this] {
            std::unique_lock lock(m_reaper_mutex);
            // wait_for returns false when a tick passes and true once m_closing is set, which ends
            // the loop.
            while (!m_reaper_wake.wait_for(lock, m_timing.reaper_tick, [this] { return m_closing; })) {
                // spawn() comes here with m_slot_mutex held and then takes m_reaper_mutex. Taking
                // them in the opposite order without this unlock could deadlock.
                lock.unlock();
                {
                    std::lock_guard slot_lock(m_slot_mutex);
                    // If a turn was running, the lock above waited for its end, and the turn
                    // renews last_used before letting go, so a long turn does not count as idle
                    // time.
                    if (m_slot && Clock::now() - m_slot->last_used > m_timing.idle_limit) {
                        kill_session(*m_slot);
                        m_slot.reset();
                    }
                }
                lock.lock();
            }
        });
        pthread_setname_np(m_reaper.native_handle(), "tessik-idle");
    } catch (const std::system_error&) {
        // No thread: an idle process then lives until the next turn or the end.
    }
}

// Leaves the session object and its collected error text in place, so a caller can still read
// final_error_text() before resetting the slot. The wait comes last and reaps the child, whether
// it was killed here or had ended by itself.
void kill_session(WarmSession& session) {
    if (session.lines)
        session.lines->leave();
    if (!session.process)
        return;
    session.process->input.reset();
    if (!session.process->has_exited())
        session.process->kill_tree();
    session.process->wait();
}

namespace {

// The protocol is one JSON object per line. Newlines inside `text` are escaped by the JSON
// encoding, so the one added at the end is what closes the message.
std::string user_line(const std::string& text) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = text;
    Json line = Json::object();
    line["type"] = "user";
    line["message"] = std::move(message);
    return json::dump(line) + "\n";
}

// Answers one "can_use_tool" request on the process's input.
void answer_tool_request(const App& app, const Json& line, procs::Child& process) {
    std::string request_id;
    if (const auto* id = string_member(line, "request_id"))
        request_id = *id;
    const Json* request = nullptr;
    if (auto it = line.find("request"); it != line.end() && it->is_object())
        request = &*it;
    std::string tool_name;
    Json input = nullptr;
    if (request) {
        if (const auto* name = string_member(*request, "tool_name"))
            tool_name = *name;
        if (auto it = request->find("input"); it != request->end())
            input = *it;
    }
    // The card shows the whole input the tool is allowed with, member by member.
    std::string card = tool_display_name(tool_name);
    if (std::string shown = tool_input_text(input); !shown.empty())
        card += "\n" + shown;

    // Claude Code reads relative paths from its working folder, the inbox.
    auto always = agent::always_covers(tool_name, input, files::inbox_dir()) ? agent::Always::offered
                                                                             : agent::Always::not_offered;
    bool allowed = agent::request_tool_approval(app, tool_name, card, false, always, agent::tool_input_notes(input));

    Json decision = Json::object();
    if (allowed) {
        decision["behavior"] = "allow";
        // Moved last, after the card, the coverage check and the notes have used it; the tool gets
        // back exactly the input the user was shown.
        decision["updatedInput"] = std::move(input);
    } else {
        decision["behavior"] = "deny";
        decision["message"] = deny_message;
    }
    Json response = Json::object();
    response["subtype"] = "success";
    // The id is echoed so that the process can match the answer to its request.
    response["request_id"] = request_id;
    response["response"] = std::move(decision);
    Json out = Json::object();
    out["type"] = "control_response";
    out["response"] = std::move(response);
    (void)procs::write_to_pipe(process.input.get(), json::dump(out) + "\n");  // a failure is ignored
}

// A default value means that no result line came, because the output ended or the deadline passed;
// the other two members count only when got_result is true.
struct TurnEnd {
    bool got_result = false;
    bool is_error = false;
    std::string result_text;
};

// Reads the process's lines until the result, the end of its output or the deadline.
TurnEnd read_turn(const App& app, WarmSession& session, Clock::time_point deadline, std::string& answer) {
    bool new_message = false;
    std::string raw;
    // Lines that are not JSON objects, or lack a string "type", are skipped, so stray output does
    // not end the turn.
    while (session.lines->receive(raw, deadline) == line_reader::Channel::Got::Line) {
        auto parsed = json::parse(text::trim_lossy(raw));
        if (!parsed || !parsed->is_object())
            continue;
        const Json& line = *parsed;
        const std::string* type = string_member(line, "type");
        if (!type)
            continue;
        if (*type == "stream_event") {
            auto event = line.find("event");
            if (event == line.end() || !event->is_object())
                continue;
            const std::string* event_type = string_member(*event, "type");
            if (!event_type)
                continue;
            if (*event_type == "message_start") {
                // A later message of the same turn is set apart by a blank line: "Looking."
                // followed by a new message "Done." gives "Looking.\n\nDone.". The break waits for
                // the first non-blank piece, so a message without text leaves no gap.
                if (!is_blank(answer))
                    new_message = true;
            } else if (*event_type == "content_block_delta") {
                auto delta = event->find("delta");
                if (delta == event->end())
                    continue;
                const std::string* delta_type = string_member(*delta, "type");
                const std::string* piece = string_member(*delta, "text");
                if (!delta_type || *delta_type != "text_delta" || !piece)
                    continue;
                if (new_message && !is_blank(*piece)) {
                    answer += "\n\n";
                    new_message = false;
                }
                answer += *piece;
                // Sends the whole answer so far, not just the new piece.
                island::emit_to_island(app.shell(), "chat-delta", answer);
            }
        } else if (*type == "assistant") {
            std::string text;
            if (auto message = line.find("message"); message != line.end() && message->is_object())
                if (auto content = message->find("content"); content != message->end() && content->is_array())
                    for (const Json& block : *content) {
                        const std::string* block_type = string_member(block, "type");
                        const std::string* block_text = string_member(block, "text");
                        if (block_type && *block_type == "text" && block_text)
                            text += *block_text;
                    }
            // The complete message repeats what the deltas already delivered, so it is used only
            // if nothing was streamed; otherwise the text would appear twice.
            if (!text.empty() && answer.empty()) {
                answer = std::move(text);
                island::emit_to_island(app.shell(), "chat-delta", answer);
            }
        } else if (*type == "result") {
            TurnEnd end;
            end.got_result = true;
            auto is_error = line.find("is_error");
            const std::string* subtype = string_member(line, "subtype");
            // Either sign is enough: is_error set to true, or a subtype other than "success". A
            // missing subtype alone is no error.
            end.is_error = (is_error != line.end() && is_error->is_boolean() && is_error->get<bool>()) ||
                           (subtype && *subtype != "success");
            if (const std::string* text = string_member(line, "result"))
                end.result_text = *text;
            return end;
        } else if (*type == "control_request") {
            auto request = line.find("request");
            if (request == line.end() || !request->is_object())
                continue;
            const std::string* subtype = string_member(*request, "subtype");
            if (subtype && *subtype == "can_use_tool")
                answer_tool_request(app, line, *session.process);
        }
    }
    return {};
}

// Also false for a process that has ended by itself, so callers replace it instead of writing to
// it.
bool same_settings(const WarmSession& s, const std::string& model, const Flags& flags) {
    return s.model == model && s.mac_control == flags.mac_control && s.connectors == flags.connectors &&
           !s.process->has_exited();
}

// The error output of an ended process: what it wrote last may still be on its way through the
// collecting thread when its output ends.
std::string final_error_text(const WarmSession& session) {
    session.error_text->wait_done(std::chrono::milliseconds(500));
    return session.error_text->copy();
}

// Clears the flag on every way out of run_turn(), early returns and exceptions included.
struct TurnRunning {
    std::atomic<bool>& flag;
    ~TurnRunning() { flag.store(false); }
};

}  // namespace

chat::TurnResult WarmSlot::run_turn(const App& app, const chat::CliTurn& turn) {
    // A second turn is refused at once instead of queueing on the mutex. The guard is made after
    // this check, so a refused call does not clear the flag of the turn that is running.
    if (m_turn_running.exchange(true))
        return std::unexpected(chat::translate("Pimu is still answering."));
    // Declared before slot_lock and so destroyed after it: by the time another turn is let in,
    // this one has released the slot.
    TurnRunning running{m_turn_running};
    std::lock_guard slot_lock(m_slot_mutex);
    const Flags flags = session_flags();
    const Seen here{turn.generation, turn.view_length};

    // A process that answered turns is reused only for the next turn of that same conversation:
    // given another conversation's new message it would answer with the wrong context.
    bool has_seen_all = false;
    if (m_slot) {
        bool reusable = same_settings(*m_slot, turn.model, flags);
        // A prewarmed, unused process fits any conversation. After an unfinished or failed turn
        // `seen` is empty and equals nothing, so such a process is replaced.
        if (reusable && m_slot->used)
            reusable = !turn.first_turn && m_slot->seen == here;
        if (reusable) {
            has_seen_all = m_slot->used;
        } else {
            kill_session(*m_slot);
            m_slot.reset();
        }
    }
    if (!m_slot) {
        auto spawned = spawn(turn.model);
        if (!spawned)
            return std::unexpected(spawned.error());
        m_slot = std::move(*spawned);
    }
    WarmSession& session = *m_slot;

    // A process that has seen the conversation, or one that starts it, needs just the new message.
    // A fresh process in the middle of a conversation knows nothing of the earlier turns and gets
    // turn.prompt instead.
    const std::string& text = has_seen_all || turn.first_turn ? turn.message : turn.prompt;
    // Known to a stop before the write: a process that does not read its input can still be ended.
    set_turn_child(session.process);
    // Stored after the child, and set back to 0 before the child is dropped: stop_turn() takes a
    // non-zero pid as the sign that there is a child to kill.
    m_turn_pid.store(session.process->pid(), std::memory_order_release);
    if (!procs::write_to_pipe(session.process->input.get(), user_line(text))) {
        m_turn_pid.store(0, std::memory_order_release);
        set_turn_child(nullptr);
        // The process is ended first so that its error output can finish, and the slot is reset
        // last because `session` refers into it.
        kill_session(session);
        std::string error_text = final_error_text(session);
        m_slot.reset();
        return std::unexpected(classify_claude_code_error(error_text));
    }
    session.used = true;
    // Empty until the turn succeeds; each failing return below leaves it so, which keeps the
    // process from being reused for a later turn.
    session.seen.reset();
    session.last_used = Clock::now();
    const auto start = Clock::now();

    std::string answer;
    TurnEnd end = read_turn(app, session, start + m_timing.turn_limit, answer);

    // The running turn's process is forgotten before it may be reaped below.
    m_turn_pid.store(0, std::memory_order_release);
    set_turn_child(nullptr);
    session.last_used = Clock::now();
    if (!end.got_result) {
        kill_session(session);
        std::string error_text = final_error_text(session);
        m_slot.reset();
        // Text that had already streamed counts as the answer when the process was stopped, died
        // or ran out of time; the error is reported only if there is none.
        if (!is_blank(answer))
            return answer;
        return std::unexpected(classify_claude_code_error(error_text));
    }
    if (end.is_error)
        return std::unexpected(end.result_text.empty() ? could_not_answer() : end.result_text);

    std::string streamed = text::trim_lossy(answer);
    std::string final_text = text::trim_lossy(end.result_text);
    std::string out;
    if (final_text.empty())
        out = streamed;
    else if (final_text.size() < streamed.size())
        out = streamed.find(final_text) != std::string::npos ? streamed : streamed + "\n\n" + final_text;
    else
        out = final_text;
    if (is_blank(out))
        return std::unexpected(chat::translate("No response text."));
    // The answer is stored after this turn, so the process has seen the conversation through it.
    session.seen = Seen{turn.generation, turn.view_length + 2};
    return out;
}

void WarmSlot::prewarm(std::string model) {
    model = text::trim_lossy(model);
    if (model.empty())
        model = default_model;
    // shared_from_this() keeps the slot alive while the detached thread works, which requires the
    // WarmSlot to be owned by a shared_ptr.
    start_named_thread("tessik-warm", [self = shared_from_this(), model = std::move(model)] { self->warm(model); });
}

void WarmSlot::warm(const std::string& model) {
    // If a turn or another warm-up holds the slot, there is nothing to prepare and this returns
    // without waiting. The lock is then kept through spawn(), so a turn arriving meanwhile waits
    // and finds the process ready.
    std::unique_lock lock(m_slot_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const Flags flags = session_flags();
    if (m_slot) {
        if (same_settings(*m_slot, model, flags))
            return;
        kill_session(*m_slot);
        m_slot.reset();
    }
    auto spawned = spawn(model);
    if (!spawned) {
        append_log("tessik: no warm session: " + spawned.error());
        return;
    }
    m_slot = std::move(*spawned);
}

// Must not wait for m_slot_mutex, which a running turn holds to its end. If it is taken, m_slot is
// left alone and the turn's child is killed instead; its output then ends, and run_turn() cleans
// up the slot itself. If it is free, the idle process is ended here.
void WarmSlot::stop_turn(const App& app) {
    std::unique_lock lock(m_slot_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        (void)agent::withdraw_tool_approvals(app);
        if (m_turn_pid.load(std::memory_order_acquire) != 0) {
            std::shared_ptr<procs::Child> child;
            {
                std::lock_guard turn_lock(m_turn_mutex);
                // The copied pointer keeps the Child object alive even if the turn forgets it
                // before the kill below.
                child = m_turn_child;
            }
            if (child)
                child->kill_tree();
        }
        return;
    }
    if (m_slot) {
        kill_session(*m_slot);
        m_slot.reset();
    }
}

// Changes the settings it is given, so callers that must not alter the stored ones pass a copy. A
// blank voice model leaves the chat model as it is.
void apply_voice_model(chat::ChatSettings& settings) {
    if (settings.chat_provider != "claude-code")
        return;
    if (std::string voice = text::trim_lossy(settings.voice_model); !voice.empty())
        settings.set_chat_model("claude-code", std::move(voice));
}

commands::Result chat_prewarm_voice(commands::Call& call) {
    chat::ChatSettings copy = chat::settings_copy(call.app());
    auto slot = call.app().state<WarmSlot>();
    if (slot && copy.chat_provider == "claude-code") {
        // Must come before resolve_chat_model(), or the process would be warmed for the chat model
        // instead of the voice model.
        apply_voice_model(copy);
        slot->prewarm(chat::resolve_chat_model(copy, "claude-code"));
    }
    return commands::Output::null();
}

// Waits for the slot, so a call made during a turn returns after that turn has ended.
std::optional<WarmInfo> WarmSlot::warm_info() {
    std::lock_guard lock(m_slot_mutex);
    if (!m_slot)
        return std::nullopt;
    return WarmInfo{m_slot->process->pid(), m_slot->model, m_slot->used};
}

// Each callback holds its own shared_ptr, so the slot lives at least as long as the provider.
chat::Provider provider(std::shared_ptr<WarmSlot> slot) {
    return {.blocking = [slot](const chat::CliTurn& turn) { return slot->run_turn(turn.app, turn); },
            .stop_and_rewarm =
                [slot](const App& app, const std::string& model) {
                    slot->stop_turn(app);
                    slot->prewarm(model);
                },
            .prewarm = [slot](const App&, const std::string& model) { slot->prewarm(model); }};
}

}  // namespace pimu::claude_code
