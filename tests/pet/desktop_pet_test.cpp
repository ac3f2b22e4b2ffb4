// The pet's back end with the real window system: the GTK shell's island and pet windows on a private
// Xvfb display with openbox, the real pointer and button moved by xdotool, and the windows read back
// with xwininfo and xprop. Fly out and home move the real window; a drag with the real pointer moves
// it and the drop saves the spot in settings.json; a drop on the island's zone sends it home; clicks
// beside the pet reach the window below while clicks on it do not; a saved spot brings it back after
// a restart, and a spot on a display that is gone keeps it home.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "island/island.hpp"
#include "pet/desktop.hpp"
#include "pet/drag.hpp"
#include "pet/flights.hpp"
#include "pet/follower.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::Frame;
using pimu::test::frame_of;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::wait_until;
namespace desktop = pimu::desktop;
namespace gtk = pimu::platform::gtk;

namespace {

constexpr const char* page_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/pet.js"></script><style>html, body { margin: 0; height: 100%; background: rgba(200, 80, 40, 0.9); }</style>
</head><body></body></html>)";
constexpr const char* page_js = R"js(
const P = window.__PIMU__;
document.addEventListener("mousedown", (e) => P.invoke("seen", { what: "mousedown", value: { x: e.clientX, y: e.clientY } }));
for (const name of ["desktop-pudlet-dropped", "desktop-visible", "desktop-flight", "settings-changed"])
  P.listen(name, (e) => P.invoke("seen", { what: name, value: e.payload }));
P.invoke("seen", { what: "ready", value: true });
)js";

std::optional<pimu::platform::ServedAsset> pages(std::string_view path) {
    if (path == "/index.html" || path == "/pudlet.html")
        return pimu::platform::ServedAsset{"text/html; charset=utf-8", page_html,
                                           "default-src 'self'; style-src 'self' 'unsafe-inline'"};
    if (path == "/pet.js")
        return pimu::platform::ServedAsset{"text/javascript", page_js, ""};
    return std::nullopt;
}

// What the pages reported, by window.
struct Seen {
    std::string label, what;
    Json value;
};

std::string xprop(unsigned long id, const char* property) {
    return run_tool({"xprop", "-id", std::to_string(id), property});
}

// A plain X window of the test's own, below the pet, that counts the button presses it receives.
class WindowBelow {
public:
    WindowBelow(int x, int y, unsigned width, unsigned height) : m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, width, height, 0, 0, 0x3a6ea5);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = int(width);
        hints.height = int(height);
        XSetWMNormalHints(m_display, m_window, &hints);
        XStoreName(m_display, m_window, "below the pet");
        XSelectInput(m_display, m_window, ButtonPressMask);
        XMapWindow(m_display, m_window);
        XFlush(m_display);
    }
    ~WindowBelow() {
        if (!m_display)
            return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    [[nodiscard]] unsigned long id() const { return m_window; }
    // The presses received so far.
    int presses() {
        while (m_display && XPending(m_display)) {
            XEvent e;
            XNextEvent(m_display, &e);
            m_presses += e.type == ButtonPress;
        }
        return m_presses;
    }

private:
    Display* m_display;
    ::Window m_window = 0;
    int m_presses = 0;
};

class DesktopPetTest : public ::testing::Test {
protected:
    // One display and one shell for every test of the process: WebKit keeps the thread it first ran
    // on for the life of the process.
    static void SetUpTestSuite() {
        if (!pimu::test::XSession::installed() || !pimu::test::on_path("xdotool"))
            return;
        home = new pimu::test::TempHome();
        x = new pimu::test::XSession();
        gtk_thread = new pimu::test::ShellThread();
        auto started = gtk_thread->start(
            {}, pimu::test::ShellThread::serving(
                    pages, &handle, {pimu::platform::island_window_spec(), pimu::platform::pet_window_spec()}));
        ASSERT_TRUE(started) << started.error();
        shell = *started;
        ASSERT_TRUE(wait_seen("island", "ready") && wait_seen("pudlet", "ready"));
        // The open island at the top centre of the 1920 by 1080 screen.
        shell->set_size("island", {720, 420});
        shell->set_position("island", {600, 0});
        ASSERT_TRUE(wait_until([&] {
            auto p = shell->outer_position("island");
            auto s = shell->inner_size("island");
            return p && s && p->x == 600 && p->y == 0 && s->width == 720;
        }));
        shell->raise("pudlet");
        pet_id = shell->native_id("pudlet");
    }

