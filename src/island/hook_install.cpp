/*
 * Keeps the installed hook program equal to the shipped one by comparing bytes, not versions or
 * dates. candidates() lists where the shipped program may lie, find_hook_helper() takes the first
 * that exists, and install() copies it to the destination. The order of the list thus decides
 * which copy wins when several exist.
 */
#include "island/hook_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/sys.hpp"

namespace fs = std::filesystem;

namespace pimu::hook_install {

namespace {

constexpr std::string_view program_name = "pimu-hook";
// Where the installed package keeps it, seen from the folder of the installed pimu
// (cmake/package.cmake installs both).
constexpr std::string_view packaged_folder = PIMU_HOOK_FROM_BIN;

}  // namespace

std::optional<fs::path> find_hook_helper(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        // The error_code overload makes an entry that cannot be examined count as absent, so the
        // search goes on instead of throwing.
        std::error_code ec;
        if (fs::exists(c, ec))
            return c;
    }
    return std::nullopt;
}

std::vector<fs::path> candidates(const std::optional<fs::path>& resource_dir,
                                 const std::optional<fs::path>& executable) {
    std::vector<fs::path> out;
    if (resource_dir)
        out.push_back(*resource_dir / program_name);
    if (executable && executable->has_parent_path()) {
        auto e = executable->parent_path();
        out.push_back(e / program_name);
        out.push_back(e / packaged_folder / program_name);
        out.push_back(e / "../release" / program_name);
        out.push_back(e / "_up_/target/release" / program_name);
    }
    return out;
}

void install(const std::vector<fs::path>& candidates, const fs::path& destination) {
    if (destination.has_parent_path()) {
        std::error_code ec;
        // create_directories would make a missing data folder with default permissions when the
        // destination lies inside it, so that folder is ensured first.
        if (!ensure_private_dir(data_dir()))
            return;
        fs::create_directories(destination.parent_path(), ec);
        if (ec)
            return;
    }
    auto source = find_hook_helper(candidates);
    if (!source) {
        std::string looked;
        for (const auto& c : candidates)
            looked += (looked.empty() ? "" : ", ") + c.string();
        append_log(fmt::format("{} not found — Claude Code hooks cannot work. Looked in: {}", program_name, looked));
        return;
    }
    auto shipped = read_file(*source, std::string::npos, Links::Follow);  // the shipped program
    auto installed = read_file(destination);
    // A destination that cannot be read, as on a first installation, fails this comparison and
    // leads to the write below.
    if (shipped && installed && *shipped == *installed)
        return;

    if (!shipped) {
        append_log(fmt::format("could not install {}: {}", program_name, shipped.error().message));
        return;
    }
    // The mode carries the execute bits, without which the agents could not start the copy.
    if (auto done = write_file_atomic(destination, *shipped, {.mode = 0755, .temp_prefix = "", .temp_tag = ".new-"});
        !done)
        append_log(fmt::format("could not install {}: {}", program_name, done.error()));
}

std::optional<fs::path> current_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return p;
}

}  // namespace pimu::hook_install
