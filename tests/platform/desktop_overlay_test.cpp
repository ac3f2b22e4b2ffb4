// The agent's overlay in the program's own start-up on the GTK shell, under Xvfb and openbox with
// a private session bus for the accessibility of the programs it acts on. A tool call that points
// (click_on in a zenity form) brings the window up over the display with the X input shape of the
// status pill only, so a click beside the pill reaches the window below; see_screen's picture holds none
// of its pixels; Control+Alt+Escape stops the agent during a session and reaches other windows
// outside one; the pill's Stop button stops the agent; the window hides once the session is over.
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/approvals.hpp"
#include "agent/executor.hpp"
#include "agent/overlay.hpp"
#include "agent/permissions.hpp"
#include "agent/screen_image.hpp"
#include "app/app.hpp"
#include "pages/shortcuts.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/xdo_input.hpp"
#include "support/desktop/jpeg_picture.hpp"
#include "support/desktop/program_on_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/env_scope.hpp"
#include "support/labelled_log.hpp"
#include "support/program.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

// Last: Xlib defines names (None, Status) that the headers above use.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace gtk = pimu::platform::gtk;
namespace pf = pimu::platform;
namespace test = pimu::test;

namespace {

constexpr auto kLimit = 60s;
constexpr std::uint32_t kRoot = 0x2080f0;  // the root window's colour

struct Call {
    std::string label;
    std::string command;
};
using Calls = test::LabelledLog<Call, &Call::command>;

// The rectangles of a window's X input shape.
std::vector<test::Frame> input_shape(unsigned long xid) {
    std::vector<test::Frame> out;
    ::Display* d = XOpenDisplay(nullptr);
    if (!d)
        return out;
    int count = 0, ordering = 0;
    if (XRectangle* r = XShapeGetRectangles(d, xid, ShapeInput, &count, &ordering)) {
        for (int i = 0; i < count; ++i)
            out.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
        XFree(r);
    }
    XCloseDisplay(d);
    return out;
}

std::string hex(unsigned long xid) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", xid);
    return text;
}

