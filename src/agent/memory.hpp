// The user memory: short facts about the user kept in memory.json in the data folder, oldest first.
// The chat's system prompt and its memory tools read it; the settings page lists and edits it.
//
// Every operation loads the file afresh and every change saves it whole. Changes (remember, forget,
// clear, delete, import) hold memory_lock() across their load, change and save; plain reads take it
// only to move an unusable file aside.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"

namespace pimu::agent::memory {

// Who wrote an entry: the user (told to Pimu, or confirmed on a card), a model through its
// `remember` tool, or the service an import came from.
inline constexpr std::string_view user_source = "you";
inline constexpr std::string_view model_source = "model";

struct Entry {
    std::string category;  // Instructions, Identity, Career, Projects, Preferences, Notes (or a hand-written text)
    std::string text;
    std::string date;  // "YYYY-MM-DD" (compared as bytes), or what an imported line carried
    std::string source = std::string(user_source);
    bool operator==(const Entry&) const = default;

    // An instruction the model wrote itself is no standing instruction: it is kept and shown as
    // what it is, but never followed as the user's rule.
    [[nodiscard]] bool is_standing_instruction() const { return category == "Instructions" && source != model_source; }
};

inline constexpr std::size_t max_entries = 1000;
inline constexpr std::size_t max_text_chars = 1000;

// The six categories in their fixed order.
[[nodiscard]] const std::vector<std::string_view>& categories();

[[nodiscard]] std::filesystem::path memory_path();
[[nodiscard]] std::mutex& memory_lock();

// The entries in file order, for a plain read (without the lock; never call it holding it). A
// file that cannot be read now (too many open files, no permission) reads as empty and stays where
// it is. A file that was read but is not UTF-8, or is neither a list of entries nor the old list of
// texts, reads as empty and is moved aside under the lock, when it is still unusable there: to
// memory.json.bad the first time, and to a time-stamped memory.json.bad-YYYYMMDD-HHMMSS name while
// that one is still there, so that the next save never writes over a file the user may want back.
// The log says where it went.
[[nodiscard]] std::vector<Entry> load_memory();
// The same for a change, with memory_lock() held: a file that cannot be read is an error (the
// system's text), so that no save writes over what could not be read.
[[nodiscard]] std::expected<std::vector<Entry>, std::string> load_memory_locked();
// Writes the whole list; the error is the system's text ("Not a directory").
[[nodiscard]] std::expected<void, std::string> save_memory(const std::vector<Entry>& entries);

// Maps a free word onto one of the six categories.
[[nodiscard]] std::string normalize_category(std::string_view word);
// The category a remembered fact goes under: one of the six named exactly, else the word mapped.
[[nodiscard]] std::string category_for(std::string_view word);
// Trims and cuts the text, drops entries with the same text (ASCII case aside), appends, and keeps
// the list within max_entries (notes go first). The entry as stored, or none for an empty text.
std::optional<Entry> add_entry(std::vector<Entry>& memory, Entry entry);
// Remembers one fact under the memory lock, marked with its source: "Remembered: <text>", or an error.
[[nodiscard]] ToolResult remember_entry(std::string_view category, std::string_view text, std::string_view source);
// The memory as Markdown, one "## Category" section per category in the fixed order, dates ascending.
[[nodiscard]] std::string prompt_block(const std::vector<Entry>& entries);
// Today's local date, "YYYY-MM-DD".
[[nodiscard]] std::string today();

}  // namespace pimu::agent::memory