    static void TearDownTestSuite() {
        if (gtk_thread && !gtk_thread->stop())
            ADD_FAILURE() << "the shell's main loop did not end";
        delete gtk_thread;
        gtk_thread = nullptr;
        shell = nullptr;
        delete x;
        x = nullptr;
        delete home;
        home = nullptr;
    }

    static void handle(std::string label, std::string cmd, std::string args, pimu::platform::ReplyFn reply) {
        if (cmd == "seen") {
            auto a = Json::parse(args);
            {
                std::lock_guard lock(mutex);
                seen.push_back({label, a["what"], a["value"]});
            }
            changed.notify_all();
        }
        reply(pimu::platform::Reply::json("null"));
    }

    void SetUp() override {
        if (!shell)
            GTEST_SKIP() << "needs Xvfb and xdotool";
        ASSERT_NE(pet_id, 0u);
        std::filesystem::remove(home->data() / "settings.json");
        start_app(pimu::settings::load_settings());
    }

    void TearDown() override {
        if (d) {
            run_tool({"xdotool", "mouseup", "1"});
            desktop::go_home(*app, *d);
        }
        stop_app();
    }

    void start_app(pimu::settings::Settings loaded, desktop::Timing timing = {}) {
        runtime.emplace(1, 2);
        app.emplace(*shell, *runtime, std::make_shared<pimu::States>());
        shared = std::make_shared<pimu::Shared>(std::move(loaded), std::make_shared<pimu::IslandState>());
        app->states().manage(shared);
        d = desktop::make(*app, desktop::Mode::Poll, timing);
        follower = std::jthread(
            [app = *app, pet = d](std::stop_token stop) { desktop::follow_pointer(app, pet, std::move(stop)); });
    }

    // As the program's end: the follower stops, the runtime ends, the states go.
    void stop_app() {
        if (follower.joinable()) {
            follower.request_stop();
            follower.join();
        }
        if (runtime)
            runtime->shutdown();
        if (app)
            app->states().clear();
        d.reset();
        shared.reset();
        app.reset();
        runtime.reset();
    }

    static bool wait_seen(const std::string& label, const std::string& what, std::size_t from = 0,
                          std::chrono::milliseconds limit = 60s) {
        return find_seen(label, what, from, limit).has_value();
    }
    static std::optional<Json> find_seen(const std::string& label, const std::string& what, std::size_t from = 0,
                                         std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex);
        std::optional<Json> found;
        changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < seen.size(); ++i)
                if (seen[i].label == label && seen[i].what == what) {
                    found = seen[i].value;
                    return true;
                }
            return false;
        });
        return found;
    }
    static std::size_t seen_count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }

    Frame pet_frame() { return frame_of(std::to_string(pet_id)).value_or(Frame{}); }
    // Flies the pet out and reports its outline as the real page does after its first frame: this
    // page draws its whole window. Without a compositor the window is cut to it, and takes the mouse
    // there.
    bool fly_out() {
        if (!desktop::fly_out(*app, d, false))
            return false;
        (void)desktop::follow_outline(*app, {pimu::platform::Frame{0, 0, 120, 120}});
        return true;
    }
    bool pet_at(int px, int py) {
        return wait_until([&] {
            auto f = frame_of(std::to_string(pet_id));
            return f && f->x == px && f->y == py && f->width == 120 && f->height == 120;
        });
    }
    bool pet_mapped() {
        return run_tool({"xwininfo", "-id", std::to_string(pet_id)}).find("IsViewable") != std::string::npos;
    }
    desktop::PassThrough pass_through() {
        std::lock_guard lock(d->mutex);
        return d->state.lastPassThrough;
    }
    // Returns once the main loop has run what was queued before: the window changes asked so far
    // have reached the X server.
    void main_loop_round_trip() {
        pimu::platform::run_main_sync(*shell, [] {});
        run_tool({"xdotool", "getmouselocation"});
    }
    Json saved_pref() {
        auto text = read_text(home->data() / "settings.json");
        return text.empty() ? Json() : Json::parse(text)["desktopPudlet"];
    }
    desktop::Point corner() { return desktop::default_corner(desktop::displays(*app).front()); }
    void mouse(int mx, int my) { run_tool({"xdotool", "mousemove", std::to_string(mx), std::to_string(my)}); }

    // Flies the pet out to its corner, presses the button on its body (the window takes the mouse
    // there and its page sees the press) and begins the drag as the page does once the pointer moves.
    void fly_out_and_grab() {
        ASSERT_TRUE(fly_out());
        auto to = corner();
        ASSERT_TRUE(pet_at(int(to.x), int(to.y))) << pet_frame();
        mouse(int(to.x) + 60, int(to.y) + 60);
        ASSERT_TRUE(wait_until([&] { return pass_through() == desktop::PassThrough::Off; }));
        main_loop_round_trip();
        auto from = seen_count();
        run_tool({"xdotool", "mousedown", "1"});
        ASSERT_TRUE(wait_seen("pudlet", "mousedown", from));
        auto began = desktop::drag_begin(*app, d);
        ASSERT_TRUE(began);
        EXPECT_EQ(*began, to);
    }

    // Once the window takes the mouse, a click where the pointer lies reaches the pet's page at `at`
    // (its points, as JSON) and not the window below, which keeps the presses it had.
    void click_goes_to_the_pet(WindowBelow& below, const std::string& at, int presses_below) {
        ASSERT_TRUE(wait_until([&] { return pass_through() == desktop::PassThrough::Off; }));
        main_loop_round_trip();
        auto from = seen_count();
        run_tool({"xdotool", "click", "1"});
        auto down = find_seen("pudlet", "mousedown", from);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->dump(), at);
        main_loop_round_trip();
        EXPECT_EQ(below.presses(), presses_below);
    }

    static inline pimu::test::TempHome* home = nullptr;
    static inline pimu::test::XSession* x = nullptr;
    static inline pimu::test::ShellThread* gtk_thread = nullptr;
    static inline gtk::GtkShell* shell = nullptr;
    static inline unsigned long pet_id = 0;

    std::optional<pimu::runtime::Runtime> runtime;
    std::optional<pimu::App> app;
    std::shared_ptr<pimu::Shared> shared;
    std::shared_ptr<desktop::Desktop> d;
    std::jthread follower;

    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::vector<Seen> seen;
};

}  // namespace

