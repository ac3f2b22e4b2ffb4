// The weekly recap: what the coding agents did, kept in recap.json in the data folder.
//
// `Store` is a managed state behind one mutex. Hook connection tasks feed it through
// `account_hook_call`, the approval path records decisions with `record_decision`, and the recap
// commands read and change it. Every member below the mutex is read or written only while the
// caller holds `lock()`; no other lock is taken while it is held. Times are Unix seconds.
//
// Start-up loads it once and registers it:
//   app.states().manage(recap::Store::load(data_dir(), recap::system_now()));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimu {
class App;
}

namespace pimu::recap {

using Json = nlohmann::ordered_json;

// One finished session. Counters saturate at the 32-bit maximum instead of wrapping.
struct Turn {
    std::string agent;  // the session source: "integration_claude", "agent_cursor", "agent_<id>"
    std::string project;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t files_changed = 0;
    std::uint32_t lines_added = 0;
    std::uint32_t lines_removed = 0;
    std::uint32_t commands_run = 0;
    std::uint32_t questions = 0;

    bool operator==(const Turn&) const = default;
};

struct Decision {
    std::string agent;
    std::int64_t date = 0;
    std::string decision;  // "allow" or "deny"

    bool operator==(const Decision&) const = default;
};

struct Prefs {
    bool enabled = true;
    bool hide_projects = false;
    std::string last_shown_week;  // "YYYY-MM-DD" chosen by the island, or empty

    bool operator==(const Prefs&) const = default;
};

// A session being counted; in memory only.
struct OpenSession {
    std::string agent;
    std::string project;
    std::set<std::string> files;
    std::int64_t start = 0;
    std::int64_t last = 0;
    std::uint32_t lines_added = 0;
    std::uint32_t lines_removed = 0;
    std::uint32_t commands_run = 0;
    std::uint32_t questions = 0;
};

struct LineCounts {
    std::uint32_t added = 0;
    std::uint32_t removed = 0;

    bool operator==(const LineCounts&) const = default;
};

// Unix seconds now; tests inject their own.
using Clock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t system_now();

// How a save reaches the disk. The program's is write_history; a test may hand in one that holds
// a save back, to see on which thread and when it runs.
using Writer = std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::string&)>;
// The private data folder made when missing, then recap.json written through a private temporary
// file, fsync and rename.
[[nodiscard]] std::expected<void, std::string> write_history(const std::filesystem::path& path,
                                                             const std::string& text);

inline constexpr std::int64_t idle_close_seconds = 7'200;
inline constexpr std::int64_t keep_seconds = 7'257'600;  // 84 days
inline constexpr std::size_t max_entries = 10'000;
inline constexpr std::size_t max_open_sessions = 256;
inline constexpr std::size_t request_sources_flush = 64;
inline constexpr std::uintmax_t max_file_bytes = 16'777'216;

class Store {
public:
    // An empty store writing to `path`.
    explicit Store(std::filesystem::path path, Clock clock = system_now, Writer writer = write_history);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Reads recap.json of `data_dir` once at start-up; always yields a usable store. A file that
    // is too large, invalid, or unreadable for any reason but being missing is first set aside
    // (recap.json.corrupt-<stamp> or recap.json.unread-<stamp>) so a later save cannot replace
    // the history it holds. The result is pruned with `now` in memory only.
    [[nodiscard]] static std::shared_ptr<Store> load(const std::filesystem::path& data_dir, std::int64_t now,
                                                     Clock clock = system_now);

