/*
 * Holds a tool call until the user answers its card, or lets it through when the tool is in the
 * remembered set. The requesting thread registers a waiter in the pending table, sends the card
 * and sleeps on the waiter; an answer or a withdrawal takes the entry out of the table and wakes
 * it. Whoever removes the entry settles what the island is told, so an answered card is not also
 * expired. Remembered tools are loaded on first need and written back on an "always" answer.
 */
#include "agent/approvals.hpp"

#include <condition_variable>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "pages/events.hpp"
#include "platform/shell.hpp"

namespace pimu::agent {

using Json = nlohmann::ordered_json;

// The one-shot channel between a waiting request and whoever answers or withdraws it.
struct Approvals::Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> decision;
    bool closed = false;

    void send(std::string word) {
        std::lock_guard lock(mutex);
        // The first word wins: a second answer, or one after close, changes nothing.
        if (!decision && !closed)
            decision = std::move(word);
        changed.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex);
        // A decision already stored survives the close, since wait looks at the decision and not
        // at this flag for its result.
        closed = true;
        changed.notify_all();
    }
    // The decision, or "deny" after the time-out or a close without a value.
    std::string wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        // The predicate covers an answer that came before the wait began, as well as spurious
        // wake-ups.
        changed.wait_for(lock, limit, [&] { return decision.has_value() || closed; });
        return decision.value_or("deny");
    }
};

std::filesystem::path always_path() {
    return data_dir() / "agent-always.json";
}

void expire_tool_approval(const App& app, std::string_view request_id) {
    platform::Shell* shell = &app.shell();
    // The id is copied into the task because the caller's view may be gone by the time the main
    // loop runs it.
    shell->post_main([shell, id = std::string(request_id)] {
        (void)events::emit_to(*shell, "island", "agent-approval-expired", Json(id));
    });
}

bool Approvals::request(const App& app, std::string_view tool, std::string_view command, bool dangerous, Always always,
                        const std::vector<CardNote>& notes) {
    // Danger overrides the caller's choice: a dangerous call skips the remembered set and gets a
    // card even for a tool allowed always.
    const bool offered = !dangerous && always == Always::offered;
    if (offered && is_always(tool))
        return true;

    // fetch_add returns the old value, so the first card is "pimu-1"; concurrent requests get
    // different ids.
    std::string id = "pimu-" + std::to_string(m_counter.fetch_add(1) + 1);
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(m_table_mutex);
        // The entry goes in before the card is sent, so even an immediate answer finds its waiter.
        m_pending.emplace(id, waiter);
    }

    Json card = Json::object();
    card["requestId"] = id;
    card["tool"] = std::string(tool);
    card["command"] = std::string(command);
    card["danger"] = dangerous;
    card["always"] = offered;
    if (!notes.empty())
        card["notes"] = notes_json(notes);
    (void)events::emit_to(app.shell(), "island", "agent-approval", card);

    // The table's mutex is not held here; otherwise decide could not deliver the answer being
    // waited for.
    std::string decision = waiter->wait(m_timing.wait);

    {
        std::lock_guard lock(m_table_mutex);
        // Still there: nobody answered, so the island withdraws the card.
        if (m_pending.erase(id) > 0)
            expire_tool_approval(app, id);
    }

    if (decision == "allow" || decision == "edits")
        return true;
    if (decision == "always") {
        if (!offered) {
            append_log("agent: \"always\" for a " + std::string(tool) + " card that did not offer it — refused");
            return false;
        }
        // The call is allowed even if saving fails, because remember only logs such failures.
        remember(tool);
        return true;
    }
    return false;
}

void Approvals::decide(std::string_view request_id, std::string_view decision) {
    std::lock_guard lock(m_table_mutex);
    auto it = m_pending.find(request_id);
    if (it == m_pending.end())
        return;
    // The waiter's mutex is taken inside the table's. Waiter never touches the table, so the
    // opposite order cannot arise. The word is passed on unchecked; request judges it.
    it->second->send(std::string(decision));
    m_pending.erase(it);
}

std::vector<std::string> Approvals::withdraw_all(const App* app) {
    std::map<std::string, std::shared_ptr<Waiter>, std::less<>> taken;
    {
        std::lock_guard lock(m_table_mutex);
        // Emptying the table in one step means each woken request finds its id gone and sends no
        // second expiry. With a null app the waits still end, but the island is told nothing.
        taken.swap(m_pending);
    }
    std::vector<std::string> ids;
    for (auto& [id, waiter] : taken) {
        if (app)
            expire_tool_approval(*app, id);
        waiter->close();
        ids.push_back(id);
    }
    return ids;
}