TEST_F(DesktopPetTest, FliesOutToTheCornerFloatingUnfocusedAndHomeUnderTheIsland) {
    auto to = corner();
    auto from = seen_count();
    ASSERT_TRUE(fly_out());
    EXPECT_TRUE(pet_at(int(to.x), int(to.y))) << pet_frame();
    EXPECT_TRUE(pet_mapped());
    EXPECT_EQ(find_seen("pudlet", "desktop-visible", from), Json(true));
    EXPECT_EQ(find_seen("pudlet", "desktop-flight", from), Json("out"));

    auto state = xprop(pet_id, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(state.find(s), std::string::npos) << s << " in " << state;
    EXPECT_NE(xprop(pet_id, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos);  // every workspace
    EXPECT_NE(xprop(pet_id, "WM_HINTS").find("input focus: False"), std::string::npos);
    auto motif = xprop(pet_id, "_MOTIF_WM_HINTS");
    // Motif hints: flags, functions, decorations. The decorations are given, and none.
    unsigned flags = 0, functions = 0, decorations = 1;
    ASSERT_EQ(std::sscanf(motif.c_str() + motif.find("= ") + 2, "%x, %x, %x", &flags, &functions, &decorations), 3)
        << motif;
    EXPECT_TRUE(flags & 2) << motif;
    EXPECT_EQ(decorations, 0u) << motif;
    ASSERT_TRUE(pimu::test::window_manager_round_trip());
    EXPECT_EQ(run_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).find(fmt::format("0x{:x}", pet_id)),
              std::string::npos);

    // The spot is saved, quietly: no page hears "settings-changed".
    EXPECT_EQ(saved_pref().dump(),
              Json({{"onDesktop", true}, {"spot", {{"x", to.x}, {"y", to.y}, {"space", "screen"}}}}).dump());

    from = seen_count();
    ASSERT_TRUE(desktop::fly_home(*app, d, true));
    EXPECT_TRUE(wait_until([&] { return !pet_mapped(); }));
    EXPECT_EQ(find_seen("pudlet", "desktop-visible", from), Json(false));
    EXPECT_EQ(saved_pref()["onDesktop"], false);
    EXPECT_FALSE(find_seen("island", "settings-changed", 0, 0ms));
    EXPECT_FALSE(find_seen("pudlet", "settings-changed", 0, 0ms));
}

TEST_F(DesktopPetTest, ADragWithTheRealPointerMovesThePetAndTheDropSavesItsSpot) {
    ASSERT_NO_FATAL_FAILURE(fly_out_and_grab());
    mouse(1000, 500);
    EXPECT_TRUE(pet_at(940, 440)) << pet_frame();
    auto from = seen_count();
    run_tool({"xdotool", "mouseup", "1"});
    auto dropped = find_seen("island", "desktop-pudlet-dropped", from);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->dump(), R"({"from":"desktop","home":false})");
    EXPECT_EQ(saved_pref().dump(), R"({"onDesktop":true,"spot":{"x":940.0,"y":440.0,"space":"screen"}})");
    EXPECT_TRUE(pet_mapped());
}

