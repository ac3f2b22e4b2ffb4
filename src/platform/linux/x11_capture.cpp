/*
 * Copies pixels from the X root window and hands them back as packed RGB or writes them to a PNG.
 * Whole-screen, monitor and window pictures differ only in the rectangle given to grab, which
 * opens its own connection, clips the rectangle to the screen and converts the pixels by the
 * shifts layout_of found. A dragged area bypasses all of this: ImageMagick's import does the
 * asking, the grabbing and the writing.
 */
#include "platform/linux/x11_capture.hpp"

#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/procs.hpp"
#include "platform/linux/ewmh_window_placer.hpp"
#include "platform/linux/x11_monitors.hpp"

namespace pimu::platform::x11 {

namespace {

using namespace std::chrono_literals;

// How long the user may take to drag an area.
constexpr auto kSelectionLimit = std::chrono::seconds(600);

// The root visual's masks, when they are 8 bits per colour.
struct Layout {
    int red_shift = 16, green_shift = 8, blue_shift = 0;
};

// Searches every depth's visuals for the root window's own, and gives nothing when a colour there
// isn't exactly 8 bits wide.
std::optional<Layout> layout_of(const xcb_screen_t* screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual)
                continue;
            // __builtin_ctz is undefined for 0, hence the test; an empty mask then fails the 0xff
            // comparison. Mask 0xff00 gives shift 8 and passes, while a 10-bit mask such as
            // 0x3ff00000 shifts down to 0x3ff and is refused.
            auto shift = [](std::uint32_t mask) { return mask ? __builtin_ctz(mask) : 0; };
            if (v.data->red_mask >> shift(v.data->red_mask) != 0xff ||
                v.data->green_mask >> shift(v.data->green_mask) != 0xff ||
                v.data->blue_mask >> shift(v.data->blue_mask) != 0xff)
                return std::nullopt;
            return Layout{shift(v.data->red_mask), shift(v.data->green_mask), shift(v.data->blue_mask)};
        }
    return std::nullopt;
}

// The root window's pixels in `area`, cut to the screen.
std::expected<Image, std::string> grab(Rect area) {
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    auto close = [&] { xcb_disconnect(conn); };
    // xcb_connect returns an object even when it fails, and that object must be disconnected too.
    if (xcb_connection_has_error(conn)) {
        close();
        return std::unexpected("The display can't be reached.");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // The display name picks the screen; its number is an index into the roots list, which can
    // only be walked.
    for (int i = 0; i < screen_number && it.rem; ++i)
        xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;
    auto layout = screen ? layout_of(screen) : std::nullopt;
    if (!layout || screen->root_depth < 24) {
        close();
        return std::unexpected("Couldn't take the screenshot.");
    }
    // A window hanging off the left edge, x -50 and w 800, is cut to the columns 0 to 750. The
    // clipping matters because the X server refuses a request that reaches outside the root
    // window.
    int x = std::max(0, static_cast<int>(area.x)), y = std::max(0, static_cast<int>(area.y));
    int right = std::min<int>(screen->width_in_pixels, static_cast<int>(area.x + area.w));
    int bottom = std::min<int>(screen->height_in_pixels, static_cast<int>(area.y + area.h));
    if (right <= x || bottom <= y) {
        close();
        return std::unexpected("Couldn't take the screenshot.");
    }
    // The casts lose nothing: the screen's own sizes are 16 bits and the checks above leave both
    // differences positive.
    auto w = static_cast<std::uint16_t>(right - x), h = static_cast<std::uint16_t>(bottom - y);
    auto cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                                static_cast<std::int16_t>(y), w, h, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(conn, cookie, nullptr);
    if (!reply) {
        close();
        return std::unexpected("Couldn't take the screenshot.");
    }
    const std::uint8_t* data = xcb_get_image_data(reply);
    auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply));
    std::size_t stride = length / h;  // 32 bits per pixel, rows padded as the server pads them
    Image image;
    // At 1920 columns a row needs 7680 bytes. A server that packs pixels in 3 bytes sends only
    // 5760, so the image stays empty and the check after the clean-up reports the failure.
    if (stride >= std::size_t(w) * 4) {
        image.width = w;
        image.height = h;
        image.rgb.resize(std::size_t(w) * h * 3);
        std::uint8_t* out = image.rgb.data();
        for (int row = 0; row < h; ++row) {
            const auto* px = reinterpret_cast<const std::uint32_t*>(data + stride * row);
            for (int col = 0; col < w; ++col) {
                // The casts below keep the low 8 bits after each shift, so no masking is needed:
                // 0x00336699 with shifts 16, 8 and 0 gives 0x33, 0x66, 0x99.
                std::uint32_t p = px[col];
                *out++ = static_cast<std::uint8_t>(p >> layout->red_shift);
                *out++ = static_cast<std::uint8_t>(p >> layout->green_shift);
                *out++ = static_cast<std::uint8_t>(p >> layout->blue_shift);
            }
        }
    }
    // `data` points into the reply, so it is freed only once the pixels are copied. `screen`
    // belongs to the connection and is not used after the close.
    std::free(reply);
    close();
    if (image.rgb.empty())
        return std::unexpected("Couldn't take the screenshot.");
    return image;
}

std::expected<void, std::string> write_png(const Image& image, const std::filesystem::path& file) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    // The row stride, width * 3, matches the unpadded rows that grab produces.
    if (!png_image_write_to_file(&png, file.c_str(), 0, image.rgb.data(), image.width * 3, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return std::unexpected(why);
    }
    return {};
}

class Capture final : public ScreenCapture {
public:
    std::expected<Image, std::string> main_monitor() override {
        auto list = monitors();
        if (list.empty())
            return std::unexpected("The display can't be reached.");
        // Without a monitor marked primary, the first one listed stands in.
        auto main = std::find_if(list.begin(), list.end(), [](const Monitor& m) { return m.primary; });
        return grab(main != list.end() ? main->bounds : list.front().bounds);
    }

    std::expected<void, std::string> save_png(CaptureArea area, const std::filesystem::path& file) override {
        if (area == CaptureArea::Selection)
            return drag_area(file);
        // Larger than any X screen, yet 1e9 still fits an int, so grab's clipping turns it into
        // the whole root window, across all monitors.
        Rect rect{0, 0, 1e9, 1e9};
        if (area == CaptureArea::Window) {
            auto w = active_window();
            if (!w)
                return std::unexpected("No window is in front.");
            rect = w->frame;
        }
        auto image = grab(rect);
        if (!image)
            return std::unexpected(image.error());
        return write_png(*image, file);
    }

private:
    // ImageMagick's import: the user drags a rectangle or clicks a window; Escape cancels.
    static std::expected<void, std::string> drag_area(const std::filesystem::path& file) {
        auto program = procs::find_program("import");
        if (!program)
            return std::unexpected("Dragging an area isn't available on this system.");
        // The "png:" prefix fixes the format whatever the file's extension says.
        auto result =
            procs::run_with_timeout({program->string(), {"-silent", "png:" + file.string()}}, kSelectionLimit, 4096);
        // Only a failed start is an error. A cancelled drag or an expired time limit also returns
        // success, so the caller can't take success as proof of a file.
        if (auto* failed = std::get_if<procs::StartFailed>(&result))
            return std::unexpected(failed->error);
        return {};
    }
};

}  // namespace

std::shared_ptr<ScreenCapture> make_screen_capture() {
    return std::make_shared<Capture>();
}

}  // namespace pimu::platform::x11