    [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_mutex); }
    // The injected clock; needs no lock.
    [[nodiscard]] std::int64_t now() const { return m_clock(); }

    // --- the caller holds lock() for everything below ---

    // Drops what started (or was decided) more than 84 days before `now`, then caps both lists
    // at 10,000 entries, keeping the newest.
    void prune(std::int64_t now);
    // Writes recap.json now, on the caller's thread. Failures are logged.
    void save() const;
    // Finds the open session of `key` and marks it active, or opens it (closing the least
    // recently active one when 256 are open; that close is not saved).
    OpenSession& touch_session(const std::string& key, std::string_view source, const Json& call, std::int64_t now);
    // Moves an open session into the turns with the given end (at least its start).
    void close_session(const std::string& key, std::int64_t end);

    std::filesystem::path path;
    std::vector<Turn> turns;
    std::vector<Decision> decisions;
    Prefs prefs;
    std::uint32_t schema_version = 1;
    std::optional<std::filesystem::path> last_saved_image;
    std::map<std::string, OpenSession> open_sessions;
    std::map<std::string, std::string, std::less<>> request_sources;

private:
    friend void save_soon(const App& app, const std::shared_ptr<Store>& store);

    // The history as it stands when the lock is held, numbered in the order taken.
    struct Snapshot {
        std::uint64_t number = 0;
        std::string text;
    };
    [[nodiscard]] Snapshot snapshot() const;
    // Writes a snapshot unless a later one is on disk already, so that saves finishing out of order
    // never put an older history back. Needs no store lock.
    void write(const Snapshot& snapshot) const;

    mutable std::mutex m_mutex;
    Clock m_clock;
    Writer m_writer;
    mutable std::uint64_t m_taken = 0;  // under m_mutex
    bool m_save_queued = false;         // under m_mutex
    mutable std::mutex m_write_mutex;   // taken after m_mutex, never before it
    mutable std::uint64_t m_written = 0;
};

// Saves `store` on the application's blocking pool, away from the caller's thread: the hook
// socket's and the phone link's io threads must never wait on an fsync. A request made while an
// earlier one still waits to start is folded into it. Takes the store's lock itself.
void save_soon(const App& app, const std::shared_ptr<Store>& store);

// The accounting of one hook call: closes idle sessions, opens or touches the call's session and
// counts commands, questions and changed lines. Takes the store's lock itself. True when a session
// was closed: the history changed and the caller has it saved.
[[nodiscard]] bool account_hook_call(Store& store, const Json& call, std::string_view source, std::int64_t now);

// Records a decision word for a request: the request's source is taken out of the request map,
// "allow", "always", "edits" and "plan" are stored as "allow", "deny" as "deny", any other word
// as nothing. Does nothing when no store is registered. Takes the store's lock itself; the save
// runs on the blocking pool (save_soon).
void record_decision(const App& app, std::string_view request_id, std::string_view word);

// Lines added and removed between two texts (longest common subsequence of their lines, bounded;
// past the bounds every line counts).
[[nodiscard]] LineCounts count_changed_lines(std::string_view old_text, std::string_view new_text);
// Lines of a text: split at line feeds, a carriage return before a line feed dropped, no empty
// last line after a final line feed.
[[nodiscard]] std::size_t count_lines(std::string_view text);

// The session key of a hook call: its "session_id" unless empty or "unknown", else
// "<source>+<cwd>".
[[nodiscard]] std::string session_key(const Json& call, std::string_view source);
// The last piece of a working folder, control characters removed, at most 64 characters.
[[nodiscard]] std::string project_of(std::string_view cwd);

// The records as recap.json and the recap commands carry them.
[[nodiscard]] Json write_turns(const std::vector<Turn>& turns);
[[nodiscard]] Json write_decisions(const std::vector<Decision>& decisions);
[[nodiscard]] Json write_prefs(const Prefs& prefs);
[[nodiscard]] std::expected<Turn, std::string> read_turn(const Json& value);
[[nodiscard]] std::expected<Decision, std::string> read_decision(const Json& value);
[[nodiscard]] std::expected<Prefs, std::string> read_prefs(const Json& value);

// The compact recap.json text of a store (the caller holds its lock).
[[nodiscard]] std::string file_text(const Store& store);

}  // namespace pimu::recap
