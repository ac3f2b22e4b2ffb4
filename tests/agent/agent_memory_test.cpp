// The user memory store: memory.json in a temporary HOME, its repair rules, de-duplication, caps
// and the Markdown block.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <unistd.h>

#include "agent/memory.hpp"
#include "support/fifo.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::agent::memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plants files of every sort at the store's path and checks what loading, remembering and saving
// leave in the data folder, then tests the list rules and the prompt text on plain vectors.
// Loading either accepts a file whole, sets unusable content aside under a memory.json.bad name,
// or leaves alone a path it cannot read. Remembering loads, changes and saves under one lock,
// which the threaded tests rely on. Tests that touch the disk make a TempHome first, since the
// paths are taken from it.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets callers compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file is taken or refused as a whole: one entry with a missing key, a repeated key or a number
// for a text gives zero entries, even beside a good one. An entry may also be an array, but only
// of exactly four texts, in the order category, text, date, source.
TEST(AgentMemory, LoadAndRepairTable) {
    struct Case {
        std::string name;
        std::string file;
        std::size_t entries;
        // True when loading must rename the file to memory.json.bad; false when it must stay in
        // place.
        bool moved;
    };
    const std::string ok = R"([{"category":"Notes","text":"a","date":"2026-01-02","source":"you"}])";
    std::vector<Case> cases = {
        {"empty array", "[]", 0, false},
        {"only white space", " \n\t ", 0, false},
        {"one entry", ok, 1, false},
        {"other keys ignored", R"([{"x":1,"category":"Notes","text":"a","date":"d","source":"s"}])", 1, false},
        {"entry as four texts", R"([["Career","b","2026-01-01","import"]])", 1, false},
        {"old list of texts", R"(["one","two"])", 2, false},
        {"white space after the array", ok + "\n\n", 1, false},
        {"not valid UTF-8", "[\"\xff\xfe\"]", 0, true},
        {"entry without date", R"([{"category":"Notes","text":"a","source":"you"}])", 0, true},
        {"key given twice", R"([{"category":"Notes","text":"a","text":"b","date":"d","source":"you"}])", 0, true},
        {"three texts", R"([["Notes","a","d"]])", 0, true},
        {"five texts", R"([["Notes","a","d","you","x"]])", 0, true},
        {"number as text", R"([{"category":"Notes","text":1,"date":"d","source":"you"}])", 0, true},
        {"object at top", R"({"category":"Notes"})", 0, true},
        {"broken JSON", "[{", 0, true},
        {"texts and an entry mixed", R"(["a",{"category":"Notes","text":"a","date":"d","source":"you"}])", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, since a memory.json.bad left by an earlier one would change
        // the name the next file gets.
        test::TempHome home;
        test::write_text(memory_path(), c.file);
        EXPECT_EQ(load_memory().size(), c.entries);
        fs::path bad = home.data() / "memory.json.bad";
        EXPECT_EQ(fs::exists(bad), c.moved);
        // The file is moved, not copied, so exactly one of the two names exists afterwards.
        EXPECT_EQ(fs::exists(memory_path()), !c.moved);
        if (c.moved) {
            EXPECT_EQ(test::read_text(bad), c.file);
        }
    }
}

// Bare texts carry no other fields, so loading fills in Notes, the current day and "you", and
// keeps their order.
TEST(AgentMemory, OldFormatBecomesNotesDatedToday) {
    test::TempHome home;
    test::write_text(memory_path(), R"(["likes tea","lives in Pune"])");
    auto m = load_memory();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], (Entry{"Notes", "likes tea", today(), "you"}));
    EXPECT_EQ(m[1], (Entry{"Notes", "lives in Pune", today(), "you"}));
}

