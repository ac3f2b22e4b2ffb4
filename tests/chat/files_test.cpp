// Dropped files: the recent-drops list and its 120-second window, and ingest_file copying into
// the inbox, naming, cleaning, and refusing anything the island did not report.
#include "chat/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/chat_fixture.hpp"
#include "support/temp_home.hpp"

namespace files = pimu::files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::platform::Reply;
using pimu::test::read_text;
using pimu::test::write_text;
using Steady = std::chrono::steady_clock;

namespace {

struct FakeClock {
    Steady::time_point now = Steady::time_point(1000h);
    files::DropList::Clock fn() {
        return [this] { return now; };
    }
};

void set_times(const fs::path& p, std::int64_t atime, std::int64_t mtime) {
    struct timespec t[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(DropListTest, DropsAreUsableForLessThanTwoMinutesAndOnlyOnce) {
    FakeClock clock;
    files::DropList drops(clock.fn());
    drops.record({"/a", "/b"});
    clock.now += 119s + 999ms;
    EXPECT_TRUE(drops.take("/a"));
    EXPECT_FALSE(drops.take("/a"));
    clock.now += 1ms;  // 120 s old
    EXPECT_FALSE(drops.take("/b"));
    EXPECT_TRUE(drops.paths().empty());
}

TEST(DropListTest, KeepsTheSixtyFourNewest) {
    FakeClock clock;
    files::DropList drops(clock.fn());
    std::vector<std::string> seventy;
    for (int i = 0; i < 70; ++i)
        seventy.push_back("/f" + std::to_string(i));
    drops.record(seventy);
    auto kept = drops.paths();
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front(), "/f6");
    EXPECT_FALSE(drops.take("/f5"));
    EXPECT_TRUE(drops.take("/f69"));
}

TEST(DropListTest, PathsAreMatchedByteForByteAfterReplacement) {
    FakeClock clock;
    files::DropList drops(clock.fn());
    drops.record({"/tmp/caf\xe9.txt"});
    EXPECT_FALSE(drops.take("/tmp/caf\xe9.txt"));
    EXPECT_FALSE(drops.take("/tmp/café.txt"));
    EXPECT_TRUE(drops.take("/tmp/caf\uFFFD.txt"));
}

class IngestTest : public ::testing::Test {
protected:
    std::expected<files::Ingested, std::string> ingest(const fs::path& p) {
        drops.record({p.string()});
        return files::ingest(p.string(), drops, std::chrono::system_clock::now());
    }
    pimu::test::TempHome home;
    FakeClock clock;
    files::DropList drops{clock.fn()};
    fs::path src = home.path() / "src";
};

TEST_F(IngestTest, CopiesIntoTheInboxWithModeAndFreshTime) {
    write_text(src / "notes.txt", "hello");
    ASSERT_EQ(::chmod((src / "notes.txt").c_str(), 0751), 0);
    set_times(src / "notes.txt", 1'000'000, 2'000'000);
    auto before = now_secs();

    auto got = ingest(src / "notes.txt");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, "notes.txt");
    EXPECT_EQ(got->path, (files::inbox_dir() / "notes.txt").string());
    EXPECT_EQ(got->size, 5u);
    EXPECT_EQ(read_text(got->path), "hello");
    struct stat st {};
    ASSERT_EQ(::stat(got->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_GE(st.st_mtim.tv_sec, before);
    struct stat data_st {};
    ASSERT_EQ(::stat(home.data().c_str(), &data_st), 0);
    EXPECT_EQ(data_st.st_mode & 0777, 0700u);
}

// A sparse file as a disk image or a database leaves it: 64 MiB long, two small runs of data, and
// a hole at its end. Its copy reads the same and takes no more of the disk than the file does.
TEST_F(IngestTest, ASparseFileStaysSparseInTheInbox) {
    fs::create_directories(src);
    const fs::path sparse = src / "disk.img";
    const off_t length = 64 << 20;
    const std::string head(5000, 'h'), middle(3000, 'm');
    {
        int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 40 << 20), static_cast<ssize_t>(middle.size()));
        ASSERT_EQ(::ftruncate(fd, length), 0);
        ::close(fd);
    }
    struct stat from {};
    ASSERT_EQ(::stat(sparse.c_str(), &from), 0);
    if (from.st_blocks * 512 >= length)
        GTEST_SKIP() << "this file system keeps no holes";

    auto got = ingest(sparse);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size, static_cast<std::uint64_t>(length));
    struct stat to {};
    ASSERT_EQ(::stat(got->path.c_str(), &to), 0);
    EXPECT_EQ(to.st_size, length);
    EXPECT_LE(to.st_blocks, from.st_blocks + 64) << "the copy filled the holes";
    std::string copy = read_text(got->path);
    ASSERT_EQ(copy.size(), static_cast<std::size_t>(length));
    std::string want(length, '\0');
    want.replace(0, head.size(), head);
    want.replace(40 << 20, middle.size(), middle);
    EXPECT_TRUE(copy == want);
}

