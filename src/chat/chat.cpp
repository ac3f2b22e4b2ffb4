// The conversation, the chat files and the commands that list, open, delete, reset and stop chats.
#include "chat/chat.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "chat/chat_internal.hpp"
#include "core/data_dir.hpp"
#include "core/i18n.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace pimu::chat {

// The special members of both types are defined here, where the full JSON type is included,
// because copying or destroying their vectors of turns needs it complete.
SavedChat::SavedChat() = default;
SavedChat::~SavedChat() = default;
SavedChat::SavedChat(const SavedChat&) = default;
SavedChat::SavedChat(SavedChat&&) noexcept = default;
SavedChat& SavedChat::operator=(const SavedChat&) = default;
SavedChat& SavedChat::operator=(SavedChat&&) noexcept = default;

TurnStart::TurnStart() = default;
TurnStart::~TurnStart() = default;
TurnStart::TurnStart(const TurnStart&) = default;
TurnStart::TurnStart(TurnStart&&) noexcept = default;
TurnStart& TurnStart::operator=(const TurnStart&) = default;
TurnStart& TurnStart::operator=(TurnStart&&) noexcept = default;

// ---- ids, titles, clock --------------------------------------------------------------------------

bool is_valid_chat_id(std::string_view id) {
    // The id becomes a file name, so this check is what keeps a path inside the chats folder:
    // neither '/' nor '.' is accepted, and "../x" fails. Call it before building a path from an id
    // that came from outside.
    if (id.empty() || id.size() > 40)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

// The id is the time in seconds, a dash and four random bytes in hex: 1700000000 with bytes 0a ff
// 00 3c gives "1700000000-0aff003c". The random part keeps two chats begun in the same second
// apart, and the result passes is_valid_chat_id.
std::string generate_chat_id(std::uint64_t now_secs) {
    unsigned char bytes[4] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop continues
        // from `got`.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;  // cannot happen on Linux ≥ 3.17; the zero bytes stay
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = std::to_string(now_secs) + "-";
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 0x0F];
    }
    return id;
}

// The title comes from the first user turn alone. Entries that are not objects or have another
// role are skipped, since read_saved_chat does not check what the turns array holds.
std::string chat_title(const std::vector<Json>& turns) {
    for (const Json& turn : turns) {
        if (!turn.is_object())
            continue;
        auto role = turn.find("role");
        if (role == turn.end() || !role->is_string() || role->get_ref<const std::string&>() != "user")
            continue;
        auto content = turn.find("content");
        // A first question that is not plain text ends the search; later questions are not tried.
        if (content == turn.end() || !content->is_string())
            return "New chat";
        std::string joined;
        // Joining the words with single spaces makes a question of several lines fit on one.
        for (const auto& word : text::split_whitespace(content->get_ref<const std::string&>())) {
            if (!joined.empty())
                joined += ' ';
            joined += word;
        }
        // Counted in Unicode scalars, not bytes, so no character is split. A text of 60 stays
        // whole; one of 61 becomes its first 59 and the ellipsis, 60 in all.
        if (text::scalar_count(joined) <= 60)
            return joined;
        return text::first_scalars(joined, 59) + "…";
    }
    return "New chat";
}

fs::path chats_dir() {
    return data_dir() / "chats";
}

std::uint64_t now_unix_secs() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// ---- chat files ------------------------------------------------------------------------------------

namespace {

// Unsigned values are tried first because those above the signed maximum would not survive the
// int64 conversion below. A negative number or a float such as 3.0 gives none.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Reads a chat file only when it is a regular file of its own: a symbolic link, a folder or a pipe
// placed in the chats folder is not followed, so nothing outside the folder is read through it.
std::optional<std::string> read_regular_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

// All or nothing: one missing or mistyped field refuses the file. Unknown keys are ignored, and
// neither the form of the id nor the content of the turns is checked; write_chat checks the id
// before it names a file. SummaryReader applies the same rules and must change along with this.
std::expected<SavedChat, std::string> read_saved_chat(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    const Json& v = *parsed;
    if (!v.is_object())
        return std::unexpected("a chat file is an object");
    SavedChat chat;
    auto id = v.find("id");
    auto title = v.find("title");
    auto created = v.find("created");
    auto updated = v.find("updated");
    auto turns = v.find("turns");
    // All five must be found before any of the iterators is dereferenced.
    if (id == v.end() || title == v.end() || created == v.end() || updated == v.end() || turns == v.end())
        return std::unexpected("a chat file needs id, title, created, updated and turns");
    if (!id->is_string() || !title->is_string() || !turns->is_array())
        return std::unexpected("a chat file has a value of the wrong type");
    auto c = non_negative_integer(*created), u = non_negative_integer(*updated);
    if (!c || !u)
        return std::unexpected("created and updated are non-negative integers");
    chat.id = id->get<std::string>();
    chat.title = title->get<std::string>();
    chat.created = *c;
    chat.updated = *u;
    chat.turns.assign(turns->begin(), turns->end());
    return chat;
}

namespace {

// Walks a chat file's JSON events, checking what read_saved_chat checks, keeping only the summary.
// Later duplicates of a key replace earlier ones, as in the full parse.
class SummaryReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // None means the key was never seen, Count is a non-negative integer, and Other is a value of
    // a type no field accepts. Recording Other, not skipping it, lets a later duplicate of the
    // wrong type spoil an earlier good one.
    enum class Kind { None, Text, Count, Array, Other };
    struct Field {
        Kind kind = Kind::None;
        std::string text;
        std::uint64_t count = 0;
    };

