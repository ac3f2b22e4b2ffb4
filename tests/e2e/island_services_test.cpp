// The island's weekly recap and wardrobe in the real program under Xvfb with openbox, keys kept
// by GNOME Keyring on the test's own session bus. What the island shows is read from its pixels
// (the pink of the bunny ears) and from the files the program writes; buttons are clicked where
// the same page puts them in Chromium. Screenshots go to build/screenshots/ (services-*.png).
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/island_screen.hpp"
#include "e2e/keyring_desktop.hpp"
#include "e2e/page_layout.hpp"
#include "e2e/tray_menu.hpp"
#include "support/keyring_daemon.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::frame_of;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path program_path = fs::path(pimu::test::binary_dir()) / "pimu";

// How many pixels of a part of the island's picture are of a kind.
struct Rgb {
    int r = 0, g = 0, b = 0;
};
using PixelKind = bool (*)(Rgb);
std::size_t pixels_of(const std::string& window, const pimu::test::Frame& area, PixelKind kind) {
    const std::string rgb = run_tool({"import", "-window", window, "-depth", "8", "rgb:-"});
    const auto width = static_cast<std::size_t>(pimu::test::island_page_width);
    std::size_t n = 0;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
            if (i + 2 < rgb.size())
                n += kind({static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                           static_cast<unsigned char>(rgb[i + 2])});
        }
    return n;
}

// The pet's part of the open island, in page pixels.
const pimu::test::Frame island_pet{40, 40, 130, 130};

// The pink inside the bunny ears as the island draws them (about #FBBCBC), which the plain pet's
// white and shading do not reach.
bool bunny_pink(Rgb p) {
    return p.r >= 240 && p.g >= 150 && p.g <= 215 && std::abs(p.g - p.b) <= 8 && p.r - p.g >= 35;
}

void screenshot(const std::string& window, const std::string& name) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    run_tool({"import", "-window", window, (dir / ("services-" + name + ".png")).string()});
}

// A time zone in which it is now a Monday between 9:00 and 21:00, and that Monday as "YYYY-MM-DD";
// none on the days no zone reaches (UTC offsets go from -24 to +24 hours). Whole-hour zones of the
// tz database where they reach (Etc/GMT-14 is UTC+14), POSIX offsets beyond.
struct MondayZone {
    std::string tz, monday;
    int hours = 0;  // east of Greenwich
};
std::optional<MondayZone> monday_zone(std::time_t now) {
    std::vector<int> offsets;
    for (int hours = 14; hours >= -12; --hours)
        offsets.push_back(hours);
    for (int hours = 15; hours <= 24; ++hours)
        offsets.insert(offsets.end(), {hours, -hours});
    for (int hours : offsets) {
        const std::time_t local = now + static_cast<std::time_t>(hours) * 3600;
        std::tm t{};
        ::gmtime_r(&local, &t);
        if (t.tm_wday != 1 || t.tm_hour < 9 || t.tm_hour > 21)
            continue;
        const auto sign = hours > 0 ? "-" : "+";  // both kinds of name count west of Greenwich as positive
        const auto tz = hours >= -12 && hours <= 14 ? std::string("Etc/GMT") + sign + std::to_string(std::abs(hours))
                                                    : std::string("TST") + sign + std::to_string(std::abs(hours));
        char day[11];
        std::strftime(day, sizeof day, "%Y-%m-%d", &t);
        return MondayZone{hours == 0 ? "Etc/GMT" : tz, day, hours};
    }
    return std::nullopt;
}

}  // namespace

