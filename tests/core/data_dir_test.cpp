#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(DataDirTest, FollowsHomeAndXdgDataHome) {
    TempHome home;
    EXPECT_EQ(pimu::data_dir(), home.path() / ".local/share/Pimu");
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(pimu::data_dir(), fs::path("/srv/data/Pimu"));
    ::setenv("XDG_DATA_HOME", "relative", 1);  // invalid by XDG's rule: ignored
    EXPECT_EQ(pimu::data_dir(), home.path() / ".local/share/Pimu");
    ::unsetenv("HOME");
    EXPECT_EQ(pimu::data_dir(), fs::path("./.local/share/Pimu"));
}

TEST(DataDirTest, EnsurePrivateDirTightensAnExistingFolder) {
    TempHome home;
    auto dir = home.path() / "a/b";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(pimu::ensure_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    // A path through a regular file cannot become a folder.
    write_text(home.path() / "file", "x");
    EXPECT_FALSE(pimu::ensure_private_dir(home.path() / "file/sub"));
}

TEST(DataDirTest, StampsArePadded) {
    pimu::LocalTime t{987, 3, 4, 5, 6, 7};
    EXPECT_EQ(pimu::log_stamp(t), "0987-03-04 05:06:07");
    EXPECT_EQ(pimu::file_stamp(t), "09870304-050607");
}

TEST(AtomicWriteTest, ReplacesWithMode0600AndLeavesNoTemporary) {
    TempHome home;
    auto target = home.path() / "d/settings.json";
    write_text(target, "old");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(pimu::write_file_atomic(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWriteTest, ReplacesASymlinkItselfNotItsTarget) {
    TempHome home;
    write_text(home.path() / "real", "keep");
    fs::create_symlink(home.path() / "real", home.path() / "link");
    ASSERT_TRUE(pimu::write_file_atomic(home.path() / "link", "new"));
    EXPECT_FALSE(fs::is_symlink(home.path() / "link"));
    EXPECT_EQ(read_text(home.path() / "real"), "keep");
}

// Whatever was left or planted at the temporary name is never written through, and the file
// always ends with exactly the mode asked for, whatever the leftover's mode or the creation mask.
TEST(AtomicWriteTest, PlantedTemporaryNamesAreNeverWrittenThroughAndTheModeIsExact) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& temp, const fs::path& victim)> plant;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a link to another file", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }},
        {"a hard link to another file", [](const fs::path& t, const fs::path& v) { fs::create_hard_link(v, t); }},
        {"a world-writable leftover",
         [](const fs::path& t, const fs::path&) {
             write_text(t, "half");
             ::chmod(t.c_str(), 0666);
         }},
        {"a dangling link", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v.string() + ".gone", t); }},
    };
    const mode_t saved_mask = ::umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path target = home.path() / "secrets.json", victim = home.path() / "victim";
        write_text(victim, "precious");
        ::chmod(victim.c_str(), 0644);
        c.plant(home.path() / fmt::format(".secrets.json.tmp-{}", ::getpid()), victim);

        auto r = pimu::write_file_atomic(target, "new");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text(target), "new");
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(read_text(victim), "precious");
        EXPECT_EQ(mode_of(victim), 0644u);
        EXPECT_FALSE(fs::exists(home.path() / "victim.gone"));
        EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"secrets.json", "victim"}));
    }
    ::umask(saved_mask);
}

// The files that ask for it (settings.json, other programs' files) keep a link at the target a
// link and replace the file it names; a masked mode passes through the creation mask.
TEST(AtomicWriteTest, FollowedLinkStaysALinkAndAMaskedModeMeetsTheMask) {
    TempHome home;
    const fs::path real = home.path() / "dotfiles/settings.json", link = home.path() / "settings.json";
    write_text(real, "old");
    fs::create_symlink(real, link);
    const mode_t saved_mask = ::umask(022);
    auto r = pimu::write_file_atomic(
        link, "new", {.mode = 0666, .masked = true, .follow_link = true, .temp_prefix = "", .temp_tag = ".nimbar-"});
    ::umask(saved_mask);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "new");
    EXPECT_EQ(mode_of(real), 0644u);
    EXPECT_EQ(entries(real.parent_path()), std::vector<std::string>{"settings.json"});

    // A link whose file is gone is replaced by the file rather than followed into nowhere.
    fs::remove(real);
    ASSERT_TRUE(pimu::write_file_atomic(link, "fresh", {.follow_link = true}));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_text(link), "fresh");
    EXPECT_FALSE(fs::exists(real));
}

TEST(AtomicWriteTest, FolderThatIsAFileFailsWithoutSideEffects) {
    TempHome home;
    write_text(home.path() / "blocker", "x");
    auto r = pimu::write_file_atomic(home.path() / "blocker/t.json", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(read_text(home.path() / "blocker"), "x");
}

TEST(AtomicWriteTest, FullDiskKeepsOldFileAndRemovesTemporary) {
    // RLIMIT_FSIZE makes the write fail as a full disk would (root ignores permissions).
    TempHome home;
    auto target = home.path() / "t.json";
    write_text(target, "old contents");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = pimu::write_file_atomic(target, std::string(4096, 'x'));
        ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_text(target), "old contents");
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{"t.json"});
}

