// A shell made to report first frames logs, each time a hidden window is shown, the time from the
// show to its page's first frame, and whether the page had said it was ready by then. A window
// shown again after a hide reports again; one already shown does not.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
namespace gtk = pimu::platform::gtk;

namespace {

constexpr const char* page_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/page.js"></script></head><body><p>Probe</p></body></html>)";

// The ready page marks its body ready; each page says when it has loaded and when it was hidden.
constexpr const char* page_js = R"js(
document.addEventListener("DOMContentLoaded", () => {
  if (location.pathname === "/ready.html") document.body.dataset.ready = "true";
  window.__PIMU__.invoke("loaded", {});
});
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") window.__PIMU__.invoke("hidden", {});
});
)js";

std::optional<pimu::platform::ServedAsset> serve(std::string_view path) {
    if (path == "/ready.html" || path == "/unready.html")
        return pimu::platform::ServedAsset{"text/html", page_html, "default-src 'self'"};
    if (path == "/page.js")
        return pimu::platform::ServedAsset{"text/javascript", page_js, ""};
    return std::nullopt;
}

pimu::platform::WindowSpec hidden_window(std::string label) {
    return {
        .label = label, .page = "/" + label + ".html", .title = label, .width = 320, .height = 240, .visible = false};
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

}  // namespace

TEST(GtkFirstFrame, AShownWindowsPageReportsItsFirstFrameOncePerShow) {
    pimu::test::TempHome home;
    pimu::test::XSession x;
    pimu::test::ShellThread gtk_thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> loaded, hidden;
    auto started =
        gtk_thread.start({.report_first_frames = true},
                         pimu::test::ShellThread::serving(
                             serve,
                             [&](std::string label, std::string cmd, std::string, pimu::platform::ReplyFn reply) {
                                 {
                                     std::lock_guard lock(mutex);
                                     (cmd == "loaded" ? loaded : hidden).insert(label);
                                 }
                                 changed.notify_all();
                                 reply(pimu::platform::Reply::json("null"));
                             },
                             {hidden_window("ready"), hidden_window("unready")}));
    ASSERT_TRUE(started) << started.error();
    gtk::GtkShell& shell = **started;
    auto wait_for = [&](const std::set<std::string>& set, const std::string& label) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return set.contains(label); });
    };

    for (const auto& [label, answer] : {std::pair{"ready", "yes"}, {"unready", "no"}}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(wait_for(loaded, label));
        // Loaded while hidden, the page has drawn nothing that would count.
        EXPECT_TRUE(reports(home, label).empty());

        shell.show(label);
        ASSERT_TRUE(pimu::test::wait_until([&] { return !reports(home, label).empty(); }, 60s));
        // Shown again while on screen: no new show to time. Then hidden and shown: a second report.
        shell.show(label);
        shell.hide(label);
        ASSERT_TRUE(wait_for(hidden, label));
        shell.show(label);
        ASSERT_TRUE(pimu::test::wait_until([&] { return reports(home, label).size() >= 2; }, 60s));
        EXPECT_EQ(reports(home, label), (std::vector<std::string>{answer, answer}));
    }
    EXPECT_TRUE(gtk_thread.stop());
}
