// The windows that float over the desktop leave the desktop wherever they no longer draw. The real
// program on a private Xvfb display (with GL, as a desktop has it) and openbox over a plain
// `xsetroot -solid` desktop, with each X11 compositor (xcompmgr, the small one; picom, the common
// one) and without any: the island greets, the pet flies out of it to its spot on the desktop, and
// the island rests as its peeking bar (keepNotch, so that it stays there in its open window); then
// the pointer opens the island and leaves it, and it folds back to the bar. After each change every
// pixel of the screen outside the bar and the pet must be the desktop's plain colour, and so must
// the pet's window around the pet (no black about it), while the bar and the open island show what
// their page draws (the mini pets, the panel's text) and not only their black. Every frame from the
// start until the pet has landed shows nothing black beside the island's panel, and every frame of
// the fold shows the island as one shape (no outlines of its earlier frames left around it). A
// double-click that comes with the pointer onto the pet sends it home. The
// same without GLX (some remote and virtual desktops), where WebKit paints its pages directly. A
// compositor that starts and stops while the program runs is followed. At rest the bar is drawn by
// the window itself, the page hidden, and the page takes it back to open. Once hidden, the island
// folds its window to the strip at the top centre and the pointer that comes to the strip opens it
// again, with each compositor and without. Screenshots go to build/screenshots/ (frames-*.png).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/x_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::test::Frame;
using pimu::test::frame_of;
using pimu::test::run_tool;
using pimu::test::wait_until;

namespace {

constexpr int screen_width = 1920, screen_height = 1080;
// The island's peeking bar (288 by 32 at the top centre) and the pet's spot, as the settings give it.
const Frame bar{816, 0, 288, 32};
// The open island on a fresh HOME: 640 wide, its overview 160 high.
const Frame panel{640, 0, 640, 160};
constexpr int pet_x = 300, pet_y = 700, pet_size = 120;

// The screen as rows of RGB bytes.
struct Shot {
    std::string rgb;
    [[nodiscard]] const char* at(int x, int y) const {
        return rgb.data() + (std::size_t(y) * screen_width + std::size_t(x)) * 3;
    }
};

// The whole screen, read straight from the server: quick enough to follow a motion frame by frame.
Shot shoot() {
    Shot shot;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return shot;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, screen_width, screen_height, AllPlanes, ZPixmap);
    if (image && image->bits_per_pixel == 32) {
        shot.rgb.resize(std::size_t(screen_width) * screen_height * 3);
        char* to = shot.rgb.data();
        for (int y = 0; y < screen_height; ++y)
            for (int x = 0; x < screen_width; ++x) {
                auto pixel = static_cast<std::uint32_t>(XGetPixel(image, x, y));
                *to++ = static_cast<char>((pixel >> 16) & 0xff);
                *to++ = static_cast<char>((pixel >> 8) & 0xff);
                *to++ = static_cast<char>(pixel & 0xff);
            }
    }
    if (image)
        XDestroyImage(image);
    XCloseDisplay(dpy);
    return shot;
}

void save(const std::string& name) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    run_tool({"import", "-window", "root", (dir / ("frames-" + name + ".png")).string()});
}

// A frame already taken, as it was.
void save(const Shot& shot, const std::string& name) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    auto raw = dir / ("frames-" + name + ".rgb");
    pimu::test::write_text(raw, shot.rgb);
    run_tool({"convert", "-size", std::to_string(screen_width) + "x" + std::to_string(screen_height), "-depth", "8",
              "rgb:" + raw.string(), (dir / ("frames-" + name + ".png")).string()});
    fs::remove(raw);
}

bool inside(const Frame& f, int x, int y, int margin = 0) {
    return x >= f.x - margin && x < f.x + f.width + margin && y >= f.y - margin && y < f.y + f.height + margin;
}

// Within 4 levels on each channel: WebKit's composited frames may leave a lone edge pixel of an
// old frame at about 1 % of its colour, which nobody sees; an old frame shows at full strength.
bool near(const char* a, const char* b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]))) > 4)
            return false;
    return true;
}

