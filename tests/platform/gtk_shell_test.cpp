// The desktop shell for real: GTK windows and WebKitGTK pages on a private Xvfb display with the
// openbox window manager, looked at with the X tools (xwininfo, xprop, xdotool, wmctrl, xrandr).
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/island.hpp"
#include "pages/events.hpp"
#include "pet/compact_bar.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/drag_source.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/desktop/x_pixels.hpp"
#include "support/labelled_log.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::platform::Reply;
using pimu::test::cut_box;
using pimu::test::near;
using pimu::test::run_tool;
using pimu::test::screen_colour;
using pimu::test::wait_until;
namespace gtk = pimu::platform::gtk;

namespace {

// What the test page reports back through the "report" command, with the window it came from.
struct Report {
    std::string label;
    std::string what;
    Json value;
};

using Reports = pimu::test::LabelledLog<Report, &Report::what>;

constexpr const char* policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Every window shows the same page. Its inline script must never run: the policy forbids it.
constexpr const char* test_html = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>test</title>
<script src="/test.js"></script>
<script>window.__PIMU__.invoke("report", {what: "inline", value: true});</script>
<style>html, body { margin: 0; height: 100%; background: rgba(20, 110, 200, 0.8); }</style>
</head><body></body></html>
)";

constexpr const char* test_js = R"js(
const P = window.__PIMU__;
const report = (what, value) => P.invoke("report", { what, value });
document.addEventListener("mousedown", (e) => report("mousedown", { x: e.clientX, y: e.clientY }));
document.addEventListener("keydown", (e) => report("keydown", e.key));
(async () => {
  await report("echo", await P.invoke("echo", { text: "a \"b\"\n</script> é ✓" }));
  try {
    await P.invoke("fail");
    await report("fail", "resolved");
  } catch (e) {
    await report("fail", { type: typeof e, text: e });
  }
  const buf = await P.invoke("bytes");
  await report("bytes", { isArrayBuffer: buf instanceof ArrayBuffer, values: Array.from(new Uint8Array(buf)) });
  await report("later", await P.invoke("later"));
  const cyclic = {};
  cyclic.self = cyclic;
  await P.invoke("echo", cyclic).then((v) => report("cyclic", v), (e) => report("cyclic", typeof e));
  await P.invoke("broken").then((v) => report("broken", v), (e) => report("broken", e));
  await P.listen("probe", (e) => report("probe", e));
  const gone = await P.listen("probe", () => report("unlistened", true));
  P.unlisten("probe", gone);
  await P.listen("navigate", (e) => {
    location.href = e.payload;
    setTimeout(() => report("after-navigate", location.href), 500);
  });
  await P.listen("click-link", (e) => {
    const a = document.createElement("a");
    a.href = e.payload;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => report("after-click", location.href), 500);
  });
  await P.listen("cursor", (e) => report("cursor", e.payload));
  await P.listen("screen-changed", (e) => report("screen-changed", e.payload));
  await P.listen("relay", (e) => P.emitTo(e.payload.to, "relayed", e.payload.value));
  await P.listen("relayed", (e) => report("relayed", e.payload));
  await P.onDragDrop((r) => report("drag-" + r.type, r));
  const missing = await fetch("/missing.txt");
  await report("missing", { status: missing.status, ok: missing.ok });
  try { window.__PIMU__ = null; } catch (_) {}
  await report("ready", { href: location.href, frozen: window.__PIMU__ === P });
})();
)js";

// The page of the window that fits what it draws: a red figure at (40, 30), 40 by 60 points, with a
// green mark at its middle, (56, 56) to (64, 64), on nothing.
constexpr const char* fitted_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/fitted.js"></script><style>html, body { margin: 0; height: 100%; background: transparent; }
#figure { position: absolute; left: 40px; top: 30px; width: 40px; height: 60px; background: rgb(200, 40, 40); }
#mark { position: absolute; left: 56px; top: 56px; width: 8px; height: 8px; background: rgb(40, 200, 40); }</style>
</head><body><div id="figure"></div><div id="mark"></div></body></html>)";
constexpr const char* fitted_js = R"js(
const P = window.__PIMU__;
document.addEventListener("mousedown", (e) => P.invoke("report", { what: "mousedown", value: { x: e.clientX, y: e.clientY } }));
P.invoke("report", { what: "ready", value: true });
)js";

// The page of a pet's window that never paints anything.
constexpr const char* blank_html = R"(<!doctype html><html><head><meta charset="utf-8"><script src="/blank.js"></script>
<style>html, body { margin: 0; height: 100%; background: transparent; }</style></head><body></body></html>)";
constexpr const char* blank_js = R"js(window.__PIMU__.invoke("report", { what: "ready", value: true });)js";

// The page of a pet's window whose figure, a red box 40 by 60 points on nothing, goes where the
// "figure" event says (left, top) and only then: with `frames`, it takes that many frames more,
// darker and lighter by turns, before it reports that it has drawn.
constexpr const char* figure_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/figure.js"></script><style>html, body { margin: 0; height: 100%; background: transparent; }
#figure { position: absolute; left: 40px; top: 30px; width: 40px; height: 60px; background: rgb(200, 40, 40); }</style>
</head><body><div id="figure"></div></body></html>)";
constexpr const char* figure_js = R"js(
const P = window.__PIMU__;
P.listen("figure", (e) => {
  const figure = document.getElementById("figure");
  const { left, top, frames = 0, mark } = e.payload;
  figure.style.left = left + "px";
  figure.style.top = top + "px";
  let more = frames;
  const step = () => {
    if (more > 0) {
      figure.style.background = more-- % 2 ? "rgb(150, 30, 30)" : "rgb(200, 40, 40)";
      requestAnimationFrame(step);
      return;
    }
    figure.style.background = "rgb(200, 40, 40)";
    requestAnimationFrame(() => requestAnimationFrame(() => P.invoke("report", { what: "drawn", value: mark })));
  };
  requestAnimationFrame(step);
}).then(() => P.invoke("report", { what: "ready", value: true }));
)js";

std::optional<pimu::platform::ServedAsset> test_pages(std::string_view path) {
    if (path == "/index.html" || path == "/settings.html" || path == "/pudlet.html")
        return pimu::platform::ServedAsset{"text/html; charset=utf-8", test_html, policy};
    if (path == "/test.js")
        return pimu::platform::ServedAsset{"text/javascript", test_js, ""};
    if (path == "/fitted.html")
        return pimu::platform::ServedAsset{"text/html; charset=utf-8", fitted_html, policy};
    if (path == "/fitted.js")
        return pimu::platform::ServedAsset{"text/javascript", fitted_js, ""};
    if (path == "/blank.html")
        return pimu::platform::ServedAsset{"text/html; charset=utf-8", blank_html, policy};
    if (path == "/blank.js")
        return pimu::platform::ServedAsset{"text/javascript", blank_js, ""};
    if (path == "/figure.html")
        return pimu::platform::ServedAsset{"text/html; charset=utf-8", figure_html, policy};
    if (path == "/figure.js")
        return pimu::platform::ServedAsset{"text/javascript", figure_js, ""};
    return std::nullopt;
}

// A pet's window, made only as large as what its page draws (as on GNOME) by the shell's options.
pimu::platform::WindowSpec fitted_window_spec() {
    auto spec = pimu::platform::pet_window_spec();
    spec.label = "fitted";
    spec.page = "/fitted.html";
    return spec;
}

// A pet's window whose page never paints anything.
pimu::platform::WindowSpec blank_window_spec() {
    auto spec = pimu::platform::pet_window_spec();
    spec.label = "blank";
    spec.page = "/blank.html";
    return spec;
}

// A pet's window whose page draws its figure where it is told (figure_html).
pimu::platform::WindowSpec figure_window_spec() {
    auto spec = pimu::platform::pet_window_spec();
    spec.label = "figure";
    spec.page = "/figure.html";
    return spec;
}

