// The screen tools' own parts: the screenshot folder a name means inside a temporary HOME (known
// names, "~/", absolute paths, a found folder, links that lead out), the saved answer with a
// capture that writes real files, and the model's image shrunk and coded as a JPEG that libjpeg
// reads back.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>

#include "agent/screen_jpeg.hpp"
#include "agent/screenshots.hpp"
#include "support/temp_home.hpp"

namespace pimu::agent {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kOutside = "Pimu saves screenshots inside your home folder only.";

TEST(AgentScreenshotFolder, NamesResolveInsideHomeOnly) {
    test::TempHome home;
    const fs::path& h = home.path();
    fs::create_directories(h / "a/b/Invoices");
    fs::create_directories(h / "a/b/c/d/Invoices");
    fs::create_directories(h / ".hidden/Invoices");
    fs::create_directories(h / "Library/x/Receipts");
    fs::create_directory_symlink("/tmp", h / "escape");

    struct Case {
        std::string name;
        std::optional<fs::path> folder;  // none: the outside-home error
    };
    const std::vector<Case> cases = {
        {"downloads", h / "Downloads"},
        {"DESKTOP", h / "Desktop"},
        {"Movies", h / "Movies"},
        {"~", h},
        {"~/Work/Shots", h / "Work/Shots"},
        {"invoices", h / "a/b/Invoices"},      // the shallower of two, hidden ones left out
        {"Receipts", h / "Desktop/Receipts"},  // only under Library: a new folder on the Desktop
        {"Nowhere", h / "Desktop/Nowhere"},
        {(h / "a").string(), h / "a"},
        {"/tmp", std::nullopt},
        {"~/../x", std::nullopt},
        {"~/escape/shots", std::nullopt},  // a link inside home that leads out of it
    };
    for (const auto& c : cases) {
        auto folder = mac::screenshot_folder(c.name, h);
        if (c.folder) {
            EXPECT_EQ(folder, *c.folder) << c.name;
        } else {
            EXPECT_EQ(folder, std::unexpected(std::string(kOutside))) << c.name;
        }
    }
    EXPECT_EQ(mac::keep_visible_paths({"/h/a/b/c/X", "/h/Library/X", "/h/.cache/X", "/h/a/X", "/h/b/X"}),
              (std::vector<std::string>{"/h/a/X", "/h/b/X", "/h/a/b/c/X"}));
}

// Writes a real (empty-content) file where asked, or nothing for a cancelled drag.
struct FileCapture : platform::ScreenCapture {
    std::vector<platform::CaptureArea> areas;
    bool cancel = false;
    std::expected<platform::Image, std::string> main_monitor() override {
        platform::Image image{1600, 900, std::vector<std::uint8_t>(1600 * 900 * 3)};
        for (std::size_t i = 0; i < image.rgb.size(); i += 3)
            image.rgb[i] = 200;  // red
        return image;
    }
    std::expected<void, std::string> save_png(platform::CaptureArea area, const fs::path& file) override {
        areas.push_back(area);
        if (!cancel)
            test::write_text(file, "png");
        return {};
    }
};

// Shots go only to the folder the user chose (the Desktop when none is chosen), which alone may be
// made; a folder named in the call that is another one is neither written to nor made.
TEST(AgentScreenshots, SavesOnlyInTheChosenFolderAndAnswersWhere) {
    test::TempHome home;
    FileCapture capture;
    const fs::path h = home.path();
    auto take = [&](std::string_view area, std::string_view folder, std::string_view setting = "Desktop") {
        return mac::take_screenshot(capture, {area, folder, setting, h, "2026-12-13 at 10.20.15"});
    };
    const std::string elsewhere = " Screenshots go only to the folder chosen in Pimu's settings.";
    const std::string shot = "Pimu Screenshot 2026-12-13 at 10.20.15";
    EXPECT_EQ(take("", ""), ToolResult::ok("Saved to Desktop."));
    EXPECT_TRUE(fs::exists(h / "Desktop" / (shot + ".png")));
    EXPECT_EQ(take("window", "desktop"), ToolResult::ok("Saved to Desktop."));  // same second: a second name
    EXPECT_TRUE(fs::exists(h / "Desktop" / (shot + " 2.png")));
    EXPECT_EQ(take("Window", "", "  "), ToolResult::ok("Saved to Desktop."));
    EXPECT_EQ(take("", "", "~"), ToolResult::ok("Saved to your home folder."));
    EXPECT_EQ(take("", "", "Pictures"), ToolResult::ok("Saved to Pictures."));
    EXPECT_EQ(take("", "", "~/Work/Shots"), ToolResult::ok("Saved to Work/Shots."));
    EXPECT_TRUE(fs::exists(h / "Work/Shots" / (shot + ".png")));

    struct Case {
        std::string folder;  // named in the call
        fs::path not_made;
    };
    const Case others[] = {
        {"~/.config/autostart", h / ".config"},
        {"Public", h / "Public"},
        {"~/Documents/x", h / "Documents"},
        {h.string() + "-beside", h.string() + "-beside"},
        {"~/../" + h.filename().string() + "-up", h.string() + "-up"},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(take("selection", c.folder, "Pictures"), ToolResult::ok("Saved to Pictures." + elsewhere));
        EXPECT_FALSE(fs::exists(c.not_made));
    }
    using A = platform::CaptureArea;
    EXPECT_EQ(capture.areas.size(), 6u + std::size(others));
    EXPECT_EQ(std::vector<A>(capture.areas.begin(), capture.areas.begin() + 3),
              (std::vector<A>{A::Screen, A::Window, A::Screen}));

    EXPECT_EQ(take("", "", "/tmp"), ToolResult::fail(std::string(kOutside)));
    capture.cancel = true;
    EXPECT_EQ(take("selection", ""), ToolResult::fail("No screenshot was taken."));
    EXPECT_EQ(mac::take_screenshot(capture, {"", "", "", std::nullopt, "x"}), ToolResult::fail("No home folder."));
    test::write_text(h / "blocked", "a file where a folder should be");
    auto blocked = take("", "", "~/blocked/sub");
    EXPECT_TRUE(blocked.error);
    EXPECT_TRUE(blocked.text.starts_with("Couldn't make " + (h / "blocked/sub").string() + ": ")) << blocked.text;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

Decoded decode_jpeg(const std::string& bytes) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Decoded out{int(cinfo.output_width), int(cinfo.output_height), {}};
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rgb.data() + std::size_t(cinfo.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

TEST(AgentScreenImage, ShrinksByAreaAverageAndCodesAJpeg) {
    // Columns alternating black and white average to grey (2:1); the size keeps its ratio.
    platform::Image stripes{2560, 1440, std::vector<std::uint8_t>(2560 * 1440 * 3)};
    for (int y = 0; y < 1440; ++y)
        for (int x = 0; x < 2560; x += 2)
            for (int c = 0; c < 3; ++c)
                stripes.rgb[(std::size_t(y) * 2560 + x) * 3 + c] = 255;
    auto small = fit_within(stripes, 1280);
    EXPECT_EQ(small.width, 1280);
    EXPECT_EQ(small.height, 720);
    EXPECT_EQ(std::count(small.rgb.begin(), small.rgb.end(), 128), static_cast<long>(small.rgb.size()));
    // 3:1 with three-column stripes of white, black, black: a third of white everywhere.
    platform::Image thirds{3840, 6, std::vector<std::uint8_t>(3840 * 6 * 3)};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 3840; x += 3)
            for (int c = 0; c < 3; ++c)
                thirds.rgb[(std::size_t(y) * 3840 + x) * 3 + c] = 255;
    auto third = fit_within(thirds, 1280);
    EXPECT_EQ(third.width, 1280);
    EXPECT_EQ(third.height, 2);
    EXPECT_EQ(std::count(third.rgb.begin(), third.rgb.end(), 85), static_cast<long>(third.rgb.size()));

    platform::Image fits{1280, 100, std::vector<std::uint8_t>(1280 * 100 * 3, 7)};
    EXPECT_EQ(fit_within(fits, 1280).rgb, fits.rgb);

    FileCapture capture;
    auto b64 = mac::see_screen(capture);
    ASSERT_TRUE(b64.has_value());
    std::string jpeg(b64->size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                            reinterpret_cast<const unsigned char*>(b64->data()), static_cast<int>(b64->size()));
    ASSERT_GT(n, 0);
    jpeg.resize(static_cast<std::size_t>(n));  // may keep up to two padding zeros: libjpeg stops at its end mark
    Decoded image = decode_jpeg(jpeg);
    EXPECT_EQ(image.width, 1280);
    EXPECT_EQ(image.height, 720);
    for (std::size_t i = 0; i < image.rgb.size(); i += 3 * 101) {
        EXPECT_NEAR(image.rgb[i], 200, 6);
        EXPECT_NEAR(image.rgb[i + 1], 0, 6);
        EXPECT_NEAR(image.rgb[i + 2], 0, 6);
    }
}

}  // namespace
}  // namespace pimu::agent
