// The real program on headless sessions of Debian's own Wayland compositors that offer layer
// surfaces, used as their users use it: beside a Wayland-native window (pimu_changing_window, whose
// top button spans the screen's width right under the island), with the pointer and the screen's
// pixels reached through the compositor's own means (sway: `swaymsg seat … cursor` and grim; sway
// draws the pointer into its screenshots, so pixels are read away from it; KWin: its fake-input
// protocol and its screenshot service, through pimu_kwin_hands). The island is a layer
// surface: a hook event from the real pimu-hook peeks it at the top centre, a click beside its
// drawn bar reaches the window below, the pointer coming to its strip opens it and leaving it
// lets it fold. On sway the pet, pressed and carried with the seat's mouse (wayvnc's virtual
// pointer), follows it and keeps its new spot. A desktop that cannot run here, or cannot be
// driven, is skipped with its reason. Screenshots go to build/screenshots/ (wayland-<desktop>-*.png).
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hook_client.hpp"
#include "support/seat/vnc_pointer.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/wayland_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::test::read_text;
using pimu::test::wait_until;
using pimu::test::WaylandSession;
using Desktop = WaylandSession::Desktop;

namespace {

struct Rgb {
    int r = 0, g = 0, b = 0;
    [[nodiscard]] bool dark() const { return r < 70 && g < 70 && b < 70; }
    [[nodiscard]] bool light() const { return r > 170 && g > 170 && b > 170; }
};

std::ostream& operator<<(std::ostream& out, const std::optional<Rgb>& c) {
    return c ? out << "rgb(" << c->r << "," << c->g << "," << c->b << ")" : out << "no pixel";
}

// The user's hands and eyes on one desktop: sway's seat commands and grim there, KWin's fake input
// and screenshots through pimu_kwin_hands on KDE (both hand out the screen's pixels as PPM).
class User {
public:
    explicit User(const WaylandSession& session) : m_session(session) {}

    void move(int x, int y) {
        if (kde())
            hands({"move", std::to_string(x), std::to_string(y)});
        else
            seat({"cursor", "set", std::to_string(x), std::to_string(y)});
    }
    void click(int x, int y) {
        if (kde())
            return hands({"click", std::to_string(x), std::to_string(y)});
        move(x, y);
        seat({"cursor", "press", "button1"});
        seat({"cursor", "release", "button1"});
    }
    // How many pixels of a w×h area at (x, y) are not the light background of the window below.
    int drawn_on_light(int x, int y, int w, int h) const {
        auto ppm = area(x, y, w, h);
        auto pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
        if (ppm.size() < pixels || !ppm.starts_with("P6"))
            return -1;
        int drawn = 0;
        for (std::size_t i = ppm.size() - pixels; i < ppm.size(); i += 3)
            drawn += Rgb{static_cast<unsigned char>(ppm[i]), static_cast<unsigned char>(ppm[i + 1]),
                         static_cast<unsigned char>(ppm[i + 2])}
                             .light()
                         ? 0
                         : 1;
        return drawn;
    }
    // One pixel of the screen as the compositor shows it.
    std::optional<Rgb> pixel(int x, int y) const {
        auto ppm = area(x, y, 1, 1);
        if (ppm.size() < 3 || !ppm.starts_with("P6"))
            return std::nullopt;
        auto body = ppm.substr(ppm.size() - 3);
        return Rgb{static_cast<unsigned char>(body[0]), static_cast<unsigned char>(body[1]),
                   static_cast<unsigned char>(body[2])};
    }
    void screenshot(const std::string& name) const {
        auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
        fs::create_directories(dir);
        auto file = dir / ("wayland-" + std::string(WaylandSession::name(m_session.desktop())) + "-" + name + ".png");
        // The session's user writes it where that user may, then it is moved into the build.
        auto own = m_session.dir() / "shot.png";
        if (kde())
            m_session.run({kwin_hands().string(), "screenshot", own.string()});
        else
            m_session.run({"grim", own.string()});
        std::error_code ec;
        fs::copy_file(own, file, fs::copy_options::overwrite_existing, ec);
    }

