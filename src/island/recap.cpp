/*
 * Keeps the recap history, which is agent turns, approval decisions and preferences, in memory and
 * in recap.json. Hook calls reach account_hook_call, which gathers counts in an open session per
 * key; closing that session turns the counts into a turn. record_decision adds the user's answers
 * to approval requests, and prune limits both lists by age and number. Both entry points take the
 * store's lock, while saving is split into a numbered snapshot and a later write that does not
 * need that lock. At start-up Store::load reads the file back, or moves an unusable one aside and
 * starts empty.
 */
#include "island/recap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"

namespace fs = std::filesystem;

namespace pimu::recap {

namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Adds in 64 bits and stops at the 32-bit maximum instead of wrapping: 4294967290 + 10 gives
// 4294967295. The callers here pass 1 or a 32-bit count as `b`, so the 64-bit sum itself cannot
// overflow.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    std::uint64_t sum = std::uint64_t{a} + b;
    return sum > u32_max ? u32_max : static_cast<std::uint32_t>(sum);
}

std::uint32_t saturate(std::uint64_t v) {
    return v > u32_max ? u32_max : static_cast<std::uint32_t>(v);
}

// The text value of `key`, or empty when absent or not text.
std::string_view text_of(const Json& object, const char* key) {
    // An element of a list such as `edits` may be any JSON value, so the type is checked before
    // the lookup. The view returned points into `object` and is good only while that value lives
    // unchanged.
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get_ref<const std::string&>();
}

// Tool names that count as a command run. The comparison is exact and minds upper and lower case,
// which is why both "Bash" and "bash" are listed.
constexpr std::string_view command_tools[] = {
    "Bash",  "PowerShell",  "Execute",      "mcp__ide__executeCode", "run_shell_command",
    "shell", "local_shell", "exec_command", "run_command",           "bash"};

// Splits so that the number of lines equals count_lines(text): a final line feed does not open
// another line, and "a\r\nb" gives "a" and "b". A carriage return is dropped only in front of a
// line feed. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// Changed lines of a PostToolUse call, or nothing when no file is counted.
std::optional<LineCounts> changed_lines_of(const Json& call) {
    // Stands in for a missing or non-object `tool_input`, so the lookups below need no separate
    // case; the search for `file_path` then fails and nothing is counted.
    static const Json empty = Json::object();
    const Json* input = &empty;
    if (auto it = call.find("tool_input"); it != call.end() && it->is_object())
        input = &*it;
    auto file = input->find("file_path");
    if (file == input->end() || !file->is_string())
        return std::nullopt;

    auto tool = text_of(call, "tool_name");
    LineCounts counts;
    auto is_text = [&](const char* key) {
        auto it = input->find(key);
        return it != input->end() && it->is_string();
    };
    if (tool == "Edit") {
        // An absent text is told apart from an empty one. An empty `old_string` is a plain
        // insertion and is counted, while a missing one drops the whole call.
        if (!is_text("old_string") || !is_text("new_string"))
            return std::nullopt;
        counts = count_changed_lines(text_of(*input, "old_string"), text_of(*input, "new_string"));
    } else if (tool == "MultiEdit") {
        auto edits = input->find("edits");
        if (edits == input->end() || !edits->is_array())
            return std::nullopt;
        // Each edit is compared on its own and the results are summed, so a line changed from a to
        // b and then from b to c counts as 2 added and 2 removed. An edit without usable texts
        // adds zero.
        for (const auto& edit : *edits) {
            auto c = count_changed_lines(text_of(edit, "old_string"), text_of(edit, "new_string"));
            counts.added = saturating_add(counts.added, c.added);
            counts.removed = saturating_add(counts.removed, c.removed);
        }
    } else if (tool == "Write") {
        if (!is_text("content"))
            return std::nullopt;
        // The call holds only the new content, so all its lines count as added and none as
        // removed, even when the file existed before.
        counts.added = saturate(count_lines(text_of(*input, "content")));
    } else {
        return std::nullopt;
    }
    // An edit that leaves the text as it was gives nothing rather than two zeros, which keeps its
    // file out of the session's changed files.
    if (counts.added == 0 && counts.removed == 0)
        return std::nullopt;
    return counts;
}

// --- reading recap.json ---

