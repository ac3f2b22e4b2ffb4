/*
 * Takes pictures of the screen by running grim as a helper program. For the main monitor, grim
 * sends a PNG to its standard output and decode_png unpacks it to RGB in memory; for save_png,
 * grim writes the file itself and no pixels pass through here. sway is asked only for what goes on
 * the command line: an output's name or a window's rectangle. Capture keeps no state between
 * calls.
 */
#include "platform/linux/wlr_capture.hpp"

#include <png.h>

#include <cmath>

#include <fmt/format.h>

#include "platform/linux/helper_program.hpp"
#include "platform/linux/sway_ipc.hpp"

namespace pimu::platform::wlr {

namespace {

using linux_desktop::Helper;
using linux_desktop::HelperOutput;
using linux_desktop::run_helper;

constexpr std::chrono::seconds kShotLimit{20};
// The user's drag of an area may take a while.
constexpr std::chrono::seconds kSelectionLimit{120};
// A 4K output's PNG at grim's fastest compression stays well under this.
constexpr std::size_t kPictureBytes = 96 << 20;

// Uses libpng's simplified API: the first call reads the header and fills in width and height, and
// the format set after it makes the second call convert whatever the PNG holds to RGB.
std::expected<Image, std::string> decode_png(const std::string& bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return std::unexpected(fmt::format("grim's picture can't be read: {}", png.message));
    png.format = PNG_FORMAT_RGB;
    Image image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    // The size follows from the format, so the format must be set first: 1920x1080 at 3 bytes a
    // pixel gives 6,220,800 bytes, with no padding between rows.
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return std::unexpected("grim's picture can't be read: " + why);
    }
    return image;
}

// sway's focused output, else its first; none elsewhere (grim then takes every output).
std::optional<std::string> main_output() {
    if (!sway::reachable())
        return std::nullopt;
    auto list = sway::outputs();
    if (!list || list->empty())
        return std::nullopt;
    for (const auto& o : *list)
        if (o.focused)
            return o.name;
    return list->front().name;
}

// Each number is rounded on its own: x 10.5, y 0, w 800.4, h 600 become "11,0 800x600".
std::string geometry(const Rect& r) {
    return fmt::format("{},{} {}x{}", std::lround(r.x), std::lround(r.y), std::lround(r.w), std::lround(r.h));
}

class Capture final : public ScreenCapture {
public:
    std::expected<Image, std::string> main_monitor() override {
        std::vector<std::string> argv{"grim", "-t", "png", "-l", "1"};
        if (auto name = main_output())
            argv.insert(argv.end(), {"-o", *name});
        // "-" names standard output as the target, which is why the helper is asked for bytes.
        argv.push_back("-");
        Helper h = run_helper(argv, kShotLimit, HelperOutput::Bytes, kPictureBytes);
        if (!h.ok)
            return std::unexpected(h.why);
        return decode_png(h.out);
    }

    std::expected<void, std::string> save_png(CaptureArea area, const std::filesystem::path& file) override {
        std::vector<std::string> argv{"grim"};
        if (area == CaptureArea::Window) {
            auto rect = front_window();
            if (!rect)
                return std::unexpected(rect.error());
            argv.insert(argv.end(), {"-g", geometry(*rect)});
        } else if (area == CaptureArea::Selection) {
            // slurp: the user drags a rectangle; Escape cancels, and nothing is written.
            Helper picked = run_helper({"slurp"}, kSelectionLimit);
            // Every slurp result that is not ok counts as a cancel, so success here does not mean
            // that the file exists.
            if (!picked.ok)
                return {};
            // slurp prints its rectangle in the form grim's -g takes, so it goes on unparsed.
            argv.insert(argv.end(), {"-g", picked.out});
        }
        argv.push_back(file.string());
        Helper h = run_helper(argv, kShotLimit);
        if (!h.ok)
            return std::unexpected(h.why);
        return {};
    }

private:
    static std::expected<Rect, std::string> front_window() {
        if (!sway::reachable())
            return std::unexpected("This desktop does not say where its windows are: take the whole screen instead.");
        auto all = sway::views();
        if (!all)
            return std::unexpected(all.error());
        for (const auto& v : *all)
            if (v.focused)
                return v.rect;
        return std::unexpected("No window is in front.");
    }
};

}  // namespace

std::shared_ptr<ScreenCapture> make_screen_capture() {
    return std::make_shared<Capture>();
}

}  // namespace pimu::platform::wlr
