/*
 * Exercises the search for the shipped hook program and its copy into the data folder. The search
 * list is checked as plain paths, while the copying tests work in a temporary home, which must
 * exist before the destination is asked for. Results are read back from the disk and from the log
 * file there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/hook_paths.hpp"
#include "island/hook_install.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;

namespace {
std::string log_text(const TempHome& home) {
    return read_text(home.data() / "pimu.log");
}
}  // namespace

TEST(HookInstallTest, CandidatesAreInOrder) {
    auto c = pimu::hook_install::candidates(fs::path("/res"), fs::path("/opt/pimu/bin/pimu"));
    // Paths compare element by element, so the ".." parts must stay as written; a normalised path
    // would not be equal.
    std::vector<fs::path> expect{"/res/pimu-hook", "/opt/pimu/bin/pimu-hook", "/opt/pimu/bin/../lib/pimu/pimu-hook",
                                 "/opt/pimu/bin/../release/pimu-hook", "/opt/pimu/bin/_up_/target/release/pimu-hook"};
    EXPECT_EQ(c, expect);
    EXPECT_EQ(pimu::hook_install::candidates(std::nullopt, std::nullopt), std::vector<fs::path>{});
}

TEST(HookInstallTest, CopiesOnceAndOnlyWhenTheBytesDiffer) {
    TempHome home;
    auto shipped = home.path() / "app/pimu-hook";
    write_text(shipped, "#!/bin/sh\necho v1\n");
    auto dest = pimu::hook_paths::hook_path();

    // The first candidate does not exist, so the copy shows that the search goes on to the next
    // one.
    pimu::hook_install::install({home.path() / "missing", shipped}, dest);
    EXPECT_EQ(read_text(dest), "#!/bin/sh\necho v1\n");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    auto mtime = fs::last_write_time(dest);

    pimu::hook_install::install({shipped}, dest);  // identical: nothing written, nothing logged
    EXPECT_EQ(fs::last_write_time(dest), mtime);
    EXPECT_EQ(log_text(home), "");

    write_text(shipped, "#!/bin/sh\necho v2\n");
    pimu::hook_install::install({shipped}, dest);
    EXPECT_EQ(read_text(dest), "#!/bin/sh\necho v2\n");
    for (auto& e : fs::directory_iterator(dest.parent_path()))
        EXPECT_EQ(e.path().filename(), "pimu-hook") << "no temporary file is left";
}

TEST(HookInstallTest, MissingProgramAndFailedCopyAreLogged) {
    TempHome home;
    auto dest = pimu::hook_paths::hook_path();
    pimu::hook_install::install({"/nope/a/pimu-hook", "/nope/b/pimu-hook"}, dest);
    EXPECT_NE(log_text(home).find("pimu-hook not found — Claude Code hooks cannot work. Looked in: "
                                  "/nope/a/pimu-hook, /nope/b/pimu-hook\n"),
              std::string::npos);

    // A folder where the program should be: the rename fails and the temporary file goes.
    write_text(home.path() / "pimu-hook", "x");
    fs::remove(dest);
    // A regular file cannot be renamed over a folder, which makes the last step of the install
    // fail.
    fs::create_directories(dest / "occupied");
    pimu::hook_install::install({home.path() / "pimu-hook"}, dest);
    EXPECT_NE(log_text(home).find("could not install pimu-hook: "), std::string::npos);
    // The temporary name ends in the process id, and install runs in this process, so getpid gives
    // the same name.
    EXPECT_FALSE(fs::exists(dest.parent_path() / fmt::format("pimu-hook.new-{}", ::getpid())));
}
