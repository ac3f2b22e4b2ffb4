// The real program on a private Xvfb display with openbox, its pages on a clock 20 times as fast as
// real time (PIMU_PAGE_CLOCK_RATE), so that the island's minute-long rests pass in seconds: the
// island window starts open for the greeting, folds to its 240 by 6 strip at the top centre once
// the island has rested, opens when the pointer comes to rest on the strip, and folds again after
// the pointer has left and the island has rested again. Screenshots of the states go to
// build/screenshots/ (island-*.png). While the island rests no page of the program keeps an audio
// output open: WebKit's web-audio threads in its web processes stay still.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/x_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::test::Frame;
using pimu::test::frame_of;
using pimu::test::run_tool;
using pimu::test::wait_until;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

// The threads of WebKit's web-audio output ("webaudioSrc:src", "webaudioSrcTask") in the
// program's child processes, as "pid/tid/name" with the clock ticks each has used. They work while
// a page holds an audio output open; a thread of a closed output may linger idle in GStreamer's
// thread pool for a while, under its old name.
std::map<std::string, long> web_audio_threads(pid_t program) {
    std::map<std::string, long> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(program) / "task", ec)) {
        std::ifstream children(task.path() / "children");
        std::string child;
        while (children >> child) {
            for (const auto& thread : fs::directory_iterator(fs::path("/proc") / child / "task", ec)) {
                std::string name, stat;
                std::getline(std::ifstream(thread.path() / "comm"), name);
                std::getline(std::ifstream(thread.path() / "stat"), stat);
                if (!name.starts_with("webaudio") || stat.rfind(')') == std::string::npos)
                    continue;
                // After the name: state, then ten fields, then utime and stime.
                std::istringstream fields(stat.substr(stat.rfind(')') + 1));
                std::string field;
                long ticks = 0;
                for (int i = 0; i < 13 && fields >> field; ++i)
                    if (i >= 11)
                        ticks += std::stol(field);
                found[child + "/" + thread.path().filename().string() + "/" + name] = ticks;
            }
        }
    }
    return found;
}

// The web-audio threads that used the processor during `span`.
std::vector<std::string> working_web_audio_threads(pid_t program, std::chrono::milliseconds span = 3s) {
    auto before = web_audio_threads(program);
    std::this_thread::sleep_for(span);
    std::vector<std::string> working;
    for (const auto& [thread, ticks] : web_audio_threads(program))
        if (ticks > (before.contains(thread) ? before[thread] : 0))
            working.push_back(thread);
    return working;
}

// Watches the program's web-audio threads from its start until one shows up: then the pages have
// opened an audio output (a new program has no older one); on a busy machine its threads may not
// have used a whole clock tick before it closes, so their being there is what counts. An output is
// open for well under a second here (the greeting is short on the fast clock), so the threads are
// looked at often, on a thread of their own.
class AudioOpened {
public:
    explicit AudioOpened(pid_t program)
        : m_watch([this, program](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  if (!web_audio_threads(program).empty()) {
                      m_seen = true;
                      return;
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    [[nodiscard]] bool seen() const { return m_seen; }

private:
    std::atomic<bool> m_seen{false};
    std::jthread m_watch;
};

std::string joined(const std::vector<std::string>& list) {
    std::ostringstream out;
    for (const auto& item : list)
        out << item << " ";
    return out.str();
}

void screenshot(const std::string& name, const Frame& area) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) +
                       "+" + std::to_string(area.y);
    run_tool({"import", "-window", "root", "-crop", crop, (dir / ("island-" + name + ".png")).string()});
}

// How many times as fast as real time the program's pages run their timers and clock.
constexpr int page_clock_rate = 20;

// The island page's own times (web/src/island: greeting.js, fsm.js, timing.js), and the real time
// they take at the test's rate.
constexpr auto greeting = 4650ms;      // the greeting plays
constexpr auto greeting_fold = 600ms;  // then it gives way to the peeking bar
constexpr auto hover_fold = 600ms;     // an island the pointer opened folds after it left
constexpr auto peeking = 60000ms;      // the peeking bar hides after a minute
constexpr auto window_fold = 420ms;    // the window folds once the island stayed hidden
Millis real(std::chrono::milliseconds page) {
    return Millis(page) / static_cast<double>(page_clock_rate);
}

// Whether no web-audio thread of the program works for a while: the pages hold no output open.
// A thread of a closed output may linger idle for a while under its old name.
bool audio_closed(pid_t program, std::vector<std::string>& working) {
    return wait_until([&] { return (working = working_web_audio_threads(program)).empty(); }, 60s);
}

}  // namespace

