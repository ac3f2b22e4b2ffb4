// The two screen tools: see_screen, the main monitor for the model (a JPEG of at most 1280 pixels
// on its longer side, quality 70, in Base64, never written to a file), and take_screenshot, a PNG
// for the user in the screenshot folder they chose in the settings (the whole screen, the active
// window or an area they drag).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "platform/screen_capture.hpp"

namespace pimu::agent::mac {

// Paths of folders found by name: those holding "/Library/" or "/." left out, the rest ordered
// by their number of "/" (fewest first, ties in the order found).
[[nodiscard]] std::vector<std::string> keep_visible_paths(const std::vector<std::string>& paths);

// Folders under `home` whose name is `name` (ASCII case ignored), in walk order; hidden folders
// are not entered.
[[nodiscard]] std::vector<std::string> find_folders(const std::filesystem::path& home, std::string_view name);

// The folder a name means: one of the six known ones, "~/…", an absolute path, or a folder of
// that name found in home (else a new one on the Desktop). It must lie inside home once links
// are followed: "Pimu saves screenshots inside your home folder only." otherwise.
[[nodiscard]] std::expected<std::filesystem::path, std::string> screenshot_folder(std::string_view name,
                                                                                  const std::filesystem::path& home);

// "Desktop", "Work/Shots", or "your home folder" for home itself.
[[nodiscard]] std::string place_in_home(const std::filesystem::path& folder, const std::filesystem::path& home);

struct ScreenshotRequest {
    std::string_view area;     // "selection", "window", else the whole screen
    std::string_view folder;   // the tool's argument, may be empty
    std::string_view setting;  // the screenshotDir setting
    std::optional<std::filesystem::path> home;
    std::string stamp;  // "2026-12-13 at 10.20.15"
};

// Saves "Pimu Screenshot {stamp}.png" into the folder the setting names (the Desktop when it names
// none), creating that folder alone, and answers "Saved to {}.". A folder named in the call that
// is another one is not written to: the answer then says where screenshots go.
[[nodiscard]] ToolResult take_screenshot(platform::ScreenCapture& capture, const ScreenshotRequest& request);

// The local time as a screenshot's name carries it.
[[nodiscard]] std::string screenshot_stamp();

// The Base64 JPEG of the main monitor.
[[nodiscard]] std::expected<std::string, std::string> see_screen(platform::ScreenCapture& capture);

}  // namespace pimu::agent::mac