// A rectangle as an outline: one row of it a point high.
std::vector<pimu::platform::Frame> rows_of(double x, double y, double width, double height) {
    std::vector<pimu::platform::Frame> rows;
    for (double row = y; row < y + height; ++row)
        rows.push_back({x, row, width, 1});
    return rows;
}

constexpr std::uint32_t red = 0xc82828, green = 0x28c828;

// xwininfo's figures for a window.
struct WinInfo {
    int x = 0, y = 0, width = 0, height = 0;
    std::string map_state;
};
std::optional<WinInfo> wininfo(unsigned long id) {
    int status = 0;
    auto out = run_tool({"xwininfo", "-id", std::to_string(id)}, &status);
    if (status != 0)
        return std::nullopt;
    auto field = [&](std::string_view key) -> std::string {
        auto at = out.find(key);
        if (at == std::string::npos)
            return "";
        at += key.size();
        auto end = out.find('\n', at);
        auto v = out.substr(at, end - at);
        return v.substr(v.find_first_not_of(' '));
    };
    WinInfo w;
    w.x = std::stoi(field("Absolute upper-left X:"));
    w.y = std::stoi(field("Absolute upper-left Y:"));
    w.width = std::stoi(field("Width:"));
    w.height = std::stoi(field("Height:"));
    w.map_state = field("Map State:");
    return w;
}

// From the left edge of the window's cut to its right edge, in the window; {0, 0} when it is cut to
// nothing, {-1, -1} when the display cannot be reached.
std::pair<int, int> cut_span(unsigned long xid) {
    auto box = cut_box(xid);
    return box[0] < 0 ? std::pair{-1, -1} : std::pair{box[0], box[0] + box[2]};
}

// The width of the box around a window's X bounding shape: how wide the window is cut.
int cut_width(unsigned long xid) {
    auto [left, right] = cut_span(xid);
    return right - left;
}

std::string xprop(unsigned long id, const char* property) {
    return run_tool({"xprop", "-id", std::to_string(id), property});
}

}  // namespace

class GtkShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new pimu::test::TempHome();
        x = new pimu::test::XSession();
        gtk_thread = new pimu::test::ShellThread();
        auto options = gtk::GtkShellOptions{.open_external =
                                                [](const std::string& url) {
                                                    std::lock_guard lock(opened_mutex);
                                                    opened.push_back(url);
                                                },
                                            .bar_painter = [] { return pimu::pet::make_bar_painter(); },
                                            .fit_to_drawn = {"fitted"},
                                            .first_paint_limit_s = 10,
                                            .outline_paint_limit_s = 5};
        auto started = gtk_thread->start(
            std::move(options),
            pimu::test::ShellThread::serving(
                &test_pages, &handle,
                {pimu::platform::island_window_spec(), pimu::platform::settings_window_spec("Settings — Pimu"),
                 pimu::platform::pet_window_spec(), fitted_window_spec(), blank_window_spec(), figure_window_spec()}));
        ASSERT_TRUE(started) << started.error();
        shell = *started;
    }

    static void TearDownTestSuite() {
        if (gtk_thread && !gtk_thread->stop())
            ADD_FAILURE() << "the shell's main loop did not end";
        delete gtk_thread;
        shell = nullptr;
        delete x;
        delete home;
    }

    static void handle(std::string label, std::string command, std::string args, pimu::platform::ReplyFn reply) {
        if (command == "echo") {
            reply(Reply::json(args));
        } else if (command == "fail") {
            reply(Reply::error("it went wrong: \"quoted\" é"));
        } else if (command == "bytes") {
            reply(Reply::bytes(std::string("\0\x01\xff\x80 ok", 6)));
        } else if (command == "later") {
            std::thread([reply] {
                std::this_thread::sleep_for(20ms);
                reply(Reply::json("\"from another thread\""));
            }).detach();
        } else if (command == "broken") {
            reply(Reply::json("{not json"));
        } else if (command == "report") {
            auto a = Json::parse(args);
            reports.add({label, a.at("what").get<std::string>(), a.value("value", Json())});
            reply(Reply::json("null"));
        } else {
            reply(Reply::error("Command " + command + " not found"));
        }
    }

    // Waits until every window's page has loaded and run its script.
    static void wait_ready() {
        for (const char* label : {"island", "settings", "pudlet"})
            ASSERT_TRUE(reports.wait(label, "ready")) << label;
    }

    // Sets the page's background and returns once a frame with it has been drawn.
    static bool paint(const char* label, const char* background) {
        const std::size_t from = reports.size();
        shell->evaluate(label,
                        fmt::format("document.documentElement.style.background = document.body.style.background = "
                                    "'{}'; requestAnimationFrame(() => requestAnimationFrame(() => "
                                    "window.__PIMU__.invoke('report', {{what: 'painted', value: true}})))",
                                    background),
                        [](auto) {});
        return reports.wait(label, "painted", from).has_value();
    }

    // The island's page draws only a box of `colour` at `box` (the page's points), and says so two
    // animation frames later.
    static bool paint_box(const pimu::platform::Frame& box, const char* colour) {
        const std::size_t from = reports.size();
        shell->evaluate("island",
                        fmt::format("document.documentElement.style.background = document.body.style.background = "
                                    "'transparent'; (document.getElementById('box') || "
                                    "document.body.appendChild(Object.assign(document.createElement('div'), {{id: "
                                    "'box'}}))).style.cssText = 'position: fixed; left: {}px; top: {}px; width: "
                                    "{}px; height: {}px; background: {}; z-index: 100000'; requestAnimationFrame(() => "
                                    "requestAnimationFrame(() => window.__PIMU__.invoke('report', {{what: 'painted', "
                                    "value: true}})))",
                                    box.x, box.y, box.width, box.height, colour),
                        [](auto) {});
        return reports.wait("island", "painted", from).has_value();
    }

    // Returns once the shell's main loop has handled what reached it before, X events included:
    // a sync with the X server, then one more turn of the loop.
    static void main_loop_round_trip() {
        pimu::platform::run_main_sync(*shell, [] { gdk_display_sync(gdk_display_get_default()); });
        pimu::platform::run_main_sync(*shell, [] {});
    }

    // Returns once the watcher's last change of the island's input shape has reached the X
    // server: the watcher posts it to the main loop while it holds `pointer_mode`.
    static void input_shape_applied(pimu::island::IslandState& state) {
        { std::lock_guard lock(state.pointer_mode); }
        main_loop_round_trip();
    }

    // The island's page made to draw nothing at all, open. A view keeps the pixels it was sent,
    // and a page turned transparent is drawn over them: the window folds and opens again, so that
    // its view holds only what the page drew at each size since. Without a compositor the window's
    // pixels that nothing paints show black.
    static void blank_island_page() {
        ASSERT_TRUE(paint("island", "transparent"));
        ASSERT_NO_FATAL_FAILURE(place_island(true));
        ASSERT_TRUE(paint("island", "transparent"));
        ASSERT_NO_FATAL_FAILURE(place_island(false));
        ASSERT_TRUE(paint("island", "transparent"));
        ASSERT_TRUE(wait_until([] { return screen_colour(960, 300) == 0; }))
            << std::hex << screen_colour(960, 300) << " shows where the view should paint nothing";
    }

    // The island's peeking bar with its pet, as the page hands it to the window.
    static pimu::platform::CompactBar peeking_bar() {
        pimu::platform::CompactBar bar;
        bar.island = {216, 0, 288, 32};
        bar.radius = 14;
        bar.pet = pimu::platform::BarPet{.x = 256, .y = 16, .size = 20};
        return bar;
    }

    // Whether the island's window draws its bar itself now.
    static bool draws_bar() {
        bool now = false;
        pimu::platform::run_main_sync(*shell, [&] { now = shell->draws_bar_now("island"); });
        return now;
    }

    // How many times the program has logged `line` so far.
    static int logged(const std::string& line) {
        auto log = pimu::test::read_text(home->data() / "pimu.log");
        int n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    }

    // Places the island folded or open and waits until the window manager has it there.
    static void place_island(bool collapsed) {
        pimu::island::place_window(*shell, "primary", collapsed);
        auto id = shell->native_id("island");
        ASSERT_TRUE(wait_until([&] {
            auto w = wininfo(id);
            return w && w->y == 0 &&
                   (collapsed ? w->x == 840 && w->width == 240 && w->height == 6
                              : w->x == 600 && w->width == 720 && w->height == 420);
        }));
        ASSERT_TRUE(pimu::test::window_manager_round_trip());
    }

    static std::vector<std::string> opened_urls() {
        std::lock_guard lock(opened_mutex);
        return opened;
    }

    static inline pimu::test::TempHome* home = nullptr;
    static inline pimu::test::XSession* x = nullptr;
    static inline pimu::test::ShellThread* gtk_thread = nullptr;
    static inline gtk::GtkShell* shell = nullptr;
    static inline Reports reports;
    static inline std::mutex opened_mutex;
    static inline std::vector<std::string> opened;
};