TEST(IslandWindow, FoldsToItsStripOpensUnderThePointerAndFoldsAgain) {
    pimu::test::TempHome home;
    pimu::test::XSession x;
    // A sound server of its own, so that the pages' outputs play as on a desktop.
    pimu::test::PulseServer sound(home.path() / "pulse");
    // A compositor, so that the transparent window shows what lies behind it in the screenshots.
    run_tool({"xsetroot", "-solid", "#3a6ea5"});
    pimu::test::Program compositor({"xcompmgr"});
    const auto launched = Clock::now();
    pimu::test::Program program(
        {(fs::path(pimu::test::binary_dir()) / "pimu").string()},
        {.output = home.path() / "pimu.log", .env = {{"PIMU_PAGE_CLOCK_RATE", std::to_string(page_clock_rate)}}});
    ASSERT_TRUE(program.running());
    AudioOpened audio(program.pid());

    std::string id = pimu::test::visible_window("^Pimu$", 120s);
    ASSERT_FALSE(id.empty()) << pimu::test::read_text(home.path() / "pimu.log");

    const Frame open{600, 0, 720, 420};
    const Frame strip{840, 0, 240, 6};
    const Frame around{600, 0, 720, 200};
    auto is = [&](const Frame& want) { return frame_of(id) == want; };

    // The greeting plays in the open window; the island then rests as the peeking bar for a
    // minute of its time before it hides and the window folds. (The screenshots are pictures
    // only: on a busy machine one may show the state beside the one it is named after.)
    ASSERT_TRUE(wait_until([&] { return is(open); }, 60s)) << frame_of(id);
    std::this_thread::sleep_for(real(greeting + greeting_fold + peeking / 3));
    screenshot("1-peeking", around);
    // Every frame the window passes through while it folds: it goes from the open frame to the
    // strip in one step, never with the open size at the strip's place (the panel's last picture
    // beside the strip).
    std::vector<Frame> passed;
    auto folded = [&] {
        auto f = frame_of(id);
        if (f && (passed.empty() || passed.back() != *f))
            passed.push_back(*f);
        return f == strip;
    };
    ASSERT_TRUE(wait_until(folded, 180s)) << frame_of(id);
    // Not before the greeting and the rest after it had passed, counted from the launch.
    EXPECT_GE(Millis(Clock::now() - launched), real(greeting + greeting_fold + peeking + window_fold));
    screenshot("2-folded", around);
    for (const auto& f : passed)
        EXPECT_FALSE(f.width == open.width && f.height == open.height && f.x != open.x) << f;
    // The pages opened their outputs at start (the island played its greeting) and closed them
    // once the island had come to rest.
    EXPECT_TRUE(wait_until([&] { return audio.seen(); }, 60s));
    std::vector<std::string> working;
    EXPECT_TRUE(audio_closed(program.pid(), working)) << joined(working);

    // The pointer resting on the strip opens the island; it stays open while the pointer is on it.
    run_tool({"xdotool", "mousemove", "960", "300"});
    run_tool({"xdotool", "mousemove", "960", "3"});
    ASSERT_TRUE(wait_until([&] { return is(open); }, 60s)) << frame_of(id);
    std::this_thread::sleep_for(500ms);
    screenshot("3-open", around);

    // Leaving: it folds to the peeking bar at once (it was opened by the pointer), hides a minute
    // of its time later and the window folds again.
    const auto left = Clock::now();
    run_tool({"xdotool", "mousemove", "960", "800"});
    std::this_thread::sleep_for(real(hover_fold + peeking / 3));
    screenshot("4-peeking-again", around);
    ASSERT_TRUE(wait_until([&] { return is(strip); }, 180s)) << frame_of(id);
    EXPECT_GE(Millis(Clock::now() - left), real(hover_fold + peeking + window_fold));
    screenshot("5-folded-again", around);
    working.clear();
    EXPECT_TRUE(audio_closed(program.pid(), working)) << joined(working);
    EXPECT_TRUE(program.running());
}
