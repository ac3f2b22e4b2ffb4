// The user memory as the chat's system prompt reads it. The memory store (memory.json, its repair
// rules, remembering and forgetting) belongs to the agent subsystem and is not built yet: until it
// is, load_memory() answers no entries, so prompts carry no memory text.
#pragma once

#include <string>
#include <vector>

namespace pimu::agent::memory {

struct Entry {
    std::string category;  // Instructions, Identity, Career, Projects, Preferences, Notes, or another text
    std::string text;
    std::string date;  // compared as bytes; newer dates compare larger
};

// The entries in file order; never fails its caller.
[[nodiscard]] std::vector<Entry> load_memory();

}  // namespace pimu::agent::memory