TEST_F(GtkShellTest, PagesLoadUnderThePolicyAndKnowTheirWindow) {
    wait_ready();
    for (auto [label, page] : {std::pair{"island", "index"}, {"settings", "settings"}, {"pudlet", "pudlet"}}) {
        SCOPED_TRACE(label);
        auto ready = reports.wait(label, "ready");
        EXPECT_EQ(ready->value["href"], std::string("pimu://localhost/") + page + ".html");
        EXPECT_EQ(ready->value["frozen"], true);
    }
    EXPECT_EQ(reports.count("island", "inline") + reports.count("settings", "inline"), 0u);
    EXPECT_EQ(reports.wait("island", "missing")->value, Json::parse(R"({"status":404,"ok":false})"));
}

// Made without a page clock rate, the shell leaves the pages' timers and clocks as WebKit made them.
TEST_F(GtkShellTest, PagesKeepTheirOwnClockByDefault) {
    wait_ready();
    auto result = std::make_shared<std::promise<std::string>>();
    shell->evaluate("island",
                    "[setTimeout, setInterval, requestAnimationFrame, performance.now].map("
                    "(f) => /\\[native code\\]/.test(Function.prototype.toString.call(f)))",
                    [result](std::expected<std::string, std::string> r) { result->set_value(r ? *r : r.error()); });
    auto future = result->get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get(), "[true,true,true,true]");
}

TEST_F(GtkShellTest, InvokesAreAnsweredWithValuesErrorsAndBytes) {
    wait_ready();
    EXPECT_EQ(reports.wait("island", "echo")->value, Json::parse(R"({"text":"a \"b\"\n</script> é ✓"})"));
    EXPECT_EQ(reports.wait("island", "fail")->value,
              Json::parse(R"({"type":"string","text":"it went wrong: \"quoted\" é"})"));
    EXPECT_EQ(reports.wait("settings", "bytes")->value,
              Json::parse(R"({"isArrayBuffer":true,"values":[0,1,255,128,32,111]})"));
    EXPECT_EQ(reports.wait("pudlet", "later")->value, "from another thread");
    // Arguments that cannot be sent, and an answer that is not JSON, fail the call; nothing hangs.
    EXPECT_EQ(reports.wait("island", "cyclic")->value, "string");
    EXPECT_EQ(reports.wait("island", "broken")->value, "the answer is not valid JSON");
    // Each page asked once and was answered once.
    EXPECT_EQ(reports.count("island", "echo"), 1u);
    EXPECT_EQ(reports.count("island", "fail"), 1u);
}

TEST_F(GtkShellTest, EventsArriveWithTheirPayloadIntact) {
    wait_ready();
    auto from = reports.size();
    Json payload = {{"text", "say \"hi\"\n</script><script>alert(1)</script> \\ 'x'"},
                    {"other", "é ✓ 日本語 😀 \u2028"},
                    {"list", {1, 2.5, nullptr, true}}};
    ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "probe", payload));
    auto got = reports.wait("island", "probe", from);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value["event"], "probe");
    EXPECT_EQ(got->value["payload"].dump(), payload.dump());  // key order too

    // Sent to one window: the others hear nothing. Sent to all: every page hears it.
    pimu::island::emit_to_island(*shell, "probe", "only the island");
    ASSERT_TRUE(pimu::events::emit_all(*shell, "probe", Json("everyone")));
    for (const char* label : {"island", "settings", "pudlet"})
        EXPECT_TRUE(wait_until([&] {
            auto r = reports.wait(label, "probe", from, 0ms);
            for (auto i = from; r; r = reports.wait(label, "probe", ++i, 0ms))
                if (r->value["payload"] == "everyone")
                    return true;
            return false;
        })) << label;
    EXPECT_EQ(reports.count("settings", "probe"), 1u);
    EXPECT_EQ(reports.count("island", "unlistened"), 0u);
}

// The shell keeps nothing of an event once it has gone to the page: a working day sends tens of
// thousands of them to the island. 160 events of 256 KB are 40 MB that would stay in the heap.
TEST_F(GtkShellTest, EventsSentToAPageAreNotKeptOnceSent) {
    wait_ready();
    auto in_use = [] {
        auto m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    std::string big(256 * 1024, 'x');
    auto from = reports.size();
    pimu::island::emit_to_island(*shell, "probe", "first");
    ASSERT_TRUE(reports.wait("island", "probe", from));
    auto before = in_use();
    for (int i = 0; i < 160; ++i)
        ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "unheard", Json(big)));
    // Events reach a page in the order they were sent: once this one has, so have the others.
    from = reports.size();
    pimu::island::emit_to_island(*shell, "probe", "last");
    ASSERT_TRUE(reports.wait("island", "probe", from));
    main_loop_round_trip();
    auto after = in_use();
    EXPECT_LT(after, before + 16 * 1024 * 1024) << "in use before " << before << ", after " << after;
}

TEST_F(GtkShellTest, PagesSendEventsToOtherWindows) {
    wait_ready();
    auto from = reports.size();
    Json value = {{"mood", "happy \"</script>\""}, {"n", 3}};
    ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "relay", Json{{"to", "pudlet"}, {"value", value}}));
    auto got = reports.wait("pudlet", "relayed", from);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, value);
    EXPECT_EQ(reports.count("island", "relayed"), 0u);
}

TEST_F(GtkShellTest, NavigationAwayIsRefusedAndLinksGoToTheBrowser) {
    wait_ready();
    auto from = reports.size();
    ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "navigate", Json("http://127.0.0.1:9/away")));
    auto after = reports.wait("island", "after-navigate", from);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value, "pimu://localhost/index.html");
    EXPECT_TRUE(opened_urls().empty());

    ASSERT_TRUE(pimu::events::emit_to(*shell, "settings", "click-link", Json("https://example.invalid/docs?a=1")));
    auto clicked = reports.wait("settings", "after-click", from);
    ASSERT_TRUE(clicked);
    EXPECT_EQ(clicked->value, "pimu://localhost/settings.html");
    EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://example.invalid/docs?a=1"});
}

TEST_F(GtkShellTest, IslandSitsAtTheTopCentreAboveEverythingOnEveryWorkspace) {
    auto id = shell->native_id("island");
    ASSERT_NE(id, 0u);
    auto displays = shell->displays();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->displays.size(), 1u);
    EXPECT_EQ(displays->displays[0].width, 1920u);
    EXPECT_EQ(displays->displays[0].height, 1080u);

    struct Case {
        bool collapsed;
        WinInfo want;
    };
    for (auto c : {Case{false, {600, 0, 720, 420, "IsViewable"}}, Case{true, {840, 0, 240, 6, "IsViewable"}}}) {
        SCOPED_TRACE(c.collapsed ? "collapsed" : "open");
        pimu::island::place_window(*shell, "primary", c.collapsed);
        std::optional<WinInfo> got;
        EXPECT_TRUE(wait_until([&] {
            got = wininfo(id);
            return got && got->x == c.want.x && got->y == c.want.y && got->width == c.want.width &&
                   got->height == c.want.height && got->map_state == c.want.map_state;
        })) << (got ? fmt::format("{},{} {}x{} {}", got->x, got->y, got->width, got->height, got->map_state) : "");
    }
    auto state = xprop(id, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(state.find(s), std::string::npos) << s << " in " << state;
    EXPECT_NE(xprop(id, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos);  // every workspace
    EXPECT_EQ(run_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).find(fmt::format("0x{:x}", id)), std::string::npos);
    // Motif hints: flags, functions, decorations. The decorations are given, and none.
    auto motif = xprop(id, "_MOTIF_WM_HINTS");
    unsigned flags = 0, functions = 0, decorations = 1;
    ASSERT_EQ(std::sscanf(motif.c_str() + motif.find("= ") + 2, "%x, %x, %x", &flags, &functions, &decorations), 3)
        << motif;
    EXPECT_TRUE(flags & 2) << motif;
    EXPECT_EQ(decorations, 0u) << motif;
}

