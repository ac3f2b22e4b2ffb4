/*
 * Keeps a list of facts in one JSON file that is read whole, changed in memory and written back
 * whole. read_memory sorts what it finds into entries, an unusable file or a failed read, and the
 * two loaders decide what follows from that. A change holds the mutex while it calls
 * load_memory_locked, alters the list and calls save_memory, as remember_entry does. load_memory
 * may lock the same mutex itself, and a std::mutex can't be locked twice by one thread.
 */
#include "agent/memory.hpp"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace pimu::agent::memory {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Accepts two shapes: an object with the four named fields, or an array of exactly four strings in
// the order category, text, date, source. A missing or non-string field rejects the entry; other
// keys in an object are ignored.
std::optional<Entry> entry_from(const Json& v) {
    auto text_at = [](const Json& j) -> std::optional<std::string> {
        if (!j.is_string())
            return std::nullopt;
        return j.get<std::string>();
    };
    Entry e;
    if (v.is_object()) {
        for (auto [key, field] : {std::pair{"category", &e.category}, std::pair{"text", &e.text},
                                  std::pair{"date", &e.date}, std::pair{"source", &e.source}}) {
            auto it = v.find(key);
            if (it == v.end())
                return std::nullopt;
            auto t = text_at(*it);
            if (!t)
                return std::nullopt;
            *field = std::move(*t);
        }
        return e;
    }
    if (v.is_array() && v.size() == 4) {
        std::string* fields[] = {&e.category, &e.text, &e.date, &e.source};
        for (std::size_t i = 0; i < 4; ++i) {
            auto t = text_at(v[i]);
            if (!t)
                return std::nullopt;
            *fields[i] = std::move(*t);
        }
        return e;
    }
    return std::nullopt;
}

// One bad entry rejects the whole list, so the file is treated as unusable instead of losing that
// entry unnoticed at the next save. An empty array is a valid, empty list.
std::optional<std::vector<Entry>> as_entries(const Json& doc) {
    if (!doc.is_array())
        return std::nullopt;
    std::vector<Entry> out;
    for (const auto& v : doc) {
        auto e = entry_from(v);
        if (!e)
            return std::nullopt;
        out.push_back(std::move(*e));
    }
    return out;
}

// Plain texts carry no date, so each gets the day of this read. The date is not stored until a
// change saves the list, which writes it in the object shape.
std::optional<std::vector<Entry>> as_old_texts(const Json& doc) {
    if (!doc.is_array())
        return std::nullopt;
    std::vector<Entry> out;
    std::string date = today();
    for (const auto& v : doc) {
        if (!v.is_string())
            return std::nullopt;
        out.push_back({"Notes", v.get<std::string>(), date, std::string(user_source)});
    }
    return out;
}

// Moves an unreadable memory.json out of the way of the next save: to memory.json.bad, and while
// that is taken under a stamped name beside it.
void set_aside(const fs::path& path) {
    fs::path bad = path;
    bad += ".bad";
    // RENAME_NOREPLACE makes the rename fail with EEXIST when the name is taken; a plain rename
    // would replace the copy kept earlier. Only that error leads on to the stamped name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
        append_log("memory: unreadable file kept as memory.json.bad");
        return;
    }
    if (errno != EEXIST)
        return;
    if (auto aside = keep_aside(path, "bad", local_time_now()))
        append_log("memory: unreadable file kept as " + aside->filename().string());
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded. Bytes of other characters must match exactly, so "É" and "é"
        // count as different.
        auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string_view>& categories() {
    static const std::vector<std::string_view> names = {"Instructions", "Identity",    "Career",
                                                        "Projects",     "Preferences", "Notes"};
    return names;
}

fs::path memory_path() {
    return data_dir() / "memory.json";
}

std::mutex& memory_lock() {
    static std::mutex lock;
    return lock;
}

std::string today() {
    auto t = local_time_now();
    // Zero padding makes byte order equal date order, which the sort in prompt_block relies on.
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

namespace {

// What memory.json holds now: its entries, or that it is there and unusable (moved aside by the
// caller under the lock), or why it could not be read at all (left where it is).
struct Loaded {
    std::vector<Entry> entries;
    bool unusable = false;
    std::optional<std::string> failure;
};

Loaded read_memory(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        // Also missing: a folder on the way that is a file, where no memory.json can be.
        std::error_code ec;
        if (bytes.error().missing || fs::symlink_status(path, ec).type() == fs::file_type::not_found)
            return {};
        return {{}, false, bytes.error().message};
    }
    // Bytes that are not UTF-8 may still hold facts: the next save would write over them.
    if (!text::valid_utf8(*bytes))
        return {{}, true, std::nullopt};
    // A blank file counts as an empty memory, so it is not moved aside.
    if (text::trim(*bytes).empty())
        return {};
    // A key given twice makes the file unreadable, as a missing one does.
    auto doc = json::parse(*bytes, {.duplicates = json::DuplicateKeys::Reject});
    if (doc) {
        if (auto entries = as_entries(*doc))
            return {std::move(*entries), false, std::nullopt};
        if (auto old = as_old_texts(*doc))
            return {std::move(*old), false, std::nullopt};
    }
    // Reached both when parsing failed and when the JSON has neither known shape.
    return {{}, true, std::nullopt};
}

}  // namespace