class IslandServices : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto tool = pimu::test::KeyringDesktop::missing_tool({"gdbus", "node", "identify", "convert"});
            !tool.empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        if (!fs::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "Debian's chromium is not installed (it lays the pages out)";
        // The page layouts come from this build's pages.
        ::setenv("PIMU_ASSET_SERVER", (fs::path(pimu::test::binary_dir()) / "tests" / "pimu_asset_server").c_str(), 1);
        ::setenv("PIMU_WEB_OUT", (fs::path(pimu::test::binary_dir()) / "generated").c_str(), 1);
        desktop.emplace();
        ASSERT_EQ(desktop->error(), "");
    }

    void TearDown() override {
        program.reset();
        desktop.reset();
    }

    // The program with these settings and these keys (moved into the keyring at start); its
    // island's window id once shown.
    void start_program(const Json& settings, const Json& keys,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
        write_text(home().data() / "settings.json", settings.dump());
        write_text(home().data() / "secrets.json", keys.dump());
        ::chmod((home().data() / "secrets.json").c_str(), 0600);
        launch(std::move(env));
    }
    // The program started again on what the data folder holds.
    void launch(std::vector<std::pair<std::string, std::string>> env = {}) {
        program.emplace(std::vector<std::string>{program_path.string()},
                        Program::Options{.output = home().path() / "pimu.out", .env = std::move(env)});
        island = pimu::test::visible_window("^Pimu$", 120s);
        ASSERT_FALSE(island.empty()) << read_text(home().path() / "pimu.out") << log();
    }

    // Opens the island as a user does (the pointer comes to rest on the strip), unless it is open,
    // and counts the pixels of the kind in one part of it, once it has drawn them. The pointer stays
    // on the island, which stays open.
    std::size_t in_open_island(const std::string& shot, const pimu::test::Frame& area, PixelKind kind) {
        if (frame_of(island) != pimu::test::open_island) {
            EXPECT_TRUE(wait_until([&] { return frame_of(island) == pimu::test::folded_island; }, 120s))
                << frame_of(island);
            run_tool({"xdotool", "mousemove", "960", "300"});
            run_tool({"xdotool", "mousemove", "960", "3"});
        }
        EXPECT_TRUE(wait_until([&] { return frame_of(island) == pimu::test::open_island; }, 60s)) << frame_of(island);
        // The page has drawn the open island once two pictures in a row agree.
        std::string last, now;
        wait_until(
            [&] {
                return (now = run_tool({"import", "-window", island, "rgb:-"})) == last || ((last = now), false);
            },
            30s);
        screenshot(island, shot);
        return pixels_of(island, area, kind);
    }

    // The log and the settings, for a failure's message.
    [[nodiscard]] std::string log() const {
        return read_text(home().data() / "pimu.log") + "\nsettings: " + read_text(home().data() / "settings.json");
    }

    [[nodiscard]] const pimu::test::TempHome& home() const { return desktop->home(); }

    std::optional<pimu::test::KeyringDesktop> desktop;
    std::optional<Program> program;
    std::string island;
};