std::size_t Approvals::pending_count() const {
    std::lock_guard lock(m_table_mutex);
    return m_pending.size();
}

namespace {

// What agent-always.json holds: its tool names, and whether anything else was in it (an entry
// that is no name, or no list at all).
struct AlwaysFile {
    std::set<std::string, std::less<>> names;
    bool flawed = false;
};

AlwaysFile parse_always(std::string_view bytes) {
    AlwaysFile out;
    // An empty or all-whitespace file counts as an empty list, not as a flawed one.
    if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return out;
    auto doc = json::parse(bytes);
    if (!doc || !doc->is_array()) {
        out.flawed = true;
        return out;
    }
    // For example, ["a", 3, "b"] yields the names a and b with flawed set, while an object or
    // broken JSON yields no names at all.
    for (const auto& v : *doc) {
        if (v.is_string())
            out.names.insert(v.get<std::string>());
        else
            out.flawed = true;
    }
    return out;
}

}  // namespace

// The caller must already hold m_always_mutex, which is not recursive; that is why is_always and
// remember call this and not load_always.
void Approvals::load_always_locked() {
    if (m_always_loaded)
        return;
    // Set before the read, so a failed read is logged once and not repeated on every lookup.
    m_always_loaded = true;
    auto bytes = read_file(always_path());
    if (!bytes) {
        if (!bytes.error().missing)
            append_log("agent: " + bytes.error().message + " — no tool is allowed always until it can be read");
        return;
    }
    // One bad entry costs that entry only: the user's other choices still hold.
    AlwaysFile file = parse_always(*bytes);
    if (file.flawed)
        append_log("agent: agent-always.json holds entries that are not tool names — they are skipped");
    m_always = std::move(file.names);
}

void Approvals::load_always() {
    std::lock_guard lock(m_always_mutex);
    load_always_locked();
}

bool Approvals::is_always(std::string_view tool) {
    std::lock_guard lock(m_always_mutex);
    load_always_locked();
    return m_always.contains(tool);
}

void Approvals::remember(std::string_view tool) {
    std::lock_guard lock(m_always_mutex);
    load_always_locked();
    // A name already in the set returns here without touching the file.
    if (!m_always.emplace(tool).second)
        return;
    // The file is read again before it is replaced: it may hold names the set lacks (it could not
    // be read at start, or was edited since), and what cannot be used in it is kept aside first.
    const auto path = always_path();
    auto bytes = read_file(path);
    // A missing file is fine and gets created below. An unreadable one is not overwritten, and the
    // new name then holds only in this process's memory.
    if (!bytes && !bytes.error().missing) {
        append_log("agent: " + bytes.error().message + ", so it is left as it is");
        return;
    }
    if (bytes) {
        AlwaysFile file = parse_always(*bytes);
        // The result is the union: a file with "a" and a set with "b" are saved as both, and the
        // names from the file count from now on too.
        m_always.merge(file.names);
        if (file.flawed) {
            auto copy = keep_aside(path, "corrupt", local_time_now(), *bytes);
            if (!copy) {
                append_log("agent: agent-always.json could not be kept aside, so it is left as it is: " + copy.error());
                // Without the copy, the write below would destroy the entries that could not be
                // used.
                return;
            }
            append_log("agent: agent-always.json held entries that are not tool names — kept as " + copy->string());
        }
    }
    // A std::set of std::string is already in ascending byte order.
    Json names = Json::array();
    for (const auto& n : m_always)
        names.push_back(n);
    (void)ensure_private_dir(data_dir());
    // A failed write leaves the name in the set, so it still applies until the process ends.
    if (auto written = write_file_atomic(path, json::dump_pretty(names)); !written)
        append_log("agent: could not save agent-always.json: " + written.error());
}

std::shared_ptr<Approvals> approvals(const App& app) {
    return app.states().get_or_make<Approvals>();
}

bool request_tool_approval(const App& app, std::string_view tool, std::string_view command, bool dangerous,
                           Always always, const std::vector<CardNote>& notes) {
    return approvals(app)->request(app, tool, command, dangerous, always, notes);
}

std::vector<std::string> withdraw_tool_approvals(const App& app) {
    return approvals(app)->withdraw_all(&app);
}

}  // namespace pimu::agent