    bool null() { return value(Kind::Other); }
    bool boolean(bool) { return value(Kind::Other); }
    // The parser reports non-negative integers through number_unsigned, so mostly negative ones
    // arrive here; they are marked Other, which makes summary() refuse the file.
    bool number_integer(number_integer_t v) {
        if (v < 0)
            return value(Kind::Other);
        return value(Kind::Count, {}, static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(number_unsigned_t v) { return value(Kind::Count, {}, v); }
    bool number_float(number_float_t, const string_t&) { return value(Kind::Other); }
    bool string(string_t& v) { return value(Kind::Text, std::move(v)); }
    bool binary(binary_t&) { return value(Kind::Other); }
    bool start_object(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    // Only keys of the outermost object are remembered. An "id" inside a turn sits deeper and must
    // not replace the chat's own.
    bool key(string_t& k) {
        if (m_depth == 1)
            m_key = k;
        return true;
    }
    // Returning false stops the parser and makes sax_parse return false, so malformed text never
    // reaches summary().
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // `created` and `turns` are not part of the summary but are still required, so the list does
    // not offer a file that read_saved_chat would refuse for lacking them.
    [[nodiscard]] std::optional<SavedChatSummary> summary() const {
        if (!m_top_is_object || m_id.kind != Kind::Text || m_title.kind != Kind::Text ||
            m_created.kind != Kind::Count || m_updated.kind != Kind::Count || m_turns.kind != Kind::Array)
            return std::nullopt;
        return SavedChatSummary{m_id.text, m_title.text, m_updated.count};
    }

private:
    // Depth 1 is directly inside the outermost object, where a value belongs to m_key. Deeper
    // values are passed over, which is how the turns are walked without being stored.
    bool value(Kind kind, std::string text = {}, std::uint64_t count = 0) {
        if (m_depth != 1)
            return true;
        Field* f = field();
        if (f)
            *f = Field{kind, std::move(text), count};
        return true;
    }
    // Null for a key the summary does not need. In a top-level array m_key is still empty, so
    // nothing matches there either.
    Field* field() {
        if (m_key == "id")
            return &m_id;
        if (m_key == "title")
            return &m_title;
        if (m_key == "created")
            return &m_created;
        if (m_key == "updated")
            return &m_updated;
        if (m_key == "turns")
            return &m_turns;
        return nullptr;
    }
    // For {"id":"a","turns":[{"id":"b"}]} the outer brace raises the depth to 1, the array is
    // recorded for "turns" and raises it to 2, and the turn's "id" at depth 3 is ignored.
    bool open(bool array) {
        // Refusing to go deeper ends the parse, and the file then counts as unreadable.
        if (m_depth >= json::default_max_depth)
            return false;
        if (m_depth == 0)
            m_top_is_object = !array;
        // The field is recorded before the depth goes up, while m_key still names this container.
        if (m_depth == 1)
            if (Field* f = field())
                *f = Field{array ? Kind::Array : Kind::Other};
        ++m_depth;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    int m_depth = 0;
    bool m_top_is_object = false;
    std::string m_key;
    Field m_id, m_title, m_created, m_updated, m_turns;
};

}  // namespace

// Gives none for anything that is not a complete chat file, and turns the parser's exceptions into
// none as well, so one bad file cannot break the whole list.
std::optional<SavedChatSummary> read_saved_chat_summary(std::string_view text) {
    SummaryReader reader;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!ok)
        return std::nullopt;
    return reader.summary();
}

// Writes exactly the five keys read_saved_chat asks for; a key added or renamed here needs the
// matching change there and in SummaryReader.
std::string write_saved_chat(const SavedChat& chat) {
    Json v = Json::object();
    v["id"] = chat.id;
    v["title"] = chat.title;
    v["created"] = chat.created;
    v["updated"] = chat.updated;
    Json turns = Json::array();
    for (const Json& t : chat.turns)
        turns.push_back(t);
    v["turns"] = std::move(turns);
    return json::dump(v);
}

namespace {

// What the last listing learnt of each chat file, so a save does not parse 200 unchanged files
// again. An entry is reused only while the file is the same (device, inode, size, modification
// and change times) and was last changed more than a second before it was read: file times are
// coarser than the clock, so a file written in the same moment it was read is read again.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {
    }, ctime{};
    // The change time is compared too, since a program can set the modification time back after a
    // rewrite but not the change time.
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct Known {
    FileStamp stamp;
    bool settled = false;  // changed well before it was read
    // None for a file that was read but is no chat. That is remembered as well, so such a file is
    // not parsed again at each listing.
    std::optional<SavedChatSummary> summary;
};

struct ListCache {
    // Guards `folders`; a listing holds it for its whole pass, so two listings run one after the
    // other.
    std::mutex mutex;
    std::map<std::string, std::map<std::string, Known>> folders;  // folder → file name → what it held
};

ListCache& list_cache() {
    static ListCache cache;
    return cache;
}

}  // namespace

// Afterwards the next listing reads every file again.
void clear_list_cache() {
    auto& cache = list_cache();
    std::lock_guard lock(cache.mutex);
    cache.folders.clear();
}

// Gives the folder's chats, newest first. A folder that cannot be opened gives an empty list, and
// a file that cannot be opened or read is left out. Summaries come from the cache where the stamp
// allows it, otherwise from the file.
std::vector<SavedChatSummary> list_saved_chats(const fs::path& folder) {
    std::vector<SavedChatSummary> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec)
        return out;
    auto& cache = list_cache();
    std::lock_guard lock(cache.mutex);
    auto& known = cache.folders[folder.string()];
    // Collects only the names met in this pass. It replaces `known` at the end, so entries of
    // deleted files do not pile up.
    std::map<std::string, Known> seen;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        // A symbolic link, a folder or a pipe placed in the chats folder is neither followed nor
        // waited on, so nothing outside the folder is read through it.
        auto fd = open_own_file(it->path());
        // The open descriptor is examined, not the path, so the stamp and the bytes read belong to
        // the same file even if the name is given to another one meanwhile.
        struct stat st {};
        if (!fd || ::fstat(fd->get(), &st) != 0)
            continue;
        FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        Known entry;
        if (auto k = known.find(name); k != known.end() && k->second.settled && k->second.stamp == stamp) {
            entry = k->second;
        } else {
            // The clock is read before the bytes, so a change made during the read cannot look
            // older than it is.
            auto read_at = std::chrono::system_clock::now();
            auto bytes = sys::read_all(fd->get());
            if (!bytes)
                continue;
            auto changed = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
            auto read_secs = std::chrono::duration_cast<std::chrono::seconds>(read_at.time_since_epoch()).count();
            // In whole seconds: a file changed at 100 and read at 101 is not settled, since 101 <
            // 101 is false, and is read again next time. Read at 102 it is settled and may be
            // reused.
            entry = Known{stamp, changed + 1 < read_secs, read_saved_chat_summary(*bytes)};
        }
        if (entry.summary)
            out.push_back(*entry.summary);
        seen.emplace(std::move(name), std::move(entry));
    }
    known = std::move(seen);
    // write_chat relies on this order when it deletes everything past the limit. Chats with equal
    // times stay in the order the folder gave them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated > b.updated; });
    return out;
}