std::expected<std::int64_t, std::string> read_i64(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    // The JSON library stores a parsed non-negative integer as unsigned, so the upper bound has to
    // be tested before the cast: 9223372036854775808 would otherwise turn negative.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("`{}` out of range", key));
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::unexpected(fmt::format("`{}` is not an integer", key));
}

std::expected<std::uint32_t, std::string> read_u32(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    // True for signed and unsigned integers alike, but not for a number such as 1.0. The unsigned
    // form is handled first and the signed one after it, so -1 and 4294967296 are both refused as
    // out of range instead of being cut to 32 bits.
    if (!it->is_number_integer())
        return std::unexpected(fmt::format("`{}` is not an integer", key));
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > u32_max)
            return std::unexpected(fmt::format("`{}` out of range", key));
        return static_cast<std::uint32_t>(v);
    }
    auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::int64_t{u32_max})
        return std::unexpected(fmt::format("`{}` out of range", key));
    return static_cast<std::uint32_t>(v);
}

std::expected<std::string, std::string> read_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return std::unexpected(fmt::format("`{}` is not text", key));
    return it->get<std::string>();
}

// Collects the parsed file apart from the Store, so a file that fails halfway leaves the store
// untouched. The initial values are what an absent section yields.
struct FileContents {
    std::uint32_t schema_version = 1;
    std::vector<Turn> turns;
    std::vector<Decision> decisions;
    Prefs prefs;
};

// All or nothing: one bad turn, decision or preference refuses the whole text, and load then moves
// the file aside. Absent sections are accepted, so "{}" is a valid empty history.
std::expected<FileContents, std::string> parse_file(std::string_view text) {
    // A repeated key is an error here, so neither of its two values is silently chosen.
    auto parsed = json::parse(text, {.duplicates = json::DuplicateKeys::Reject});
    if (!parsed)
        return std::unexpected(parsed.error());
    const Json& top = *parsed;
    if (!top.is_object())
        return std::unexpected(std::string("not an object"));
    FileContents out;
    if (top.contains("schemaVersion")) {
        auto v = read_u32(top, "schemaVersion");
        if (!v)
            return std::unexpected(v.error());
        out.schema_version = *v;
    }
    if (auto it = top.find("turns"); it != top.end()) {
        if (!it->is_array())
            return std::unexpected(std::string("`turns` is not a list"));
        for (const auto& t : *it) {
            auto turn = read_turn(t);
            if (!turn)
                return std::unexpected(turn.error());
            out.turns.push_back(std::move(*turn));
        }
    }
    if (auto it = top.find("decisions"); it != top.end()) {
        if (!it->is_array())
            return std::unexpected(std::string("`decisions` is not a list"));
        for (const auto& d : *it) {
            auto decision = read_decision(d);
            if (!decision)
                return std::unexpected(decision.error());
            out.decisions.push_back(std::move(*decision));
        }
    }
    if (auto it = top.find("prefs"); it != top.end()) {
        auto prefs = read_prefs(*it);
        if (!prefs)
            return std::unexpected(prefs.error());
        out.prefs = std::move(*prefs);
    }
    return out;
}

// Moves `path` aside as "<name>.<tag>-<stamp>" and logs it.
void set_aside(const fs::path& path, std::string_view tag) {
    // The stamp is the local time at this moment. Failing to move the file is only logged, and the
    // caller goes on with an empty store.
    if (auto aside = keep_aside(path, tag, local_time_now()))
        append_log(fmt::format("{} was not usable — kept as {}", path.string(), aside->string()));
    else
        append_log(fmt::format("{}, was not usable and could not be set aside: {}", path.string(), aside.error()));
}

}  // namespace

// Whole seconds since the epoch, the unit used for turn times, decision dates and the limits they
// are compared with.
std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Store::Store(fs::path file, Clock clock, Writer writer)
    : path(std::move(file)), m_clock(std::move(clock)), m_writer(std::move(writer)) {}

