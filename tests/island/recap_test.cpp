/*
 * Drives the weekly recap history from the outside: hook calls as JSON go in, and the store's
 * turns and decisions, the text of recap.json, the folder listing and the log are checked after
 * each step. Hook calls first gather in open sessions; a closed session becomes a turn, and turns
 * and decisions are what reach the disk. The load tests put a file in place before Store::load and
 * look at what is kept or moved aside. Each test has its own temporary home, and times are passed
 * in or come from a fixed clock, so exact values can be compared.
 */
#include <sys/stat.h>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "island/recap.hpp"
#include "platform/headless/shell.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace pimu::recap;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;

namespace {

constexpr std::int64_t t0 = 1'780'000'000;  // a fixed "now" for every test

// Builds a hook call with a default session and folder. Keys in extra are assigned last, so they
// replace the defaults: passing session_id "other" makes the same call come from another session.
Json call(std::string event, Json extra = Json::object()) {
    Json c = {{"hook_event_name", std::move(event)}, {"session_id", "s1"}, {"cwd", "/home/me/projects/pimu"}};
    for (auto& [k, v] : extra.items())
        c[k] = v;
    return c;
}

Json edit(std::string file, std::string old_text, std::string new_text) {
    return call("PostToolUse",
                {{"tool_name", "Edit"},
                 {"tool_input", {{"file_path", file}, {"old_string", old_text}, {"new_string", new_text}}}});
}

// Returns the log's messages without their time stamps, which change from run to run. The stamp is
// 19 characters and a space, hence the 20. Expects every log line to carry that stamp and end in a
// line feed.
std::vector<std::string> log_lines(const TempHome& home) {
    std::vector<std::string> lines;
    std::string text = read_text(home.data() / "pimu.log");
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        lines.push_back(text.substr(pos + 20, end - pos - 20));  // after "YYYY-MM-DD HH:MM:SS "
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order. Sorting lets tests compare whole lists and rely on
    // "pimu.log" coming before any "recap.json..." name.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The wanted pair is lines added, then lines removed. Past any of three size limits the texts are
// not compared, and every old line counts as removed and every new one as added, even where the
// texts are equal.
TEST(RecapLinesTest, CountsChangedLines) {
    struct Case {
        std::string name, old_text, new_text;
        LineCounts want;
    };
    // One text of this size stays under 204,800 bytes, but old and new together come to about
    // 220,000, so the case shows that the limit applies to their sum.
    std::string big(110'000, 'x');
    // A cell is one old line against one new line. 1001 by 1000 lines is 1,001,000 cells, just
    // over the limit, while 1000 by 1000 is exactly a million and is still compared. A comparison
    // of the first pair would have given {0, 1} instead of {1000, 1001}.
    std::string many_lines;
    for (int i = 0; i < 1001; ++i)
        many_lines += std::to_string(i) + "\n";
    std::string other_lines;
    for (int i = 0; i < 1000; ++i)
        other_lines += std::to_string(i) + "\n";
    // 5000 empty lines against one are only 5000 cells, so the line limit alone decides here. A
    // comparison would have matched one line and given {0, 4999}.
    std::string long_list(2500 * 2, '\n');
    const Case cases[] = {
        {"one line of three becomes two", "a\nb\nc\n", "a\nX\nY\nc\n", {2, 1}},
        {"identical", "a\nb\n", "a\nb\n", {0, 0}},
        {"carriage returns before line feeds do not count", "a\r\nb\r\n", "a\nb\n", {0, 0}},
        {"a lone carriage return does", "a\r", "a", {1, 1}},
        {"no final line feed", "a\nb", "a\nb\nc", {1, 0}},
        {"both empty", "", "", {0, 0}},
        {"from nothing", "", "x\ny\n", {2, 0}},
        {"an empty line is a line", "\n", "", {0, 1}},
        {"moved line", "a\nb\nc\n", "b\nc\na\n", {1, 1}},
        {"over 204,800 bytes every line counts", big + "\nsame\n", big + "\nsame\n", {2, 2}},
        {"over a million cells every line counts", many_lines, other_lines, {1000, 1001}},
        {"within a million cells the comparison runs", other_lines, other_lines, {0, 0}},
        {"over 4,000 lines every line counts", long_list, "\n", {1, 5000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_changed_lines(c.old_text, c.new_text), c.want);
    }
}

TEST(RecapLinesTest, ProjectAndSessionKey) {
    struct Case {
        std::string cwd, want;
    };
    // The project is what follows the last slash or backslash, so a path ending in a slash gives
    // an empty name. Control characters are dropped, including DEL and the two-byte U+0085, while
    // é stays. The cut is at 64 characters, not bytes: 63 letters and one é make 65 bytes and are
    // kept whole.
    const Case cases[] = {
        {"/home/me/projects/pimu", "pimu"},
        {"C:\\work\\proj", "proj"},
        {"/home/me/", ""},
        {"", ""},
        {"plain", "plain"},
        {"/x/a\tb\x7f"
         "c\xc2\x85"
         "d\xc3\xa9",
         "abcdé"},
        {"/x/" + std::string(70, 'a'), std::string(64, 'a')},
        {"/x/" + std::string(63, 'a') + "éé", std::string(63, 'a') + "é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd);
        EXPECT_EQ(project_of(c.cwd), c.want);
    }
    EXPECT_EQ(session_key(call("Stop"), "integration_claude"), "s1");
    // The id "unknown", like an id that is not a string, does not identify a session. The key then
    // falls back to the agent and the folder joined by "+", with an empty folder when cwd is
    // missing.
    Json no_id = {{"session_id", "unknown"}, {"cwd", "/p"}};
    EXPECT_EQ(session_key(no_id, "agent_codex"), "agent_codex+/p");
    EXPECT_EQ(session_key(Json{{"session_id", 5}}, "agent_codex"), "agent_codex+");
}

class RecapStoreTest : public ::testing::Test {
protected:
    TempHome home;
    std::int64_t now = t0;
    // Members are initialised in the order they are declared, so home must stand before the store
    // that loads from it. The clock reads the fixture's now each time it is called, not a copy
    // taken here.
    std::shared_ptr<Store> store = Store::load(home.data(), t0, [this] { return now; });

    // As the hook server does it, with the save on this thread.
    void feed(const Json& c, std::int64_t at) {
        // A true result means the history changed in a way that should go to disk now. The store's
        // lock is held during the save.
        if (account_hook_call(*store, c, "integration_claude", at)) {
            auto lock = store->lock();
            store->save();
        }
    }
    std::string file() { return read_text(home.data() / "recap.json"); }
};

TEST_F(RecapStoreTest, ASessionBecomesOneTurnOnStop) {
    feed(call("UserPromptSubmit"), t0);
    feed(call("PreToolUse", {{"tool_name", "Bash"}}), t0 + 1);
    feed(call("PreToolUse", {{"tool_name", "exec_command"}}), t0 + 2);
    feed(call("PreToolUse", {{"tool_name", "AskUserQuestion"}}), t0 + 3);
    feed(call("PreToolUse", {{"tool_name", "Read"}}), t0 + 4);
    feed(edit("/p/a.txt", "a\nb\nc\n", "a\nX\nY\nc\n"), t0 + 5);  // +2 -1
    // A second edit of the same path adds its lines to the totals, but the file is counted once.
    feed(edit("/p/a.txt", "one\n", "two\n"), t0 + 6);             // same file: +1 -1
    feed(call("PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/p/empty"}, {"content", ""}}}}),
         t0 + 7);  // no file
    feed(call("PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/p/b"}, {"content", "1\n2\n3"}}}}),
         t0 + 8);  // +3
    // Edits in a list are judged one by one: the first gives +1 -1, the second has no old text and
    // counts as +1, and the number 7 is skipped. A plain Edit with a key missing, as further down,
    // counts nothing at all.
    feed(call("PostToolUse",
              {{"tool_name", "MultiEdit"},
               {"tool_input",
                {{"file_path", "/p/c"},
                 {"edits", {{{"old_string", "x\n"}, {"new_string", "y\n"}}, {{"new_string", "z\n"}}, 7}}}}}),
         t0 + 9);  // +2 -1
    feed(call("PostToolUse", {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/p/d"}, {"old_string", "x"}}}}),
         t0 + 10);          // a key missing: no file
    EXPECT_EQ(file(), "");  // counters alone are never saved
    feed(call("Stop"), t0 + 20);

    ASSERT_EQ(store->turns.size(), 1u);
    // Files are a.txt, b and c, so 3. Lines added are 2+1+3+2 = 8 and removed 1+1+1 = 3. Bash and
    // exec_command are the 2 commands, AskUserQuestion is the question, and Read adds to no
    // counter.
    EXPECT_EQ(store->turns[0], (Turn{"integration_claude", "pimu", t0, t0 + 20, 3, 8, 3, 2, 1}));
    EXPECT_TRUE(store->open_sessions.empty());
    // The whole text is compared, so the order of the keys and the absence of spaces are part of
    // what is checked.
    EXPECT_EQ(file(),
              R"({"schemaVersion":1,"turns":[{"agent":"integration_claude","project":"pimu","start":1780000000,)"
              R"("end":1780000020,"filesChanged":3,"linesAdded":8,"linesRemoved":3,"commandsRun":2,"questions":1}],)"
              R"("decisions":[],"prefs":{"enabled":true,"hideProjects":false,"lastShownWeek":""}})");
    struct stat st {};
    ASSERT_EQ(::stat((home.data() / "recap.json").c_str(), &st), 0);
    // The history is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(home.data()), (std::vector<std::string>{"recap.json"}));  // no temporary file left
}

TEST_F(RecapStoreTest, SessionsCloseOnStopIdleAndTheCap) {
    // A Stop for a session that never opened changes nothing.
    feed(call("Stop"), t0);
    EXPECT_TRUE(store->turns.empty());
    EXPECT_FALSE(fs::exists(home.data() / "recap.json"));

    // Two hours idle is not yet closed; two hours and one second is, by any session's call.
    feed(call("UserPromptSubmit"), t0);
    feed(call("UserPromptSubmit", {{"session_id", "other"}}), t0 + 7200);
    EXPECT_TRUE(store->turns.empty());
    feed(call("UserPromptSubmit", {{"session_id", "other"}}), t0 + 7201);
    ASSERT_EQ(store->turns.size(), 1u);
    EXPECT_EQ(store->turns[0].end, t0);  // its last activity
    // Unlike a close forced by the cap, a close for idleness is written to disk at once.
    EXPECT_NE(file().find(R"("end":1780000000)"), std::string::npos);

    // With 256 open, a new session closes the least recently active one, without a save.
    store->turns.clear();
    store->open_sessions.clear();
    // Session s7 gets t0 + 9,995, earlier than all the others although it is opened eighth, so the
    // order of opening cannot be mistaken for the order of activity.
    for (int i = 0; i < 256; ++i)
        feed(call("UserPromptSubmit", {{"session_id", "s" + std::to_string(i)}}), t0 + 10'000 + (i == 7 ? -5 : i));
    std::string saved = file();
    // At this time s7 has been idle for 505 seconds, far below two hours, so only the cap can
    // close it.
    feed(call("UserPromptSubmit", {{"session_id", "new"}}), t0 + 10'500);
    EXPECT_EQ(store->open_sessions.size(), 256u);
    EXPECT_FALSE(store->open_sessions.contains("s7"));
    ASSERT_EQ(store->turns.size(), 1u);
    EXPECT_EQ(store->turns[0].start, t0 + 10'000 - 5);
    // A save would have replaced the earlier turn in the file with that of s7, so unchanged text
    // shows that none took place.
    EXPECT_EQ(file(), saved);
}

// With counting off, the prompt opens no session, so the Stop that follows has nothing to turn
// into a turn.
TEST_F(RecapStoreTest, DisabledCountsNothing) {
    store->prefs.enabled = false;
    feed(call("UserPromptSubmit"), t0);
    feed(call("Stop"), t0 + 1);
    EXPECT_TRUE(store->turns.empty());
    EXPECT_TRUE(store->open_sessions.empty());
}

TEST_F(RecapStoreTest, CountersSaturate) {
    feed(call("PreToolUse", {{"tool_name", "Bash"}}), t0);
    // Puts the counter at its highest value by hand; one more command must leave it there instead
    // of wrapping round to 0.
    store->open_sessions.at("s1").commands_run = UINT32_MAX;
    feed(call("PreToolUse", {{"tool_name", "Bash"}}), t0 + 1);
    EXPECT_EQ(store->open_sessions.at("s1").commands_run, UINT32_MAX);
}

TEST_F(RecapStoreTest, PruneKeepsEightyFourDaysAndTenThousand) {
    const std::int64_t day = 86'400;
    // Both turns end at t0, so only their starts differ: a turn's age is measured from its start.
    // Decisions go by their date.
    store->turns = {Turn{"a", "old", t0 - 85 * day, t0}, Turn{"a", "kept", t0 - 83 * day, t0}};
    store->decisions = {Decision{"a", t0 - 85 * day, "allow"}, Decision{"a", t0 - day, "deny"}};
    store->prune(t0);
    ASSERT_EQ(store->turns.size(), 1u);
    EXPECT_EQ(store->turns[0].project, "kept");
    ASSERT_EQ(store->decisions.size(), 1u);
    EXPECT_EQ(store->decisions[0].decision, "deny");

    // Over the cap: sorted by start (stable), the oldest dropped.
    store->turns.clear();
    // The starts cycle through t0, t0-1 and t0-2, with 3334 turns on each. Two turns are over the
    // cap, so the two earliest added among those at t0-2 must go.
    for (int i = 0; i < 10'002; ++i)
        store->turns.push_back(Turn{"a", std::to_string(i), t0 - (i % 3), t0});
    store->prune(t0);
    ASSERT_EQ(store->turns.size(), 10'000u);
    EXPECT_EQ(store->turns.front().start, t0 - 2);
    EXPECT_EQ(store->turns.front().project, "8");    // the first two of start t0-2 ("2" and "5") are gone
    EXPECT_EQ(store->turns.back().project, "9999");  // the last of start t0
}

// One bad value makes the whole file unusable: nothing is taken from it in part, and the store
// starts empty with default preferences. Unknown keys and missing top-level keys are accepted, but
// a turn must have all its counters, as whole numbers from 0 to 4294967295.
TEST(RecapLoadTest, ReadsValidFilesAndSetsAsideTheRest) {
    struct Case {
        std::string name, content;
        bool kept;  // read as it is; otherwise set aside as corrupt
    };
    const std::string turn =
        R"({"agent":"a","project":"p","start":1780000000,"end":1780000001,"filesChanged":1,"linesAdded":2,)"
        R"("linesRemoved":3,"commandsRun":4,"questions":5})";
    const Case cases[] = {
        {"empty object", "{}", true},
        {"unknown keys skipped", R"({"extra":[1,2],"turns":[)" + turn + R"(],"schemaVersion":7})", true},
        {"turn without questions",
         R"({"turns":[{"agent":"a","project":"p","start":1,"end":2,"filesChanged":1,)"
         R"("linesAdded":2,"linesRemoved":3,"commandsRun":4}]})",
         false},
        {"key given twice", R"({"prefs":{"enabled":true,"enabled":false}})", false},
        {"float in a counter",
         R"({"turns":[)" + std::regex_replace(turn, std::regex("\"questions\":5"), "\"questions\":5.0") + "]}", false},
        {"counter over 32 bits",
         R"({"turns":[)" + std::regex_replace(turn, std::regex("\"questions\":5"), "\"questions\":4294967296") + "]}",
         false},
        {"negative counter",
         R"({"turns":[)" + std::regex_replace(turn, std::regex("\"questions\":5"), "\"questions\":-1") + "]}", false},
        {"decision date as text", R"({"decisions":[{"agent":"a","date":"x","decision":"allow"}]})", false},
        {"prefs of the wrong type", R"({"prefs":{"hideProjects":"yes"}})", false},
        {"not an object", "[]", false},
        {"not JSON", "{\"turns\":", false},
    };
    const std::regex aside_name(R"(recap\.json\.corrupt-\d{8}-\d{6})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case keeps the files set aside and the log lines of one case out of
        // the next.
        TempHome home;
        write_text(home.data() / "recap.json", c.content);
        auto store = Store::load(home.data(), t0);
        auto names = names_in(home.data());
        if (c.kept) {
            EXPECT_TRUE(fs::exists(home.data() / "recap.json"));
            EXPECT_TRUE(store->prefs.enabled);
            continue;
        }
        EXPECT_TRUE(store->turns.empty());
        EXPECT_TRUE(store->decisions.empty());
        EXPECT_EQ(store->prefs, Prefs{});
        ASSERT_EQ(names.size(), 2u);  // the aside and the log
        // In sorted order the log comes first, so the file set aside is at index 1.
        EXPECT_TRUE(std::regex_match(names[1], aside_name)) << names[1];
        // Setting aside keeps the content byte for byte, so the history can still be recovered by
        // hand.
        EXPECT_EQ(read_text(home.data() / names[1]), c.content);
        EXPECT_EQ(log_lines(home),
                  std::vector<std::string>{(home.data() / "recap.json").string() + " was not usable — kept as " +
                                           (home.data() / names[1]).string()});
    }
}

TEST(RecapLoadTest, RoundTripsAndKeepsTheSchemaVersion) {
    TempHome home;
    const std::string text =
        R"({"schemaVersion":7,"turns":[{"agent":"agent_codex","project":"p","start":1780000000,"end":1780000001,)"
        R"("filesChanged":1,"linesAdded":2,"linesRemoved":3,"commandsRun":4,"questions":4294967295}],)"
        R"("decisions":[{"agent":"integration_claude","date":1780000002,"decision":"deny"}],)"
        R"("prefs":{"enabled":false,"hideProjects":true,"lastShownWeek":"2026-06-01"}})";
    write_text(home.data() / "recap.json", text);
    auto store = Store::load(home.data(), t0);
    // The version read from the file is kept and written back, not replaced by the 1 that a new
    // store writes.
    EXPECT_EQ(store->schema_version, 7u);
    EXPECT_EQ(store->turns.size(), 1u);
    EXPECT_FALSE(store->prefs.enabled);
    // The text is already in the form the store writes, so equality covers every field, including
    // a counter at the 32-bit maximum.
    EXPECT_EQ(file_text(*store), text);
}

TEST(RecapLoadTest, TooLargeIsSetAsideUnparsed) {
    TempHome home;
    fs::create_directories(home.data());
    {
        // The inner block closes the stream, which puts all bytes on disk before the load.
        std::ofstream f(home.data() / "recap.json");
        f << "{}";
        // Seeking to the limit and writing one byte makes the file exactly one byte too long,
        // without writing out everything in between.
        f.seekp(static_cast<std::streamoff>(max_file_bytes));
        f << ' ';
    }
    auto store = Store::load(home.data(), t0);
    EXPECT_FALSE(fs::exists(home.data() / "recap.json"));
    EXPECT_EQ(names_in(home.data()).size(), 2u);
}

TEST(RecapLoadTest, AnUnreadableFileIsSetAsideBeforeTheNextSave) {
    // A directory in the file's place cannot be read; as root it stands for any read failure
    // other than a missing file.
    TempHome home;
    write_text(home.data() / "recap.json" / "history", "twelve weeks");
    auto store = Store::load(home.data(), t0);
    auto names = names_in(home.data());
    ASSERT_EQ(names.size(), 2u);
    // The suffix is "unread" and not "corrupt", since the content could not be looked at.
    EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(recap\.json\.unread-\d{8}-\d{6})"))) << names[1];
    EXPECT_EQ(read_text(home.data() / names[1] / "history"), "twelve weeks");
    auto path = (home.data() / "recap.json").string();
    EXPECT_EQ(log_lines(home),
              (std::vector<std::string>{"can't read " + path + ": Is a directory",
                                        path + " was not usable — kept as " + (home.data() / names[1]).string()}));
    // The next save writes a fresh file; the history stays where it was put.
    auto lock = store->lock();
    store->save();
    EXPECT_TRUE(fs::is_regular_file(home.data() / "recap.json"));
    EXPECT_EQ(read_text(home.data() / names[1] / "history"), "twelve weeks");
}

TEST(RecapLoadTest, AFailedSaveKeepsMemoryAndLeavesNoTemporaryFile) {
    TempHome home;
    auto store = Store::load(home.data(), t0);
    fs::create_directories(home.data() / "recap.json" / "x");  // rename over it fails
    auto lock = store->lock();
    store->decisions.push_back({"a", t0, "allow"});
    store->save();
    EXPECT_EQ(store->decisions.size(), 1u);
    // The log is there because the failure was reported; a leftover temporary file would show up
    // as a third name.
    EXPECT_EQ(names_in(home.data()), (std::vector<std::string>{"pimu.log", "recap.json"}));
    EXPECT_EQ(log_lines(home), std::vector<std::string>{"could not save the weekly recap history: Is a directory"});
}

TEST(RecapDecisionTest, RecordsMappedWordsWithTheRequestsSource) {
    TempHome home;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime rt(1, 1);
    pimu::App app(shell, rt, std::make_shared<pimu::States>());
    record_decision(app, "1-1", "allow");  // no store registered: nothing, no crash
    auto store = std::make_shared<Store>(home.data() / "recap.json", [] { return t0; });
    app.states().manage(store);

    // Maps a request id to the agent that asked. An entry is used up by the first answer to its
    // id, whether or not the answer is recorded.
    store->request_sources = {{"1-1", "agent_codex"}, {"1-2", "agent_cursor"}, {"1-3", "x"}};
    // "always" is stored as "allow", so the history holds only the plain outcome.
    record_decision(app, "1-1", "always");
    record_decision(app, "1-2", "Allow");  // not a decision word: nothing recorded
    record_decision(app, "9-9", "deny");   // unknown id: the default source
    EXPECT_EQ(store->decisions,
              (std::vector<Decision>{{"agent_codex", t0, "allow"}, {"integration_claude", t0, "deny"}}));
    EXPECT_EQ(store->request_sources.size(), 1u);  // "1-3" only
    // Saved on the blocking pool.
    EXPECT_TRUE(pimu::test::wait_until([&] {
        // The text sought ends with the comma after the first decision, so the wait lasts until a
        // file that holds the second one as well has been written.
        return read_text(home.data() / "recap.json")
                   .find(R"("decisions":[{"agent":"agent_codex","date":1780000000,"decision":"allow"},)") !=
               std::string::npos;
    }));

    store->prefs.enabled = false;
    record_decision(app, "1-3", "deny");
    EXPECT_EQ(store->decisions.size(), 2u);
    // With counting off the decision is not recorded, but its request is still forgotten, so the
    // map does not grow while the recap is disabled.
    EXPECT_TRUE(store->request_sources.empty());
}