// A bad id is the only error. The result of unlink is not looked at, so deleting a chat that has
// no file also succeeds.
std::expected<void, std::string> delete_chat_file(const fs::path& folder, std::string_view id) {
    if (!is_valid_chat_id(id))
        return std::unexpected("bad chat id");
    ::unlink((folder / (std::string(id) + ".json")).c_str());
    return {};
}

// ---- the conversation -------------------------------------------------------------------------------

Chat::Chat() = default;
Chat::~Chat() = default;

// Raising the generation makes save_turn drop the answer of a turn that began before the reset.
// With the id gone, the next saved turn starts a new file.
void Chat::reset() {
    std::lock_guard lock(m_mutex);
    m_state.view.clear();
    m_state.turns.clear();
    m_state.provider.reset();
    m_state.id.reset();
    m_state.created = 0;
    ++m_state.generation;
}

// Keeps the saved id and creation time, so later turns go on in the same file. The view stays
// empty and the provider unset, which makes the next switch_provider rebuild the view from the
// turns.
void Chat::restore(const SavedChat& saved) {
    std::lock_guard lock(m_mutex);
    m_state.turns = saved.turns;
    m_state.view.clear();
    m_state.provider.reset();
    m_state.id = saved.id;
    m_state.created = saved.created;
    ++m_state.generation;
}

