// The file tools: finding files by name in the user's Desktop, Documents and Downloads, and
// opening a folder or a file of the home folder with the desktop's opener.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "platform/computer.hpp"

namespace pimu::agent::mac {

struct FindLimits {
    std::size_t per_folder = 15;
    // Entries looked at in each folder before the walk gives up: a huge tree answers what it
    // found so far instead of keeping the tool call waiting.
    std::size_t visits_per_folder = 40000;
};

// Up to `per_folder` paths under `folder` whose file name holds `query` (case ignored), shallow
// ones first; hidden entries are skipped and links to folders are not followed.
[[nodiscard]] std::vector<std::string> find_in_folder(const std::filesystem::path& folder, std::string_view query,
                                                      const FindLimits& limits = {});

// "Find what?", the paths (Desktop's first), or "No file named like “{}” in Desktop, Documents
// or Downloads." as a success.
[[nodiscard]] ToolResult find_files(std::string_view query, const FindLimits& limits = {});

// One of the user's folders by its lower-cased name ("desktop", "photos", "home"...).
[[nodiscard]] ToolResult open_folder(platform::Computer& computer, std::string_view folder);

// A file or folder inside the home folder (whole components, after links are resolved). Desktop
// entries and executable files are refused: the opener would run them.
[[nodiscard]] ToolResult open_file(platform::Computer& computer, std::string_view path);

}  // namespace pimu::agent::mac