TEST_F(IslandServices, OnMondayMorningLastWeeksRecapOpensOnItsOwnAndSavesItsImage) {
    const auto now = std::time(nullptr);
    const auto zone = monday_zone(now);
    if (!zone)
        GTEST_SKIP() << "no time zone makes it Monday morning now; the test runs from Sunday 09:00 to Tuesday "
                        "21:00 UTC";
    // One session on last week's Wednesday (five days back from Monday, whichever the zone), and
    // the recap never shown.
    const Json history{{"turns",
                        {{{"agent", "integration_claude"},
                          {"project", "pimu"},
                          {"start", now - 5 * 86'400},
                          {"end", now - 5 * 86'400 + 5'400},
                          {"filesChanged", 3},
                          {"linesAdded", 120},
                          {"linesRemoved", 7},
                          {"commandsRun", 4},
                          {"questions", 1}}}},
                       {"decisions", Json::array()},
                       {"prefs", {{"enabled", true}, {"hideProjects", false}, {"lastShownWeek", ""}}}};
    write_text(home().data() / "recap.json", history.dump());
    const fs::path pictures = home().path() / "Pictures";
    fs::create_directories(pictures);

    // Where the card's "Share image" and the share panel's "Save image" are, laid out by the same
    // page in Chromium at the same hour of the same day.
    const Json answers{{"recap_prefs", {{"ok", history["prefs"]}}}, {"recap_history", {{"ok", history}}}};
    const Json card{{"width", pimu::test::island_page_width},
                    {"height", pimu::test::island_page_height},
                    {"events", {{{"event", "tray"}, {"payload", "recap"}}}},
                    {"answers", answers}};
    Json share = card;
    share["clicks"] = Json::array({"Share image"});
    // Chromium keeps its own zone (UTC): its clock is set to the zone's wall-clock time instead.
    const Json input{{"time", (static_cast<std::int64_t>(now) + zone->hours * 3600) * 1000}, {"cases", {card, share}}};
    auto layouts = pimu::test::island_layouts(input, home().path());
    ASSERT_TRUE(layouts) << layouts.error();
    ASSERT_EQ(layouts->size(), 2u);
    EXPECT_EQ((*layouts)[0].view, "recap");
    const auto share_button = (*layouts)[0].find("Share image");
    const auto save_button = (*layouts)[1].find("Save image");
    ASSERT_TRUE(share_button && share_button->hit) << (*layouts)[0].names();
    ASSERT_TRUE(save_button && save_button->hit) << (*layouts)[1].names();

    ASSERT_NO_FATAL_FAILURE(start_program(Json::object(), Json::object(), {{"TZ", zone->tz}}));
    // The island marks this week's recap shown as it opens it.
    auto shown_week = [&] {
        auto kept = Json::parse(read_text(home().data() / "recap.json"), nullptr, false);
        return kept.is_object() && kept["prefs"].is_object() ? kept["prefs"].value("lastShownWeek", "") : "";
    };
    ASSERT_TRUE(wait_until([&] { return shown_week() == zone->monday; }, 120s))
        << "shown: " << shown_week() << ", zone " << zone->tz << "\n"
        << log();
    std::optional<pimu::test::Frame> frame;
    ASSERT_TRUE(wait_until([&] { return (frame = frame_of(island)) == pimu::test::open_island; }, 60s)) << frame;
    screenshot(island, "recap");

    // Share, then save: a portrait PNG lands in ~/Pictures. Each button is clicked once the pointer
    // rests on it and the page has drawn its hover, until the page draws something else.
    auto picture = [&] { return run_tool({"import", "-window", island, "rgb:-"}); };
    auto settled = [&] {
        std::string last = picture(), now;
        wait_until([&] { return (now = picture()) == last || ((last = now), false); }, 30s);
        return now;
    };
    auto press = [&](const pimu::test::Button& b) {
        run_tool({"xdotool", "mousemove", std::to_string(frame->x + b.x), std::to_string(frame->y + b.y)});
        const auto before = settled();
        run_tool({"xdotool", "click", "1"});
        return wait_until([&] { return picture() != before; }, 30s);
    };
    auto saved = [&] {
        std::vector<fs::path> found;
        for (const auto& f : fs::directory_iterator(pictures))
            if (f.path().extension() == ".png")
                found.push_back(f.path());
        return found;
    };
    ASSERT_TRUE(press(*share_button));
    settled();
    screenshot(island, "recap-share");
    ASSERT_TRUE(press(*save_button));
    ASSERT_TRUE(wait_until([&] { return !saved().empty(); }, 60s)) << log();
    screenshot(island, "recap-saved");
    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(run_tool({"identify", "-format", "%m %wx%h", files[0].string()}), "PNG 1080x1920");
    // Decoded whole, every pixel is there.
    int status = -1;
    EXPECT_EQ(run_tool({"convert", files[0].string(), "rgb:-"}, &status).size(), 1080u * 1920u * 3u);
    EXPECT_EQ(status, 0);
}

TEST_F(IslandServices, AnOutfitChosenInTheWardrobeIsKeptAndWornAfterARestart) {
    const Json wardrobe{{"width", pimu::test::island_page_width},
                        {"height", pimu::test::island_page_height},
                        {"events", {{{"event", "tray"}, {"payload", "wardrobe"}}}}};
    auto layouts = pimu::test::island_layouts(Json::array({wardrobe}), home().path());
    ASSERT_TRUE(layouts) << layouts.error();
    const auto ears = layouts->front().find("Bunny ears");
    ASSERT_TRUE(ears && ears->hit) << layouts->front().names();

    ASSERT_NO_FATAL_FAILURE(start_program(Json{{"pudletOutfit", "none"}}, Json::object()));
    EXPECT_EQ(in_open_island("pet-plain", island_pet, bunny_pink), 0u);

    // The tray's Wardrobe… opens it; a click on the bunny ears keeps them.
    std::optional<pimu::test::TrayItem> item;
    ASSERT_TRUE(wait_until([&] { return (item = pimu::test::tray_item("Wardrobe…")).has_value(); }, 60s));
    pimu::test::click_tray_item(*item);
    std::optional<pimu::test::Frame> frame;
    ASSERT_TRUE(wait_until([&] { return (frame = frame_of(island)) == pimu::test::open_island; }, 60s)) << frame;
    auto outfit = [&] {
        auto kept = Json::parse(read_text(home().data() / "settings.json"), nullptr, false);
        return kept.is_object() ? kept.value("pudletOutfit", "") : "";
    };
    ASSERT_TRUE(wait_until(
        [&] {
            run_tool({"xdotool", "mousemove", std::to_string(frame->x + ears->x), std::to_string(frame->y + ears->y),
                      "click", "1"});
            return wait_until([&] { return outfit() == "bunnyEars"; }, 5s);
        },
        60s))
        << outfit() << "\n"
        << log();
    screenshot(island, "wardrobe");
    run_tool({"xdotool", "mousemove", "960", "900"});

    // Started again, the pet wears them.
    program.reset();
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(outfit(), "bunnyEars");
    EXPECT_GT(in_open_island("pet-dressed", island_pet, bunny_pink), 0u);
}