// Begins a turn: returns a copy of what the provider needs, so the request can run without the
// lock. The generation and provider in it are what save_turn later compares.
TurnStart Chat::switch_provider(std::string_view provider_id) {
    std::lock_guard lock(m_mutex);
    // The view holds messages in one provider's own form, which another could not read. On a
    // change of provider it starts again from `turns`, the plain question and answer texts.
    if (!m_state.provider || *m_state.provider != provider_id) {
        m_state.view = m_state.turns;
        m_state.provider = std::string(provider_id);
    }
    TurnStart start;
    start.provider_id = std::string(provider_id);
    start.view = m_state.view;
    start.generation = m_state.generation;
    // Judged by the turns, not the view: a restored chat with turns is not on its first turn.
    start.first_turn = m_state.turns.empty();
    return start;
}

// Returns a copy, so the caller reads a consistent state without holding the lock.
Chat::State Chat::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::optional<std::string> Chat::unsaved() const {
    std::lock_guard lock(m_mutex);
    return m_state.unsaved;
}

namespace {

// Chat files are written one at a time: the atomic write uses one temporary name per target, so
// two turns finishing together would otherwise write the same temporary file at once. Each save
// carries the order in which its snapshot was taken; a save whose snapshot is older than the one
// already on disk for that chat is skipped, so the file always ends with the newest conversation.
struct ChatFiles {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> written;  // chat id → order of the snapshot on disk
    std::atomic<std::uint64_t> next_order{0};      // taken under the conversation's lock
};

ChatFiles& chat_files() {
    static ChatFiles files;
    return files;
}

}  // namespace

namespace {

// Writes one chat file in snapshot order; the error is the system's reason.
std::expected<void, std::string> write_chat(const SavedChat& copy, std::uint64_t order) {
    // The id forms the file name, and it may come from a restored file whose id was never checked.
    if (!is_valid_chat_id(copy.id))
        return std::unexpected(std::string("bad chat id"));
    auto folder = chats_dir();
    auto& files = chat_files();
    std::lock_guard lock(files.mutex);
    // If snapshots 5 and 6 of one chat are taken and 6 is written first, 5 finds 6 here and
    // returns success without writing: its turns are already contained in the newer file.
    if (auto it = files.written.find(copy.id); it != files.written.end() && it->second > order)
        return {};
    if (auto dir = ensure_private_dir(folder); !dir)
        return std::unexpected(dir.error());
    if (auto written = write_file_atomic(folder / (copy.id + ".json"), write_saved_chat(copy)); !written)
        return std::unexpected(written.error());
    // Recorded only after the write succeeded, so a failed newer save does not keep an older one
    // from reaching the disk.
    files.written[copy.id] = order;
    // The list is newest first, so entries from max_saved_chats on are the oldest. A failure to
    // remove them does not fail the save. The listing takes the cache lock while files.mutex is
    // held, so code holding the cache lock must not start a save.
    auto listed = list_saved_chats(folder);
    for (std::size_t i = max_saved_chats; i < listed.size(); ++i)
        (void)delete_chat_file(folder, listed[i].id);
    return {};
}

// The conversation as its file holds it; under the conversation's lock.
SavedChat file_copy(const Chat::State& s, std::uint64_t now) {
    SavedChat copy;
    // Both callers make sure there is an id; an empty one would be refused by write_chat.
    copy.id = s.id.value_or("");
    copy.title = chat_title(s.turns);
    copy.created = s.created;
    copy.updated = now;
    copy.turns = s.turns;
    return copy;
}

}  // namespace

