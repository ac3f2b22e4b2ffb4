// Nothing in the program watches the system's memory while its pages rest: WebKit's monitor would be
// a thread of this process that wakes every few seconds to read /proc/meminfo. The variable that
// keeps it off is the shell's own business and is not handed to the programs it starts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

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

// What this process's threads are called, and the files its descriptors point at.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        names.push_back(read_file((task.path() / "comm").string()));
    return names;
}

std::vector<std::string> open_files() {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error))
        files.push_back(std::filesystem::read_symlink(fd.path(), error).string());
    return files;
}

}  // namespace

// WebKit decides at different moments whether to start its monitor for a data manager that keeps
// its data in a folder (as the program's does) and for one that keeps nothing.
class GtkMemoryWatch : public testing::TestWithParam<bool> {};

TEST_P(GtkMemoryWatch, NoThreadReadsTheSystemsMemoryWhileAPageRuns) {
    ASSERT_EQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), nullptr);
    pimu::test::TempHome home;
    pimu::test::XSession x;
    pimu::test::ShellThread gtk_thread;
    pimu::platform::gtk::GtkShellOptions options;
    if (GetParam())
        options.web_data_dir = home.data() / "webkit";
    auto started = gtk_thread.start(
        std::move(options), pimu::test::ShellThread::serving(
                                pimu::test::one_page(page_html, "/still.js", "document.body.dataset.ready = 'true';"),
                                [](std::string, std::string, std::string, pimu::platform::ReplyFn reply) {
                                    reply(pimu::platform::Reply::json("null"));
                                },
                                {pimu::platform::island_window_spec()}));
    ASSERT_TRUE(started) << started.error();
    // WebKit starts its monitor along with the web context, before any page has a process.
    ASSERT_TRUE(pimu::test::wait_until([] { return web_processes().size() == 1; }));
    for (const auto& name : thread_names())
        EXPECT_NE(name, "PressureMonitor\n");
    for (const auto& file : open_files())
        EXPECT_TRUE(file != "/proc/meminfo" && file != "/proc/zoneinfo") << file;
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(DataManagers, GtkMemoryWatch, testing::Bool(),
                         [](const auto& info) { return info.param ? "InAFolder" : "Ephemeral"; });
