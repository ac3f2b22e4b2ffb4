// A shell made with a faster page clock: a page's timers wait that many times less and its
// monotonic clock runs that many times as fast as real time (the clock of its event time stamps),
// from before the page's first script runs.
#include <condition_variable>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace gtk = pimu::platform::gtk;

namespace {

constexpr double rate = 1000;

constexpr const char* page_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/clock.js"></script></head><body></body></html>)";

// Every reading of the page clock is bracketed by two readings of real time, so that the checks
// hold however late the page runs.
constexpr const char* page_js = R"js(
const real = () => new Event("tick").timeStamp;
const bracket = () => {
  const before = real();
  const page = performance.now();
  return { before, page, after: real() };
};
(async () => {
  const first = bracket();
  // Three minutes of page time, once and then twice more in steps.
  await new Promise((resolve) => setTimeout(resolve, 180000));
  const second = bracket();
  let ticks = 0;
  await new Promise((resolve) => {
    const id = setInterval(() => {
      if (++ticks < 2) return;
      clearInterval(id);
      resolve();
    }, 90000);
  });
  const third = bracket();
  const frame = await new Promise((resolve) => requestAnimationFrame(resolve));
  const fourth = bracket();
  window.__PIMU__.invoke("report", { first, second, third, frame, fourth });
})();
)js";

std::mutex mutex;
std::condition_variable changed;
std::optional<Json> report;

}  // namespace

TEST(GtkPageClock, PagesTimersAndClockRunAtTheShellsRate) {
    pimu::test::TempHome home;
    pimu::test::XSession x;
    pimu::test::ShellThread gtk_thread;
    auto started =
        gtk_thread.start({.page_clock_rate = rate},
                         pimu::test::ShellThread::serving(
                             pimu::test::one_page(page_html, "/clock.js", page_js),
                             [](std::string, std::string cmd, std::string args, pimu::platform::ReplyFn reply) {
                                 if (cmd == "report") {
                                     std::lock_guard lock(mutex);
                                     report = Json::parse(args);
                                 }
                                 changed.notify_all();
                                 reply(pimu::platform::Reply::json("null"));
                             },
                             {pimu::platform::island_window_spec()}));
    ASSERT_TRUE(started) << started.error();

    // Six minutes of the page's timers pass well within the limit.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [] { return report.has_value(); }));
    const Json r = *report;
    lock.unlock();

    // Real time is read to the millisecond at worst; the page clock is that times the rate.
    const double grain = 2;
    auto page = [&](const char* a, const char* b) { return r[b]["page"].get<double>() - r[a]["page"].get<double>(); };
    auto real_least = [&](const char* a, const char* b) {
        return r[b]["before"].get<double>() - r[a]["after"].get<double>() - grain;
    };
    auto real_most = [&](const char* a, const char* b) {
        return r[b]["after"].get<double>() - r[a]["before"].get<double>() + grain;
    };
    for (auto [a, b, waited] : {std::tuple{"first", "second", 180000.0}, {"second", "third", 180000.0}}) {
        SCOPED_TRACE(std::string(a) + " to " + b);
        EXPECT_GE(page(a, b), waited - rate * grain);
        EXPECT_GE(page(a, b), rate * real_least(a, b)) << r.dump();
        EXPECT_LE(page(a, b), rate * real_most(a, b)) << r.dump();
        // A timer is shortened by the rate, no more.
        EXPECT_GE(real_most(a, b), waited / rate);
    }
    // The animation frame's time is on the page clock: it came between the readings around it.
    const double frame = r["frame"].get<double>();
    EXPECT_GE(frame, r["third"]["page"].get<double>() - rate * grain) << r.dump();
    EXPECT_LE(frame, r["fourth"]["page"].get<double>() + rate * grain) << r.dump();
}
