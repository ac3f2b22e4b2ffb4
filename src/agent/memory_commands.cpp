/*
 * Carries out the settings page's memory calls in two layers: the command bodies unpack arguments
 * and wrap results, while remember_text, delete_at, clear_all and import_text do the work on the
 * stored list. Failures travel up as error text through std::expected. The memory lock is not
 * recursive, so the functions that hold it here load with load_memory_locked, while listing and
 * export call load_memory without it.
 */
#include "agent/memory_commands.hpp"

#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agent/memory_import.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace pimu::agent::memory {

namespace {

Json list_json(const std::vector<Entry>& entries) {
    // An explicit array makes an empty memory come out as [], where a default value would be null.
    Json list = Json::array();
    for (const auto& e : entries)
        list.push_back(entry_json(e));
    return list;
}

commands::Result done(std::expected<void, std::string> r) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    return commands::Output::null();
}

}  // namespace

Json entry_json(const Entry& entry) {
    Json o = Json::object();
    o["category"] = entry.category;
    o["text"] = entry.text;
    o["date"] = entry.date;
    o["source"] = entry.source;
    return o;
}

std::expected<std::string, std::string> remember_text(std::string_view input) {
    auto fact = text::prefix(text::trim(input), max_remember_chars);
    // remember_entry takes the memory lock itself, so holding it here would deadlock.
    auto stored = remember_entry("Notes", fact, user_source);
    if (stored.error)
        return std::unexpected(std::move(stored.text));
    return std::move(stored.text);
}

std::expected<void, std::string> delete_at(std::uint64_t index) {
    std::lock_guard lock(memory_lock());
    auto loaded = load_memory_locked();
    if (!loaded)
        return std::unexpected(loaded.error());
    auto& memory = *loaded;
    if (index < memory.size())
        memory.erase(memory.begin() + static_cast<std::ptrdiff_t>(index));
    return save_memory(memory);
}

std::expected<void, std::string> clear_all() {
    // The old entries do not matter, so nothing is loaded, but the lock is still needed: a change
    // already under way could otherwise save its older list after this one and bring the entries
    // back.
    std::lock_guard lock(memory_lock());
    return save_memory({});
}

std::expected<std::size_t, std::string> import_text(std::string_view input, std::string_view source) {
    // Parsing touches no shared state, so it runs before the lock is taken.
    auto parsed = parse_import(input, source);
    std::lock_guard lock(memory_lock());
    auto loaded = load_memory_locked();
    if (!loaded)
        return std::unexpected(loaded.error());
    auto& memory = *loaded;
    // Built once: a line repeated within the same text replaces its earlier copy and counts again.
    std::unordered_set<std::string> stored;
    for (const auto& e : memory)
        stored.insert(text::lower(e.text));
    std::size_t added = 0;
    for (auto& entry : parsed) {
        // add_entry would replace a stored entry of the same text, and with it the date and
        // source; skipping keeps the original. "Likes Tea" is skipped when "likes tea" is stored.
        if (stored.contains(text::lower(text::trim(entry.text))))
            continue;
        if (add_entry(memory, std::move(entry)))
            ++added;
    }
    if (auto saved = save_memory(memory); !saved)
        return std::unexpected(saved.error());
    return added;
}

commands::Result memory_list(commands::Call&) {
    return commands::Output::json(list_json(load_memory()));
}

commands::Result memory_remember(commands::Call& call) {
    auto stored = remember_text(call.text("text"));
    if (!stored) {
        append_log("memory: could not remember: " + stored.error());
        return std::unexpected(std::move(stored.error()));
    }
    return commands::Output::json(*stored);
}

commands::Result memory_delete(commands::Call& call) {
    std::int64_t index = call.integer("index");
    // Checked before the cast: -1 would become 18446744073709551615, which delete_at would take as
    // past the end and report as success.
    if (index < 0)
        return std::unexpected("invalid value: integer `" + std::to_string(index) + "`, expected a position");
    return done(delete_at(static_cast<std::uint64_t>(index)));
}

commands::Result memory_clear(commands::Call&) {
    return done(clear_all());
}

commands::Result memory_export(commands::Call&) {
    return commands::Output::json(prompt_block(load_memory()));
}

commands::Result memory_import_preview(commands::Call& call) {
    return commands::Output::json(list_json(parse_import(call.text("text"), call.text("source"))));
}

commands::Result memory_import(commands::Call& call) {
    auto added = import_text(call.text("text"), call.text("source"));
    if (!added)
        return std::unexpected(std::move(added.error()));
    return commands::Output::json(*added);
}

}  // namespace pimu::agent::memory
