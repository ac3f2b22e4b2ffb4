// The island on a display at scale 2 (GDK_SCALE=2): sizes and positions go to the window system in
// physical pixels, and the pointer reaches the pages in points.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/island.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::run_tool;
using pimu::test::wait_until;
namespace gtk = pimu::platform::gtk;

namespace {

constexpr const char* page_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/scale.js"></script></head><body></body></html>)";
// The page sends each cursor payload straight back as a command, so the test sees the coordinates
// the page was given. It calls "ready" only after it has asked to listen.
constexpr const char* page_js = R"js(
window.__PIMU__.listen("cursor", (e) => window.__PIMU__.invoke("cursor", e.payload));
window.__PIMU__.invoke("ready");
)js";

// Guards cursors and page_ready, which the command handler writes and the test body reads; changed
// is notified after each command.
std::mutex mutex;
std::condition_variable changed;
std::vector<Json> cursors;
bool page_ready = false;

// Gives a window's place and size as xwininfo reports them, in physical pixels, in the form "720,0
// 480x12".
std::string geometry(unsigned long id) {
    auto out = run_tool({"xwininfo", "-id", std::to_string(id)});
    auto field = [&](std::string_view key) {
        auto at = out.find(key);
        return at == std::string::npos ? std::string()
                                       : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    };
    auto trim = [](std::string s) { return s.substr(s.find_first_not_of(' ')); };
    return trim(field("Absolute upper-left X:")) + "," + trim(field("Absolute upper-left Y:")) + " " +
           trim(field("Width:")) + "x" + trim(field("Height:"));
}

}  // namespace

TEST(GtkScaleTest, TheIslandIsSizedInPixelsAndThePointerReportedInPoints) {
    pimu::test::TempHome home;
    pimu::test::XSession x;
    ::setenv("GDK_SCALE", "2", 1);
    pimu::test::ShellThread gtk_thread;
    // GDK takes GDK_SCALE from the environment when it opens the display, so the variable has to
    // be set before the shell starts.
    auto started =
        gtk_thread.start({}, pimu::test::ShellThread::serving(
                                 pimu::test::one_page(page_html, "/scale.js", page_js),
                                 [](std::string, std::string cmd, std::string args, pimu::platform::ReplyFn reply) {
                                     {
                                         // The lock covers only the shared values and is let go
                                         // before the notify and the reply.
                                         std::lock_guard lock(mutex);
                                         if (cmd == "cursor")
                                             cursors.push_back(Json::parse(args));
                                         if (cmd == "ready")
                                             page_ready = true;
                                     }
                                     changed.notify_all();
                                     reply(pimu::platform::Reply::json("null"));
                                 },
                                 {pimu::platform::island_window_spec()}));
    ASSERT_TRUE(started) << started.error();
    auto* shell = *started;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [] { return page_ready; }));
    }

    auto displays = shell->displays();
    ASSERT_TRUE(displays && displays->displays.size() == 1);
    EXPECT_EQ(displays->displays[0].scale, 2.0);
    EXPECT_EQ(displays->displays[0].width, 1920u);  // physical pixels
    // A monitor's id begins with its origin, and its size is in points: 1920x1080 pixels at scale
    // 2 give 960x540.
    EXPECT_EQ(pimu::island::list_monitors(*shell)[0]["id"].get<std::string>().substr(0, 7), "at:0,0|");
    EXPECT_NE(pimu::island::list_monitors(*shell)[0]["id"].get<std::string>().find("|960x540"), std::string::npos);

    auto id = shell->native_id("island");
    std::string got;
    pimu::island::place_window(*shell, "primary", true);
    // The folded strip is 240 by 6 points, so 480 by 12 pixels, centred at (1920 - 480) / 2 = 720.
    EXPECT_TRUE(wait_until([&] { return (got = geometry(id)) == "720,0 480x12"; })) << got;
    pimu::island::IslandState state;
    // The thread holds a reference to state, which is declared first so that it outlives the
    // thread.
    std::jthread watcher([&](std::stop_token stop) {
        pimu::island::watch(
            *shell, state, [] { return std::string("primary"); }, {}, stop);
    });
    pimu::island::set_collapsed(*shell, state, "primary", false);
    // Open, the window is 720 by 420 points, so 1440 by 840 pixels, and its left edge is at (1920
    // - 1440) / 2 = 240.
    EXPECT_TRUE(wait_until([&] { return (got = geometry(id)) == "240,0 1440x840"; })) << got;

    run_tool({"xdotool", "mousemove", "440", "100"});  // 200, 100 pixels into the window
    std::unique_lock lock(mutex);
    // Halved by the scale, 200 and 100 pixels are 100 and 50 points. The whole list is searched,
    // since other pointer places may have been reported before this one.
    EXPECT_TRUE(changed.wait_for(lock, 30s, [] {
        return std::find(cursors.begin(), cursors.end(), Json{{"x", 100.0}, {"y", 50.0}}) != cursors.end();
    })) << Json(cursors).dump();
    // The command handler needs this mutex for each call, so it is released before the watcher is
    // stopped and joined.
    lock.unlock();
    watcher.request_stop();
    watcher.join();
}