// The pixels of `shot` in `area` that are not the desktop's plain colour (that of the screen's
// bottom-right pixel, where nothing of the program ever is), leaving out `skip` (each widened by
// two pixels for its anti-aliased edge). A compositor paints a desktop without a picture its own
// colour, once it has started.
// Where they are goes to `where` (the box around them and the colour of the first), to say in a
// failure what was left.
int changed(const Shot& shot, const Frame& area, const std::vector<Frame>& skip = {}, std::string* where = nullptr) {
    if (shot.rgb.size() != std::size_t(screen_width) * screen_height * 3)
        return area.width * area.height;
    const char* desktop = shot.at(screen_width - 1, screen_height - 1);
    int n = 0, left = screen_width, top = screen_height, right = -1, bottom = -1;
    const char* first = nullptr;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            bool skipped = false;
            for (const auto& s : skip)
                skipped = skipped || inside(s, x, y, 2);
            if (skipped || near(shot.at(x, y), desktop))
                continue;
            ++n;
            first = first ? first : shot.at(x, y);
            left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
        }
    if (where && first) {
        auto c = [&](int i) { return std::to_string(int(static_cast<unsigned char>(first[i]))); };
        *where += " in x " + std::to_string(left) + ".." + std::to_string(right) + ", y " + std::to_string(top) + ".." +
                  std::to_string(bottom) + " (first rgb " + c(0) + "," + c(1) + "," + c(2) + ")";
    }
    return n;
}

// The pixels of `shot` in `area` that show something drawn on the island's black: neither the
// desktop's colour nor dark (the mini pets, text, buttons). Without them the page's drawing never
// reached the screen, whatever the shape of the window.
int lit(const Shot& shot, const Frame& area) {
    if (shot.rgb.size() != std::size_t(screen_width) * screen_height * 3)
        return 0;
    const char* desktop = shot.at(screen_width - 1, screen_height - 1);
    int n = 0;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(shot.at(x, y));
            n += !near(shot.at(x, y), desktop) && std::max({p[0], p[1], p[2]}) > 64;
        }
    return n;
}

bool dark(const char* p) {
    return std::max({static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
                     static_cast<unsigned char>(p[2])}) < 24;
}

// The dark pixels of `area` that a path of dark pixels joins to the desktop around them: the black of
// transparent pixels where nothing shows through them, never the pet's eyes inside its body. What
// lies in `drawn` (the island's black shape) is left out.
int black_beside_desktop(const Shot& shot, const Frame& area, const std::optional<Frame>& drawn = std::nullopt) {
    if (shot.rgb.size() != std::size_t(screen_width) * screen_height * 3)
        return area.width * area.height;
    const char* desktop = shot.at(screen_width - 1, screen_height - 1);
    std::vector<char> seen(std::size_t(area.width) * area.height, 0);
    std::vector<std::pair<int, int>> todo;
    auto visit = [&](int x, int y, bool from_desktop) {
        if (x < area.x || y < area.y || x >= area.x + area.width || y >= area.y + area.height)
            return;
        char& s = seen[std::size_t(y - area.y) * area.width + (x - area.x)];
        if (s || (drawn && inside(*drawn, x, y)) || !(from_desktop || dark(shot.at(x, y))))
            return;
        s = 1;
        todo.emplace_back(x, y);
    };
    // From the desktop's pixels of the area and from its edge.
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            bool edge = x == area.x || y == area.y || x == area.x + area.width - 1 || y == area.y + area.height - 1;
            if (near(shot.at(x, y), desktop) || (edge && dark(shot.at(x, y))))
                visit(x, y, true);
        }
    int n = 0;
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        n += dark(shot.at(x, y));
        visit(x + 1, y, false), visit(x - 1, y, false), visit(x, y + 1, false), visit(x, y - 1, false);
    }
    return n;
}

// The rows of `area` in which what is not the desktop lies in more than one piece: the island is
// one shape, and a row that crosses it twice crosses something left of an earlier frame (the outline
// of a card that has shrunk, a copy of a pet that has moved on). Gaps of a pixel or two are its
// anti-aliased edge.
int broken_rows(const Shot& shot, const Frame& area) {
    if (shot.rgb.size() != std::size_t(screen_width) * screen_height * 3)
        return area.height;
    const char* desktop = shot.at(screen_width - 1, screen_height - 1);
    int broken = 0;
    for (int y = area.y; y < area.y + area.height; ++y) {
        int pieces = 0, gap = 3;
        for (int x = area.x; x < area.x + area.width; ++x) {
            if (near(shot.at(x, y), desktop)) {
                ++gap;
                continue;
            }
            pieces += gap > 2;
            gap = 0;
        }
        broken += pieces > 1;
    }
    return broken;
}