// Records how a save ended, so save_unsaved knows whether to try again. The log line is written
// before the lock is taken, which keeps file work out of it.
void Chat::note_saved(std::uint64_t generation, const std::string& id,
                      const std::expected<void, std::string>& written) {
    if (!written)
        append_log(fmt::format("chat: could not save chat {}: {}", id, written.error()));
    std::lock_guard lock(m_mutex);
    // The write ran without the conversation's lock, so a reset or an opened chat may have
    // replaced the conversation; the outcome then says nothing about the present one.
    if (m_state.generation != generation || m_state.id != id)
        return;
    if (written)
        m_state.unsaved.reset();
    else
        m_state.unsaved = written.error();
}

// Adds a finished turn to the conversation and writes the chat file. The views go to the
// provider's history, the plain texts to `turns`, which the file and a change of provider use. The
// turn stays in memory even when the write fails, and the error is returned.
std::expected<void, std::string> save_turn(Chat& chat, const TurnStart& start, Json user_view, Json assistant_view,
                                           std::string user_text, std::string answer) {
    SavedChat copy;
    std::uint64_t order = 0;
    {
        std::lock_guard lock(chat.m_mutex);
        auto& s = chat.m_state;
        // The conversation was reset or replaced, or another provider took over, while the answer
        // was coming. The turn is dropped whole, and that counts as success.
        if (s.generation != start.generation || !s.provider || *s.provider != start.provider_id)
            return {};
        s.view.push_back(std::move(user_view));
        s.view.push_back(std::move(assistant_view));
        Json user = Json::object();
        user["role"] = "user";
        user["content"] = std::move(user_text);
        Json assistant = Json::object();
        assistant["role"] = "assistant";
        assistant["content"] = std::move(answer);
        s.turns.push_back(std::move(user));
        s.turns.push_back(std::move(assistant));
        const std::uint64_t now = now_unix_secs();
        // The id is made with the first saved turn, so a conversation without answers leaves no
        // file.
        if (!s.id) {
            s.id = generate_chat_id(now);
            s.created = now;
        }
        copy = file_copy(s, now);
        // Taken under the same lock as the copy, so a higher number always means a later state of
        // this conversation.
        order = ++chat_files().next_order;
    }
    // The disk is written after the conversation's lock is released, so readers do not wait for
    // it. Another save may overtake this one; the order number settles that in write_chat.
    auto written = write_chat(copy, order);
    chat.note_saved(start.generation, copy.id, written);
    return written;
}

// Tries again to write a conversation whose last save failed. It must run before reset or restore,
// which replace the turns and the id it needs.
std::expected<void, std::string> save_unsaved(Chat& chat) {
    SavedChat copy;
    std::uint64_t order = 0, generation = 0;
    {
        std::lock_guard lock(chat.m_mutex);
        const auto& s = chat.m_state;
        // Without a failed save or without an id there is nothing to repeat, and that is success.
        if (!s.unsaved || !s.id)
            return {};
        copy = file_copy(s, now_unix_secs());
        generation = s.generation;
        order = ++chat_files().next_order;
    }
    auto written = write_chat(copy, order);
    chat.note_saved(generation, copy.id, written);
    return written;
}

// ---- settings and translation ------------------------------------------------------------------------

const std::string* ChatSettings::chat_model(std::string_view provider_id) const {
    // The result points into chat_models and may dangle once set_chat_model adds an entry.
    for (const auto& [id, model_id] : chat_models)
        if (id == provider_id)
            return &model_id;
    return nullptr;
}

// Replaces the entry in place if the provider has one, so setting a model twice does not leave two
// entries.
void ChatSettings::set_chat_model(std::string_view provider_id, std::string model_id) {
    for (auto& [id, current] : chat_models)
        if (id == provider_id) {
            current = std::move(model_id);
            return;
        }
    chat_models.emplace_back(std::string(provider_id), std::move(model_id));
}

ChatSettings chat_settings(const settings::Settings& record) {
    ChatSettings out;
    out.chat_provider = record.chatProvider;
    out.chat_models.assign(record.chatModels.begin(), record.chatModels.end());
    out.model = record.model;
    out.voice_model = record.voiceModel;
    out.ollama_url = record.ollamaUrl;
    out.lmstudio_url = record.lmstudioUrl;
    out.custom_url = record.customUrl;
    return out;
}

// The two functions differ in source: the copy comes from the snapshot in memory, while the agent
// switch is read from the settings file at each call. The captured pointer keeps the shared state
// alive as long as the access exists.
SettingsAccess live_settings(std::shared_ptr<Shared> shared) {
    return {[shared](const App&) { return chat_settings(shared->snapshot().settings); },
            [] { return settings::load_settings().agentEnabled; }};
}

