// Installing the hook program: the coding agents run the copy in the data folder's "bin" folder,
// so it is kept equal to the one shipped beside Pimu.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace pimu::hook_install {

// The first candidate for which the file system reports an entry (links followed).
[[nodiscard]] std::optional<std::filesystem::path> find_hook_helper(
    const std::vector<std::filesystem::path>& candidates);

// The places the shipped hook program is looked for, in order: the resource folder (when there is
// one), then beside the running program (a build), then where the installed package keeps it
// ("../lib/pimu" from /usr/bin), then the program's "../release" and "_up_/target/release" folders.
[[nodiscard]] std::vector<std::filesystem::path> candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                            const std::optional<std::filesystem::path>& executable);

// Copies the shipped hook program over `destination` when their bytes differ. Writes its own log
// lines; never fails start-up.
void install(const std::vector<std::filesystem::path>& candidates, const std::filesystem::path& destination);

// The running program's path, from /proc/self/exe.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

}  // namespace pimu::hook_install
