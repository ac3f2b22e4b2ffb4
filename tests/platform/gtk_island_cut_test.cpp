// The island's window without a compositor, its page's view painted with GL (Mesa's, through GLX,
// as a desktop has it), on a private Xvfb display with openbox. The window is cut to the area its
// page reports it draws, and the web process sends the view the frame that goes with it later, on a
// busy machine well after the page's report. As the island shrinks (it folds), the cut follows only
// once the view paints the smaller island: cut at once, it would show the middle of the larger
// frame still on the screen, cut down to the smaller shape. An area the view never paints is cut
// to all the same, after a few of the view's frames, or after a while without any (the log says so
// once).
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/island.hpp"
#include "pages/events.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/desktop/x_pixels.hpp"
#include "support/labelled_log.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

#include <gtk/gtk.h>

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::platform::DrawnArea;
using pimu::platform::Frame;
using pimu::test::cut_box;
using pimu::test::near;
using pimu::test::run_tool;
using pimu::test::screen_colour;
using pimu::test::wait_until;

namespace {

struct Report {
    std::string label;
    std::string what;
    Json value;
};

constexpr const char* policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// The island's page: a box on nothing, drawn where the "box" event says and only then; with
// `frames`, it takes that many frames more, darker and lighter by turns, before it reports (two
// animation frames after its last) that it has drawn.
constexpr const char* island_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/island.js"></script><style>html, body { margin: 0; height: 100%; background: transparent; }
#box { position: absolute; left: 0; top: 0; width: 0; height: 0; }</style></head>
<body><div id="box"></div></body></html>)";
constexpr const char* island_js = R"js(
const P = window.__PIMU__;
P.listen("box", (e) => {
  const { x, y, width, height, colour, frames = 0, mark } = e.payload;
  const box = document.getElementById("box");
  Object.assign(box.style, { left: x + "px", top: y + "px", width: width + "px", height: height + "px" });
  let more = frames;
  const step = () => {
    if (more > 0) {
      box.style.background = more-- % 2 ? "rgb(20, 100, 20)" : colour;
      requestAnimationFrame(step);
      return;
    }
    box.style.background = colour;
    requestAnimationFrame(() => requestAnimationFrame(() => P.invoke("report", { what: "drawn", value: mark })));
  };
  requestAnimationFrame(step);
}).then(() => P.invoke("report", { what: "ready", value: true }));
)js";

std::optional<pimu::platform::ServedAsset> pages(std::string_view path) {
    if (path == "/index.html")
        return pimu::platform::ServedAsset{"text/html; charset=utf-8", island_html, policy};
    if (path == "/island.js")
        return pimu::platform::ServedAsset{"text/javascript", island_js, ""};
    return std::nullopt;
}

constexpr std::uint32_t desktop = 0x3a6ea5, green = 0x28c828;
// The window lies at (600, 0), 720 by 420, its page as wide as it.
constexpr int window_x = 600;
const Frame open{40, 0, 640, 160}, bar{216, 0, 288, 32};

std::array<int, 4> box_of(const Frame& f) {
    return {static_cast<int>(f.x), static_cast<int>(f.y), static_cast<int>(f.width), static_cast<int>(f.height)};
}

}  // namespace

