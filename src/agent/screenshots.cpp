/*
 * Saves screenshots as PNG files for the user and hands the model the main monitor as Base64 JPEG.
 * take_screenshot turns the chosen folder's name into a path through screenshot_folder, which
 * refuses places outside home; only then is the folder made and the capture run. A folder named in
 * the call goes through the same lookup, but just to be compared with the chosen one. see_screen
 * passes its picture in memory through fit_within and encode_jpeg. No state is kept between calls.
 */
#include "agent/screenshots.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/remembered.hpp"
#include "agent/screen_jpeg.hpp"
#include "core/net.hpp"
#include "core/text.hpp"

namespace pimu::agent::mac {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideHome = "Pimu saves screenshots inside your home folder only.";
constexpr std::string_view kKnown[] = {"Desktop", "Downloads", "Documents", "Pictures", "Movies", "Music"};
// A folder search walks no deeper and looks at no more entries than these.
constexpr int kSearchDepth = 8;
constexpr int kSearchEntries = 50000;

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// The cheap cases come first; only a name that fits none of them costs a walk of home. The path
// returned may still lie outside home: screenshot_folder has to check it.
fs::path named_folder(std::string_view name, const fs::path& home) {
    for (std::string_view known : kKnown)
        if (text::equals_ascii_ignore_case(name, known))
            return home / known;
    if (name == "~")
        return home;
    if (name.starts_with("~/"))
        return home / name.substr(2);
    if (name.starts_with("/"))
        return fs::path(name);
    auto found = keep_visible_paths(find_folders(home, name));
    if (!found.empty())
        return fs::path(found.front());
    // A name with a slash ends up here too, as the search compares single folder names:
    // "Work/Shots" becomes Desktop/Work/Shots.
    return home / "Desktop" / name;
}

}  // namespace

std::vector<std::string> keep_visible_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const auto& p : paths)
        if (p.find("/Library/") == std::string::npos && p.find("/.") == std::string::npos)
            kept.push_back(p);
    // named_folder takes the front, so the folder nearest home wins: /home/a/Shots (3 slashes)
    // comes before /home/a/Work/Shots (4).
    std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    return kept;
}

std::vector<std::string> find_folders(const fs::path& home, std::string_view name) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec);
    int seen = 0;
    // An error on the way ends the walk without throwing, and what was found so far is still
    // returned.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++seen > kSearchEntries)
            break;
        std::string leaf = it->path().filename().string();
        std::error_code dir_ec;
        // is_directory follows links, so links to folders need their own test to be left out.
        if (!it->is_directory(dir_ec) || it->is_symlink(dir_ec))
            continue;
        // depth() is 0 for home's direct children. A folder at depth 8 is still compared by name
        // but not entered, while a hidden one is neither compared nor entered.
        if (leaf.starts_with('.') || it.depth() >= kSearchDepth) {
            it.disable_recursion_pending();
            if (leaf.starts_with('.'))
                continue;
        }
        if (text::equals_ascii_ignore_case(leaf, name))
            found.push_back(it->path().string());
    }
    return found;
}

std::expected<fs::path, std::string> screenshot_folder(std::string_view name, const fs::path& home) {
    fs::path folder = named_folder(name, home);
    // Whole parts are compared: "~/Work/../Shots" is refused although it leads back into home,
    // while a folder called "a..b" passes.
    for (const auto& part : folder)
        if (part == "..")
            return std::unexpected(std::string(kOutsideHome));
    // Links are followed: a folder in home that leads elsewhere is not inside it.
    std::error_code ec;
    // weakly_canonical resolves the part that exists and appends the rest, so a folder not made
    // yet can be checked. Home is resolved as well, since it may itself be reached through a link.
    fs::path real = fs::weakly_canonical(folder, ec);
    fs::path real_home = fs::weakly_canonical(home, ec);
    if (ec || !path_within(real, real_home))
        return std::unexpected(std::string(kOutsideHome));
    return folder;
}

std::string place_in_home(const fs::path& folder, const fs::path& home) {
    std::error_code ec;
    fs::path rel = fs::weakly_canonical(folder, ec).lexically_relative(fs::weakly_canonical(home, ec));
    if (rel.empty() || rel == ".")
        return "your home folder";
    return rel.string();
}

std::string screenshot_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d at %H.%M.%S", &local);
    return std::string(buf, n);
}

ToolResult take_screenshot(platform::ScreenCapture& capture, const ScreenshotRequest& request) {
    if (!request.home)
        return ToolResult::fail("No home folder.");
    // Only the folder the user chose is written to (or made): a folder named in the call is not,
    // since a model may be talked into naming any folder of the home, ~/.config/autostart too.
    std::string chosen(text::trim(request.setting));
    if (chosen.empty())
        chosen = "Desktop";
    auto folder = screenshot_folder(chosen, *request.home);
    if (!folder)
        return ToolResult::fail(folder.error());
    bool elsewhere = false;
    if (!request.folder.empty()) {
        auto asked = screenshot_folder(request.folder, *request.home);
        // A refused folder counts as elsewhere too: the shot is still taken, and the answer adds
        // where screenshots go.
        elsewhere = !asked || !same_folder(*asked, *folder);
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec)
        return ToolResult::fail(fmt::format("Couldn't make {}: {}", folder->string(), ec.message()));

    // Two shots within one second would share a name: the later one gets a number, never the
    // earlier one's file.
    fs::path file = *folder / fmt::format("Pimu Screenshot {}.png", request.stamp);
    // The second shot of one second ends in " 2.png", the third in " 3.png".
    for (int n = 2; fs::exists(file, ec); ++n)
        file = *folder / fmt::format("Pimu Screenshot {} {}.png", request.stamp, n);

    auto area = request.area == "selection" ? platform::CaptureArea::Selection
                : request.area == "window"  ? platform::CaptureArea::Window
                                            : platform::CaptureArea::Screen;
    // Success needs both a good result from the capture and the file on disk, so that the answer
    // doesn't report a shot that left no file.
    auto saved = capture.save_png(area, file);
    if (!saved || !fs::exists(file, ec))
        return ToolResult::fail("No screenshot was taken.");
    std::string answer = fmt::format("Saved to {}.", place_in_home(*folder, *request.home));
    if (elsewhere)
        answer += " Screenshots go only to the folder chosen in Pimu's settings.";
    return ToolResult::ok(std::move(answer));
}

std::expected<std::string, std::string> see_screen(platform::ScreenCapture& capture) {
    auto image = capture.main_monitor();
    if (!image)
        return std::unexpected(image.error());
    // A 2560 x 1440 monitor is coded at 1280 x 720. An empty image passes through fit_within
    // unchanged and gives an empty string, which becomes the error below.
    std::string jpeg = encode_jpeg(fit_within(*image, 1280), 70);
    if (jpeg.empty())
        return std::unexpected("Couldn't take the screenshot.");
    return net::base64_encode(jpeg);
}

}  // namespace pimu::agent::mac