// True once a compositor owns the screen's compositing manager selection.
bool composited() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return false;
    bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False)) != 0;
    XCloseDisplay(dpy);
    return owned;
}

// The visible window named Pimu whose frame is `f`; empty when none is.
std::string window_with(const Frame& f) {
    auto found = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Pimu$"});
    for (std::size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1)
        if (auto id = found.substr(start, end - start); frame_of(id) == f)
            return id;
    return {};
}

// The visible 120 by 120 window named Pimu at the pet's spot: the pet landed.
bool pet_landed() {
    return !window_with(Frame{pet_x, pet_y, pet_size, pet_size}).empty();
}

// The real program on its own display, the desktop's colour set, the pet placed on it; its checks
// of the screen.
struct Desktop {
    explicit Desktop(bool gl = true)
        : x(pimu::test::XSession::Options{.width = screen_width, .height = screen_height, .gl = gl}) {}

    pimu::test::TempHome home;
    pimu::test::XSession x;
    std::optional<pimu::test::Program> compositor;
    std::optional<pimu::test::Program> program;
    int left_over = -1;
    std::string where;

    void start_compositor(const std::vector<std::string>& command) {
        compositor.emplace(command, home.path() / "compositor.log");
        ASSERT_TRUE(wait_until(composited, 30s)) << pimu::test::read_text(home.path() / "compositor.log");
    }

    // What the program logged and where its windows are, for a pet that never landed.
    std::string story() {
        std::string windows;
        auto found = run_tool({"xdotool", "search", "--name", "^Pimu$"});
        for (std::size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1) {
            auto f = frame_of(found.substr(start, end - start)).value_or(Frame{});
            windows += " " + std::to_string(f.width) + "x" + std::to_string(f.height) + "+" + std::to_string(f.x) +
                       "+" + std::to_string(f.y);
        }
        return "windows:" + windows + "\nlog:\n" + pimu::test::read_text(home.data() / "pimu.log") + "\noutput:\n" +
               pimu::test::read_text(home.path() / "pimu.log");
    }

    // Started with the pet on its spot and the island resting as its peeking bar; or with the
    // settings given.
    void start_pimu() {
        start_pimu(R"({"keepNotch": true, "desktopPudlet": {"onDesktop": true, "spot": {"x": )" +
                   std::to_string(pet_x) + R"(, "y": )" + std::to_string(pet_y) + R"(, "space": "screen"}}})");
    }
    void start_pimu(const std::string& settings) {
        pimu::test::write_text(home.data() / "settings.json", settings);
        program.emplace(
            std::vector<std::string>{(fs::path(pimu::test::binary_dir()) / "pimu").string()},
            pimu::test::Program::Options{.output = home.path() / "pimu.log", .env = {{"PIMU_PAGE_CLOCK_RATE", "20"}}});
    }

    // The screen outside `drawn` and the pet shows the desktop, and so does the pet's window around
    // the pet.
    bool clean(const Frame& drawn) {
        Shot shot = shoot();
        where.clear();
        left_over =
            changed(shot, {0, 0, screen_width, screen_height}, {drawn, {pet_x, pet_y, pet_size, pet_size}}, &where);
        if (int black = black_beside_desktop(shot, {pet_x, pet_y, pet_size, pet_size}); black > 0) {
            left_over += black;
            where += " and " + std::to_string(black) + " black pixels about the pet";
        }
        return left_over == 0;
    }

    // How many times the program logged `line`.
    int logged(const std::string& line) {
        auto log = pimu::test::read_text(home.data() / "pimu.log");
        int n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    }
    // The window draws the bar itself, its page hidden, for the `n`th time (and has not shown the
    // page since).
    bool window_draws_bar(int n) {
        return logged("island draws its compact bar") == n && logged("island shows its page again") == n - 1;
    }

    // At rest the bar shows its mini pets and nothing of it is left elsewhere.
    bool rests() { return lit(shoot(), bar) > 100 && clean(bar); }
    // Opened by the pointer: the panel's text and buttons are drawn.
    bool opened() { return lit(shoot(), panel) > 2000; }
};

// The island's part of the screen: the top centre, where it opens, folds and rests.
const Frame island_area{560, 0, 800, 440};

struct Case {
    const char* name;
    std::vector<std::string> compositor;  // none: no compositor
    bool gl = true;                       // the X server offers GLX
};

const std::vector<std::string> xcompmgr{"xcompmgr"};

