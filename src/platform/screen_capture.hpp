// Pictures of the screen: the main monitor's pixels for the model, and PNG files for the user.
// The Linux desktop reads them from the X server (platform/linux/x11_capture), on wlroots through
// its screencopy protocol (platform/linux/wlr_capture). Every call blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pimu::platform {

// Pixels row by row from the top, three bytes (red, green, blue) each.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

enum class CaptureArea {
    Screen,     // the whole screen
    Window,     // the active window
    Selection,  // a rectangle the user drags
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The primary monitor as it looks now.
    [[nodiscard]] virtual std::expected<Image, std::string> main_monitor() = 0;
    // Writes a PNG of the area to `file`. A selection the user cancels writes nothing and still
    // answers success: the caller looks for the file.
    [[nodiscard]] virtual std::expected<void, std::string> save_png(CaptureArea area,
                                                                    const std::filesystem::path& file) = 0;
};

}  // namespace pimu::platform