    static fs::path kwin_hands() { return fs::path(pimu::test::binary_dir()) / "tests" / "pimu_kwin_hands"; }

private:
    [[nodiscard]] bool kde() const { return m_session.desktop() == Desktop::kde; }
    // A w×h area at (x, y) as a binary PPM.
    std::string area(int x, int y, int w, int h) const {
        if (kde())
            return m_session.run({kwin_hands().string(), "capture", std::to_string(x), std::to_string(y),
                                  std::to_string(w), std::to_string(h)});
        return m_session.run(
            {"grim", "-g",
             std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h), "-t",
             "ppm", "-"});
    }
    void seat(std::vector<std::string> words) {
        words.insert(words.begin(), {"swaymsg", "seat", "seat0"});
        m_session.run(words);
    }
    void hands(std::vector<std::string> words) {
        words.insert(words.begin(), kwin_hands().string());
        m_session.run(words);
    }
    const WaylandSession& m_session;
};

// Where the island draws and where it does not, on the test's 1920-wide screen: the peeking
// bar's top (drawn for all of the peek), and a point beside the bar that the open island's window
// still covers.
constexpr int bar_x = 960, bar_y = 2;
constexpr int beside_x = 640, beside_y = 12;
// Inside the open island's panel, below the bar.
constexpr int panel_x = 960, panel_y = 120;

// The pet's saved spot (its window's top-left corner) and its window's size.
constexpr int pet_x = 1400, pet_y = 600, pet_box = 120;

// Why the test cannot act as this desktop's user here, or empty.
std::string cannot_drive(Desktop desktop) {
    if (desktop == Desktop::kde)
        return fs::exists(User::kwin_hands()) ? ""
                                              : "pimu_kwin_hands was not built: it needs wayland-scanner and KWin's "
                                                "fake-input protocol (plasma-wayland-protocols; scripts/install-deps "
                                                "installs it)";
    for (const char* tool : {"grim", "swaymsg"})
        if (!pimu::test::on_path(tool))
            return std::string(tool) + " is not installed (scripts/install-deps installs it)";
    return {};
}

class WaylandDesktop : public testing::TestWithParam<Desktop> {};

