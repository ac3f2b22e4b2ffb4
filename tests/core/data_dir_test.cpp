#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include "support/fifo.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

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

// Puts something other than a file at `path`: what each row of the tables below stands for.
struct NotAFile {
    const char* name;
    std::function<void(const fs::path& path, const fs::path& decoy)> make;
    bool folder = false;
};

const std::vector<NotAFile>& not_a_file_cases() {
    static const std::vector<NotAFile> cases = {
        {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_TRUE(pimu::test::make_fifo(p)); }},
        {"a link to another file", [](const fs::path& p, const fs::path& decoy) { fs::create_symlink(decoy, p); }},
        {"a dangling link",
         [](const fs::path& p, const fs::path& decoy) { fs::create_symlink(decoy.string() + ".gone", p); }},
        {"a socket",
         [](const fs::path& p, const fs::path&) {
             // Bound and left behind, as a crashed server leaves its socket.
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
         }},
        {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "inside"); }, true},
    };
    return cases;
}

const std::string decoy_text = "root:$6$salt$hash:20000:0:99999:7:::\n";

// A decoy file outside the data folder, and the row's thing in place of `name` inside it; returns
// the path of the latter.
fs::path plant(const NotAFile& c, const TempHome& home, const char* name) {
    const auto path = home.data() / name, decoy = home.path() / "shadow";
    write_text(decoy, decoy_text);
    fs::create_directories(home.data());
    c.make(path, decoy);
    return path;
}

}  // namespace

// Every file of the data folder is opened without following a link or waiting on a FIFO, and only a
// regular file is read or written: the readers and the writers tell what is there instead.
TEST(DataDirTest, WhatTakesAFilesPlaceIsNeitherFollowedNorWaitedOn) {
    for (const auto& c : not_a_file_cases()) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const auto path = plant(c, home, "memory.json");
        std::optional<std::expected<std::string, pimu::ReadError>> read;
        std::optional<std::expected<pimu::sys::UniqueFd, pimu::ReadError>> appended;
        EXPECT_TRUE(pimu::test::ends_within(
            [&] {
                read = pimu::read_file(path);
                appended = pimu::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT);
            },
            std::chrono::seconds(20), {path}));
        ASSERT_TRUE(read && !*read);
        EXPECT_TRUE(read->error().not_a_file) << read->error().message;
        EXPECT_EQ(read->error().folder, c.folder);
        EXPECT_FALSE(read->error().missing);
        ASSERT_TRUE(appended && !*appended);
        EXPECT_TRUE(appended->error().not_a_file) << appended->error().message;
        EXPECT_EQ(read_text(home.path() / "shadow"), decoy_text);
    }
}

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

// The log opens as the other files do: whatever takes its place is moved aside, never written
// through nor waited on, and the new log says where it went.
TEST(LogTest, WhatTakesTheLogsPlaceIsMovedAsideAndANewLogBegins) {
    for (const auto& c : not_a_file_cases()) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const auto log = plant(c, home, "pimu.log");
        struct stat before {};
        ASSERT_EQ(::lstat(log.c_str(), &before), 0);
        EXPECT_TRUE(pimu::test::ends_within([] { pimu::append_log("first line"); }, std::chrono::seconds(20), {log}));
        EXPECT_EQ(read_text(home.path() / "shadow"), decoy_text);
        struct stat now {};
        ASSERT_EQ(::lstat(log.c_str(), &now), 0);
        ASSERT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        auto text = read_text(log);
        auto said = text.find(" log: " + log.string() + " could not be written: ");
        ASSERT_NE(said, std::string::npos) << text;
        auto moved_to = text.find("moved to " + log.string() + ".not-a-file-", said);
        ASSERT_NE(moved_to, std::string::npos) << text;
        auto line_end = text.find('\n', moved_to);
        fs::path aside = text.substr(moved_to + 9, line_end - moved_to - 9);
        struct stat kept {};
        ASSERT_EQ(::lstat(aside.c_str(), &kept), 0) << aside;
        EXPECT_EQ(kept.st_ino, before.st_ino);  // the very thing that stood there, a link as the link
        EXPECT_TRUE(text.ends_with(" first line\n")) << text;
    }
}

// A write killed (kill -9) between making its temporary file and renaming it leaves that file;
// the next start removes such files of processes that are gone, and only those.
TEST(DataDirTest, TemporariesOfAKilledWriterAreRemovedAndOnlyThose) {
    TempHome home;
    const auto dir = home.data();
    fs::create_directories(dir / "bin");
    // A writer of recap.json, killed while its temporary file is there.
    pid_t writer = -1;
    fs::path left;
    for (int attempt = 0; attempt < 20 && left.empty(); ++attempt) {
        writer = ::fork();
        if (writer == 0) {
            const std::string big(8 << 20, 'r');
            for (;;)
                (void)pimu::write_file_atomic(dir / "recap.json", big, {.temp_prefix = "", .temp_tag = ".nimbar-"});
        }
        const fs::path temporary = dir / ("recap.json.nimbar-" + std::to_string(writer));
        EXPECT_TRUE(pimu::test::wait_until([&] { return fs::exists(temporary); }, std::chrono::seconds(30)));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        if (fs::exists(temporary))
            left = temporary;
    }
    ASSERT_FALSE(left.empty()) << "no write was caught before its rename";

    // The same names of a process that still runs, and names that are not ours, stay.
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string gone = std::to_string(writer), alive = std::to_string(sleeper), self = std::to_string(::getpid());
    const std::vector<std::string> removed_names = {".secrets.json.tmp-" + gone, "bin/pimu-hook.new-" + gone,
                                                    "bin/.statusline-previous.json.tmp-" + gone};
    const std::vector<std::string> kept_names = {".memory.json.tmp-" + alive, "settings.json.nimbar-" + self,
                                                 "notes.tmp-" + gone, ".x.tmp-" + gone + "a", "linked-to"};
    for (const auto& name : removed_names)
        write_text(dir / name, "half");
    for (const auto& name : kept_names)
        write_text(dir / name, "keep");
    fs::create_symlink(dir / "linked-to", dir / (".linked.tmp-" + gone));

    auto removed = pimu::remove_stale_temporaries(dir);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);

    EXPECT_EQ(removed.size(), removed_names.size() + 1);
    EXPECT_FALSE(fs::exists(left));
    for (const auto& name : removed_names)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept_names)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / (".linked.tmp-" + gone)));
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