TEST_F(GtkShellTest, SettingsWindowStartsHiddenAndClosingOnlyHidesIt) {
    wait_ready();
    auto id = shell->native_id("settings");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(wininfo(id)->map_state, "IsUnMapped");
    shell->show("settings");
    ASSERT_TRUE(wait_until([&] { return wininfo(id)->map_state == "IsViewable"; }));
    // The window manager's close asks the window politely, as the close button does.
    run_tool({"wmctrl", "-i", "-c", fmt::format("0x{:x}", id)});
    ASSERT_TRUE(wait_until([&] { return wininfo(id)->map_state == "IsUnMapped"; }));
    shell->show("settings");
    ASSERT_TRUE(wait_until([&] { return wininfo(id)->map_state == "IsViewable"; }));
    auto geometry = wininfo(id);
    EXPECT_EQ(geometry->width, 900);
    EXPECT_EQ(geometry->height, 640);
    EXPECT_EQ(reports.count("settings", "ready"), 1u);  // the same page, never reloaded
    shell->hide("settings");
}

TEST_F(GtkShellTest, PetWindowFloatsOnEveryWorkspaceWithoutTakingTheFocus) {
    auto id = shell->native_id("pudlet");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(wininfo(id)->map_state, "IsUnMapped");
    shell->show("pudlet");
    ASSERT_TRUE(wait_until([&] { return wininfo(id)->map_state == "IsViewable"; }));
    auto w = wininfo(id);
    EXPECT_EQ(w->width, 120);
    EXPECT_EQ(w->height, 120);
    auto state = xprop(id, "_NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(xprop(id, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos);  // every workspace
    EXPECT_NE(xprop(id, "WM_HINTS").find("input focus: False"), std::string::npos) << xprop(id, "WM_HINTS");
    ASSERT_TRUE(pimu::test::window_manager_round_trip());  // the window manager has had its chance to focus it wrongly
    EXPECT_EQ(run_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).find(fmt::format("0x{:x}", id)), std::string::npos);
    shell->hide("pudlet");
}

// A window that fits what its page draws (the pet's on GNOME) is the part of its whole 120 by 120
// window that the page's outline takes, with a little room, placed where that part of the whole
// window would be; the page draws and takes clicks where the whole window would show it, and the
// place and size answered are the whole window's. It follows a move of the whole window, keeps its
// size for a figure that moves a point or two and fits anew to one that moves further; with nothing
// drawn it is a point in the whole window's corner.
TEST_F(GtkShellTest, AWindowThatFitsWhatItDrawsIsOnlyThatWhereTheWholeWindowWouldShowIt) {
    ASSERT_TRUE(reports.wait("fitted", "ready"));
    auto window = [] { return pimu::test::frame_of(std::to_string(shell->native_id("fitted"))); };
    auto window_is = [&](pimu::test::Frame wanted) { return wait_until([&] { return window() == wanted; }); };
    EXPECT_TRUE(shell->fits_to_drawn("fitted"));
    EXPECT_FALSE(shell->fits_to_drawn("pudlet"));
    shell->set_position("fitted", {300, 600});
    shell->set_drawn_outline("fitted", rows_of(40, 30, 40, 60));
    shell->show("fitted");
    EXPECT_TRUE(window_is({334, 624, 52, 72})) << window();
    EXPECT_TRUE(wait_until([] {
        auto p = shell->outer_position("fitted");
        auto s = shell->inner_size("fitted");
        return p && s && p->x == 300 && p->y == 600 && s->width == 120 && s->height == 120;
    }));
    EXPECT_TRUE(wait_until([] { return near(screen_colour(345, 635), red) && near(screen_colour(360, 660), green); }))
        << std::hex << screen_colour(345, 635) << " " << screen_colour(360, 660);
    auto from = reports.size();
    run_tool({"xdotool", "mousemove", "360", "660", "click", "1"});
    auto down = reports.wait("fitted", "mousedown", from);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->value.dump(), R"({"x":60,"y":60})");

    // Two points further the room still holds the figure.
    shell->set_position("fitted", {500, 700});
    EXPECT_TRUE(window_is({534, 724, 52, 72})) << window();
    shell->set_drawn_outline("fitted", rows_of(42, 32, 40, 60));
    main_loop_round_trip();
    ASSERT_TRUE(pimu::test::window_manager_round_trip());
    EXPECT_EQ(window(), (pimu::test::Frame{534, 724, 52, 72}));
    // Twenty points to the right it is fitted anew, the page still where the whole window shows it.
    shell->set_drawn_outline("fitted", rows_of(60, 30, 40, 60));
    EXPECT_TRUE(window_is({554, 724, 52, 72})) << window();
    shell->set_position("fitted", {900, 650});
    EXPECT_TRUE(window_is({954, 674, 52, 72})) << window();
    EXPECT_TRUE(wait_until([] { return near(screen_colour(965, 685), red) && near(screen_colour(962, 712), green); }))
        << std::hex << screen_colour(965, 685) << " " << screen_colour(962, 712);

    shell->set_drawn_outline("fitted", {});
    EXPECT_TRUE(window_is({900, 650, 1, 1})) << window();
    shell->hide("fitted");
}

TEST_F(GtkShellTest, WatcherFollowsThePointerAndLetsClicksThroughBesideTheIslandButNotOnIt) {
    wait_ready();
    pimu::island::IslandState state;
    std::jthread watcher([&state](std::stop_token stop) {
        pimu::island::watch(
            *shell, state, [] { return std::string("primary"); }, {}, stop);
    });
    pimu::island::set_collapsed(*shell, state, "primary", false);
    auto id = shell->native_id("island");
    ASSERT_TRUE(wait_until([&] {
        auto w = wininfo(id);
        return w && w->x == 600 && w->y == 0 && w->width == 720 && w->height == 420;
    }));
    auto cursor_at = [&](double x, double y, std::size_t from) {
        return wait_until([&] {
            for (auto r = reports.wait("island", "cursor", from, 0ms); r;
                 r = reports.wait("island", "cursor", ++from, 0ms))
                if (r->value == Json{{"x", x}, {"y", y}})
                    return true;
            return false;
        });
    };

    // The page never reported its drawn area: the pointer over the window is outside it, so
    // clicks go through to whatever lies below.
    auto from = reports.size();
    run_tool({"xdotool", "mousemove", "700", "100"});
    ASSERT_TRUE(cursor_at(100, 100, from));
    ASSERT_TRUE(reports.wait("pudlet", "cursor", from));  // every window hears the pointer
    ASSERT_TRUE(wait_until([&] { return state.click_through.load(); }));
    input_shape_applied(state);
    run_tool({"xdotool", "click", "1"});
    EXPECT_FALSE(reports.wait("island", "mousedown", from, 1s));

    // Over the drawn area (widened by 14 points) the island takes the pointer. Without a
    // compositor, as here, the window is cut to the drawn shape itself, so the click is made
    // inside it: the X server gives the window no input outside its shape.
    pimu::island::set_island_rect(*shell, state, {120, 20, 200, 60}, std::nullopt);
    from = reports.size();
    run_tool({"xdotool", "mousemove", "707", "90"});
    ASSERT_TRUE(cursor_at(107, 90, from));
    ASSERT_TRUE(wait_until([&] { return !state.click_through.load(); }));
    input_shape_applied(state);
    from = reports.size();
    run_tool({"xdotool", "mousemove", "730", "50"});
    ASSERT_TRUE(cursor_at(130, 50, from));
    run_tool({"xdotool", "click", "1"});
    auto down = reports.wait("island", "mousedown", from);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->value, Json::parse(R"({"x":130,"y":50})"));

    // Beside the island again, and back with a click in the same move, as a quick hand or a tap
    // comes: the click lands on the island, before the watcher has looked.
    from = reports.size();
    run_tool({"xdotool", "mousemove", "700", "300"});
    ASSERT_TRUE(cursor_at(100, 300, from));
    ASSERT_TRUE(wait_until([&] { return state.click_through.load(); }));
    input_shape_applied(state);
    from = reports.size();
    run_tool({"xdotool", "mousemove", "750", "60", "click", "1"});
    down = reports.wait("island", "mousedown", from);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->value, Json::parse(R"({"x":150,"y":60})"));

    // Collapsed, the watcher parks: the pointer moves, nothing is sent. A tick already under way
    // when the island collapsed may still report once; a watcher that went on would report again
    // at each of the pointer's places (it looks every 16 ms).
    pimu::island::set_collapsed(*shell, state, "primary", true);
    auto before = reports.count("island", "cursor");
    for (auto [x, y] : {std::pair{300, 500}, {320, 520}, {340, 540}, {360, 560}}) {
        run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        main_loop_round_trip();
    }
    EXPECT_FALSE(wait_until([&] { return reports.count("island", "cursor") > before + 1; }, 1s));
    watcher.request_stop();
}