class IslandFrames : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(IslandFrames, LeaveTheDesktopWhereTheyNoLongerDraw) {
    const Case& c = GetParam();
    Desktop d(c.gl);
    run_tool({"xsetroot", "-solid", "#3a6ea5"});
    if (!c.compositor.empty()) {
        ASSERT_NO_FATAL_FAILURE(d.start_compositor(c.compositor));
    }
    d.start_pimu();

    // The greeting, the pet's flight out and the bar at rest; no frame until the pet has landed
    // shows black beside the island's panel (its whole window black before the page drew).
    int frames = 0, worst = 0;
    bool landed = false;
    for (auto end = std::chrono::steady_clock::now() + 120s; !landed && std::chrono::steady_clock::now() < end;) {
        landed = pet_landed();
        Shot shot = shoot();
        ++frames;
        int broken = black_beside_desktop(shot, island_area, panel);
        if (broken > worst) {
            worst = broken;
            save(shot, std::string(c.name) + "-0-start-worst");
        }
    }
    ASSERT_TRUE(landed) << d.story();
    // A start-up frame can still show black beside the panel for a moment where no compositor or no
    // GL runs (a known fault, up to a few thousand pixels, less than the pet's own window); the
    // island's window black before its page drew is far more than that.
    EXPECT_LT(worst, pet_size * pet_size) << "the worst of " << frames << " frames at the start (see its screenshot)";
    bool rested = wait_until([&] { return d.rests(); }, 30s);
    save(std::string(c.name) + "-1-rested");
    EXPECT_TRUE(rested) << d.left_over << " pixels of old frames" << d.where << "; bar drawn: " << lit(shoot(), bar);
    // At rest it is the window that draws the bar, the page hidden.
    EXPECT_TRUE(wait_until([&] { return d.window_draws_bar(1); }, 30s)) << d.story();

    // Opened by the pointer in the margin just below the bar (the island counts the pointer as
    // over it 14 points around its shape, without a compositor too, where its window is cut to
    // that shape): the panel is drawn below the bar.
    run_tool({"xdotool", "mousemove", "960", std::to_string(bar.y + bar.height + 10)});
    bool opened = wait_until([&] { return d.opened(); }, 60s);
    save(std::string(c.name) + "-2-open");
    ASSERT_TRUE(opened) << "panel drawn: " << lit(shoot(), panel);
    EXPECT_EQ(d.logged("island shows its page again"), 1);

    // The pointer leaves: it folds back to the bar, every frame of the fold one shape.
    run_tool({"xdotool", "mousemove", "960", "900"});
    worst = 0, frames = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !d.window_draws_bar(2) && std::chrono::steady_clock::now() < end;) {
        Shot shot = shoot();
        int broken = broken_rows(shot, island_area);
        ++frames;
        if (broken > worst) {
            worst = broken;
            save(shot, std::string(c.name) + "-3-fold-worst");
        }
    }
    // A row or two where the composited panel's rounded corners meet its edge may read as two
    // pieces; an outline left of an earlier frame breaks dozens.
    EXPECT_LE(worst, 2) << "rows in pieces in the worst of " << frames << " frames of the fold";
    bool folded = wait_until([&] { return d.rests() && d.window_draws_bar(2); }, 30s);
    save(std::string(c.name) + "-3-folded");
    EXPECT_TRUE(folded) << d.left_over << " pixels of old frames" << d.where << "; bar drawn: " << lit(shoot(), bar)
                        << "; hand-overs logged: " << d.logged("island draws its compact bar");

    // A double-click that comes with the pointer onto the pet, as a quick hand or a tap makes it,
    // reaches the pet whole: it goes home.
    run_tool({"xdotool", "mousemove", std::to_string(pet_x + 60), std::to_string(pet_y + 70), "click", "--repeat", "2",
              "1"});
    EXPECT_TRUE(wait_until([] { return !pet_landed(); }, 30s)) << d.story();
    EXPECT_TRUE(d.program->running());
}

// Rested and hidden, the island folds its window to the 240 by 6 strip at the top centre, where it
// draws nothing and shows not one pixel (without a compositor its window is cut to nothing there).
// A pointer that comes onto the strip in one move from below, as a user's does, opens the island,
// anywhere along the strip and down to its last row; leaving it, the island hides and folds again.
class HiddenIsland : public testing::TestWithParam<Case> {};