TEST(AgentMemory, SecondUnreadableFileIsKeptAsideAndNeverOverwritten) {
    test::TempHome home;
    test::write_text(memory_path(), "first broken");
    EXPECT_TRUE(load_memory().empty());
    test::write_text(memory_path(), "second broken");
    EXPECT_TRUE(load_memory().empty());
    // Remembering now writes a fresh memory.json; neither broken file is lost.
    EXPECT_EQ(remember_entry("Notes", "new fact", user_source), ToolResult::ok("Remembered: new fact"));
    auto names = files_in(home.data());
    // The plain .bad name is taken by the first file, so the second gets a dash and a suffix after
    // it.
    ASSERT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("memory.json.bad-"); }), 1);
    EXPECT_EQ(test::read_text(home.data() / "memory.json.bad"), "first broken");
    for (const auto& n : names)
        if (n.starts_with("memory.json.bad-")) {
            EXPECT_EQ(test::read_text(home.data() / n), "second broken");
        }
    ASSERT_EQ(load_memory().size(), 1u);
    // A third one in the same second gets a name of its own.
    test::write_text(memory_path(), "third broken");
    EXPECT_TRUE(load_memory().empty());
    names = files_in(home.data());
    // Without the dash the prefix matches the plain name too: one plain and two suffixed files
    // make three.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("memory.json.bad"); }), 3);
}

// A file that was read but holds bytes that are not UTF-8 is kept aside, never written over, and
// the next remember starts a new file.
TEST(AgentMemory, ANonUtf8FileIsKeptAsideAndNotOverwritten) {
    test::TempHome home;
    // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it here, so the text
    // is invalid although its brackets and quotes are well formed.
    const std::string latin1 = "[\"caf\xe9\"]";
    test::write_text(memory_path(), latin1);
    EXPECT_TRUE(load_memory().empty());
    fs::path bad = home.data() / "memory.json.bad";
    EXPECT_EQ(test::read_text(bad), latin1);
    EXPECT_FALSE(fs::exists(memory_path()));
    EXPECT_NE(test::read_text(home.data() / "pimu.log").find("memory: unreadable file kept as memory.json.bad"),
              std::string::npos);

    EXPECT_EQ(remember_entry("Notes", "new fact", user_source), ToolResult::ok("Remembered: new fact"));
    ASSERT_EQ(load_memory().size(), 1u);
    EXPECT_EQ(test::read_text(bad), latin1);
}