// A file larger than the limit by the size it reads as (holes count) is refused with a message
// naming it, and nothing lands in the inbox.
TEST_F(IngestTest, RefusesAFileOverTheLimitByTheSizeItReadsAs) {
    fs::create_directories(src);
    const fs::path big = src / "big.img";
    for (auto [length, refused] :
         {std::pair{files::max_drop_bytes + 1, true}, {files::max_drop_bytes, false}, {std::uint64_t(1) << 30, true}}) {
        SCOPED_TRACE(length);
        write_text(big, "");
        ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(length)), 0);
        fs::remove_all(files::inbox_dir());
        auto got = ingest(big);
        if (refused) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "big.img is larger than 256 MB: files that big can't be added.");
            EXPECT_FALSE(fs::exists(files::inbox_dir() / "big.img"));
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(fs::file_size(got->path), length);
        }
    }
}

TEST_F(IngestTest, SecondCopiesGetNumberedNames) {
    struct Case {
        std::string file, second;
    } cases[] = {
        {"notes.txt", "notes (2).txt"}, {"Makefile", "Makefile (2)"},   {".env", ".env (2)"},
        {"a.tar.gz", "a.tar (2).gz"},   {"trailing.", "trailing (2)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_text(src / c.file, "x");
        auto first = ingest(src / c.file);
        auto second = ingest(src / c.file);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->path, (files::inbox_dir() / c.file).string());
        EXPECT_EQ(second->path, (files::inbox_dir() / c.second).string());
        EXPECT_EQ(second->name, c.file);
    }
    auto third = ingest(src / "notes.txt");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path, (files::inbox_dir() / "notes (3).txt").string());
}

TEST_F(IngestTest, RefusesWhatTheIslandDidNotReport) {
    write_text(src / "a.txt", "a");
    fs::create_directories(src / "folder");
    drops.record({(src / "a.txt").string(), (src / "folder").string(), (src / "gone.txt").string()});
    auto now = std::chrono::system_clock::now();

    auto not_dropped = files::ingest((src / "b.txt").string(), drops, now);
    EXPECT_EQ(not_dropped.error(), "Only files dropped on the island can be added.");
    // Not the recorded path, though it names the same file.
    auto other_spelling = files::ingest((src / "." / "a.txt").string(), drops, now);
    EXPECT_EQ(other_spelling.error(), "Only files dropped on the island can be added.");

    auto folder = files::ingest((src / "folder").string(), drops, now);
    EXPECT_EQ(folder.error(), "Folders can't be dropped yet.");
    EXPECT_EQ(files::ingest((src / "folder").string(), drops, now).error(),
              "Only files dropped on the island can be added.");  // used up

    auto gone = files::ingest((src / "gone.txt").string(), drops, now);
    EXPECT_EQ(gone.error(), "Cannot read " + (src / "gone.txt").string() + ": No such file or directory");

    ASSERT_TRUE(files::ingest((src / "a.txt").string(), drops, now));
    EXPECT_FALSE(files::ingest((src / "a.txt").string(), drops, now));
}