// xwininfo's "Map State" of the window: IsViewable, IsUnMapped or IsUnviewable.
std::string map_state(unsigned long xid) {
    std::smatch m;
    auto text = test::run_tool({"xwininfo", "-id", hex(xid)});
    static const std::regex state("Map State: (\\w+)");
    return std::regex_search(text, m, state) ? m[1].str() : "";
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

class DesktopOverlay : public ::testing::Test {
protected:
    // click_on with its card allowed once it is shown: the cards of this application's approvals are
    // numbered from one, and click_on is the only tool here that asks. The island's card goes too,
    // as when the island answers it: a card still up there would have the island refuse the next.
    pimu::agent::ToolResult click_on_allowed(const std::string& target) {
        auto call = std::async(std::launch::async, [&] {
            return pimu::agent::execute_tool_call(*app, "click_on", {{"target", target}});
        });
        auto approvals = pimu::agent::approvals(*app);
        EXPECT_TRUE(test::wait_until([&] { return approvals->pending_count() == 1; }, kLimit));
        const std::string id = "pimu-" + std::to_string(++cards_shown);
        approvals->decide(id, "allow");
        pimu::agent::expire_tool_approval(*app, id);
        return call.get();
    }
    int cards_shown = 0;

    static void SetUpTestSuite() {
        env = new test::EnvScope();
        home = new test::TempHome();
        // The user allowed the reading tools for good; click_on asks every time (an "Always" never
        // covers it), and the test answers its card as the island would.
        test::write_text(home->data() / "agent-always.json", R"(["read_screen", "click_on", "see_screen"])");
        bus = new test::SessionBus();
        env->set("DBUS_SESSION_BUS_ADDRESS", bus->address());
        env->set("GTK_A11Y", std::nullopt);
        x = new test::XSession(test::XSession::Options{.width = 1600, .height = 900});
        // A picture of the overlay for a person to look at is taken with a compositor, which
        // draws it as the user sees it: transparent but for what the page paints.
        if (std::getenv("PIMU_OVERLAY_SCREENSHOT"))
            compositor = new test::Program({"xcompmgr"});
        test::run_tool({"xsetroot", "-solid", "#2080f0"});
        // A window under the overlay that reports the clicks and keys it gets.
        xev = new test::Program({"xev", "-geometry", "200x150+100+120", "-name", "Under"}, home->path() / "xev.log");
        under = test::visible_window("^Under$", kLimit);

        gtk_thread = new test::ShellThread();
        program.extend_desktop = [](pimu::app::DesktopParts& desktop) {
            desktop.accessibility = pf::atspi::make_accessibility();
            desktop.input = pf::x11::make_input();
            desktop.screen_capture = pf::x11::make_screen_capture();
        };
        program.intercept = [](const std::string& label, const std::string& command, const std::string&,
                               const pf::ReplyFn&) {
            calls.add({label, command});
            return false;
        };
        auto started = gtk_thread->start({}, program.body());
        ASSERT_TRUE(started) << started.error();
        shell = *started;
        ASSERT_TRUE(test::wait_until([] { return app && pimu::is_ready(*app); }, kLimit));
    }

    static void TearDownTestSuite() {
        if (gtk_thread && !gtk_thread->stop())
            ADD_FAILURE() << "start-up did not return after the main loop ended";
        delete gtk_thread;
        shell = nullptr;
        delete xev;
        delete compositor;
        delete x;
        delete bus;
        delete home;
        delete env;
    }

    void SetUp() override {
        if (!shell)
            GTEST_SKIP() << "no desktop";
        pimu::agent::STOP_REQUESTED = false;
    }
    void TearDown() override {
        if (auto s = app ? session() : nullptr) {
            s->end_session();
            s->set_timing({});
        }
        pimu::agent::STOP_REQUESTED = false;
    }

    static std::shared_ptr<pimu::agent::overlay::Session> session() {
        return app->state<pimu::agent::overlay::Session>();
    }
    static unsigned long overlay() { return shell->native_id("agent-overlay"); }
    static bool overlay_is(const std::string& state) {
        return test::wait_until([&] { return overlay() && map_state(overlay()) == state; }, kLimit);
    }
    static std::string log() { return test::read_text(home->data() / "pimu.log"); }
    static std::string xev_log() { return test::read_text(home->path() / "xev.log"); }
    static bool stop_key_held() {
        return app->state<pf::GlobalShortcuts>()->is_registered(pimu::shortcuts::agent_stop_hotkey);
    }

    // The value of `script` in the overlay's page, as JSON text.
    static std::string evaluate(std::string script) {
        auto result = std::make_shared<std::promise<std::string>>();
        shell->evaluate("agent-overlay", std::move(script), [result](std::expected<std::string, std::string> r) {
            result->set_value(r ? *r : "error: " + r.error());
        });
        auto future = result->get_future();
        return future.wait_for(20s) == std::future_status::ready ? future.get() : "no answer";
    }
    // Waits until read_screen reads the form with its Send button; its last answer is in `screen`.
    static bool form_in_front(std::string& screen) {
        return test::wait_until(
            [&] {
                screen = pimu::agent::execute_tool_call(*app, "read_screen", Json::object()).text;
                return screen.find("Send") != std::string::npos;
            },
            kLimit);
    }
    // Waits until `script` gives `want` in the overlay's page; says what it gave last otherwise.
    static ::testing::AssertionResult page_says(const std::string& script, const std::string& want) {
        std::string got;
        if (test::wait_until([&] { return (got = evaluate(script)) == want; }, kLimit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << script << " gave " << got
               << "; the page's body: " << evaluate("document.body ? document.body.className : 'none'") << ", at "
               << evaluate("location.href");
    }

    static inline test::EnvScope* env = nullptr;
    static inline test::TempHome* home = nullptr;
    static inline test::SessionBus* bus = nullptr;
    static inline test::XSession* x = nullptr;
    static inline test::Program* compositor = nullptr;
    static inline test::Program* xev = nullptr;
    static inline std::string under;
    static inline test::ShellThread* gtk_thread = nullptr;
    static inline gtk::GtkShell* shell = nullptr;
    static inline Calls calls;
    static inline pimu::test::ProgramOnShell program;
    static inline std::optional<pimu::App>& app = program.app;
};

TEST_F(DesktopOverlay, ClickOnPointsTheOverlayAtTheButtonOnItsDisplay) {
    // The form speaks to the accessibility bus (this process, which reads it, does not).
    test::Program zenity({"zenity", "--forms", "--title=Order", "--text=Order", "--add-entry=Item", "--ok-label=Send",
                          "--cancel-label=Stop"},
                         test::Program::Options{.env = {{"NO_AT_BRIDGE", "0"}}});
    auto form = test::visible_window("^Order$", kLimit);
    ASSERT_FALSE(form.empty());
    test::run_tool({"xdotool", "windowmove", "--sync", form, "1000", "300"});
    ASSERT_TRUE(test::wait_until([&] { return test::frame_of(form) && test::frame_of(form)->x >= 950; }, kLimit))
        << test::frame_of(form);

    // A session held open across the calls (its end comes when the test says), as a long tool
    // call would hold it.
    session()->set_timing({.end_delay = 1h});
    session()->begin_session();
    ASSERT_TRUE(overlay_is("IsViewable"));
    EXPECT_TRUE(stop_key_held());
    std::string screen;
    ASSERT_TRUE(form_in_front(screen)) << screen;
    auto answer = click_on_allowed("1");
    EXPECT_FALSE(answer.error) << answer.text;

    // The overlay covers the display, its page got the entry's box.
    std::string id = hex(overlay());
    EXPECT_TRUE(test::wait_until(
        [&] {
            return test::frame_of(id) == test::Frame{0, 0, 1600, 900};
        },
        kLimit))
        << test::frame_of(id);
    ASSERT_TRUE(page_says("document.body.classList.contains('on')", "true"));
    // The pointer's target reaches the page as an event of its own, after the session's: the ring
    // is placed once the page has it.
    ASSERT_TRUE(page_says("Number.isFinite(parseFloat(document.getElementById('ring').style.left))", "true"))
        << answer.text;
    auto ring = Json::parse(evaluate("(() => { const r = document.getElementById('ring').style; "
                                     "return [parseFloat(r.left), parseFloat(r.top), parseFloat(r.width), "
                                     "parseFloat(r.height)]; })()"),
                            nullptr, false);
    ASSERT_TRUE(ring.is_array() && ring.size() == 4) << ring.dump();
    double bx = ring[0].get<double>() + 4, by = ring[1].get<double>() + 4;
    EXPECT_GE(bx, 1000);
    EXPECT_LT(bx, 1600);
    EXPECT_GE(by, 300);
    EXPECT_NE(evaluate("document.getElementById('status').textContent").find("Clicking"), std::string::npos);
    if (const char* shot = std::getenv("PIMU_OVERLAY_SCREENSHOT")) {
        ASSERT_TRUE(
            page_says("document.getAnimations().filter(a => a.playState === 'running' && "
                      "Number.isFinite(a.effect.getComputedTiming().endTime)).length",
                      "0"));
        test::run_tool({"import", "-window", "root", shot});
        // The compositor paints the screen's background itself: the checks below need the root's.
        GTEST_SKIP() << "picture taken: " << shot;
    }

    // Nothing to grant on X11: the screen tools may act and capture.
    EXPECT_EQ(pimu::agent::mac_permissions(*app).dump(),
              R"({"supported":true,"accessibility":true,"screenRecording":true})");

    // Above everything, on every workspace (openbox says so by the desktop number), off the task
    // bar, never focused.
    auto props = test::run_tool({"xprop", "-id", id});
    for (const char* p : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                          "Client accepts input or input focus: False", "_NET_WM_DESKTOP(CARDINAL) = 4294967295"})
        EXPECT_NE(props.find(p), std::string::npos) << p << " in\n" << props;
    // Only the status pill takes the pointer: 300 × 38, centred, 44 below the top.
    EXPECT_EQ(input_shape(overlay()), (std::vector<test::Frame>{{650, 44, 300, 38}}));

    // A click beside the pill reaches the window below.
    auto before = count_of(xev_log(), "ButtonPress");
    test::run_tool({"xdotool", "mousemove", "--sync", "200", "220", "click", "1"});
    EXPECT_TRUE(test::wait_until([&] { return count_of(xev_log(), "ButtonPress") > before; }, kLimit));

    // The model's picture of the display: the root colour where the overlay lies over nothing
    // else, though the overlay shows there right before and after.
    auto seen = pimu::agent::execute_tool_call(*app, "see_screen", Json::object());
    EXPECT_EQ(seen.text, "Here is the screen.");
    auto b64 = pimu::agent::screen_image(*app)->take();
    ASSERT_TRUE(b64);
    auto picture = test::decode_base64_jpeg(*b64);
    ASSERT_TRUE(picture) << picture.error();
    // Its lower left quarter holds no window (the picture is the display shrunk to its width).
    double s = picture->width / 1600.0;
    EXPECT_EQ(picture->differing(int(10 * s), int(460 * s), int(780 * s), int(430 * s), kRoot, 24), 0);
    EXPECT_TRUE(overlay_is("IsViewable"));

    // The form's OK button, pressed through the overlay, once the form is in front again (the
    // click below the overlay brought xev's window there).
    test::run_tool({"xdotool", "windowactivate", "--sync", form});
    ASSERT_TRUE(form_in_front(screen)) << screen;
    // By its number in that reading: a name would have click_on read the screen once more.
    std::smatch send;
    ASSERT_TRUE(std::regex_search(screen, send, std::regex("(\\d+)\\. [^\\n]*Send"))) << screen;
    answer = click_on_allowed(send[1].str());
    EXPECT_FALSE(answer.error) << answer.text;
    EXPECT_EQ(zenity.wait(kLimit), 0);

    // The end: the page is told, the stop key goes, the window hides 400 ms later.
    session()->end_session();
    ASSERT_TRUE(page_says("document.body.classList.contains('on')", "false"));
    EXPECT_FALSE(session()->active());
    EXPECT_FALSE(stop_key_held());
    EXPECT_TRUE(overlay_is("IsUnMapped"));
    EXPECT_EQ(input_shape(overlay()), std::vector<test::Frame>{});
}

TEST_F(DesktopOverlay, TheStopKeyStopsASessionAndIsLeftToOthersOutsideOne) {
    auto stops = count_of(log(), "agent: stopped by the user");
    auto point = std::async(std::launch::async, [] { session()->point_at("Here", pf::Rect{100, 300, 120, 40}); });
    ASSERT_EQ(point.wait_for(kLimit), std::future_status::ready);
    ASSERT_TRUE(overlay_is("IsViewable"));
    ASSERT_TRUE(stop_key_held());

    test::run_tool({"xdotool", "key", "ctrl+alt+Escape"});
    ASSERT_TRUE(test::wait_until([&] { return count_of(log(), "agent: stopped by the user") == stops + 1; }, kLimit));
    EXPECT_TRUE(pimu::agent::STOP_REQUESTED.load());
    EXPECT_FALSE(session()->active());
    EXPECT_FALSE(stop_key_held());
    EXPECT_TRUE(overlay_is("IsUnMapped"));

    // Outside a session the combination is not held: it reaches the window with the focus.
    test::run_tool({"xdotool", "windowactivate", "--sync", under});
    auto escapes = count_of(xev_log(), "(keysym 0xff1b, Escape)");
    test::run_tool({"xdotool", "key", "ctrl+alt+Escape"});
    EXPECT_TRUE(test::wait_until([&] { return count_of(xev_log(), "(keysym 0xff1b, Escape)") > escapes; }, kLimit));
    EXPECT_EQ(count_of(log(), "agent: stopped by the user"), stops + 1);
}

TEST_F(DesktopOverlay, ThePillsStopButtonStopsTheAgent) {
    auto stops = count_of(log(), "agent: stopped by the user");
    session()->begin_session();
    ASSERT_TRUE(overlay_is("IsViewable"));
    // Where the button is when the pill is at rest (its layout box, whatever its entrance does).
    std::string box;
    ASSERT_TRUE(test::wait_until(
        [&] {
            box = evaluate(
                "document.body.classList.contains('on') ? (() => { const p = "
                "document.getElementById('pill'), b = document.getElementById('stop'); return "
                "[p.offsetLeft + b.offsetLeft + b.offsetWidth / 2, p.offsetTop + b.offsetTop + "
                "b.offsetHeight / 2]; })() : document.body.className");
            return box.starts_with("[");
        },
        kLimit))
        << box;
    auto centre = Json::parse(box);
    auto origin = test::frame_of(hex(overlay()));
    ASSERT_TRUE(origin);
    int cx = origin->x + static_cast<int>(centre[0].get<double>()),
        cy = origin->y + static_cast<int>(centre[1].get<double>());
    auto from = calls.size();
    test::run_tool({"xdotool", "mousemove", "--sync", std::to_string(cx), std::to_string(cy), "click", "1"});
    ASSERT_TRUE(calls.wait("agent-overlay", "agent_stop", from, kLimit));
    EXPECT_TRUE(test::wait_until([&] { return count_of(log(), "agent: stopped by the user") == stops + 1; }, kLimit));
    EXPECT_FALSE(session()->active());
    EXPECT_TRUE(overlay_is("IsUnMapped"));
}