TEST(GtkIslandCut, AShrinkingIslandIsCutOnlyOnceItsViewPaintsIt) {
    pimu::test::TempHome home;
    pimu::test::XSession x(pimu::test::XSession::Options{.gl = true});
    run_tool({"xsetroot", "-solid", "#3a6ea5"});
    pimu::test::LabelledLog<Report, &Report::what> reports;
    auto handle = [&](std::string label, std::string command, std::string args, pimu::platform::ReplyFn reply) {
        if (command == "report") {
            auto a = Json::parse(args);
            reports.add({label, a.at("what").get<std::string>(), a.value("value", Json())});
            reply(pimu::platform::Reply::json("null"));
        } else {
            reply(pimu::platform::Reply::error("Command " + command + " not found"));
        }
    };
    pimu::test::ShellThread thread;
    auto started =
        thread.start(pimu::platform::gtk::GtkShellOptions{.outline_paint_limit_s = 2},
                     pimu::test::ShellThread::serving(&pages, handle, {pimu::platform::island_window_spec()}));
    ASSERT_TRUE(started) << started.error();
    auto* shell = *started;
    ASSERT_TRUE(reports.wait("island", "ready"));
    pimu::island::place_window(*shell, "primary", false);
    shell->show("island");
    const auto id = shell->native_id("island");

    // The page draws its box at `f` (after `frames` frames more) and says so.
    int marks = 0;
    auto draw = [&](const Frame& f, int frames = 0) {
        const std::size_t from = reports.size();
        const int mark = ++marks;
        EXPECT_TRUE(pimu::events::emit_to(*shell, "island", "box",
                                          Json{{"x", f.x},
                                               {"y", f.y},
                                               {"width", f.width},
                                               {"height", f.height},
                                               {"colour", "rgb(40, 200, 40)"},
                                               {"frames", frames},
                                               {"mark", mark}}));
        auto drawn = reports.wait("island", "drawn", from);
        return drawn && drawn->value == mark;
    };
    // The page reports the island at `f`, handled by the main loop and the X server.
    auto report = [&](const Frame& f) {
        shell->set_drawn_area("island", DrawnArea{f, 0, 0});
        pimu::platform::run_main_sync(*shell, [] { gdk_display_sync(gdk_display_get_default()); });
        pimu::platform::run_main_sync(*shell, [] {});
    };
    auto at = [](const Frame& f, int dx, int dy) { return screen_colour(window_x + int(f.x) + dx, int(f.y) + dy); };
    const std::string slow_line = "shell: island's view has painted nothing for ";
    auto slow_logged = [&] {
        auto log = pimu::test::read_text(home.data() / "pimu.log");
        int n = 0;
        for (auto found = log.find(slow_line); found != std::string::npos; found = log.find(slow_line, found + 1))
            ++n;
        return n;
    };

    // Open, drawn and reported: the window shows the island whole.
    ASSERT_TRUE(draw(open));
    report(open);
    ASSERT_TRUE(wait_until([&] { return cut_box(id) == box_of(open) && near(at(open, 320, 100), green); }))
        << cut_box(id)[2] << " wide";

    // Folded to the bar before the page has drawn it: the cut stays where the view paints the open
    // island, which shows whole, not cut down to the bar.
    report(bar);
    EXPECT_EQ(cut_box(id), box_of(open));
    EXPECT_TRUE(near(at(open, 320, 100), green)) << std::hex << at(open, 320, 100);
    // Drawn there: the cut follows once the view paints it, the desktop where the island was.
    ASSERT_TRUE(draw(bar));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == box_of(bar); })) << cut_box(id)[2] << " wide";
    EXPECT_TRUE(wait_until([&] { return near(at(open, 320, 100), desktop) && near(at(bar, 144, 16), green); }))
        << std::hex << at(open, 320, 100) << " " << at(bar, 144, 16);

    // Larger again: taken at once (the page reports growth only once it has drawn it).
    report(open);
    EXPECT_EQ(cut_box(id), box_of(open));
    ASSERT_TRUE(draw(open));

    // Two smaller islands ahead of the view: the cut takes each as the view paints it.
    const Frame narrower{80, 0, 560, 120}, smaller{160, 0, 400, 80};
    report(narrower);
    report(smaller);
    EXPECT_EQ(cut_box(id), box_of(open));
    ASSERT_TRUE(draw(narrower));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == box_of(narrower); })) << cut_box(id)[2] << " wide";
    ASSERT_TRUE(draw(smaller));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == box_of(smaller); })) << cut_box(id)[2] << " wide";

    // A smaller island the view goes on painting other frames without: cut to after a few of them,
    // the view's frames keeping the wait from running out of time.
    report(bar);
    ASSERT_TRUE(draw(smaller, 12));
    EXPECT_TRUE(wait_until([&] { return cut_box(id) == box_of(bar); })) << cut_box(id)[2] << " wide";
    EXPECT_EQ(slow_logged(), 0);
    // One the view paints no frame for at all: cut to once the wait has run out, logged once however
    // many times it runs out.
    for (const Frame& f : {Frame{236, 0, 248, 28}, Frame{256, 0, 208, 24}}) {
        report(f);
        EXPECT_TRUE(wait_until([&] { return cut_box(id) == box_of(f); }, 30s)) << cut_box(id)[2] << " wide";
    }
    EXPECT_EQ(slow_logged(), 1) << pimu::test::read_text(home.data() / "pimu.log");
    EXPECT_TRUE(thread.stop());
}