TEST_F(GtkShellTest, FilesDraggedOntoTheIslandReachItsPage) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    pimu::test::DragSourceWindow source(*shell, {"file:///tmp/a%20b.txt", "file:///tmp/%C3%A9t%C3%A9.png"});
    ASSERT_TRUE(source.placed());

    // The back end's receiver hears the drop too, with the paths as file-system bytes.
    std::mutex dropped_mutex;
    std::vector<std::vector<std::string>> dropped;
    shell->on_files_dropped("island", [&](const std::vector<std::string>& paths) {
        std::lock_guard lock(dropped_mutex);
        dropped.push_back(paths);
    });

    auto from = reports.size();
    run_tool({"xdotool", "mousemove", "200", "700", "mousedown", "1"});
    pimu::test::drag_through(*shell, {{230, 680}, {300, 600}, {500, 300}, {700, 100}, {705, 105}, {710, 110}});
    ASSERT_TRUE(reports.wait("island", "drag-enter", from, 10s));
    run_tool({"xdotool", "mouseup", "1"});

    Json paths = {"/tmp/a b.txt", "/tmp/été.png"};
    auto enter = reports.wait("island", "drag-enter", from);
    EXPECT_EQ(enter->value["paths"], paths);
    auto drop = reports.wait("island", "drag-drop", from);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->value["paths"], paths);
    EXPECT_EQ(drop->value["position"], Json::parse(R"({"x":110,"y":110})"));
    EXPECT_TRUE(reports.wait("island", "drag-over", from, 0ms));
    EXPECT_EQ(reports.count("island", "drag-leave"), 0u);  // a drop is not a leave
    EXPECT_EQ(reports.count("pudlet", "drag-enter"), 0u);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(dropped_mutex);
        return !dropped.empty();
    }));
    shell->on_files_dropped("island", {});
    std::lock_guard lock(dropped_mutex);
    EXPECT_EQ(dropped, (std::vector<std::vector<std::string>>{{"/tmp/a b.txt", "/tmp/\xC3\xA9t\xC3\xA9.png"}}));
}

// The island opens when a drag reaches its strip; the drag source has looked at the strip by then
// and must see the island at its open size, so the drag goes on over the open island and drops
// there.
TEST_F(GtkShellTest, ADragThatMetTheFoldedIslandDropsOnItOnceItHasOpened) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(true));
    pimu::test::DragSourceWindow source(*shell, {"file:///tmp/a.txt"});
    ASSERT_TRUE(source.placed());

    auto from = reports.size();
    run_tool({"xdotool", "mousemove", "200", "700", "mousedown", "1"});
    pimu::test::drag_through(*shell, {{230, 680}, {500, 300}, {950, 3}, {960, 3}});
    ASSERT_TRUE(reports.wait("island", "drag-enter", from, 10s));
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    main_loop_round_trip();  // the source has heard of the island's new size
    pimu::test::drag_through(*shell, {{960, 200}, {965, 205}});
    run_tool({"xdotool", "mouseup", "1"});

    auto drop = reports.wait("island", "drag-drop", from);
    ASSERT_TRUE(drop) << "the drag left the island " << reports.count("island", "drag-leave") << " times";
    EXPECT_EQ(drop->value["position"], Json::parse(R"({"x":365,"y":205})"));
}

TEST_F(GtkShellTest, TheBarTheWindowDrawsItselfHasItsPetLookTowardsThePointerWhereverItIs) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    shell->hand_bar_over("island", peeking_bar(), 1);
    // The pet's pose as the window would hand it back; the bar goes on drawing meanwhile.
    auto pose = [] {
        std::string text;
        pimu::platform::run_main_sync(*shell, [&] { text = shell->take_bar_back("island", 1).pose; });
        return Json::parse(text.empty() ? "{}" : text);
    };
    auto looks = [&](double yaw_sign) {
        return wait_until([&] {
            auto p = pose();
            return p.contains("yaw") && p["yaw"].get<double>() * yaw_sign > 0.3 && p["pitch"].get<double>() < -0.3;
        });
    };

    // Below the bar, far outside the window, to the left and then to the right: down and that way.
    run_tool({"xdotool", "mousemove", "0", "900"});
    EXPECT_TRUE(looks(-1)) << pose().dump();
    run_tool({"xdotool", "mousemove", "1919", "900"});
    EXPECT_TRUE(looks(1)) << pose().dump();

    // The page takes the bar back and is shown again.
    shell->show_page("island", 2);
    shell->page_drew("island", 2);
    EXPECT_TRUE(wait_until([] {
        bool shown = false, drawing = true;
        pimu::platform::run_main_sync(*shell, [&] {
            shown = shell->page_shown("island");
            drawing = shell->draws_bar_now("island");
        });
        return shown && !drawing;
    }));
}

// Without a compositor the window shows only what it is cut to: as the window folds and peeks its
// bar itself, the cut follows the moving shape, not the page's report of where it ends.
TEST_F(GtkShellTest, TheWindowFoldsAndPeeksItsBarItselfAndItsCutFollowsTheShape) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    using pimu::platform::DrawnArea;
    using Kind = pimu::platform::ShapeMotion::Kind;
    auto xid = shell->native_id("island");
    pimu::platform::CompactBar bar;
    bar.island = {216, 0, 288, 32};
    bar.radius = 14;
    bar.pet = pimu::platform::BarPet{.x = 256, .y = 16, .size = 20};
    shell->set_drawn_area("island", DrawnArea{bar.island, 0, 14});
    shell->hand_bar_over("island", bar, 1);
    ASSERT_TRUE(wait_until([&] { return cut_width(xid) == 288; })) << cut_width(xid);

    // The widths the cut takes until `done` with them, each once.
    auto widths = [&](auto done) {
        std::vector<int> seen;
        wait_until([&] {
            int w = cut_width(xid);
            if (seen.empty() || seen.back() != w)
                seen.push_back(w);
            return done(seen);
        });
        return seen;
    };

    // Folded along a slow curve; the page reports at once where the shape ends.
    bar.island = {268, 0, 184, 0};
    bar.pet.reset();
    bar.motion = {.kind = Kind::curve, .duration_ms = 1500};
    shell->hand_bar_over("island", bar, 1);
    shell->set_drawn_area("island", DrawnArea{bar.island, 0, 14});
    auto fold = widths([](const std::vector<int>& seen) { return seen.back() <= 1; });
    // Narrower step by step, never wider, down to nothing at all: not a pixel of the window shows.
    EXPECT_GE(std::ranges::count_if(fold, [](int w) { return w > 184 && w < 288; }), 3) << testing::PrintToString(fold);
    EXPECT_TRUE(std::ranges::is_sorted(fold, std::greater<>())) << testing::PrintToString(fold);
    EXPECT_EQ(fold.back(), 0);

    // Peeks by a slow spring: wider step by step to the bar's width (past it a little, as springs do).
    bar.island = {216, 0, 288, 32};
    bar.pet = pimu::platform::BarPet{.x = 256, .y = 16, .size = 20};
    bar.motion = {.kind = Kind::spring, .period = 1.5, .damping = 0.72};
    shell->hand_bar_over("island", bar, 1);
    shell->set_drawn_area("island", DrawnArea{bar.island, 0, 14});
    auto peek = widths([](const std::vector<int>& seen) {
        return seen.back() == 288 && std::ranges::any_of(seen, [](int w) { return w > 288; });
    });
    EXPECT_GE(std::ranges::count_if(peek, [](int w) { return w > 0 && w < 288; }), 3) << testing::PrintToString(peek);
    EXPECT_EQ(peek.back(), 288) << testing::PrintToString(peek);
}