std::vector<Entry> load_memory() {
    fs::path path = memory_path();
    Loaded loaded = read_memory(path);
    if (loaded.unusable) {
        // A change may have set this file aside and saved a good one since it was read: only a
        // file that is still unusable under the lock goes aside.
        std::lock_guard lock(memory_lock());
        if (read_memory(path).unusable)
            set_aside(path);
    }
    // These are the entries of the first read; the second read only decides whether the file is
    // moved.
    return std::move(loaded.entries);
}

std::expected<std::vector<Entry>, std::string> load_memory_locked() {
    fs::path path = memory_path();
    Loaded loaded = read_memory(path);
    if (loaded.failure)
        return std::unexpected(std::move(*loaded.failure));
    // After the move the caller goes on with an empty list, and its save creates a new file.
    if (loaded.unusable)
        set_aside(path);
    return std::move(loaded.entries);
}

std::expected<void, std::string> save_memory(const std::vector<Entry>& entries) {
    // The model is told the system's own words, so the folder is created here first.
    std::error_code ec;
    fs::create_directories(data_dir(), ec);
    if (ec)
        return std::unexpected(ec.message());
    if (auto made = ensure_private_dir(data_dir()); !made)
        return std::unexpected(made.error());
    Json list = Json::array();
    for (const auto& e : entries) {
        Json o = Json::object();
        o["category"] = e.category;
        o["text"] = e.text;
        o["date"] = e.date;
        o["source"] = e.source;
        list.push_back(std::move(o));
    }
    return write_file_atomic(memory_path(), json::dump_pretty(list));
}

// Looks for parts of words, and the first group that matches wins, so the order of the tests
// matters: "homework project" contains "work" and becomes Career before "project" is tried.
std::string normalize_category(std::string_view word) {
    std::string w = text::lower(word);
    auto has = [&](std::initializer_list<std::string_view> parts) {
        return std::any_of(parts.begin(), parts.end(),
                           [&](std::string_view p) { return w.find(p) != std::string::npos; });
    };
    if (has({"instruction", "rule"}))
        return "Instructions";
    if (has({"identity", "about me", "personal"}))
        return "Identity";
    if (has({"career", "work", "job"}))
        return "Career";
    if (has({"project"}))
        return "Projects";
    if (has({"preference", "taste", "like"}))
        return "Preferences";
    return "Notes";
}

std::string category_for(std::string_view word) {
    const auto& names = categories();
    // The exact comparison respects case; "career" fails it and still comes out as "Career"
    // through normalize_category.
    return std::find(names.begin(), names.end(), word) != names.end() ? std::string(word) : normalize_category(word);
}

std::optional<Entry> add_entry(std::vector<Entry>& memory, Entry entry) {
    // Trimming comes before the cut, so leading blanks don't use up the limit.
    entry.text = std::string(text::prefix(text::trim(entry.text), max_text_chars));
    if (entry.text.empty())
        return std::nullopt;
    // Compares against the trimmed and cut text. A repeated fact moves to the end with its new
    // date, category and source, and because the old one goes first, repeating a fact in a full
    // list pushes no other entry out.
    std::erase_if(memory, [&](const Entry& e) { return ascii_case_equal(e.text, entry.text); });
    memory.push_back(entry);
    // At 1000 entries a new fact makes 1001, and the note nearest the front is erased, or the
    // first entry when there are no notes. The loop also shortens a file that was already over the
    // limit.
    while (memory.size() > max_entries) {
        auto note = std::find_if(memory.begin(), memory.end(), [](const Entry& e) { return e.category == "Notes"; });
        memory.erase(note != memory.end() ? note : memory.begin());
    }
    return entry;
}

ToolResult remember_entry(std::string_view category, std::string_view fact, std::string_view source) {
    // Held until the function returns, so no other change under this lock can save between the
    // load and the save here and be overwritten.
    std::lock_guard lock(memory_lock());
    auto loaded = load_memory_locked();
    if (!loaded)
        return ToolResult::fail(loaded.error());
    auto& memory = *loaded;
    auto stored = add_entry(memory, {category_for(category), std::string(fact), today(), std::string(source)});
    if (!stored)
        return ToolResult::fail("Nothing to remember.");
    if (auto saved = save_memory(memory); !saved)
        return ToolResult::fail(saved.error());
    // Reports the text as stored, after trimming and cutting, not the fact as passed in.
    return ToolResult::ok("Remembered: " + stored->text);
}

std::string prompt_block(const std::vector<Entry>& entries) {
    std::string out;
    for (auto name : categories()) {
        std::vector<const Entry*> group;
        for (const auto& e : entries)
            if (e.category == name)
                group.push_back(&e);
        if (group.empty())
            continue;
        // The stable sort keeps file order among entries of the same date.
        std::stable_sort(group.begin(), group.end(), [](const Entry* a, const Entry* b) { return a->date < b->date; });
        out += fmt::format("## {}\n", name);
        for (const auto* e : group)
            out += fmt::format("[{}] - {}\n", e->date, e->text);
        out += "\n";
    }
    // Removes the blank line after the last section; with no sections the result is empty.
    return std::string(text::trim(out));
}

}  // namespace pimu::agent::memory