TEST(AtomicWriteTest, ConcurrentWritersOfOneTargetEachLandWhole) {
    // Each writer's file must be renamed whole; sharing one temporary name would mix them or make
    // a rename fail because another writer moved the file away first.
    TempHome home;
    auto target = home.path() / "store.json";
    constexpr int threads = 8, rounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i)
                if (!pimu::write_file_atomic(target, std::string(1000 + 4000 * t, char('a' + t))))
                    ++failures;
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(failures, 0);
    auto text = read_text(target);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, std::string(1000 + 4000 * (text[0] - 'a'), text[0]));
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{"store.json"});
}

// Both ways of keeping a file aside: a copy of the bytes read (the file stays for the save that
// replaces it) and a move of the file itself. Either way the name is "<name>.<tag>-<stamp>", a
// taken name (even a planted link) is passed over, and what is kept is private.
TEST(KeepAsideTest, CopiesOrMovesToAPrivateStampedNameNeverOverAnother) {
    const pimu::LocalTime now{2026, 12, 11, 3, 15, 2};
    for (bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copy" : "move");
        TempHome home;
        const auto dir = home.path() / "d";
        fs::create_directories(dir);
        const auto file = dir / "state.json";
        write_text(file, "broken");
        ::chmod(file.c_str(), 0644);
        write_text(dir / "elsewhere", "not ours");
        write_text(dir / "state.json.corrupt-20261211-031502", "older");
        fs::create_symlink(dir / "elsewhere", dir / "state.json.corrupt-20261211-031502-1");

        auto kept = copy ? pimu::keep_aside(file, "corrupt", now, std::string_view("broken"))
                         : pimu::keep_aside(file, "corrupt", now);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*kept, dir / "state.json.corrupt-20261211-031502-2");
        EXPECT_EQ(read_text(*kept), "broken");
        EXPECT_EQ(mode_of(*kept), 0600u);
        EXPECT_EQ(fs::exists(file), copy);
        EXPECT_EQ(read_text(dir / "state.json.corrupt-20261211-031502"), "older");
        EXPECT_EQ(read_text(dir / "elsewhere"), "not ours");
    }
}

TEST(KeepAsideTest, AMovedLinkStaysALinkAndItsTargetIsUntouched) {
    TempHome home;
    const auto dir = home.path() / "d";
    fs::create_directories(dir);
    write_text(dir / "target", "someone else's");
    ::chmod((dir / "target").c_str(), 0644);
    fs::create_symlink(dir / "target", dir / "memory.json");
    auto kept = pimu::keep_aside(dir / "memory.json", "bad", {2026, 1, 2, 3, 4, 5});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->filename(), "memory.json.bad-20260102-030405");
    EXPECT_TRUE(fs::is_symlink(*kept));
    EXPECT_EQ(mode_of(dir / "target"), 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "memory.json")));
}

TEST(LogTest, AppendsStampedLinesAndRotatesPastTheLimit) {
    TempHome home;
    auto log = home.data() / "pimu.log";
    pimu::append_log("first\nsecond");
    auto text = read_text(log);
    ASSERT_EQ(text.size(), 20u + std::string("first\nsecond\n").size());
    EXPECT_EQ(text.substr(19), " first\nsecond\n");
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(mode_of(home.data()), 0700u);

    struct Case {
        std::size_t size;
        bool rotates;
    };
    for (auto c : {Case{pimu::log_rotate_bytes, false}, Case{pimu::log_rotate_bytes + 1, true}}) {
        SCOPED_TRACE(c.size);
        fs::remove(home.data() / "pimu.log.1");
        write_text(log, std::string(c.size, 'a'));
        pimu::append_log("next");
        EXPECT_EQ(fs::exists(home.data() / "pimu.log.1"), c.rotates);
        EXPECT_EQ(fs::file_size(log), c.rotates ? 25u : c.size + 25u);
    }
}

TEST(LogTest, ConcurrentWritersLoseAndSplitNoLine) {
    TempHome home;
    constexpr int threads = 8, lines = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                pimu::append_log("writer " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, '.'));
        });
    for (auto& th : pool)
        th.join();
    std::istringstream in(read_text(home.data() / "pimu.log"));
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        ASSERT_EQ(line.size() > 20 && line.ends_with(std::string(100, '.')), true) << line;
        seen.insert(line.substr(20));
    }
    EXPECT_EQ(seen.size(), std::size_t(threads * lines));
}

TEST(LogTest, ALogRemovedOrAFolderMovedWhileRunningIsOpenedAfresh) {
    TempHome first;
    pimu::append_log("one");
    fs::remove(first.data() / "pimu.log");
    pimu::append_log("two");
    EXPECT_TRUE(read_text(first.data() / "pimu.log").ends_with(" two\n"));

    TempHome second;
    pimu::append_log("three");
    EXPECT_TRUE(read_text(second.data() / "pimu.log").ends_with(" three\n"));
    EXPECT_TRUE(read_text(first.data() / "pimu.log").ends_with(" two\n"));
}

TEST(LogTest, ALineWithNoDataFolderToGoToIsDroppedAndTheNextOneLandsOnceThereIsOne) {
    TempHome home;
    // The data folder cannot be made: a file stands where its parent would be.
    write_text(home.path() / ".local/share", "not a folder");
    pimu::append_log("nowhere");
    EXPECT_EQ(read_text(home.path() / ".local/share"), "not a folder");
    EXPECT_FALSE(fs::exists(home.data()));

    fs::remove(home.path() / ".local/share");
    pimu::append_log("here");
    auto text = read_text(home.data() / "pimu.log");
    EXPECT_TRUE(text.ends_with(" here\n")) << text;
    EXPECT_EQ(text.find("nowhere"), std::string::npos) << text;
}