TEST_F(DesktopPetTest, ClicksBesideThePetReachTheWindowBelowAndClicksOnItDoNot) {
    auto to = corner();
    WindowBelow below(int(to.x) - 200, int(to.y) - 200, 400, 400);
    // Where the window manager put it (with its frame) does not matter, as long as it lies under the
    // pet's corner.
    ASSERT_TRUE(wait_until([&] {
        auto f = frame_of(std::to_string(below.id()));
        return f && f->x <= int(to.x) + 4 && f->y <= int(to.y) + 4 && f->x + f->width > int(to.x) + 4 &&
               f->y + f->height > int(to.y) + 4;
    })) << frame_of(std::to_string(below.id()));
    ASSERT_TRUE(fly_out());
    ASSERT_TRUE(pet_at(int(to.x), int(to.y)));

    // Inside the pet's window, outside the circle of its body (4 points from the corner).
    mouse(int(to.x) + 4, int(to.y) + 4);
    ASSERT_TRUE(wait_until([&] { return pass_through() == desktop::PassThrough::On; }));
    main_loop_round_trip();
    run_tool({"xdotool", "click", "1"});
    EXPECT_TRUE(wait_until([&] { return below.presses() == 1; })) << below.presses();

    // On the body: the pet takes the click, the window below gets nothing.
    mouse(int(to.x) + 60, int(to.y) + 80);
    ASSERT_NO_FATAL_FAILURE(click_goes_to_the_pet(below, R"({"x":60,"y":80})", 1));

    // Beside it again, and back onto the body with a double-click in the same move, as a quick
    // hand or a tap comes: both presses reach the pet before the follower has looked.
    mouse(int(to.x) + 4, int(to.y) + 4);
    ASSERT_TRUE(wait_until([&] { return pass_through() == desktop::PassThrough::On; }));
    main_loop_round_trip();
    auto from = seen_count();
    run_tool({"xdotool", "mousemove", std::to_string(int(to.x) + 60), std::to_string(int(to.y) + 80), "click",
              "--repeat", "2", "1"});
    auto presses = [&] {
        std::lock_guard lock(mutex);
        return std::count_if(seen.begin() + std::ptrdiff_t(from), seen.end(),
                             [](const Seen& s) { return s.label == "pudlet" && s.what == "mousedown"; });
    };
    EXPECT_TRUE(wait_until([&] { return presses() == 2; })) << presses();
    EXPECT_EQ(find_seen("pudlet", "mousedown", from)->dump(), R"({"x":60,"y":80})");
    main_loop_round_trip();
    EXPECT_EQ(below.presses(), 1);
    // Off the pet again, where the tests after this one expect the pointer.
    mouse(960, 540);
}

// The follower rests while the real pointer lies still; here longer than the test runs, so that only
// the window's own moves can end the rest. A pet flown under the resting pointer takes the click
// that follows, with no move of the mouse in between, and the window below gets nothing.
TEST_F(DesktopPetTest, APetFlownUnderTheRestingPointerTakesItsClick) {
    stop_app();
    start_app(pimu::settings::load_settings(), {.rest_step = 1h});
    auto to = corner();
    WindowBelow below(int(to.x) - 300, int(to.y) - 200, 500, 400);
    ASSERT_TRUE(wait_until([&] {
        auto f = frame_of(std::to_string(below.id()));
        return f && f->x <= int(to.x) - 150 && f->x + f->width > int(to.x) + 120;
    })) << frame_of(std::to_string(below.id()));
    ASSERT_TRUE(fly_out());
    ASSERT_TRUE(pet_at(int(to.x), int(to.y)));
    // Beside the pet, 150 pixels left of its window's edge: clicks pass (there is no window to pass
    // through yet, but the follower has decided).
    mouse(int(to.x) - 150, int(to.y) + 60);
    ASSERT_TRUE(wait_until([&] { return pass_through() == desktop::PassThrough::On; }));
    // The pet flies 210 pixels left: the pointer, untouched, now lies over the middle of its body.
    ASSERT_TRUE(desktop::fly(*app, d, desktop::ease_in_out_cubic, {to.x - 210, to.y}, 200ms).get());
    ASSERT_TRUE(pet_at(int(to.x) - 210, int(to.y))) << pet_frame();
    ASSERT_NO_FATAL_FAILURE(click_goes_to_the_pet(below, R"({"x":60,"y":60})", 0));
}