// The page lies centred in the island's window, 240 pixels left of the window's edge once it is
// folded to its strip: without a compositor the window is cut where it draws the bar's shape, in the
// strip as in the open window, and the cut moves with the page as the window's width changes.
// Turns from 20: the test before hands the bar over first.
TEST_F(GtkShellTest, TheCutLiesWhereTheWindowDrawsItsBarWhateverTheWindowsWidth) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    auto xid = shell->native_id("island");
    pimu::platform::CompactBar bar;
    bar.island = {300, 0, 120, 6};
    bar.radius = 3;
    shell->set_drawn_area("island", pimu::platform::DrawnArea{bar.island, 0, 3});
    shell->hand_bar_over("island", bar, 20);
    EXPECT_TRUE(wait_until([&] {
        return cut_span(xid) == std::pair{300, 420};
    })) << cut_span(xid).first
        << ".." << cut_span(xid).second;
    ASSERT_NO_FATAL_FAILURE(place_island(true));
    EXPECT_TRUE(wait_until([&] {
        return cut_span(xid) == std::pair{60, 180};
    })) << cut_span(xid).first
        << ".." << cut_span(xid).second;
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    EXPECT_TRUE(wait_until([&] {
        return cut_span(xid) == std::pair{300, 420};
    })) << cut_span(xid).first
        << ".." << cut_span(xid).second;
    shell->show_page("island", 21);
    shell->page_drew("island", 21);
    EXPECT_TRUE(wait_until([] {
        bool drawing = true;
        pimu::platform::run_main_sync(*shell, [&] { drawing = shell->draws_bar_now("island"); });
        return !drawing;
    }));
}

// The window's bar takes frames only while something on it moves or follows the pointer: the folded
// strip, nothing on it, rests without a timer; the island pet looks towards the pointer and a mini
// pet lives on, so a bar with either keeps its frames. Turns from 50: the suite's other tests may
// have handed the bar over before.
TEST_F(GtkShellTest, TheWindowsBarTakesFramesOnlyWhileSomethingOnItMovesOrLooks) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    struct Case {
        const char* name;
        bool pet;
        bool mini;
        bool frames;
    };
    const Case cases[] = {{"the folded strip", false, false, false},
                          {"the peeking bar with its pet", true, false, true},
                          {"the strip again", false, false, false},
                          {"a bar with a mini pet", false, true, true}};
    // Whether the window draws the bar, and whether its next frame is due.
    auto state = [] {
        std::pair<bool, bool> drawn_due;
        pimu::platform::run_main_sync(*shell, [&] {
            drawn_due = {shell->draws_bar_now("island"), shell->bar_frame_due("island")};
        });
        return drawn_due;
    };
    unsigned turn = 50;
    for (const Case& c : cases) {
        pimu::platform::CompactBar bar;
        bar.island = c.pet || c.mini ? pimu::platform::Frame{216, 0, 288, 32} : pimu::platform::Frame{240, 0, 240, 6};
        bar.radius = c.pet || c.mini ? 14 : 3;
        if (c.pet)
            bar.pet = pimu::platform::BarPet{.x = 256, .y = 16, .size = 20};
        if (c.mini)
            bar.minis.push_back(pimu::platform::BarPet{.x = 480, .y = 16, .size = 12});
        shell->hand_bar_over("island", bar, turn);
        EXPECT_TRUE(wait_until([&] { return state() == std::pair{true, c.frames}; })) << c.name;
    }
    // The page takes the bar back: no more frames of the window's.
    shell->show_page("island", ++turn);
    shell->page_drew("island", turn);
    EXPECT_TRUE(wait_until([&] { return state() == std::pair{false, false}; }));
}

// A page hidden under the window's bar lost the window's focus with it. Shown again and asked for
// the keyboard with no click on it (the chat opened by a shortcut), it takes the keys typed. Turns
// from 500: the other tests hand the bar over before.
TEST_F(GtkShellTest, APageShownAgainAfterTheWindowsBarTakesTheKeysOnceItsWindowIsFocused) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    auto page_shown = [] {
        bool shown = false;
        pimu::platform::run_main_sync(*shell, [&] { shown = shell->page_shown("island"); });
        return shown;
    };
    pimu::platform::CompactBar bar;
    bar.island = {216, 0, 288, 32};
    bar.radius = 14;
    shell->hand_bar_over("island", bar, 500);
    ASSERT_TRUE(wait_until([&] { return !page_shown(); }));
    shell->show_page("island", 501);
    shell->page_drew("island", 501);
    ASSERT_TRUE(wait_until(page_shown));

    shell->focus("island");
    const std::string id = fmt::format("{}", shell->native_id("island"));
    ASSERT_TRUE(wait_until([&] {
        return run_tool({"xdotool", "getactivewindow"}).starts_with(id);
    })) << run_tool({"xdotool", "getactivewindow"})
        << " is active, not the island " << id;
    const std::size_t from = reports.size();
    run_tool({"xdotool", "key", "k"});
    auto key = reports.wait("island", "keydown", from);
    ASSERT_TRUE(key) << "the page heard no key";
    EXPECT_EQ(key->value, "k");
}

// Shown again, the page's view paints nothing until the web process has sent it a frame, which a
// busy machine may take seconds to do after the page has drawn: the window's bar stays under the
// page until its view paints, so that the island never shows empty. Turns from 900: the other
// tests hand the bar over before.
TEST_F(GtkShellTest, TheWindowKeepsItsBarUntilThePagesViewPaintsSomething) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    // A page that draws nothing at all, then hidden under the window's bar.
    ASSERT_NO_FATAL_FAILURE(blank_island_page());
    shell->hand_bar_over("island", peeking_bar(), 900);
    ASSERT_TRUE(wait_until(draws_bar));

    // The page takes the bar back and says it has drawn; its view paints nothing: the bar stays.
    shell->show_page("island", 901);
    shell->page_drew("island", 901);
    main_loop_round_trip();
    EXPECT_TRUE(draws_bar());
    // It paints: the bar goes.
    ASSERT_TRUE(paint("island", ""));
    EXPECT_TRUE(wait_until([&] { return !draws_bar(); }));
}

