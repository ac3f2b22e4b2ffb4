// Windows made hidden, then shown. A shell made to report first frames logs, each time a hidden
// window is shown, the time from the show to its page's first frame and whether the page had said
// it was ready by then; a window shown again after a hide reports again, one already shown does
// not. A window drawn while hidden has its page visible to itself, laid out at the window's size
// and animating before the show; after the show every window shows its page.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace gtk = pimu::platform::gtk;
using pimu::test::run_tool;
using pimu::test::wait_until;

namespace {

constexpr int width = 320, height = 240;

// A green page.
constexpr const char* page_html = R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/page.css"><script src="/page.js"></script></head><body><p>Probe</p></body></html>)";
constexpr const char* page_css = "html, body { margin: 0; height: 100%; background: #00c800; }";

// Once loaded, the page says how it sees itself, marks its body ready when it is the ready page,
// and says when an animation frame comes and when it is hidden.
constexpr const char* page_js = R"js(
document.addEventListener("DOMContentLoaded", () => {
  if (location.pathname !== "/unready.html") document.body.dataset.ready = "true";
  window.__PIMU__.invoke("loaded", { visibility: document.visibilityState, width: innerWidth, height: innerHeight });
  requestAnimationFrame(() => window.__PIMU__.invoke("frame", {}));
});
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") window.__PIMU__.invoke("hidden", {});
});
)js";

std::optional<pimu::platform::ServedAsset> serve(std::string_view path) {
    if (path == "/page.js")
        return pimu::platform::ServedAsset{"text/javascript", page_js, ""};
    if (path == "/page.css")
        return pimu::platform::ServedAsset{"text/css", page_css, ""};
    if (path.ends_with(".html"))
        return pimu::platform::ServedAsset{"text/html", page_html, "default-src 'self'"};
    return std::nullopt;
}

pimu::platform::WindowSpec hidden_window(std::string label, bool draw_while_hidden) {
    return {.label = label,
            .page = "/" + label + ".html",
            .title = label,
            .width = width,
            .height = height,
            .visible = false,
            .draw_while_hidden = draw_while_hidden};
}

// What the window's report lines in the log said of the page's readiness, in order.
std::vector<std::string> reports(const pimu::test::TempHome& home, const std::string& label) {
    const std::regex line(
        "web: " + label +
        R"( drew its first frame [0-9]+\.[0-9] ms after it was asked to show \(page ready: (yes|no)\))");
    std::vector<std::string> found;
    std::string log = pimu::test::read_text(home.data() / "pimu.log");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        found.push_back((*it)[1]);
    return found;
}

// The colour at the middle of the window, as ImageMagick names it ("#00C800").
std::string middle_colour(unsigned long window) {
    auto text = run_tool({"import", "-window", std::to_string(window), "-depth", "8", "-crop",
                          "1x1+" + std::to_string(width / 2) + "+" + std::to_string(height / 2), "txt:-"});
    std::smatch m;
    return std::regex_search(text, m, std::regex("#[0-9A-F]{6}")) ? m.str() : text;
}

}  // namespace

TEST(GtkFirstFrame, HiddenWindowsShownReportTheirFirstFrameAndShowTheirPages) {
    pimu::test::TempHome home;
    pimu::test::XSession x;
    pimu::test::ShellThread gtk_thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::map<std::string, Json>> heard;  // window, what, its last arguments
    auto started = gtk_thread.start(
        {.report_first_frames = true},
        pimu::test::ShellThread::serving(
            serve,
            [&](std::string label, std::string cmd, std::string args, pimu::platform::ReplyFn reply) {
                {
                    std::lock_guard lock(mutex);
                    heard[label][cmd] = Json::parse(args);
                }
                changed.notify_all();
                reply(pimu::platform::Reply::json("null"));
            },
            {hidden_window("ready", false), hidden_window("unready", false), hidden_window("drawn", true)}));
    ASSERT_TRUE(started) << started.error();
    gtk::GtkShell& shell = **started;
    auto wait_for = [&](const std::string& label, const std::string& what) -> std::optional<Json> {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 60s, [&] { return heard[label].contains(what); }))
            return std::nullopt;
        return heard[label][what];
    };

    struct Case {
        std::string label;
        std::string ready;       // what the report says
        std::string visibility;  // how the page sees itself while its window is hidden
    };
    for (const auto& c : {Case{"ready", "yes", "hidden"}, {"unready", "no", "hidden"}, {"drawn", "yes", "visible"}}) {
        SCOPED_TRACE(c.label);
        auto loaded = wait_for(c.label, "loaded");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, (Json{{"visibility", c.visibility}, {"width", width}, {"height", height}}));
        auto window = shell.native_id(c.label);
        ASSERT_NE(window, 0u);
        EXPECT_NE(run_tool({"xwininfo", "-id", std::to_string(window)}).find("IsUnMapped"), std::string::npos);
        // A page drawn while hidden animates before its window is shown.
        if (c.visibility == "visible") {
            EXPECT_TRUE(wait_for(c.label, "frame"));
        }
        // Loaded while hidden, the page has drawn nothing that would count.
        EXPECT_TRUE(reports(home, c.label).empty());

        shell.show(c.label);
        ASSERT_TRUE(wait_until([&] { return !reports(home, c.label).empty(); }, 60s));
        EXPECT_TRUE(wait_until([&] { return middle_colour(window) == "#00C800"; }, 30s)) << middle_colour(window);
        // Shown again while on screen: no new show to time. Then hidden and shown: a second report.
        shell.show(c.label);
        {
            std::lock_guard lock(mutex);
            heard[c.label].erase("hidden");
        }
        shell.hide(c.label);
        ASSERT_TRUE(wait_for(c.label, "hidden"));
        shell.show(c.label);
        ASSERT_TRUE(wait_until([&] { return reports(home, c.label).size() >= 2; }, 60s));
        EXPECT_EQ(reports(home, c.label), (std::vector<std::string>{c.ready, c.ready}));
        EXPECT_TRUE(wait_until([&] { return middle_colour(window) == "#00C800"; }, 30s)) << middle_colour(window);
    }
    EXPECT_TRUE(gtk_thread.stop());
}