TEST_P(WaylandDesktop, IslandIsALayerSurfaceTakingThePointerOnlyWhereItDraws) {
    const Desktop desktop = GetParam();
    if (auto why = WaylandSession::unavailable(desktop); !why.empty())
        GTEST_SKIP() << why;

    pimu::test::TempHome home;
    pimu::test::write_text(home.data() / "settings.json", R"({"desktopPudlet": {"onDesktop": true, "spot": {"x": )" +
                                                              std::to_string(pet_x) + R"(, "y": )" +
                                                              std::to_string(pet_y) + R"(, "space": "screen"}}})");
    WaylandSession session(desktop, home.path());
    User user(session);
    const fs::path bin = pimu::test::binary_dir();
    auto log = [&] { return read_text(home.data() / "pimu.log") + read_text(home.path() / "pimu.out"); };

    pimu::test::Program program =
        session.start({(bin / "pimu").string()}, home.path() / "pimu.out", {{"PIMU_PAGE_CLOCK_RATE", "5"}});
    ASSERT_TRUE(pimu::test::wait_for_log(home.data(),
                                         "desktop: the island and the pet are layer surfaces of the compositor", 120s))
        << log();
    if (auto why = cannot_drive(desktop); !why.empty())
        GTEST_SKIP() << why;

    // The window below: Wayland-native, filling the screen (maximized where windows float).
    std::vector<std::string> below_line{(bin / "tests" / "pimu_changing_window").string()};
    if (desktop == Desktop::kde)
        below_line.emplace_back("--maximized");
    pimu::test::Program below = session.start(below_line, session.dir() / "below.out", {{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(wait_until([&] { return user.pixel(beside_x, beside_y).value_or(Rgb{}).light(); }, 60s))
        << user.pixel(beside_x, beside_y) << session.log();

    // The island greets, peeks and hides; then a hook event peeks it again, its bar drawn at the
    // top centre and nothing beside it.
    ASSERT_TRUE(fs::exists(home.data() / "bin" / "pimu-hook") ||
                wait_until([&] { return fs::exists(home.data() / "bin" / "pimu-hook"); }, 60s));
    ASSERT_TRUE(wait_until([&] { return fs::exists(home.data() / "run" / "pimu.sock"); }, 60s)) << log();
    // Its page is up once the greeting has folded into the window's own bar.
    ASSERT_TRUE(pimu::test::wait_for_log(home.data(), "shell: island draws its compact bar, its page hidden", 120s))
        << log();
    auto hook = session.command({(home.data() / "bin" / "pimu-hook").string(), "Notification"});
    pimu::test::run_child(hook, R"({"hook_event_name":"Notification","session_id":"wl-1","cwd":"/tmp/project",)"
                                R"("message":"Claude needs your permission"})");
    ASSERT_TRUE(pimu::test::wait_for_log(home.data(), "hook Notification", 30s)) << log();
    ASSERT_TRUE(wait_until([&] { return user.pixel(bar_x, bar_y).value_or(Rgb{}).dark(); }, 60s))
        << user.pixel(bar_x, bar_y) << log();
    user.screenshot("1-peeking");
    EXPECT_TRUE(user.pixel(beside_x, beside_y).value_or(Rgb{}).light()) << user.pixel(beside_x, beside_y);

    // A click beside the bar, inside the island's window, presses the button of the window below.
    user.click(beside_x, beside_y);
    user.move(bar_x, 900);
    EXPECT_TRUE(
        wait_until([&] { return read_text(session.dir() / "below.out").find("changed 1") != std::string::npos; }, 20s))
        << "the click beside the bar did not reach the window below";

    // The pointer coming to the island's strip at the screen's top edge opens it.
    user.move(bar_x, 2);
    EXPECT_TRUE(wait_until([&] { return user.pixel(panel_x, panel_y).value_or(Rgb{}).dark(); }, 60s))
        << user.pixel(panel_x, panel_y);
    user.screenshot("2-open");
    // It stays open while the pointer rests on it.
    EXPECT_TRUE(user.pixel(panel_x, panel_y).value_or(Rgb{}).dark()) << user.pixel(panel_x, panel_y);
    // The pointer passes over its buttons and texts (the page would show a hand or a text beam).
    for (int y = 15; y <= 150; y += 12)
        for (int x = 660; x <= 1260; x += 24)
            user.move(x, y);
    user.move(bar_x, bar_y);
    EXPECT_TRUE(wait_until([&] { return user.pixel(panel_x, panel_y).value_or(Rgb{}).dark(); }, 30s));
    ASSERT_TRUE(program.running()) << log();

    // The pointer leaving it lets it fold: the panel's place shows the window below again.
    user.move(bar_x, 900);
    EXPECT_TRUE(wait_until([&] { return user.pixel(panel_x, panel_y).value_or(Rgb{}).light(); }, 60s))
        << user.pixel(panel_x, panel_y);

    // The pet stands at its saved spot: its window there draws it, and nothing is drawn beside it.
    EXPECT_TRUE(wait_until([&] { return user.drawn_on_light(pet_x, pet_y, pet_box, pet_box) > 500; }, 60s))
        << user.drawn_on_light(pet_x, pet_y, pet_box, pet_box) << log();
    EXPECT_EQ(user.drawn_on_light(pet_x - pet_box, pet_y, pet_box, pet_box), 0);
    user.screenshot("3-pet");

    EXPECT_TRUE(program.running()) << log();
}

// sway tells no program where the pointer is on the desktop; the pet's layer surface hears it
// itself. Pressed on the pet and carried, the pet follows the pointer; let go, it stays there, its
// spot is saved, and nothing is drawn at its old one.
TEST(SwayPet, CarriedWithTheMouseItFollowsThePointerAndItsSpotIsSaved) {
    if (auto why = WaylandSession::unavailable(Desktop::sway); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = cannot_drive(Desktop::sway); !why.empty())
        GTEST_SKIP() << why;
    pimu::test::TempHome home;
    const auto settings = home.data() / "settings.json";
    pimu::test::write_text(settings, R"({"desktopPudlet": {"onDesktop": true, "spot": {"x": )" + std::to_string(pet_x) +
                                         R"(, "y": )" + std::to_string(pet_y) + R"(, "space": "screen"}}})");
    WaylandSession session(Desktop::sway, home.path());
    User user(session);
    pimu::test::VncPointer mouse(session.vnc_port());
    const fs::path bin = pimu::test::binary_dir();
    auto log = [&] { return read_text(home.data() / "pimu.log") + read_text(home.path() / "pimu.out"); };
    // The window below first: the pet's pixels are told from its light background.
    pimu::test::Program below = session.start({(bin / "tests" / "pimu_changing_window").string()},
                                              session.dir() / "below.out", {{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(wait_until([&] { return user.drawn_on_light(pet_x, pet_y, pet_box, pet_box) == 0; }, 60s))
        << user.drawn_on_light(pet_x, pet_y, pet_box, pet_box) << session.log();
    // The pet flies in from the island to its spot, from the upper left: there once nothing of it
    // is drawn beside the spot.
    pimu::test::Program program = session.start({(bin / "pimu").string()}, home.path() / "pimu.out");
    ASSERT_TRUE(wait_until(
        [&] {
            return user.drawn_on_light(pet_x, pet_y, pet_box, pet_box) > 500 &&
                   user.drawn_on_light(pet_x - pet_box, pet_y - pet_box, pet_box * 2, pet_box) == 0;
        },
        120s))
        << user.drawn_on_light(pet_x, pet_y, pet_box, pet_box) << log();
    // Pressed once the pet stands at its spot on the screen and its page listens.
    ASSERT_TRUE(pimu::test::wait_for_log(
        home.data(), "desktop Pudlet: landed at " + std::to_string(pet_x) + "," + std::to_string(pet_y), 60s))
        << log();
    ASSERT_TRUE(pimu::test::wait_for_log(home.data(), "web: the pudlet page listens", 60s)) << log();

    // Pressed at the pet's middle and moved a little: the pet is held where the pointer then is. A
    // busy page may take the press late, but takes it: it is not made again.
    const int from_x = pet_x + pet_box / 2, from_y = pet_y + pet_box / 2;
    mouse.move(from_x, from_y);
    mouse.press();
    mouse.move(from_x - 5, from_y - 2);
    std::smatch held;
    std::string said;
    ASSERT_TRUE(wait_until(
        [&] {
            said = read_text(home.data() / "pimu.log");
            return std::regex_search(said, held, std::regex("desktop Pudlet: held at (-?[0-9]+),(-?[0-9]+) of"));
        },
        300s))
        << log();
    const int grab_x = std::stoi(held[1].str()), grab_y = std::stoi(held[2].str());
    EXPECT_EQ(grab_x, pet_box / 2 - 5);
    EXPECT_EQ(grab_y, pet_box / 2 - 2);
    // Carried up and left in small steps, as a hand moves, the pet following all the way.
    const int to_x = 700, to_y = 400;
    constexpr int steps = 60;
    for (int i = 1; i <= steps; ++i)
        mouse.move(from_x + (to_x - from_x) * i / steps, from_y + (to_y - from_y) * i / steps);
    const int new_x = to_x - grab_x, new_y = to_y - grab_y;
    EXPECT_TRUE(wait_until([&] { return user.drawn_on_light(new_x, new_y, pet_box, pet_box) > 500; }, 60s))
        << user.drawn_on_light(new_x, new_y, pet_box, pet_box) << log();
    user.screenshot("4-pet-carried");
    mouse.release();

    // Its new spot is saved where it came to rest, just where the pointer left it.
    nlohmann::json spot;
    EXPECT_TRUE(wait_until(
        [&] {
            auto saved = nlohmann::json::parse(read_text(settings), nullptr, false);
            spot = saved.is_object()
                       ? saved.value("desktopPudlet", nlohmann::json::object()).value("spot", nlohmann::json())
                       : nlohmann::json();
            return spot.is_object() && spot.value("x", 0.0) != pet_x;
        },
        60s))
        << read_text(settings) << log();
    EXPECT_EQ(spot.value("x", 0.0), new_x) << spot;
    EXPECT_EQ(spot.value("y", 0.0), new_y) << spot;
    EXPECT_EQ(user.drawn_on_light(pet_x, pet_y, pet_box, pet_box), 0);
    user.screenshot("5-pet-let-go");
    EXPECT_TRUE(program.running()) << log();
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandDesktop, testing::Values(Desktop::sway, Desktop::kde),
                         [](const testing::TestParamInfo<Desktop>& info) {
                             return std::string(WaylandSession::name(info.param));
                         });

}  // namespace
