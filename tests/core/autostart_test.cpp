#include "core/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace as = pimu::autostart;
using pimu::test::read_text;
using pimu::test::write_text;

namespace {

// Runs a command line through the shell and gives its exit status and output.
std::pair<int, std::string> sh(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    int status = p ? ::pclose(p) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

TEST(AutostartTest, ExecArgumentsAreQuotedAndEscaped) {
    struct Case {
        std::string_view path;
        std::string_view want;  // as written in the file
    };
    const Case cases[] = {
        {"/usr/bin/pimu", R"("/usr/bin/pimu")"},           {"/opt/My Apps/pimu", R"("/opt/My Apps/pimu")"},
        {"/opt/$HOME/pimu", R"("/opt/\\$HOME/pimu")"},     {"/opt/`id`/pimu", R"("/opt/\\`id\\`/pimu")"},
        {"/opt/\"q\"/pimu", R"("/opt/\\"q\\"/pimu")"},     {"/opt/back\\slash/pimu", R"("/opt/back\\\\slash/pimu")"},
        {"/opt/100%/pimu %f", R"("/opt/100%%/pimu %%f")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = as::exec_argument(c.path);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
    EXPECT_FALSE(as::exec_argument("/opt/new\nline/pimu"));
}

TEST(AutostartTest, EntryIsValidStartsAPathWithBlanksAndDollarAndIsRemovedWhenOff) {
    pimu::test::TempHome home;
    // A program whose path holds blanks, "$", "`", a quote and a backslash: it writes its own path
    // where the test can read it. ("%" is left out: GLib looks for the program before it undoes "%%".)
    auto dir = home.path() / "My Apps $HOME `x` \"q\" back\\slash";
    auto program = dir / "pimu";
    auto marker = home.path() / "started";
    write_text(program, "#!/bin/sh\nprintf '%s' \"$0\" > " + shell_quote(marker.string()) + "\n");
    ::chmod(program.c_str(), 0755);

    ASSERT_TRUE(as::enable(program));
    auto entry = home.path() / ".config/autostart/pimu.desktop";
    EXPECT_EQ(as::entry_path(), entry);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(as::is_enabled());

    auto [status, output] = sh("desktop-file-validate " + shell_quote(entry.string()));
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");

    // GLib's launcher reads the Exec line as a session would at login.
    auto [gio_status, gio_output] = sh("gio launch " + shell_quote(entry.string()));
    ASSERT_EQ(gio_status, 0) << gio_output;
    for (int i = 0; i < 500 && read_text(marker).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_text(marker), program.string());

    ASSERT_TRUE(as::disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(as::is_enabled());
    EXPECT_TRUE(as::disable());  // already off
}

TEST(AutostartTest, ConfigHomeIsHonouredAndAFolderThatIsAFileFails) {
    pimu::test::TempHome home;
    ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
    EXPECT_EQ(as::entry_path(), home.path() / "cfg/autostart/pimu.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
    EXPECT_EQ(as::entry_path(), home.path() / ".config/autostart/pimu.desktop");
    ::unsetenv("XDG_CONFIG_HOME");

    write_text(home.path() / ".config/autostart", "a file where the folder should be");
    auto enabled = as::enable("/usr/bin/pimu");
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().find("autostart"), std::string::npos) << enabled.error();
    EXPECT_FALSE(as::disable());
}

TEST(AutostartTest, ProgramIsTheAppImageWhenThereIsOne) {
    ::setenv("APPIMAGE", "/home/u/Apps/Pimu.AppImage", 1);
    EXPECT_EQ(as::program_path(), "/home/u/Apps/Pimu.AppImage");
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(as::program_path(), fs::read_symlink("/proc/self/exe"));
}

TEST(AutostartTest, AnEntryLeftByAnotherCopyIsPointedAtThisOne) {
    pimu::test::TempHome home;
    const fs::path installed = "/usr/bin/pimu";
    const auto entry = as::entry_path();

    // Launch at login off: nothing is written.
    EXPECT_EQ(as::refresh(installed), false);
    EXPECT_FALSE(fs::exists(entry));

    // A build folder's entry now starts the installed program, once.
    ASSERT_TRUE(as::enable("/home/u/src/pimu/build/pimu"));
    EXPECT_EQ(as::refresh(installed), true);
    EXPECT_EQ(read_text(entry), *as::entry_text(installed));
    EXPECT_EQ(as::refresh(installed), false);

    // An entry that cannot be read is left alone, with the reason.
    fs::remove(entry);
    fs::create_directories(entry);
    auto unread = as::refresh(installed);
    ASSERT_FALSE(unread);
    EXPECT_NE(unread.error().find(entry.string()), std::string::npos) << unread.error();
}