// A file that cannot be read now (no descriptor left, no permission, not a file) may be fine the
// next time: it stays where it is, reads as empty, and a change refuses rather than save over it.
TEST(AgentMemory, AFileThatCannotBeReadStaysAndNoChangeWritesOverIt) {
    // Each case plants something at the memory path with make, and intact tells afterwards whether
    // it is still there unchanged.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> intact;
    };
    std::vector<Case> cases = {
        {"a folder", [](const fs::path& p) { test::write_text(p / "inside", "kept"); },
         [](const fs::path& p) { return test::read_text(p / "inside") == "kept"; }},
        {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         [](const fs::path& p) { return fs::is_symlink(p); }},
        {"a link to a file of facts",
         [](const fs::path& p) {
             // The target lies one level above the data folder, so the folder listing at the end
             // still shows memory.json alone. A link is refused even when it leads to a readable
             // file.
             test::write_text(p.parent_path().parent_path() / "facts.json", R"({"Notes": ["not ours"]})");
             fs::create_symlink(p.parent_path().parent_path() / "facts.json", p);
         },
         [](const fs::path& p) { return fs::is_symlink(p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_TRUE(test::make_fifo(p)); },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        // The links and the FIFO are created directly at the path, which needs the folder to exist
        // already.
        fs::create_directories(home.data());
        c.make(memory_path());
        // Neither followed nor waited on (a chat tab reading it would hold its worker for good).
        std::vector<Entry> loaded = {Entry{}};
        // Opening a FIFO for reading normally blocks until a writer appears, so the load runs
        // under a time limit. The list starts with one entry, so finding it empty proves that the
        // load really assigned a result.
        EXPECT_TRUE(test::ends_within([&] { loaded = load_memory(); }, 20s, {memory_path()}));
        EXPECT_TRUE(loaded.empty());
        // symlink_status looks at the name itself, so even a link that leads nowhere would be
        // noticed under the .bad name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(home.data() / "memory.json.bad")));
        EXPECT_TRUE(remember_entry("Notes", "new fact", user_source).error);
        // The locked load reports the failure where the plain load gives an empty list. That
        // difference lets a change tell "nothing stored" from "cannot be read" and refuse to save.
        EXPECT_FALSE(load_memory_locked());
        EXPECT_TRUE(c.intact(memory_path()));
        EXPECT_EQ(files_in(home.data()), std::vector<std::string>{"memory.json"});
    }
}

// A plain read that finds an unusable file moves it only under the lock, and only when it is still
// unusable then: a change holding the lock may have set it aside and saved a good file meanwhile.
TEST(AgentMemory, APlainReadMovesAsideOnlyUnderTheLockWhatIsStillUnusable) {
    test::TempHome home;
    test::write_text(memory_path(), "broken");
    // Taken before the reader starts, so the reader can get as far as the lock but not past it.
    std::unique_lock held(memory_lock());
    std::atomic<pid_t> reader_tid{0};
    std::atomic<bool> done{false};
    std::vector<Entry> read;
    std::thread reader([&] {
        // The kernel's thread id is needed, because /proc lists threads by that number.
        reader_tid = ::gettid();
        read = load_memory();
        done = true;
    });
    // The reader has read the broken file and waits for the lock (asleep), or it is done.
    auto waiting = [&] {
        if (done)
            return true;
        pid_t tid = reader_tid;
        // Zero means the reader has not stored its id yet, so there is no stat file to look at.
        if (tid == 0)
            return false;
        std::string stat = test::read_text("/proc/self/task/" + std::to_string(tid) + "/stat");
        // The stat line has the form "4242 (name) S ...". The name may itself hold a parenthesis,
        // so the last one is searched for; the state letter stands two characters after it, and S
        // means asleep.
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    };
    // Only stored here and checked after the join: leaving the test early with the thread still
    // joinable would end the whole process.
    bool settled = test::wait_until(waiting, 10s);
    // Sampled before the good file is written, since after that the path exists whether or not the
    // reader moved anything.
    const bool moved_while_held = !fs::exists(memory_path());
    // What a remember does under the lock: the broken file aside, a good one saved.
    test::write_text(memory_path(), R"([{"category":"Notes","text":"fresh","date":"2026-01-02","source":"you"}])");
    // The lock must be released before the join, or the reader would wait for it forever.
    held.unlock();
    reader.join();
    EXPECT_TRUE(settled);
    EXPECT_FALSE(moved_while_held) << "moved aside without the lock";
    // The reader answers from the broken content it read, but it must leave the good file that has
    // since taken its place.
    EXPECT_TRUE(read.empty());
    ASSERT_EQ(load_memory().size(), 1u);
    EXPECT_EQ(files_in(home.data()), std::vector<std::string>{"memory.json"});
}

// Broken JSON and invalid bytes share one naming rule: the second file gets a suffixed name
// although it fails for a different reason than the first.
TEST(AgentMemory, SecondNonUtf8FileGetsAStampedName) {
    test::TempHome home;
    test::write_text(memory_path(), "first broken");
    EXPECT_TRUE(load_memory().empty());
    test::write_text(memory_path(), "[\"\xff\"]");
    EXPECT_TRUE(load_memory().empty());
    EXPECT_EQ(remember_entry("Notes", "x", user_source), ToolResult::ok("Remembered: x"));
    auto names = files_in(home.data());
    auto stamped = std::find_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("memory.json.bad-"); });
    ASSERT_NE(stamped, names.end());
    EXPECT_EQ(test::read_text(home.data() / *stamped), "[\"\xff\"]");
    // The log has to give the name actually found on disk, or the user could not find the kept
    // file.
    EXPECT_NE(test::read_text(home.data() / "pimu.log").find("memory: unreadable file kept as " + *stamped),
              std::string::npos);
    EXPECT_EQ(test::read_text(home.data() / "memory.json.bad"), "first broken");
}