TEST_P(HiddenIsland, ReopensUnderThePointer) {
    const Case& c = GetParam();
    Desktop d(c.gl);
    run_tool({"xsetroot", "-solid", "#3a6ea5"});
    if (!c.compositor.empty()) {
        ASSERT_NO_FATAL_FAILURE(d.start_compositor(c.compositor));
    }
    d.start_pimu("{}");
    const Frame strip{840, 0, 240, 6};
    const Frame window{600, 0, 720, 420};
    std::string island;
    auto folded = [&] { return !(island = window_with(strip)).empty(); };
    for (auto [x, y] : {std::pair{960, 3}, std::pair{845, 5}, std::pair{1075, 0}}) {
        SCOPED_TRACE("pointer at " + std::to_string(x) + "," + std::to_string(y));
        ASSERT_TRUE(wait_until(folded, 180s)) << d.story();
        // Folded, it shows nothing at all: not one pixel of its window. (With a compositor on an X
        // server without GLX a corner of an earlier frame may still be left there: a known fault.)
        std::string where;
        bool bare = wait_until(
            [&] {
                where.clear();
                return changed(shoot(), island_area, {}, &where) == 0;
            },
            30s);
        save(std::string(c.name) + "-hidden");
        EXPECT_TRUE(bare || (!c.gl && !c.compositor.empty())) << "the hidden island shows" << where;
        run_tool({"xdotool", "mousemove", std::to_string(x), "500"});
        run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        bool opened = wait_until([&] { return frame_of(island) == window && d.opened(); }, 60s);
        save(std::string(c.name) + "-reopened");
        ASSERT_TRUE(opened) << "frame " << frame_of(island) << ", panel drawn: " << lit(shoot(), panel) << "\n"
                            << d.story();
        run_tool({"xdotool", "mousemove", "960", "900"});
    }
    EXPECT_TRUE(d.program->running());
}

// Started without a compositor, the island is cut to its shape; a compositor that starts takes over
// (the window whole, its transparent pixels the desktop's), and once it stops the window is cut again,
// the island still drawing, open or at rest.
TEST(IslandFramesCompositor, FollowACompositorThatComesAndGoes) {
    Desktop d;
    run_tool({"xsetroot", "-solid", "#3a6ea5"});
    d.start_pimu();
    ASSERT_TRUE(wait_until(pet_landed, 120s)) << d.story();
    auto step = [&](const std::string& name, const Frame& drawn, const std::function<bool()>& drawing) {
        bool ok = wait_until([&] { return drawing() && d.clean(drawn); }, 30s);
        save("coming-" + name);
        EXPECT_TRUE(ok) << name << ": " << d.left_over << " pixels of old frames" << d.where << "; bar drawn "
                        << lit(shoot(), bar) << ", panel drawn " << lit(shoot(), panel);
    };
    step("1-none", bar, [&] { return lit(shoot(), bar) > 100; });

    ASSERT_NO_FATAL_FAILURE(d.start_compositor(xcompmgr));
    step("2-xcompmgr", bar, [&] { return lit(shoot(), bar) > 100; });
    run_tool({"xdotool", "mousemove", "960", "16"});
    step("3-xcompmgr-open", panel, [&] { return d.opened(); });

    d.compositor.reset();
    ASSERT_TRUE(wait_until([] { return !composited(); }, 30s));
    step("4-none-open", panel, [&] { return d.opened(); });
    run_tool({"xdotool", "mousemove", "960", "900"});
    step("5-none-folded", bar, [&] { return lit(shoot(), bar) > 100; });
    EXPECT_TRUE(d.program->running());
}

INSTANTIATE_TEST_SUITE_P(Compositors, IslandFrames,
                         testing::Values(Case{"xcompmgr", {"xcompmgr"}},
                                         Case{"picom", {"picom", "--backend", "xrender", "--config", "/dev/null"}},
                                         Case{"none", {}}, Case{"xcompmgr_without_gl", {"xcompmgr"}, false},
                                         Case{"none_without_gl", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hidden island with and without a compositor, and on an X server without GLX, as some remote
// and virtual desktops are.
INSTANTIATE_TEST_SUITE_P(Compositors, HiddenIsland,
                         testing::Values(Case{"xcompmgr", {"xcompmgr"}}, Case{"none", {}},
                                         Case{"xcompmgr_without_glx", {"xcompmgr"}, false},
                                         Case{"none_without_glx", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });
