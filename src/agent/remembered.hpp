// What an "Always" answer may cover. A card offers "Always" only where the tool's name says what
// a later call will do: not for the tools whose argument is the whole action (typing, keys,
// clicking, opening an address or a file, writing notes, events or the clipboard), and never for a
// call that reaches a protected place: Pimu's data folder, ~/.ssh, ~/.gnupg or the keyrings. No
// remembered answer covers such a call either, whatever agent-always.json holds.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"

namespace pimu::agent {

// Whether `path` is `folder` or lies below it, compared component by component.
[[nodiscard]] bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The protected places as they are now, links followed: the data folder, ~/.ssh, ~/.gnupg and the
// keyring folders (GNOME's and KDE's, under both the data home and ~/.local/share).
[[nodiscard]] std::vector<std::filesystem::path> protected_places();

// Whether any text in the arguments, read as a path, reaches a protected place: lies inside one,
// or is a folder that holds one (a search or a listing there would read it). Relative texts count
// from `base`, "~" and "~/…" from the home folder, "file://" addresses as their path, and a pattern
// as the folder before its first wildcard. The inbox of dropped files is not protected.
[[nodiscard]] bool reaches_protected_place(const Json& args, const std::filesystem::path& base);

// Whether a card for this tool may offer "Always" at all. The agent's level 1 tools offer it
// except those whose argument is the whole action; level 2 tools and the permission prompts never
// do. Of Claude Code's own tools only those that read or search offer it.
[[nodiscard]] bool tool_offers_always(std::string_view tool);

// Whether a coding agent's permission card may offer "Always": not for the tools that write their
// arguments' text into a file (Edit, Write, MultiEdit, NotebookEdit).
[[nodiscard]] bool hook_tool_offers_always(std::string_view tool);

// The card offers "Always" and a remembered "Always" answers this call: the tool offers it and
// the call reaches no protected place.
[[nodiscard]] bool always_covers(std::string_view tool, const Json& args, const std::filesystem::path& base);

}  // namespace pimu::agent