std::shared_ptr<Store> Store::load(const fs::path& data_dir, std::int64_t now, Clock clock) {
    auto store = std::make_shared<Store>(data_dir / "recap.json", std::move(clock));
    const fs::path& path = store->path;

    // Opened as every file of the data folder is: a link or a FIFO in its place is not followed nor
    // waited on, and is moved aside like a file that cannot be read.
    auto fd = open_own_file(path);
    struct stat st {};
    // The order of these branches matters: `bytes` is declared in the third condition and used by
    // those after it, and `*bytes` is reached only once every failure has been dealt with. When
    // the file could not be opened for a reason other than being absent, `bytes` carries that
    // reason and the file ends up tagged "unread".
    if (!fd && fd.error().missing)
        ;  // a first run: an empty store
    else if (fd && ::fstat(fd->get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_file_bytes)
        set_aside(path, "corrupt");
    else if (auto bytes = fd ? sys::read_all(fd->get(), max_file_bytes)
                             : std::expected<std::string, std::string>(std::unexpect, fd.error().reason);
             !bytes && fd && bytes.error() == "file too large")
        set_aside(path, "corrupt");
    else if (!bytes) {
        // Whatever stops the read today may pass tomorrow: the history is moved out of the way of
        // the next save instead of being replaced by an empty one.
        append_log(fmt::format("can't read {}: {}", path.string(), bytes.error()));
        set_aside(path, "unread");
    } else if (auto contents = parse_file(*bytes); !contents)
        set_aside(path, "corrupt");
    else {
        // Reached only when the whole file parsed, so the four fields come from the same file or
        // all keep their defaults.
        store->schema_version = contents->schema_version;
        store->turns = std::move(contents->turns);
        store->decisions = std::move(contents->decisions);
        store->prefs = std::move(contents->prefs);
    }
    // Entries may have aged past the limit while the application was not running.
    store->prune(now);
    return store;
}

// Turns are aged by their start, decisions by their date; an entry exactly `keep_seconds` old
// stays. The caller holds the store's lock or is the sole user of the store, as load is.
void Store::prune(std::int64_t now) {
    const std::int64_t cutoff = now - keep_seconds;
    std::erase_if(turns, [&](const Turn& t) { return t.start < cutoff; });
    std::erase_if(decisions, [&](const Decision& d) { return d.date < cutoff; });
    if (turns.size() > max_entries) {
        // Sorting is done only when the list is too long, to bring the oldest entries to the
        // front: with `max_entries` + 3 turns the first 3 are erased. Being stable, it keeps turns
        // with equal starts in the order they were added.
        std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
        turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(max_entries));
    }
    if (decisions.size() > max_entries) {
        std::stable_sort(decisions.begin(), decisions.end(),
                         [](const Decision& a, const Decision& b) { return a.date < b.date; });
        decisions.erase(decisions.begin(), decisions.end() - static_cast<std::ptrdiff_t>(max_entries));
    }
}

// The folder must exist before the temporary file can be written. The atomic write leaves either
// the old history or the new one under `path`, not half of one.
std::expected<void, std::string> write_history(const fs::path& path, const std::string& text) {
    if (auto dir = ensure_private_dir(path.parent_path()); !dir)
        return std::unexpected(dir.error());
    return write_file_atomic(path, text, {.temp_prefix = "", .temp_tag = ".nimbar-"});
}

void Store::save() const {
    write(snapshot());
}

// Call with the store's lock held, since this reads the lists and takes the next number without
// locking. Numbers rise in the order the states were captured, which lets write tell an older text
// from a newer one.
Store::Snapshot Store::snapshot() const {
    return {++m_taken, file_text(*this)};
}

// Writers are serialised by their own mutex, so a slow disk does not hold up hook calls waiting
// for the store's lock. If snapshot 2 gets here before snapshot 1, `m_written` is 2 and 1 is
// dropped, so the older state cannot replace the newer. A failed write is logged and not reported
// to the caller.
void Store::write(const Snapshot& snapshot) const {
    std::lock_guard writing(m_write_mutex);
    if (snapshot.number < m_written)
        return;
    m_written = snapshot.number;
    if (auto written = m_writer(path, snapshot.text); !written)
        append_log("could not save the weekly recap history: " + written.error());
}

// Merges bursts of changes into one write: while a save is queued, further calls return at once,
// because the queued task takes its snapshot later and will include their changes. Call it without
// the store's lock, which it takes itself.
void save_soon(const App& app, const std::shared_ptr<Store>& store) {
    {
        auto lock = store->lock();
        if (store->m_save_queued)
            return;
        store->m_save_queued = true;
    }
    // The task holds its own shared pointer, so the store lives until the write is done.
    app.runtime().spawn_blocking([store] {
        Store::Snapshot snapshot;
        {
            auto lock = store->lock();
            // Cleared under the same lock that covers the snapshot. A change made before this
            // point is in the snapshot, and one made after it finds the flag down and queues
            // another save; clearing it after the write would lose changes made in between.
            store->m_save_queued = false;
            snapshot = store->snapshot();
        }
        store->write(snapshot);
    });
}