// A page shown again may never say it drew: its view held its animation frames back, or its word
// came for an earlier turn. The window then looks at the view itself: its bar gives way once the view
// paints, and stays while it paints nothing, the log saying why; never a window left with neither.
// Turns from 1000: the other tests hand the bar over before.
TEST_F(GtkShellTest, APageShownAgainThatNeverSaysItDrewHasItsViewLookedAt) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    struct Case {
        const char* name;
        bool stale_word;  // the page says it drew, for the turn before
        bool paints;      // the page's view paints something
    };
    const Case cases[] = {{"a page that never says it drew", false, true},
                          {"a page whose word is for the turn before", true, true},
                          {"a page that never says it drew and paints nothing", false, false}};
    unsigned turn = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.paints) {
            ASSERT_TRUE(paint("island", ""));
        } else {
            ASSERT_NO_FATAL_FAILURE(blank_island_page());
        }
        shell->hand_bar_over("island", peeking_bar(), ++turn);
        ASSERT_TRUE(wait_until(draws_bar));
        const int silent = logged("shell: island's page has not said it drew");
        const int passed_over = logged("shell: island's page drew for turn");
        const int blank = logged("shell: island's page has drawn, its view has painted nothing for 2 s");

        shell->show_page("island", ++turn);
        if (c.stale_word) {
            shell->page_drew("island", turn - 1);
            EXPECT_TRUE(wait_until([&] { return logged("shell: island's page drew for turn") > passed_over; }));
        }
        EXPECT_TRUE(wait_until([&] { return logged("shell: island's page has not said it drew") > silent; }));
        if (!c.paints) {
            // The bar stays over the blank view, and the log says so; the view paints: the bar goes.
            EXPECT_TRUE(wait_until([&] {
                return logged(
                           "shell: island's page has drawn, its view has painted "
                           "nothing for 2 s") > blank;
            }));
            EXPECT_TRUE(draws_bar());
            ASSERT_TRUE(paint("island", ""));
        }
        EXPECT_TRUE(wait_until([&] { return !draws_bar(); })) << pimu::test::read_text(home->data() / "pimu.log");
    }
}

// The page takes the bar back to open the island: from its first frame the window's bar goes where
// the page has the island (the cut and the bar's pet with it), however late the page's view paints;
// an older frame the view paints, a smaller island, neither shows over the bar nor ends it, and the
// bar gives way once the view paints the island where the bar is. Turns from 1100: the other tests
// hand the bar over before.
TEST_F(GtkShellTest, TheWindowsBarGoesWhereThePageTakenBackHasTheIslandUntilItsViewPaintsIt) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    ASSERT_NO_FATAL_FAILURE(blank_island_page());
    auto xid = shell->native_id("island");
    // The window lies at (600, 0), the page as wide as it.
    auto lit_about = [](int x, int y) {
        for (int dy = -6; dy <= 6; ++dy)
            for (int dx = -6; dx <= 6; ++dx)
                if ((screen_colour(x + dx, y + dy) & 0xe0e0e0) != 0)
                    return true;
        return false;
    };
    shell->set_drawn_area("island", pimu::platform::DrawnArea{peeking_bar().island, 0, 14});
    shell->hand_bar_over("island", peeking_bar(), 1100);
    ASSERT_TRUE(wait_until([&] { return draws_bar() && cut_width(xid) == 288 && lit_about(600 + 256, 16); }))
        << draws_bar() << " " << cut_width(xid) << " " << lit_about(600 + 256, 16);

    pimu::platform::run_main_sync(*shell, [] { (void)shell->take_bar_back("island", 1101); });
    shell->show_page("island", 1101);
    const pimu::platform::Frame open{40, 0, 640, 160};
    shell->set_drawn_area("island", pimu::platform::DrawnArea{open, 0, 20});
    // The bar's pet keeps its place from the shape's left edge.
    EXPECT_TRUE(wait_until([&] { return cut_width(xid) == 640 && lit_about(600 + 80, 16); }))
        << cut_width(xid) << " wide";
    EXPECT_TRUE(draws_bar());

    // The view paints an older frame, the bar's island at its last size: the bar stays over it.
    const int other = logged("shell: island's view paints another island than the bar's; the bar stays");
    ASSERT_TRUE(paint_box(peeking_bar().island, "#c82828"));
    shell->page_drew("island", 1101);
    EXPECT_TRUE(wait_until(
        [&] { return logged("shell: island's view paints another island than the bar's; the bar stays") > other; }));
    EXPECT_TRUE(draws_bar());
    EXPECT_FALSE(near(screen_colour(600 + 360, 16), red)) << std::hex << screen_colour(600 + 360, 16);

    // It paints the island where the bar is: the bar gives way to it.
    ASSERT_TRUE(paint_box(open, "#28c828"));
    EXPECT_TRUE(wait_until([&] { return !draws_bar() && near(screen_colour(600 + 360, 150), green); }))
        << std::hex << screen_colour(600 + 360, 150);
}

// A pet's page reports its outline once it has drawn, and its view paints that drawing only when the
// web process has sent it a frame, which a busy machine may take seconds to do. Until the view
// paints, the window is cut to nothing and the desktop shows where the outline is, never the black
// of the window's empty pixels; once it paints, the window shows it there. A view that never paints
// is shown all the same after a while, and the log says so.
TEST_F(GtkShellTest, APetsWindowShowsNothingUntilItsPagesViewPaints) {
    wait_ready();
    ASSERT_TRUE(reports.wait("blank", "ready"));
    run_tool({"xsetroot", "-solid", "#3a6ea5"});
    constexpr std::uint32_t desktop = 0x3a6ea5;
    // Points of the outline, 40 by 60 at (40, 30) in a window whose top-left corner is at (x, y), on
    // the screen; and one of the window's beside it.
    auto on_outline = [](int x, int y) {
        return std::vector<std::pair<int, int>>{{x + 45, y + 35}, {x + 60, y + 60}, {x + 75, y + 85}};
    };
    auto outline_shows = [&](int x, int y, std::uint32_t colour) {
        return std::ranges::all_of(on_outline(x, y),
                                   [&](auto p) { return near(screen_colour(p.first, p.second), colour); });
    };
    auto colours = [&](int x, int y) {
        std::string text;
        for (auto [px, py] : on_outline(x, y))
            text += fmt::format(" {:06x}", screen_colour(px, py));
        return text + fmt::format(", beside: {:06x}", screen_colour(x + 20, y + 20));
    };
    auto shown_with_outline = [&](const char* label, int x, int y) {
        shell->set_position(label, {x, y});
        shell->evaluate(label,
                        "document.documentElement.style.background = document.body.style.background = "
                        "'transparent'",
                        [](auto) {});
        shell->show(label);
        auto id = shell->native_id(label);
        ASSERT_TRUE(wait_until([&] { return wininfo(id)->map_state == "IsViewable"; }));
        if (std::string_view(label) == "pudlet") {
            ASSERT_TRUE(paint("pudlet", "transparent"));
        }
        shell->set_drawn_outline(label, rows_of(40, 30, 40, 60));
        main_loop_round_trip();
        ASSERT_TRUE(pimu::test::window_manager_round_trip());
    };

    // Shown, its page drawn and its outline reported, but its view paints nothing.
    ASSERT_NO_FATAL_FAILURE(shown_with_outline("pudlet", 300, 600));
    const auto pet = shell->native_id("pudlet");
    EXPECT_EQ(cut_width(pet), 0);
    EXPECT_TRUE(outline_shows(300, 600, desktop)) << colours(300, 600);
    // It paints: the window shows the page within the outline, the desktop beside it.
    ASSERT_TRUE(paint("pudlet", "rgb(200, 40, 40)"));
    EXPECT_TRUE(wait_until([&] { return outline_shows(300, 600, red) && near(screen_colour(320, 620), desktop); }))
        << colours(300, 600);
    EXPECT_EQ(cut_width(pet), 40);
    EXPECT_TRUE(logged("shell: pudlet shows its page, painted "));

    // A page that never paints anything: past the limit its window is cut to the outline all the same.
    ASSERT_NO_FATAL_FAILURE(shown_with_outline("blank", 700, 600));
    const auto blank = shell->native_id("blank");
    EXPECT_EQ(cut_width(blank), 0);
    EXPECT_TRUE(outline_shows(700, 600, desktop)) << colours(700, 600);
    EXPECT_TRUE(wait_until([&] { return logged("shell: blank has painted nothing "); }, 60s))
        << pimu::test::read_text(home->data() / "pimu.log");
    EXPECT_TRUE(wait_until([&] { return cut_width(blank) == 40; }));

    shell->hide("pudlet");
    shell->hide("blank");
    shell->evaluate("pudlet", "document.documentElement.style.background = document.body.style.background = ''",
                    [](auto) {});
}