// An application without registered access gets default settings, not an error.
ChatSettings settings_copy(const App& app) {
    auto access = app.state<SettingsAccess>();
    return access && access->copy ? access->copy(app) : ChatSettings{};
}

namespace detail {

// Unlike settings_copy, the fallback here reads the settings file itself.
bool agent_enabled_in_file(const App& app) {
    auto access = app.state<SettingsAccess>();
    return access && access->agent_enabled_in_file ? access->agent_enabled_in_file()
                                                   : settings::load_settings().agentEnabled;
}

}  // namespace detail

std::string translate(std::string_view message, const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<i18n::Pair> pairs(values.begin(), values.end());
    return i18n::translate(message, std::span<const i18n::Pair>(pairs));
}

// ---- commands -------------------------------------------------------------------------------------------

namespace {

void stop_and_rewarm_claude_code(const App& app, const ChatSettings& settings) {
    // What comes back may be empty, when there is nothing to start again, so it is tested before
    // the call.
    auto restart = detail::claude_code_stop_and_rewarm(app);
    if (restart)
        restart(app, resolve_chat_model(settings, "claude-code"));
}

}  // namespace

commands::Result chats_list(commands::Call&) {
    Json out = Json::array();
    for (auto& s : list_saved_chats(chats_dir())) {
        Json one = Json::object();
        one["id"] = std::move(s.id);
        one["title"] = std::move(s.title);
        one["updated"] = s.updated;
        out.push_back(std::move(one));
    }
    return commands::Output::json(out);
}

commands::Result chat_open(commands::Call& call) {
    static constexpr std::string_view gone = "That chat is gone.";
    // The id is checked, the file read and the text parsed before the conversation is touched, so
    // any failure leaves the current chat as it was. All three failures give the person the same
    // message.
    auto id = call.text("id");
    if (!is_valid_chat_id(id))
        return std::unexpected(std::string(gone));
    auto text = read_regular_file(chats_dir() / (id + ".json"));
    if (!text)
        return std::unexpected(std::string(gone));
    auto saved = read_saved_chat(*text);
    if (!saved)
        return std::unexpected(std::string(gone));
    auto chat = call.state<Chat>("chat");
    (void)save_unsaved(*chat);  // the conversation that is replaced, if it could not be saved
    chat->restore(*saved);
    Json turns = Json::array();
    for (const Json& t : saved->turns)
        turns.push_back(t);
    return commands::Output::json(turns);
}

commands::Result chat_delete(commands::Call& call) {
    if (auto done = delete_chat_file(chats_dir(), call.text("id")); !done)
        return std::unexpected(done.error());
    return commands::Output::null();
}

commands::Result chats_delete_all(commands::Call&) {
    auto folder = chats_dir();
    // The loop walks a finished list, not the folder, so removing files does not disturb it. Files
    // that do not read as chats are not in the list and stay.
    for (const auto& s : list_saved_chats(folder))
        (void)delete_chat_file(folder, s.id);
    return commands::Output::null();
}

commands::Result chat_reset(commands::Call& call) {
    auto chat = call.state<Chat>("chat");
    (void)save_unsaved(*chat);  // the conversation that is replaced, if it could not be saved
    chat->reset();
    // Set after the reset has raised the generation, so an answer still arriving from the old
    // conversation is not saved into the new one.
    STOP_REQUESTED.store(true, std::memory_order_release);
    ChatSettings copy = settings_copy(call.app());
    // The restart runs on a detached thread so the command returns at once. The thread owns its
    // copies of the application handle and settings, since `call` may be gone before it ends.
    if (copy.chat_provider == "claude-code")
        std::thread([app = call.app(), copy = std::move(copy)] { stop_and_rewarm_claude_code(app, copy); }).detach();
    return commands::Output::null();
}

// Unlike chat_reset, this keeps the conversation and its generation, so the turn under way can
// still be saved.
commands::Result chat_stop(commands::Call& call) {
    // Raised on the calling thread before the background work starts, so the request to stop does
    // not wait for a thread to be scheduled.
    STOP_REQUESTED.store(true, std::memory_order_release);
    ChatSettings copy = settings_copy(call.app());
    std::thread([app = call.app(), copy = std::move(copy)] {
        // The agent is stopped whatever the provider; only "claude-code" also has something to
        // restart afterwards.
        agent::stop(app);
        if (copy.chat_provider == "claude-code")
            stop_and_rewarm_claude_code(app, copy);
    }).detach();
    return commands::Output::null();
}

}  // namespace pimu::chat
