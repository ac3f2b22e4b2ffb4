/*
 * Takes screenshots by asking the desktop's portal for a PNG file, then either decodes that file
 * into memory and deletes it or moves it to where the caller wants it. Both ways go through
 * shoot(), which opens a bus connection for the one request, waits for the answer and turns the
 * returned URI into a path. The refusal text is also a marker: save_png() compares an error with
 * it to tell a cancelled pick from a real failure.
 */
#include "platform/linux/portal_screenshot.hpp"

#include <png.h>

#include <fmt/format.h>

#include <system_error>

#include "core/log.hpp"
#include "platform/linux/portal_request.hpp"
#include "platform/wayland_desktop.hpp"

namespace pimu::platform::linux_desktop {

namespace {

namespace fs = std::filesystem;

constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";

// Decodes with libpng's simplified API in two steps: the first reads the header and fills in the
// size, the second converts the pixels into a buffer the caller has sized.
std::expected<Image, std::string> read_png(const fs::path& file) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str()))
        return std::unexpected(std::string("Couldn't read the screenshot: ") + png.message);
    // Set between the two steps: libpng converts whatever the file holds to 8-bit RGB, and
    // PNG_IMAGE_SIZE reckons with this format. A 1920 by 1080 picture needs 1920 * 1080 * 3 =
    // 6220800 bytes.
    png.format = PNG_FORMAT_RGB;
    Image image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 means rows packed without padding, which is what the buffer was sized for.
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return std::unexpected("Couldn't read the screenshot: " + why);
    }
    return image;
}

// KDE's portal writes its picture into the user's Pictures folder and answers "cancelled" when the
// folder is missing (a home folder the desktop's first-login step has not filled): the folder it
// would use is made first, where the user's folders file names it or else ~/Pictures, as KDE reads it.
void make_kde_pictures_folder() {
    const char* named = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    fs::path folder = named ? fs::path(named) : fs::path(g_get_home_dir()) / "Pictures";
    std::error_code ec;
    if (fs::exists(folder, ec))
        return;
    // True only when a folder was really created, so the log line appears just then. A failure is
    // passed over here, and the portal's own answer decides what the user is told.
    if (fs::create_directories(folder, ec))
        append_log("screen: made the Pictures folder KDE's screenshot portal writes into: " + folder.string());
}

// Holds nothing but its time limits; each capture has its own connection and file, so one leaves
// no state behind for the next.
class PortalScreenshot final : public ScreenCapture {
public:
    explicit PortalScreenshot(PortalScreenshotTiming timing) : m_timing(timing) {}

    std::expected<Image, std::string> main_monitor() override {
        auto file = shoot(false);
        if (!file)
            return std::unexpected(file.error());
        auto image = read_png(*file);
        std::error_code ec;
        // Removed whether or not it could be decoded, so no picture is left among the user's
        // files; a failed removal does not spoil the result.
        fs::remove(*file, ec);
        return image;
    }

    std::expected<void, std::string> save_png(CaptureArea area, const fs::path& file) override {
        // An area or one window is picked in the desktop's own screenshot interface.
        auto shot = shoot(area != CaptureArea::Screen);
        // The refusal is known by its text, so shoot() has to return screenshot_refusal()
        // unaltered for it. A timeout or a failed call carries other words and stays an error even
        // for a pick.
        if (!shot) {
            // A pick the user cancels writes nothing, as with the X desktop.
            return shot.error() == screenshot_refusal(wayland_desktop()) && area != CaptureArea::Screen
                       ? std::expected<void, std::string>()
                       : std::expected<void, std::string>(std::unexpected(shot.error()));
        }
        std::error_code ec;
        // Replaces an existing `file` in one step, but works only within one file system; moving
        // from the home folder to a separately mounted disk fails and takes the copying branch.
        fs::rename(*shot, file, ec);
        if (ec) {
            // Another file system: copied, then the portal's file removed.
            ec.clear();
            fs::copy_file(*shot, file, fs::copy_options::overwrite_existing, ec);
            // A separate code for the removal, so that `ec` still holds the outcome of the copy
            // when it is checked below.
            std::error_code gone;
            fs::remove(*shot, gone);
            if (ec)
                return std::unexpected(ec.message());
        }
        return {};
    }

private:
    // The path of the PNG the portal wrote.
    std::expected<fs::path, std::string> shoot(bool interactive) {
        auto bus = SessionBus::open();
        if (!bus)
            return std::unexpected(bus.error());
        // Has to come before the request, since the portal needs the folder by the time it writes
        // the picture.
        if (wayland_desktop() == WaylandDesktop::kde)
            make_kde_pictures_folder();
        auto answer = (*bus)->request(
            kScreenshot, "Screenshot",
            [&](const std::string& token) {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
                return g_variant_new("(sa{sv})", "", &options);
            },
            interactive ? m_timing.pick : m_timing.answer);
        if (!answer) {
            append_log("screen: the screenshot portal failed: " + answer.error());
            // Matches the wording of the timeout error in SessionBus::request(); other failures
            // get the general message below.
            if (answer.error().find("did not answer") != std::string::npos)
                return std::unexpected(answer.error() +
                                       " It may be waiting for your answer to its question whether apps may take "
                                       "screenshots.");
            return std::unexpected("Screen capture needs the desktop's screenshot portal (xdg-desktop-portal): " +
                                   answer.error());
        }
        if (answer->code != 0)
            return std::unexpected(screenshot_refusal(wayland_desktop()));
        // `uri` will point into the answer's results and is valid only as long as `answer` is.
        const char* uri = nullptr;
        if (!answer->results || !g_variant_lookup(answer->results.get(), "uri", "&s", &uri))
            return std::unexpected("Couldn't take the screenshot.");
        char* path = g_filename_from_uri(uri, nullptr, nullptr);
        if (!path)
            return std::unexpected("Couldn't take the screenshot.");
        fs::path file(path);
        g_free(path);
        return file;
    }

    PortalScreenshotTiming m_timing;
};

}  // namespace

// An empty `desktop` equals neither value and gets the last, general text. The same desktop must
// always give the same text, because save_png() compares against it.
std::string screenshot_refusal(std::optional<WaylandDesktop> desktop) {
    constexpr const char* kQuestion = "whether apps may take screenshots (“Allow Applications to Take Screenshots?”)";
    if (desktop == WaylandDesktop::gnome)
        return fmt::format(
            "The desktop refused the screenshot. GNOME asks once {} and remembers the answer: Pimu needs Allow there.",
            kQuestion);
    if (desktop == WaylandDesktop::kde)
        return "KDE Plasma refused the screenshot. It asks nothing before one, so there is no answer to change: its "
               "screenshot service could not take the picture.";
    return fmt::format(
        "The desktop refused the screenshot. Some desktops ask once {} and remember the answer: Pimu needs Allow "
        "there.",
        kQuestion);
}

std::shared_ptr<ScreenCapture> make_portal_screenshot(PortalScreenshotTiming timing) {
    return std::make_shared<PortalScreenshot>(timing);
}

}  // namespace pimu::platform::linux_desktop