// A pet's page reports each new outline once it has drawn the frame, and its view paints that frame
// only when the web process sends it, later on a busy machine. The window keeps its cut until the
// view paints the frame with the new outline: cut ahead of its pixels, it would show black where
// the new outline takes in what the view has not painted yet. Of outlines reported one after the
// other, the cut follows each as the view paints it. An outline the view never paints is cut to all
// the same, after a few frames of the view, or after a while without any (the log says so once).
TEST_F(GtkShellTest, APetsWindowTakesANewOutlineOnlyOnceItsViewPaintsIt) {
    ASSERT_TRUE(reports.wait("figure", "ready"));
    run_tool({"xsetroot", "-solid", "#3a6ea5"});
    constexpr std::uint32_t desktop = 0x3a6ea5;
    constexpr int x = 1100, y = 600;
    const auto id = shell->native_id("figure");
    using Box = std::array<int, 4>;
    // Tells the page to draw its figure at (left, top), after `frames` frames more, and waits until
    // it says it has drawn it.
    int marks = 0;
    auto draw_at = [&](int left, int top, int frames = 0) {
        const std::size_t from = reports.size();
        const int mark = ++marks;
        EXPECT_TRUE(pimu::events::emit_to(*shell, "figure", "figure",
                                          Json{{"left", left}, {"top", top}, {"frames", frames}, {"mark", mark}}));
        auto drawn = reports.wait("figure", "drawn", from);
        return drawn && drawn->value == mark;
    };
    // The outline of the figure at (left, top), reported as the pet's desktop does, and handled by
    // the main loop and the X server.
    auto report_outline = [&](int left, int top) {
        shell->set_drawn_outline("figure", rows_of(left, top, 40, 60));
        main_loop_round_trip();
    };
    auto logged = [&](const std::string& line) {
        auto log = pimu::test::read_text(home->data() / "pimu.log");
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    };
    const std::string slow_line = "shell: figure's view has painted nothing for ";

    shell->set_position("figure", {x, y});
    shell->show("figure");
    ASSERT_TRUE(wait_until([&] { return wininfo(id)->map_state == "IsViewable"; }));
    ASSERT_TRUE(draw_at(40, 30));
    report_outline(40, 30);
    ASSERT_TRUE(wait_until([&] { return cut_box(id) == Box{40, 30, 40, 60}; })) << cut_box(id)[0];
    ASSERT_TRUE(wait_until([&] { return near(screen_colour(x + 60, y + 60), red); }));

    // Reported 20 points to the right before the page has drawn there: the cut stays where the view
    // paints the figure, and the desktop shows where the new outline reaches beyond it.
    report_outline(60, 30);
    ASSERT_TRUE(pimu::test::window_manager_round_trip());
    EXPECT_EQ(cut_box(id), (Box{40, 30, 40, 60}));
    EXPECT_TRUE(near(screen_colour(x + 90, y + 60), desktop)) << std::hex << screen_colour(x + 90, y + 60);
    // Drawn there: the cut follows once the view paints it, red where the figure went, the desktop
    // where it left.
    ASSERT_TRUE(draw_at(60, 30));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == Box{60, 30, 40, 60}; }));
    EXPECT_TRUE(wait_until([&] {
        return near(screen_colour(x + 90, y + 60), red) && near(screen_colour(x + 50, y + 60), desktop);
    })) << std::hex
        << screen_colour(x + 90, y + 60) << " " << screen_colour(x + 50, y + 60);

    // Two outlines ahead of the view: the cut takes each as the view paints its frame.
    report_outline(60, 40);
    report_outline(60, 50);
    EXPECT_EQ(cut_box(id), (Box{60, 30, 40, 60}));
    ASSERT_TRUE(draw_at(60, 40));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == Box{60, 40, 40, 60}; })) << cut_box(id)[1];
    ASSERT_TRUE(draw_at(60, 50));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == Box{60, 50, 40, 60}; })) << cut_box(id)[1];

    // An outline the view goes on painting other frames without: cut to after a few of them, the
    // view's frames keeping the wait from running out of time.
    report_outline(20, 20);
    ASSERT_TRUE(draw_at(60, 50, 12));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == Box{20, 20, 40, 60}; })) << cut_box(id)[0];
    EXPECT_EQ(logged(slow_line), 0u);
    // An outline the view paints no frame for at all: cut to once the wait has run out, logged once
    // however many times it runs out.
    for (int left : {30, 10}) {
        report_outline(left, 10);
        EXPECT_TRUE(wait_until([&] { return cut_box(id) == Box{left, 10, 40, 60}; }, 30s)) << cut_box(id)[0];
    }
    EXPECT_EQ(logged(slow_line), 1u) << pimu::test::read_text(home->data() / "pimu.log");

    shell->hide("figure");
}

// The island cut to nothing lies under an input-only cover that takes the pointer for it (so that
// the pointer coming to the hidden strip opens it). The cover lies right above the island: a window
// that was over the island before, as an agent's overlay is, still takes the presses on it.
TEST_F(GtkShellTest, TheCoverOfAnIslandCutToNothingLeavesTheWindowsAboveItThePointer) {
    wait_ready();
    ASSERT_NO_FATAL_FAILURE(place_island(false));
    ::Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    ::Window over = XCreateWindow(d, DefaultRootWindow(d), 700, 40, 100, 40, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(d, over);
    XSync(d, False);
    // The window under the pointer at a point of the screen, as a press there finds it.
    auto under_pointer = [&](int x, int y) {
        run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return child;
    };

    shell->set_drawn_area("island", pimu::platform::DrawnArea{{0, 0, 0, 0}});
    // Over the island beside that window, the cover takes the pointer once the cut is made.
    EXPECT_TRUE(wait_until([&] { return under_pointer(1000, 200) != None; }));
    EXPECT_EQ(under_pointer(750, 60), over) << "the window over the island lost the pointer";

    shell->set_drawn_area("island", std::nullopt);
    XDestroyWindow(d, over);
    XCloseDisplay(d);
}

namespace {

// The web processes of this test's pages: WebKit's children of this process.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;)
            if (pimu::test::read_text("/proc/" + std::to_string(child) + "/cmdline").find("WebKitWebProcess") !=
                std::string::npos)
                found.push_back(child);
    }
    return found;
}

}  // namespace

// A page whose web process dies starts again in a new one. Pages whose processes keep dying, each
// within a minute of the one before, are left after their third start rather than started without
// end. (It leaves every page dead: the last of the suite.) A process is killed only once its page
// listens: WebKit ends its own process when a web process dies before it has said who it is.
TEST_F(GtkShellTest, APageWhoseWebProcessDiesStartsAgainUntilItKeepsDying) {
    const std::vector<std::string> labels{"island", "settings", "pudlet", "fitted", "blank", "figure"};
    const int pages = static_cast<int>(labels.size());
    auto all_listen = [&](int times) {
        return std::ranges::all_of(
            labels, [&](const std::string& label) { return logged("web: the " + label + " page listens") == times; });
    };
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(wait_until([&] { return all_listen(round); }, 60s))
            << pimu::test::read_text(home->data() / "pimu.log");
        auto dying = web_processes();
        ASSERT_EQ(static_cast<int>(dying.size()), pages);
        for (pid_t pid : dying)
            ::kill(pid, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return logged("stopped (crashed)") == round * pages; }, 60s))
            << pimu::test::read_text(home->data() / "pimu.log");
        if (round < 4) {
            EXPECT_TRUE(wait_until([&] { return logged("starts again in a new web process") == round * pages; }));
        }
        for (pid_t pid : web_processes())
            EXPECT_EQ(std::count(dying.begin(), dying.end(), pid), 0) << pid;
    }
    EXPECT_TRUE(wait_until([&] { return logged("4 times within a minute each; it is not started again") == pages; }))
        << pimu::test::read_text(home->data() / "pimu.log");
    EXPECT_EQ(logged("starts again in a new web process"), 3 * pages);
    EXPECT_TRUE(web_processes().empty());
    EXPECT_TRUE(all_listen(4));
}
