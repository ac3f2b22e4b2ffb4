// The settings window's commands on the user memory: list, remember one fact, delete one by its
// position, clear, export as Markdown, and import pasted text (with a preview that saves nothing).
// The changes hold the memory lock across their load, change and save; the reads take none.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/memory.hpp"
#include "pages/commands.hpp"

namespace pimu::agent::memory {

// {"category", "text", "date", "source"} in this order.
[[nodiscard]] Json entry_json(const Entry& entry);

// Trims, keeps the first 600 characters and remembers it as a note: "Remembered: <text>".
[[nodiscard]] std::expected<std::string, std::string> remember_text(std::string_view text);
// Removes the entry at `index` when there is one; saves in every case.
[[nodiscard]] std::expected<void, std::string> delete_at(std::uint64_t index);
[[nodiscard]] std::expected<void, std::string> clear_all();
// Adds the parsed entries whose text is not stored yet; saves in every case. The number added.
[[nodiscard]] std::expected<std::size_t, std::string> import_text(std::string_view text, std::string_view source);

inline constexpr std::size_t max_remember_chars = 600;

// Bodies.
commands::Result memory_list(commands::Call& call);
commands::Result memory_remember(commands::Call& call);
commands::Result memory_delete(commands::Call& call);
commands::Result memory_clear(commands::Call& call);
commands::Result memory_export(commands::Call& call);
commands::Result memory_import_preview(commands::Call& call);
commands::Result memory_import(commands::Call& call);

}  // namespace pimu::agent::memory