// Pins the exact output: a bare [] for an empty list, otherwise two-space indents, escaped quotes
// and no line break at the end. The data folder is open to its owner only.
TEST(AgentMemory, FileIsWrittenByteForByte) {
    test::TempHome home;
    ASSERT_TRUE(save_memory({}).has_value());
    EXPECT_EQ(test::read_text(memory_path()), "[]");
    ASSERT_TRUE(save_memory({{"Identity", "Name is \"Ann\"", "2026-03-04", "you"}}).has_value());
    EXPECT_EQ(test::read_text(memory_path()),
              "[\n  {\n    \"category\": \"Identity\",\n    \"text\": \"Name is \\\"Ann\\\"\",\n"
              "    \"date\": \"2026-03-04\",\n    \"source\": \"you\"\n  }\n]");
    EXPECT_EQ(fs::status(home.data()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(AgentMemory, SaveFailureIsTheSystemsText) {
    // With a plain file in the middle of the path, creating the folder below it fails with
    // ENOTDIR.
    test::TempHome home;
    // The data folder's parent is a file: the folder cannot be made.
    test::write_text(home.path() / ".local" / "share", "not a folder");
    // The model is told the system's own words, nothing more.
    EXPECT_EQ(remember_entry("Notes", "x", user_source), ToolResult::fail(std::strerror(ENOTDIR)));
}

// A key word inside a longer one is enough: "workshop" counts as Career and "likely" as
// Preferences. Letter case does not matter, and whatever matches nothing, the empty word included,
// becomes Notes.
TEST(AgentMemory, CategoryWords) {
    struct Case {
        std::string word, category;
    };
    for (const auto& c : std::vector<Case>{
             {"preferences", "Preferences"},
             {"Rules", "Instructions"},
             {"ABOUT ME", "Identity"},
             {"personal", "Identity"},
             {"workshop", "Career"},
             {"job", "Career"},
             {"side projects", "Projects"},
             {"likely", "Preferences"},
             {"taste", "Preferences"},
             {"", "Notes"},
             {"misc", "Notes"},
             {"ÜBER WORK", "Career"},
             {"İnstruction", "Notes"},  // full lower-casing gives i + U+0307
         }) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(normalize_category(c.word), c.category);
    }
}

TEST(AgentMemory, RememberMapsCategoriesAndRefusesEmptyText) {
    test::TempHome home;
    EXPECT_EQ(remember_entry("preferences", "lo-fi", user_source), ToolResult::ok("Remembered: lo-fi"));
    EXPECT_EQ(remember_entry("Notes", "n", user_source), ToolResult::ok("Remembered: n"));
    EXPECT_EQ(remember_entry("whatever", "w", user_source), ToolResult::ok("Remembered: w"));
    // A no-break space counts as white space too, so nothing is left after trimming.
    EXPECT_EQ(remember_entry("notes", " \u00a0\t", user_source), ToolResult::fail("Nothing to remember."));
    auto m = load_memory();
    // Four calls but three entries: the refused one stored nothing.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].category, "Preferences");
    EXPECT_EQ(m[1].category, "Notes");
    EXPECT_EQ(m[2].category, "Notes");
    EXPECT_EQ(m[0].date, today());
    EXPECT_EQ(m[0].source, "you");
}

// The refusal comes before any save, so not even an empty list is written.
TEST(AgentMemory, NothingToRememberWritesNoFile) {
    test::TempHome home;
    EXPECT_EQ(remember_entry("Notes", "   ", user_source), ToolResult::fail("Nothing to remember."));
    EXPECT_FALSE(fs::exists(memory_path()));
}

TEST(AgentMemory, DeDuplicationTrimAndCut) {
    std::vector<Entry> m = {
        {"Notes", "Likes Tea", "1", "you"}, {"Career", "x", "1", "you"}, {"Notes", "likés tea", "1", "you"}};
    // The text is trimmed first and then compared across categories. "Likes Tea" under Notes is
    // removed although the new entry is a Preference, and the new one goes to the end, so the list
    // still holds three.
    auto stored = add_entry(m, {"Preferences", "  likes tea \n", "2", "you"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text, "likes tea");
    // Only ASCII letters fold: "likés" stays.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].text, "x");
    EXPECT_EQ(m[1].text, "likés tea");
    EXPECT_EQ(m[2], (Entry{"Preferences", "likes tea", "2", "you"}));

    // 1200 characters of two bytes each keep their first 1000 characters.
    std::string longer;
    for (int i = 0; i < 1200; ++i)
        longer += "é";
    stored = add_entry(m, {"Notes", longer, "3", "you"});
    ASSERT_TRUE(stored);
    // Each é takes two bytes, so 1000 characters give 2000 bytes; a cut counted in bytes would
    // keep half as many.
    EXPECT_EQ(stored->text.size(), 2000u);
    EXPECT_EQ(m.back().text, stored->text);
    EXPECT_FALSE(add_entry(m, {"Notes", "", "3", "you"}));
}

TEST(AgentMemory, CapDropsTheFirstNoteElseTheFirstEntry) {
    struct Case {
        std::string name;
        std::vector<Entry> start;
        Entry added;
        std::string dropped;  // text that is gone afterwards
    };
    // The argument is only tested for being empty: any other text turns entries 500 and 700 into
    // Notes, so a test can tell the first note from a later one.
    auto filled = [](std::string first_notes_at) {
        std::vector<Entry> m;
        for (std::size_t i = 0; i < max_entries; ++i)
            m.push_back({"Career", "c" + std::to_string(i), "d", "you"});
        if (!first_notes_at.empty()) {
            m[500].category = "Notes";
            m[700].category = "Notes";
        }
        return m;
    };
    // The new entry is appended before the cap applies. In the last case it is therefore the first
    // note found in the overfull list and is dropped at once, yet add_entry still returns it as
    // stored.
    std::vector<Case> cases = {
        {"first note goes", filled("yes"), {"Career", "new", "d", "you"}, "c500"},
        {"no note: first entry goes", filled(""), {"Career", "new", "d", "you"}, "c0"},
        {"the new note is the only one", filled(""), {"Notes", "new", "d", "you"}, "new"},
    };
    // Not const, because add_entry changes the case's own list.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = add_entry(c.start, c.added);
        ASSERT_TRUE(stored);
        EXPECT_EQ(c.start.size(), max_entries);
        EXPECT_TRUE(std::none_of(c.start.begin(), c.start.end(), [&](const Entry& e) { return e.text == c.dropped; }));
    }
}

TEST(AgentMemory, RememberWhenFullOfOtherCategoriesStillAnswersRemembered) {
    test::TempHome home;
    std::vector<Entry> m;
    for (std::size_t i = 0; i < max_entries; ++i)
        m.push_back({"Career", "c" + std::to_string(i), "d", "you"});
    ASSERT_TRUE(save_memory(m).has_value());
    EXPECT_EQ(remember_entry("Notes", "lost at once", user_source), ToolResult::ok("Remembered: lost at once"));
    auto after = load_memory();
    EXPECT_EQ(after.size(), max_entries);
    // The old last entry is still last: the new note was the only one in Notes, so it made room
    // for itself while the answer still reported success.
    EXPECT_EQ(after.back().text, "c999");
}

// Categories come in a fixed order, Identity before Notes here although a note is first in the
// list, and "Other" is left out. Within a category the oldest date comes first, and equal dates
// keep their list order: "later note" stays ahead of "same day".
TEST(AgentMemory, PromptBlock) {
    std::vector<Entry> m = {
        {"Notes", "later note", "2026-05-01", "you"},  {"Identity", "Ann", "2026-01-01", "you"},
        {"Other", "never shown", "2026-01-01", "you"}, {"Notes", "earlier note", "2026-04-01", "you"},
        {"Notes", "same day", "2026-05-01", "you"},
    };
    EXPECT_EQ(prompt_block(m),
              "## Identity\n[2026-01-01] - Ann\n\n## Notes\n[2026-04-01] - earlier note\n"
              "[2026-05-01] - later note\n[2026-05-01] - same day");
    EXPECT_EQ(prompt_block({}), "");
}

// Every text is different, so de-duplication removes none, and 8 threads with 10 facts each stay
// far below the cap. If two calls could load the same list and save in turn, one fact would vanish
// and the count would fall below 80.
TEST(AgentMemory, ConcurrentRemembersLoseNothing) {
    test::TempHome home;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i)
                (void)remember_entry("Notes", "fact " + std::to_string(t) + "-" + std::to_string(i), user_source);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(load_memory().size(), 80u);
}

}  // namespace
}  // namespace pimu::agent::memory