TEST_F(DesktopPetTest, DropsOnTheIslandZoneGoHome) {
    // Picked up from the island with the button held there, carried and let go on the island's zone:
    // hidden at once.
    mouse(960, 300);
    run_tool({"xdotool", "mousedown", "1"});
    ASSERT_TRUE(wait_until([] {
        return run_tool({"xdotool", "getmouselocation"}).find("x:960 y:300") != std::string::npos;
    }));
    auto from = seen_count();
    ASSERT_TRUE(desktop::pick_up(*app, d));
    EXPECT_TRUE(pet_at(900, 240)) << pet_frame();
    mouse(1000, 310);
    EXPECT_TRUE(pet_at(940, 250)) << pet_frame();
    run_tool({"xdotool", "mouseup", "1"});
    auto dropped = find_seen("island", "desktop-pudlet-dropped", from);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->dump(), R"({"from":"island","home":true})");
    EXPECT_TRUE(wait_until([&] { return !pet_mapped(); }));
    EXPECT_TRUE(saved_pref().is_null());  // nothing saved

    // Dragged from the desktop onto the zone: it stays where it was let go until the island asks.
    ASSERT_NO_FATAL_FAILURE(fly_out_and_grab());
    mouse(960, 200);
    EXPECT_TRUE(pet_at(900, 140)) << pet_frame();
    from = seen_count();
    run_tool({"xdotool", "mouseup", "1"});
    dropped = find_seen("island", "desktop-pudlet-dropped", from);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->dump(), R"({"from":"desktop","home":true})");
    EXPECT_TRUE(pet_mapped());
    EXPECT_TRUE(pet_at(900, 140));
    ASSERT_TRUE(desktop::fly_home(*app, d, true));
    EXPECT_TRUE(wait_until([&] { return !pet_mapped(); }));
}

TEST_F(DesktopPetTest, ARestartPutsThePetBackOnItsSpotAndASpotOffScreenKeepsItHome) {
    ASSERT_NO_FATAL_FAILURE(fly_out_and_grab());
    mouse(460, 660);
    ASSERT_TRUE(pet_at(400, 600));
    run_tool({"xdotool", "mouseup", "1"});
    ASSERT_TRUE(wait_until([&] { return saved_pref()["spot"]["x"] == 400.0; }));
    ASSERT_TRUE(desktop::fly_home(*app, d, false));

    // The next start reads the file and the island's launch flies the pet back to its spot.
    stop_app();
    start_app(pimu::settings::load_settings());
    EXPECT_TRUE(desktop::info(*app, *d)["onDesktop"]);
    ASSERT_TRUE(fly_out());
    EXPECT_TRUE(pet_at(400, 600)) << pet_frame();
    ASSERT_TRUE(desktop::fly_home(*app, d, false));
    ASSERT_TRUE(wait_until([&] { return !pet_mapped(); }));

    // A spot on a display that is gone: the pet stays home, the spot stays saved, the log says why.
    {
        auto live = shared->lock_settings();
        live->desktopPudlet = {true, pimu::settings::DesktopSpot{5000, 200, "screen"}};
    }
    EXPECT_FALSE(desktop::fly_out(*app, d, false));
    EXPECT_FALSE(pet_mapped());
    EXPECT_EQ(saved_pref().dump(), R"({"onDesktop":false,"spot":{"x":5000.0,"y":200.0,"space":"screen"}})");
    EXPECT_NE(read_text(home->data() / "pimu.log")
                  .find("desktop Pudlet: his spot is on a display that is gone — he stays home"),
              std::string::npos);
}