TEST_F(IngestTest, CleansCopiesOlderThanAWeek) {
    fs::path inbox = files::inbox_dir();
    write_text(inbox / "old.txt", "o");
    write_text(inbox / "recent.txt", "r");
    write_text(inbox / "future.txt", "f");
    fs::create_directories(inbox / "old-folder");
    write_text(home.path() / "target.txt", "t");
    fs::create_symlink(home.path() / "target.txt", inbox / "old-link");
    auto now = now_secs();
    set_times(inbox / "old.txt", now, now - 8 * 86400);
    set_times(inbox / "recent.txt", now, now - 6 * 86400);
    set_times(inbox / "future.txt", now, now + 86400);
    set_times(inbox / "old-folder", now, now - 30 * 86400);
    set_times(inbox / "old-link", now, now - 30 * 86400);

    write_text(src / "new.txt", "n");
    ASSERT_TRUE(ingest(src / "new.txt"));
    EXPECT_FALSE(fs::exists(inbox / "old.txt"));
    EXPECT_TRUE(fs::exists(inbox / "recent.txt"));
    EXPECT_TRUE(fs::exists(inbox / "future.txt"));
    EXPECT_TRUE(fs::is_directory(inbox / "old-folder"));
    EXPECT_FALSE(fs::is_symlink(inbox / "old-link"));
    EXPECT_EQ(read_text(home.path() / "target.txt"), "t");  // the link went, not what it named
    EXPECT_TRUE(fs::exists(inbox / "new.txt"));
}

// Links placed in the data folder never carry a copy out of it.
TEST_F(IngestTest, NothingIsWrittenOutsideTheDataFolder) {
    fs::path inbox = files::inbox_dir();
    fs::create_directories(inbox);
    write_text(home.path() / "victim.txt", "keep");
    fs::create_symlink(home.path() / "victim.txt", inbox / "report.txt");
    fs::create_symlink(home.path() / "nowhere.txt", inbox / "report (2).txt");  // dangling

    write_text(src / "report.txt", "dropped");
    auto got = ingest(src / "report.txt");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path, (inbox / "report (3).txt").string());
    EXPECT_EQ(read_text(home.path() / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(home.path() / "nowhere.txt"));

    // An inbox that is itself a link elsewhere is refused.
    fs::remove_all(inbox);
    fs::create_directories(home.path() / "elsewhere");
    fs::create_symlink(home.path() / "elsewhere", inbox);
    auto refused = ingest(src / "report.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not a directory");
    EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
}

TEST_F(IngestTest, SpecialFilesAndOddNames) {
    ASSERT_EQ(::mkfifo((home.path() / "pipe").c_str(), 0600), 0);
    auto pipe = ingest(home.path() / "pipe");  // must not wait for a writer
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error(), "Cannot copy: the source path is neither a regular file nor a symlink to a regular file");

    std::string odd = (src / "caf\xe9.txt").string();
    write_text(odd, "x");
    drops.record({odd});
    // The recorded path holds a replacement character, so the raw bytes no longer match.
    EXPECT_FALSE(files::ingest(odd, drops, std::chrono::system_clock::now()));
}

using IngestCommandTest = pimu::test::ChatFixture;

TEST_F(IngestCommandTest, AnswersNamePathAndSize) {
    write_text(home.path() / "doc.pdf", "%PDF-1.7");
    files::record_drop(app, {(home.path() / "doc.pdf").string()});
    auto reply = invoke("ingest_file", {{"path", (home.path() / "doc.pdf").string()}});
    ASSERT_EQ(reply.kind, Reply::Kind::Json) << reply.body;
    EXPECT_EQ(reply.body, nlohmann::ordered_json(
                              {{"name", "doc.pdf"}, {"path", (files::inbox_dir() / "doc.pdf").string()}, {"size", 8}})
                              .dump());
    auto again = invoke("ingest_file", {{"path", (home.path() / "doc.pdf").string()}});
    EXPECT_EQ(again.kind, Reply::Kind::Error);
    EXPECT_EQ(again.body, "Only files dropped on the island can be added.");
}
