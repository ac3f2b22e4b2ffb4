// The web processes measure their own memory as often as the shell says. Each measurement reads the
// process's whole memory map (/proc/self/smaps), so the bytes a web process showing a still page has
// read (/proc/PID/io) grow by a map's size each time: ten maps in 30 s at one measurement a second,
// where WebKit's own pace (every 30 s) reads one, and the page's other reads about two.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char* page_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/still.js"></script></head><body>still</body></html>)";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's web processes (children of whichever thread started them).
std::vector<std::string> web_processes() {
    std::vector<std::string> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream children(read_file((task.path() / "children").string()));
        for (std::string pid; children >> pid;)
            if (read_file("/proc/" + pid + "/cmdline").find("WebKitWebProcess") != std::string::npos)
                found.push_back(pid);
    }
    return found;
}

// Bytes the process has read so far.
long long bytes_read(const std::string& pid) {
    std::istringstream io(read_file("/proc/" + pid + "/io"));
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "rchar:")
            return value;
    }
    return -1;
}

}  // namespace

TEST(GtkMemoryPoll, WebProcessesMeasureTheirMemoryAsOftenAsTheShellSays) {
    pimu::test::TempHome home;
    pimu::test::XSession x;
    pimu::test::ShellThread gtk_thread;
    auto started =
        gtk_thread.start({.memory_poll_interval_s = 1},
                         pimu::test::ShellThread::serving(
                             pimu::test::one_page(page_html, "/still.js", "document.body.dataset.ready = 'true';"),
                             [](std::string, std::string, std::string, pimu::platform::ReplyFn reply) {
                                 reply(pimu::platform::Reply::json("null"));
                             },
                             {pimu::platform::island_window_spec()}));
    ASSERT_TRUE(started) << started.error();
    std::string pid;
    ASSERT_TRUE(pimu::test::wait_until([&] {
        auto found = web_processes();
        if (found.size() != 1)
            return false;
        pid = found.front();
        return true;
    }));
    // One measurement's worth: the map as it is now (it changes little while the page stands still).
    const auto map = static_cast<long long>(read_file("/proc/" + pid + "/smaps").size());
    ASSERT_GT(map, 0);
    const auto before = bytes_read(pid);
    ASSERT_GE(before, 0);
    EXPECT_TRUE(pimu::test::wait_until([&] { return bytes_read(pid) - before >= 10 * map; }, 30s))
        << "read " << bytes_read(pid) - before << " bytes; one memory map is " << map;
}
