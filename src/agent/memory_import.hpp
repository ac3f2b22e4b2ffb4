// Reading free Markdown into memory entries: an export of this memory, or what another assistant
// wrote about the user. Headings choose the category, list lines become facts, a leading date in
// square brackets is carried over, plain prose is left out.
#pragma once

#include <string_view>
#include <vector>

#include "agent/memory.hpp"

namespace pimu::agent::memory {

// The entries in text order, each with `source` unchanged; never fails, may be empty. Lines split
// at LF (a CR before it dropped); the category starts as "Notes".
[[nodiscard]] std::vector<Entry> parse_import(std::string_view text, std::string_view source);

}  // namespace pimu::agent::memory
