// The memory's commands through the command table on the headless shell, and the import parser:
// headings, list lines, dates, fences and prose, with memory.json in a temporary HOME.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/memory_commands.hpp"
#include "agent/memory_import.hpp"
#include "pages/commands.hpp"
#include "support/agent_env.hpp"

namespace pimu::agent::memory {
namespace {

using platform::Reply;
using namespace std::chrono_literals;

// Checks the import parser directly, then drives the memory commands as a settings window would:
// JSON arguments go in, a Reply comes back, and the stored list is read again to confirm what the
// command did. Fixture tests put their starting list on disk first, because the commands work on
// the saved file and not on a list held by the test. The comparison helpers look at category, text
// and date only, so source is checked separately where it matters.
struct Row {
    std::string category, text, date;
};

std::vector<Row> rows(const std::vector<Entry>& entries) {
    std::vector<Row> out;
    for (const auto& e : entries)
        out.push_back({e.category, e.text, e.date});
    return out;
}

void expect_rows(const std::vector<Entry>& got, const std::vector<Row>& want) {
    auto have = rows(got);
    // The count is checked before the loop indexes both lists. A failed ASSERT leaves only this
    // helper, so the calling test carries on.
    ASSERT_EQ(have.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(have[i].category, want[i].category);
        EXPECT_EQ(have[i].text, want[i].text);
        EXPECT_EQ(have[i].date, want[i].date);
    }
}

// A heading sets the category for the list lines after it, until another heading replaces it;
// before any heading the category is Notes. For "# Work\n- builds robots" the word Work maps to
// Career, and the missing date becomes "unknown".
TEST(MemoryImport, ParserTable) {
    struct Case {
        std::string name, text;
        std::vector<Row> want;
    };
    // Near misses sit side by side: "2. Projects" is a heading because it names a category, while
    // "1. first thing" is neither heading nor entry. Likewise "* Career" switches the category,
    // but "- Career" is stored as a text.
    std::vector<Case> cases = {
        {"markdown heading picks the category", "# Work\n- builds robots", {{"Career", "builds robots", "unknown"}}},
        {"bold heading with colon", "**About me:**\n- lives in Oslo", {{"Identity", "lives in Oslo", "unknown"}}},
        {"numbered heading naming a category", "2. Projects\n- pimu", {{"Projects", "pimu", "unknown"}}},
        {"plain category word", "career\n- pilot", {{"Career", "pilot", "unknown"}}},
        {"plain word with colon is prose", "Work:\n- x", {{"Notes", "x", "unknown"}}},
        {"dated line", "## Identity\n[2024-05-01] - Name is Ada", {{"Identity", "Name is Ada", "2024-05-01"}}},
        {"dated bullet with em dash", "- [2024-05-01] \u2014 likes tea", {{"Notes", "likes tea", "2024-05-01"}}},
        {"one-digit month", "- [2024-5-01] - short date", {{"Notes", "short date", "unknown"}}},
        {"word in brackets", "- [unknown] - no date", {{"Notes", "no date", "unknown"}}},
        {"checkbox mark", "- [x] done thing", {{"Notes", "done thing", "unknown"}}},
        {"bracket never closed", "- [half open", {{"Notes", "[half open", "unknown"}}},
        {"bullet character", "Preferences\n\u2022 dark themes", {{"Preferences", "dark themes", "unknown"}}},
        {"numbered line is not a list", "1. first thing\n2. second", {}},
        {"prose ignored", "Here is what I know about you.\n- fact", {{"Notes", "fact", "unknown"}}},
        {"fenced block parsed, fences skipped",
         "```\n## Career\n- pilot\n```\nAfter the block.",
         {{"Career", "pilot", "unknown"}}},
        {"two asterisks select notes", "# Career\n**\n- x", {{"Notes", "x", "unknown"}}},
        {"asterisk bullet of a category is a heading", "* Career\n- pilot", {{"Career", "pilot", "unknown"}}},
        {"dash bullet of a category is an entry", "- Career", {{"Notes", "Career", "unknown"}}},
        {"CR before LF dropped", "## Identity\r\n- Ada\r\n", {{"Identity", "Ada", "unknown"}}},
        {"empty marker line", "-\n* \n- []", {}},
        {"four words are not a heading", "Identity and career stuff\n- x", {{"Notes", "x", "unknown"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_import(c.text, "chatgpt");
        expect_rows(got, c.want);
        // The source is the caller's second argument, stamped on each entry; the row comparison
        // leaves it out.
        for (const auto& e : got)
            EXPECT_EQ(e.source, "chatgpt");
    }
}

// Each 'a' is one byte, so the byte size can stand for the character limit here.
TEST(MemoryImport, LongItemIsCut) {
    auto got = parse_import("- " + std::string(1500, 'a'), "import");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text.size(), max_text_chars);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// environment and no list carries over.
class MemoryCommands : public ::testing::Test {
protected:
    // The window must exist under the label that call() uses, and the handler must be set, before
    // a command can be answered.
    MemoryCommands() {
        env.shell.add_window("settings");
        env.shell.set_invoke_handler(commands::invoke_handler(env.app));
    }
    // Sends one command and waits at most 20 seconds. A late answer turns into an error reply with
    // a recognisable body, so a stuck command shows up as a failed comparison and not as a hung
    // run.
    Reply call(const std::string& command, const Json& args = Json::object()) {
        auto f = env.shell.invoke("settings", command, args.dump());
        if (f.wait_for(20s) != std::future_status::ready)
            return Reply::error("<no answer>");
        return f.get();
    }
    // Saves the list as given, without add_entry's trimming, de-duplication or cap.
    static void seed(const std::vector<Entry>& entries) { ASSERT_TRUE(save_memory(entries)); }

    test::AgentEnv env;
};

TEST_F(MemoryCommands, ListAnswersEntriesInStoredOrder) {
    seed({{"Career", "pilot", "2024-01-01", "you"}, {"Notes", "b", "unknown", "chatgpt"}});
    auto r = call("memory_list");
    // Compared as raw text, so the key order and the compact form are part of what is checked.
    EXPECT_EQ(r.body, R"([{"category":"Career","text":"pilot","date":"2024-01-01","source":"you"},)"
                      R"({"category":"Notes","text":"b","date":"unknown","source":"chatgpt"}])");
}

TEST_F(MemoryCommands, RememberCutsAndRefusesBlanks) {
    // Trimming comes before the cut: 800 letters between blanks end as exactly 600 letters, with
    // no leading space using up part of the limit.
    auto r = call("memory_remember", {{"text", "  " + std::string(800, 'x') + " "}});
    ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
    auto stored = load_memory();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, std::string(600, 'x'));
    EXPECT_EQ(stored[0].category, "Notes");
    // The answer is a JSON string, so the expected text needs the same quoting.
    EXPECT_EQ(r.body, Json("Remembered: " + std::string(600, 'x')).dump());

    auto blank = call("memory_remember", {{"text", " \t "}});
    EXPECT_EQ(blank.kind, Reply::Kind::Error);
    EXPECT_EQ(blank.body, "Nothing to remember.");
}

// Indexes count from zero: removing 1 from a, b, c leaves a and c.
TEST_F(MemoryCommands, DeleteByIndexAndOutOfRange) {
    seed({{"Notes", "a", "d", "you"}, {"Notes", "b", "d", "you"}, {"Notes", "c", "d", "you"}});
    EXPECT_EQ(call("memory_delete", {{"index", 1}}).body, "null");
    expect_rows(load_memory(), {{"Notes", "a", "d"}, {"Notes", "c", "d"}});

    // An index equal to the count removes nothing but still rewrites the file.
    std::filesystem::remove(memory_path());
    seed({{"Notes", "a", "d", "you"}});
    auto before = std::filesystem::last_write_time(memory_path());
    // Setting the file's time back an hour makes a rewrite visible even where the file system's
    // clock is coarse.
    std::filesystem::last_write_time(memory_path(), before - 1h);
    EXPECT_EQ(call("memory_delete", {{"index", 1}}).body, "null");
    EXPECT_GT(std::filesystem::last_write_time(memory_path()), before - 1h);
    EXPECT_EQ(load_memory().size(), 1u);

    // A negative index is refused as an error, unlike one past the end, which answers null.
    EXPECT_EQ(call("memory_delete", {{"index", -1}}).kind, Reply::Kind::Error);
    EXPECT_EQ(load_memory().size(), 1u);
}

TEST_F(MemoryCommands, ClearWritesEmptyList) {
    seed({{"Notes", "a", "d", "you"}});
    EXPECT_EQ(call("memory_clear").body, "null");
    // Clearing leaves a file holding an empty array; it does not delete the file.
    EXPECT_EQ(test::read_text(memory_path()), "[]");
}

TEST_F(MemoryCommands, ExportImportsBackWhole) {
    std::vector<Entry> original = {
        {"Identity", "Name is Ada", "2023-02-01", "you"},    {"Career", "pilot", "2024-01-01", "you"},
        {"Notes", "likes tea", "unknown", "chatgpt"},        {"Instructions", "be brief", "2022-01-01", "you"},
        {"Preferences", "dark themes", "2024-03-03", "you"}, {"Projects", "pimu: an assistant", "2025-01-01", "you"},
    };
    seed(original);
    auto exported = call("memory_export");
    ASSERT_EQ(exported.kind, Reply::Kind::Json);
    // The reply body is a JSON string, so it is parsed to turn the escaped line breaks back into
    // real ones before being imported.
    std::string markdown = Json::parse(exported.body).get<std::string>();
    EXPECT_EQ(call("memory_clear").body, "null");
    EXPECT_EQ(call("memory_export").body, "\"\"");

    auto preview = call("memory_import_preview", {{"text", markdown}, {"source", "import"}});
    EXPECT_EQ(Json::parse(preview.body).size(), original.size());
    EXPECT_EQ(load_memory().size(), 0u);  // the preview saves nothing

    EXPECT_EQ(call("memory_import", {{"text", markdown}, {"source", "import"}}).body, "6");
    auto back = load_memory();
    ASSERT_EQ(back.size(), original.size());
    for (const auto& want : original) {
        // Looked up by text, so the test does not require the stored order to survive the round
        // trip.
        auto it = std::find_if(back.begin(), back.end(), [&](const Entry& e) { return e.text == want.text; });
        ASSERT_NE(it, back.end()) << want.text;
        EXPECT_EQ(it->category, want.category);
        EXPECT_EQ(it->date, want.date);
        // The original source is not carried through the Markdown: entries from "you" and
        // "chatgpt" alike come back as "import".
        EXPECT_EQ(it->source, "import");
    }
    // Everything is stored already: the second import adds nothing.
    EXPECT_EQ(call("memory_import", {{"text", markdown}, {"source", "import"}}).body, "0");
    EXPECT_EQ(load_memory().size(), original.size());
}

TEST_F(MemoryCommands, ImportSkipsStoredTextsIgnoringCase) {
    seed({{"Notes", "Likes Tea", "d", "you"}});
    auto r = call("memory_import", {{"text", "- likes tea\n- new one\n- new one"}, {"source", "claude"}});
    // The set of stored texts is built once: the repeated line replaces its copy and counts again.
    EXPECT_EQ(r.body, "2");
    // The stored entry wins over the imported line, keeping its spelling and its date "d".
    expect_rows(load_memory(), {{"Notes", "Likes Tea", "d"}, {"Notes", "new one", "unknown"}});
}

TEST_F(MemoryCommands, SaveFailureIsTheError) {
    // The data folder is a file: nothing can be saved there.
    std::filesystem::remove_all(env.home.data());
    // The folder has to be removed first so that a plain file can take its name.
    test::write_text(env.home.data(), "not a folder");
    auto r = call("memory_import", {{"text", "- x"}, {"source", "import"}});
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_FALSE(r.body.empty());
    // Clearing is also a save, so it fails in the same way.
    EXPECT_EQ(call("memory_clear").kind, Reply::Kind::Error);
}

}  // namespace
}  // namespace pimu::agent::memory