// Finds or opens the session and marks it as active at `now`. Agent, project and start are fixed
// by the call that opens it; later calls move only `last`. The reference is good until that
// session is closed. Call with the store's lock held.
OpenSession& Store::touch_session(const std::string& key, std::string_view source, const Json& call, std::int64_t now) {
    if (auto it = open_sessions.find(key); it != open_sessions.end()) {
        it->second.last = now;
        return it->second;
    }
    // Makes room before inserting, so the number of open sessions stays within the limit. The one
    // quiet for longest becomes a turn ending at its own last activity, and its counts are kept.
    if (open_sessions.size() >= max_open_sessions) {
        auto oldest = std::min_element(open_sessions.begin(), open_sessions.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        close_session(oldest->first, oldest->second.last);
    }
    OpenSession& s = open_sessions[key];
    s.agent = std::string(source);
    s.project = project_of(text_of(call, "cwd"));
    s.start = s.last = now;
    return s;
}

void Store::close_session(const std::string& key, std::int64_t end) {
    // Takes the entry out of the map whole, so its texts can be moved into the turn. `key` may be
    // a reference into that very entry, as in touch_session, and the node keeps it alive until the
    // return. An unknown key does nothing.
    auto node = open_sessions.extract(key);
    if (node.empty())
        return;
    OpenSession& s = node.mapped();
    turns.push_back(Turn{
        .agent = std::move(s.agent),
        .project = std::move(s.project),
        .start = s.start,
        .end = std::max(s.start, end),
        .files_changed = saturate(s.files.size()),
        .lines_added = s.lines_added,
        .lines_removed = s.lines_removed,
        .commands_run = s.commands_run,
        .questions = s.questions,
    });
}

// Returns true when this call closed an idle session or ended its own one. Counts added to an open
// session do not ask for a save, because open sessions are not part of the file. With the recap
// switched off nothing is touched, not even idle sessions.
bool account_hook_call(Store& store, const Json& call, std::string_view source, std::int64_t now) {
    auto lock = store.lock();
    if (!store.prefs.enabled)
        return false;

    // Keys are gathered first because closing a session removes it from the map being walked. This
    // runs before the event is handled, so an agent that returns after a long pause starts a new
    // turn, and the old one ends at its last activity rather than now.
    std::vector<std::string> idle;
    for (const auto& [key, s] : store.open_sessions)
        if (s.last < now - idle_close_seconds)
            idle.push_back(key);
    for (const auto& key : idle)
        store.close_session(key, store.open_sessions.at(key).last);
    bool changed = !idle.empty();
    if (changed)
        store.prune(now);

    std::string key = session_key(call, source);
    auto event = text_of(call, "hook_event_name");
    if (event == "Stop" || event == "Interrupt" || event == "SessionEnd" || event == "StopFailure") {
        // An end without an open session makes no empty turn, but idle sessions closed above are
        // still reported.
        if (!store.open_sessions.contains(key))
            return changed;
        store.close_session(key, now);
        store.prune(now);
        changed = true;
    } else if (event == "UserPromptSubmit") {
        store.touch_session(key, source, call, now);
    } else if (event == "PreToolUse") {
        OpenSession& s = store.touch_session(key, source, call, now);
        auto tool = text_of(call, "tool_name");
        if (std::find(std::begin(command_tools), std::end(command_tools), tool) != std::end(command_tools))
            s.commands_run = saturating_add(s.commands_run, 1);
        else if (tool == "AskUserQuestion")
            s.questions = saturating_add(s.questions, 1);
    } else if (event == "PostToolUse") {
        // The session is touched even when no lines are counted, since any tool result shows that
        // the agent is still active.
        auto counts = changed_lines_of(call);
        OpenSession& s = store.touch_session(key, source, call, now);
        if (counts) {
            // `at` cannot throw here: counts exist only if `tool_input` is an object with a text
            // `file_path`.
            s.files.insert(std::string(text_of(call.at("tool_input"), "file_path")));
            s.lines_added = saturating_add(s.lines_added, counts->added);
            s.lines_removed = saturating_add(s.lines_removed, counts->removed);
        }
    }
    return changed;
}

// Adds the user's answer to a permission request to the history. Without a managed Store it does
// nothing.
void record_decision(const App& app, std::string_view request_id, std::string_view word) {
    auto store = app.state<Store>();
    if (!store)
        return;
    {
        auto lock = store->lock();
        std::int64_t now = store->now();
        std::string agent = "integration_claude";
        // The source is used up by the first decision, and removed even if the recap is off or the
        // word is not counted, so entries do not pile up. A request without a recorded source is
        // credited to the default agent.
        if (auto node = store->request_sources.find(request_id); node != store->request_sources.end()) {
            agent = std::move(node->second);
            store->request_sources.erase(node);
        }
        if (!store->prefs.enabled)
            return;
        std::string stored;
        // All four ways of approving are stored as "allow". Any other word except "deny" is left
        // out of the history and causes no save.
        if (word == "allow" || word == "always" || word == "edits" || word == "plan")
            stored = "allow";
        else if (word == "deny")
            stored = "deny";
        else
            return;
        store->decisions.push_back({std::move(agent), now, std::move(stored)});
        store->prune(now);
    }
    // Outside the block above, because save_soon takes the same lock.
    save_soon(app, store);
}

// A last line without a line feed counts too: "a\nb" and "a\nb\n" both give 2, and "\n" gives 1.
std::size_t count_lines(std::string_view text) {
    if (text.empty())
        return 0;
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

// Finds the longest common subsequence of lines; what is not in it was added or removed. Old a, b,
// c against new a, x, c, d share a and c, which gives 2 added and 1 removed. A moved line counts
// once on each side.
LineCounts count_changed_lines(std::string_view old_text, std::string_view new_text) {
    auto old_lines = split_lines(old_text);
    auto new_lines = split_lines(new_text);
    const std::uint64_t o = old_lines.size(), n = new_lines.size();
    // The table takes o × n steps, so large inputs skip it and count every new line as added and
    // every old one as removed, an upper bound on the change.
    if (o * n > 1'000'000 || o + n > 4'000 || old_text.size() + new_text.size() > 204'800)
        return {saturate(n), saturate(o)};

    // Lines become small numbers first, so the table compares integers instead of texts.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    // A line seen before keeps its number and a new one gets the next: a, a, b become 0, 0, 1.
    // Both texts share the map, so equal numbers mean equal lines.
    auto id_of = [&](std::string_view line) { return ids.emplace(line, ids.size()).first->second; };
    std::vector<std::uint32_t> a, b;
    for (auto l : old_lines)
        a.push_back(id_of(l));
    for (auto l : new_lines)
        b.push_back(id_of(l));

    // Two rows are enough: `prev[j]` is the common length of the old lines handled so far and the
    // first j new lines. Index 0 stands for no new lines and stays 0.
    std::vector<std::uint32_t> prev(n + 1, 0), cur(n + 1, 0);
    for (std::size_t i = 1; i <= o; ++i) {
        for (std::size_t j = 1; j <= n; ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    // After the last swap the finished row is in `prev`. With no old lines the loop does not run
    // and this is 0.
    const std::uint64_t common = prev[n];
    return {saturate(n - common), saturate(o - common)};
}

// Calls without a usable session id are grouped by source and folder, for example
// "integration_claude+/home/me/app", so two such sessions in one folder share an entry.
std::string session_key(const Json& call, std::string_view source) {
    auto id = text_of(call, "session_id");
    if (!id.empty() && id != "unknown")
        return std::string(id);
    return fmt::format("{}+{}", source, text_of(call, "cwd"));
}

// Takes the part after the last slash or backslash, so a path ending in a separator gives an empty
// name. Control characters are dropped and do not count towards the limit of 64, which is in
// characters, not bytes, so a multi-byte character is not cut in two.
std::string project_of(std::string_view cwd) {
    auto sep = cwd.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? cwd : cwd.substr(sep + 1);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < last.size() && chars < 64;) {
        auto c = static_cast<unsigned char>(last[i]);
        // The lead byte gives the length of the UTF-8 sequence; a byte that cannot lead one is
        // taken alone.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > last.size())
            len = 1;
        std::uint32_t cp = c;
        if (len == 2)
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(last[i + 1]) & 0x3Fu);
        // Controls also exist as two-byte sequences: C2 85 decodes to 133 and is dropped, while C3
        // A9 decodes to 233 and is kept.
        bool control = len == 1 ? (c < 32 || c == 127) : (len == 2 && cp >= 127 && cp <= 159);
        if (!control) {
            out.append(last.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return out;
}

// These key names are the ones read_turn requires. Renaming one here makes saved files fail to
// load, and they would be set aside.
Json write_turns(const std::vector<Turn>& turns) {
    Json out = Json::array();
    for (const auto& t : turns)
        out.push_back(Json{{"agent", t.agent},
                           {"project", t.project},
                           {"start", t.start},
                           {"end", t.end},
                           {"filesChanged", t.files_changed},
                           {"linesAdded", t.lines_added},
                           {"linesRemoved", t.lines_removed},
                           {"commandsRun", t.commands_run},
                           {"questions", t.questions}});
    return out;
}

Json write_decisions(const std::vector<Decision>& decisions) {
    Json out = Json::array();
    for (const auto& d : decisions)
        out.push_back(Json{{"agent", d.agent}, {"date", d.date}, {"decision", d.decision}});
    return out;
}

Json write_prefs(const Prefs& prefs) {
    return Json{
        {"enabled", prefs.enabled}, {"hideProjects", prefs.hide_projects}, {"lastShownWeek", prefs.last_shown_week}};
}

std::expected<Turn, std::string> read_turn(const Json& value) {
    if (!value.is_object())
        return std::unexpected(std::string("a turn is not an object"));
    Turn t;
    // Each key is paired with the field it fills. All nine keys of a turn are required, and the
    // first one missing or of the wrong type ends the reading with its error.
    for (auto [key, field] : {std::pair{"agent", &t.agent}, std::pair{"project", &t.project}}) {
        auto v = read_text(value, key);
        if (!v)
            return std::unexpected(v.error());
        *field = std::move(*v);
    }
    for (auto [key, field] : {std::pair{"start", &t.start}, std::pair{"end", &t.end}}) {
        auto v = read_i64(value, key);
        if (!v)
            return std::unexpected(v.error());
        *field = *v;
    }
    for (auto [key, field] : {std::pair{"filesChanged", &t.files_changed}, std::pair{"linesAdded", &t.lines_added},
                              std::pair{"linesRemoved", &t.lines_removed}, std::pair{"commandsRun", &t.commands_run},
                              std::pair{"questions", &t.questions}}) {
        auto v = read_u32(value, key);
        if (!v)
            return std::unexpected(v.error());
        *field = *v;
    }
    return t;
}

std::expected<Decision, std::string> read_decision(const Json& value) {
    if (!value.is_object())
        return std::unexpected(std::string("a decision is not an object"));
    auto agent = read_text(value, "agent");
    if (!agent)
        return std::unexpected(agent.error());
    auto date = read_i64(value, "date");
    if (!date)
        return std::unexpected(date.error());
    auto decision = read_text(value, "decision");
    if (!decision)
        return std::unexpected(decision.error());
    return Decision{std::move(*agent), *date, std::move(*decision)};
}

// Unlike turns and decisions, each key here may be absent and then keeps its default, so
// {"enabled": false} is complete. A key of the wrong type is still an error and refuses the whole
// file.
std::expected<Prefs, std::string> read_prefs(const Json& value) {
    if (!value.is_object())
        return std::unexpected(std::string("`prefs` is not an object"));
    Prefs p;
    for (auto [key, field] : {std::pair{"enabled", &p.enabled}, std::pair{"hideProjects", &p.hide_projects}}) {
        if (auto it = value.find(key); it != value.end()) {
            if (!it->is_boolean())
                return std::unexpected(fmt::format("`{}` is not a boolean", key));
            *field = it->get<bool>();
        }
    }
    if (auto it = value.find("lastShownWeek"); it != value.end()) {
        if (!it->is_string())
            return std::unexpected(std::string("`lastShownWeek` is not text"));
        p.last_shown_week = it->get<std::string>();
    }
    return p;
}

// Builds the file from the saved parts only; open sessions and request sources are left out. The
// schema version is written back as it was read. Call with the store's lock held, or as its sole
// user.
std::string file_text(const Store& store) {
    Json doc = Json::object();
    doc["schemaVersion"] = store.schema_version;
    doc["turns"] = write_turns(store.turns);
    doc["decisions"] = write_decisions(store.decisions);
    doc["prefs"] = write_prefs(store.prefs);
    return json::dump(doc);
}

}  // namespace pimu::recap
