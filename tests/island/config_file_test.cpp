/*
 * Checks the cautious editing of configuration files, from reading and comparing text to replacing
 * files on disk. A plan pairs a path with a function that turns the current contents, or none,
 * into before and after text. preview_diff runs plans without changing the files and returns a
 * diff and a fingerprint; write_checked takes the plans again with that fingerprint and refuses
 * when the contents no longer match. Tests that touch the disk work in a TempHome. Some also
 * change state of the whole process, such as the language or the file size limit, and must put it
 * back.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "island/config_file.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace cf = pimu::config_file;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;
using Json = cf::Json;

namespace {

// A plan that sets "k": 1 in a JSON file, the way the hook editors work.
cf::Plan json_plan(const fs::path& path) {
    // The label is captured as its own string because the function runs after json_plan has
    // returned.
    return {
        path,
        [label = path.string()](const std::optional<std::string>& contents) -> std::expected<cf::Edited, std::string> {
            // A missing or empty file reads as an empty object, so the edit below also works for a
            // file yet to be created.
            auto object = cf::read_json_object(contents, label);
            if (!object)
                return std::unexpected(object.error());
            // The edit goes into a copy because the untouched object is still needed for the
            // before side.
            Json next = *object;
            next["k"] = 1;
            // Before is the parsed object printed again, not the raw bytes, so a difference in
            // spacing alone never shows in the diff. For a missing file it is empty, which makes
            // each line an addition; an existing empty file gives "{}" instead.
            return cf::Edited{contents ? cf::pretty(*object) : "", cf::pretty(next) + "\n"};
        }};
}

// A plan that writes fixed contents, or removes the file when `after` is none.
cf::Plan text_plan(const fs::path& path, std::optional<std::string> after) {
    // Contents are never parsed here, so this plan suits files that aren't JSON. An `after` of
    // none travels on unchanged and asks for removal, while an empty string would ask for an empty
    // file.
    return {path, [after](const std::optional<std::string>& contents) -> std::expected<cf::Edited, std::string> {
                return cf::Edited{contents.value_or(""), after};
            }};
}

// Follows symbolic links, so for a link it gives the target's mode. The mask keeps the nine
// permission bits and drops the file type.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Stands for the stamp 20260314-091502 in backup names, so that tests can spell those names out.
const cf::Clock fixed_clock = [] { return pimu::LocalTime{2026, 3, 14, 9, 15, 2}; };

// Both ends are included, and each line ends in a line feed: 2 to 4 gives "2\n3\n4\n".
std::string numbered_lines(int from, int to) {
    std::string text;
    for (int k = from; k <= to; ++k)
        text += std::to_string(k) + "\n";
    return text;
}

}  // namespace

TEST(ConfigFileTest, FingerprintIsFnv1a64InSixteenHexDigits) {
    struct Case {
        std::optional<std::string> contents;
        std::string expected;
    };
    // An empty file must not look like a missing one: it hashes to the FNV-1a starting value,
    // while no file gives the word "none".
    const Case cases[] = {
        {std::nullopt, "none"},
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"foobar", "85944171f73967e8"},
        {std::string("\0\xff", 2), cf::fingerprint(std::string("\0\xff", 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(cf::fingerprint(c.contents), c.expected);
    }
    // The explicit length 2 keeps the zero byte; built from the literal alone, the string would
    // end before it and be empty.
    EXPECT_EQ(cf::fingerprint(std::string("\0\xff", 2)).size(), 16u);
}

TEST(ConfigFileTest, ReadsJsonObjectsAndNamesTheFileInRefusals) {
    struct Case {
        std::string name;
        std::optional<std::string> contents;
        std::string expected;  // the object's compact text, or the whole message
    };
    const std::string invalid_tail = "). Fix or move it, then try again — Pimu won't overwrite it.";
    // "invalid" marks cases whose message holds the parser's own words, so only its start, its end
    // and the mention of a line are checked. The blanks case includes a form feed, which JSON does
    // not count as whitespace, so blank files have to be recognised apart from the parsing. The
    // case with b before a requires that members keep the file's order.
    const Case cases[] = {
        {"missing", std::nullopt, "{}"},
        {"empty", "", "{}"},
        {"bom and blanks", "\xEF\xBB\xBF \t\r\n\f\n", "{}"},
        {"bom then object keeps order", "\xEF\xBB\xBF{\"b\": 1, \"a\": {\"z\": 2, \"y\": 3}}",
         R"({"b":1,"a":{"z":2,"y":3}})"},
        {"list", "[1, 2]", "a.json isn't a JSON object — Pimu won't touch it."},
        {"string", "\"x\"", "a.json isn't a JSON object — Pimu won't touch it."},
        {"trailing comma", "{\"a\": 1,}", "invalid"},
        {"comments", "// my settings\n{\"a\": 1}", "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = cf::read_json_object(c.contents, "a.json");
        if (c.expected == "invalid") {
            ASSERT_FALSE(object);
            EXPECT_TRUE(object.error().starts_with("a.json isn't valid JSON (")) << object.error();
            EXPECT_TRUE(object.error().ends_with(invalid_tail)) << object.error();
            EXPECT_NE(object.error().find("line"), std::string::npos) << object.error();
        } else if (c.expected.starts_with("{")) {
            ASSERT_TRUE(object) << object.error();
            EXPECT_EQ(object->dump(), c.expected);
        } else {
            ASSERT_FALSE(object);
            EXPECT_EQ(object.error(), c.expected);
        }
    }
}

TEST(ConfigFileTest, LineDiffMatchesTheWalkOverTheCommonSubsequenceTable) {
    struct Case {
        std::string name, before, after, expected;
    };
    const Case cases[] = {
        {"same", "a\nb\n", "a\nb\n", "No change."},
        {"both empty", "", "", "No change."},
        {"final line feeds of after ignored", "a", "a\n\n\n", "No change."},
        {"new file", "", "a\nb\n", "+ a\n+ b\n"},
        {"tie shows the removal first", "a", "b", "- a\n+ b\n"},
        {"moved line", "a\nb\nc", "b\nc\na", "- a\n  b\n  c\n+ a\n"},
        {"windows line endings", "a\r\nb\r\n", "a\nc\n", "  a\n- b\n+ c\n"},
        {"carriage return alone stays", "a\r", "a", "- a\r\n+ a\n"},
        {"blank lines count", "a\n\nb\n", "a\nb\n", "  a\n- \n  b\n"},
        {"far-apart changes", numbered_lines(1, 20), "x\n" + numbered_lines(2, 19) + "y\n",
         "- 1\n+ x\n  2\n  3\n  4\n  \u2026\n  17\n  18\n  19\n- 20\n+ y\n"},
        {"runs at both ends", numbered_lines(1, 20), numbered_lines(1, 9) + "X\n" + numbered_lines(11, 20),
         "  \u2026\n  7\n  8\n  9\n- 10\n+ X\n  11\n  12\n  13\n  \u2026\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto diff = cf::line_diff(c.before, c.after, "f");
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(*diff, c.expected);
    }
}

TEST(ConfigFileTest, LineDiffRefusesTablesBeyondTheLimitButNotLongSharedStarts) {
    // Two thousand shared lines, then a change: the shared start never enters the table.
    std::string shared = numbered_lines(1, 200000);
    // Only the last line differs, so one line against one line is left once the shared start is
    // set aside. A table over all 200001 lines on both sides would be far beyond what the next
    // case is refused for.
    auto diff = cf::line_diff(shared + "old\n", shared + "new\n", "big.json");
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(*diff, "  \u2026\n  199998\n  199999\n  200000\n- old\n+ new\n");

    // 5000 x 5000 lines that all differ would need 25 M counts.
    std::string before, after;
    for (int k = 0; k < 5000; ++k) {
        before += "b" + std::to_string(k) + "\n";
        after += "a" + std::to_string(k) + "\n";
    }
    // The b and a prefixes make every line differ, so there is no shared start or end to set aside
    // and the full table would be needed.
    auto refused = cf::line_diff(before, after, "/h/big.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "/h/big.json is too large to compare — Pimu won't touch it.");
}

TEST(ConfigFileTest, PreviewOfMissingExistingAndRemovedFiles) {
    TempHome home;
    const fs::path a = home.path() / "conf/a.json", b = home.path() / "conf/b.txt";

    // A missing file: all additions, no backup, fingerprint "none".
    auto first = cf::preview_diff({json_plan(a)}, fixed_clock);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->diff, "+ {\n+   \"k\": 1\n+ }\n");
    EXPECT_EQ(first->backups, "");
    EXPECT_EQ(first->paths, a.string());
    EXPECT_EQ(first->fingerprint, "none");

    // Two plans: headers, joined paths, backups only for files that exist, fingerprints joined.
    write_text(a, "{\"k\": 1}");
    write_text(b, "one\ntwo\n");
    // The first file already has "k": 1, so its edit changes nothing once both sides are printed
    // alike, even though its bytes lack the layout that pretty gives.
    auto both = cf::preview_diff({json_plan(a), text_plan(b, std::nullopt)}, fixed_clock);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->diff, "\u2500\u2500 " + a.string() + "\nNo change.\n\u2500\u2500 " + b.string() +
                              "\nThe file is removed.\n- one\n- two\n");
    // The unchanged file is listed too, because an apply backs up and rewrites it all the same.
    EXPECT_EQ(both->backups, a.string() + ".bak-20260314-091502\n" + b.string() + ".bak-20260314-091502");
    EXPECT_EQ(both->paths, a.string() + "\n" + b.string());
    // The pieces are hashes of the raw bytes, in plan order and joined by a colon, not of the
    // printed form used for the diff.
    EXPECT_EQ(both->fingerprint,
              cf::fingerprint(std::string("{\"k\": 1}")) + ":" + cf::fingerprint(std::string("one\ntwo\n")));

    // Removing a file that is not there.
    auto gone = cf::preview_diff({text_plan(home.path() / "nothing", std::nullopt)}, fixed_clock);
    ASSERT_TRUE(gone);
    // With a single plan there is no path header above the text.
    EXPECT_EQ(gone->diff, "No change.");
    EXPECT_EQ(gone->fingerprint, "none");

    // The second argument names the member that holds the paths; the other member names are fixed.
    auto answer = cf::preview_answer(*first, "path");
    EXPECT_EQ(answer.dump(),
              R"({"diff":"+ {\n+   \"k\": 1\n+ }\n","backup":"","path":")" + a.string() + R"(","fingerprint":"none"})");
}

// The backup the preview names is the one the apply writes, whatever second the apply runs in,
// while the file is as the preview saw it.
TEST(ConfigFileTest, ApplyWritesTheBackupThePreviewNamed) {
    TempHome home;
    const fs::path a = home.path() / "a.json";
    write_text(a, "{\"user\": true}");
    // Seven seconds after fixed_clock, so the stamp in a backup name tells whether the preview or
    // the apply chose it.
    const cf::Clock later = [] { return pimu::LocalTime{2026, 3, 14, 9, 15, 9}; };

    auto preview = cf::preview_diff({json_plan(a)}, fixed_clock);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->backups, (home.path() / "a.json.bak-20260314-091502").string());
    auto written = cf::write_checked({json_plan(a)}, preview->fingerprint, later);
    ASSERT_TRUE(written) << written.error();
    // write_checked gets no backup name and its clock says 09:15:09, yet the file ends in 091502.
    // The name must therefore be remembered between the preview and the apply, outside their
    // arguments.
    EXPECT_EQ((*written)[0].string(), preview->backups);

    // Once taken, or for a file changed since its preview, the apply's own time names it.
    auto again = cf::write_checked({json_plan(a)}, cf::fingerprint(read_text(a)), later);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)[0], home.path() / "a.json.bak-20260314-091509");
    ASSERT_TRUE(cf::preview_diff({json_plan(a)}, fixed_clock));
    // Changing the file after the second preview makes that preview's name void. The apply falls
    // back to its own stamp, 091509, which the previous apply has used, hence the suffix -1.
    write_text(a, "{\"user\": false}");
    auto changed = cf::write_checked({json_plan(a)}, cf::fingerprint(read_text(a)), later);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ((*changed)[0], home.path() / "a.json.bak-20260314-091509-1");
}

TEST(ConfigFileTest, ApplyBacksUpEveryExistingFileAndNumbersBackupsWithinOneSecond) {
    TempHome home;
    const fs::path a = home.path() / "a.json";
    write_text(a, "{\"user\": true}");
    ::chmod(a.c_str(), 0640);

    // The mode was set with chmod, so the umask has no say in it, and both the backup and the
    // rewritten file must carry it over.
    auto one = cf::write_checked({json_plan(a)}, cf::fingerprint(read_text(a)), fixed_clock);
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], home.path() / "a.json.bak-20260314-091502");
    EXPECT_EQ(read_text((*one)[0]), "{\"user\": true}");
    EXPECT_EQ(mode_of((*one)[0]), 0640u);
    EXPECT_EQ(read_text(a), "{\n  \"user\": true,\n  \"k\": 1\n}\n");
    EXPECT_EQ(mode_of(a), 0640u);

    // An unchanged file is still backed up and rewritten.
    auto two = cf::write_checked({json_plan(a)}, cf::fingerprint(read_text(a)), fixed_clock);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ((*two)[0], home.path() / "a.json.bak-20260314-091502-1");

    // Every name of that second taken: nothing is written.
    for (int k = 2; k < 100; ++k)
        write_text(cf::backup_name(a, "20260314-091502", k), "");
    // The two applies took the plain name and -1, and the loop filled 2 to 99, so all 100 names of
    // that second are gone. The backup comes before the write, so its failure must leave the file
    // untouched.
    const std::string before = read_text(a);
    auto full = cf::write_checked({json_plan(a)}, cf::fingerprint(before), fixed_clock);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Backup of " + a.string() + " failed, nothing was written: too many backups this second");
    EXPECT_EQ(read_text(a), before);
    // Temporary files carry ".nimbar-" in their names; none may remain after success or failure.
    for (auto& name : names_in(home.path()))
        EXPECT_EQ(name.find(".nimbar-"), std::string::npos) << name;
}

TEST(ConfigFileTest, ApplyRefusesStaleFingerprintsAndLeavesEveryByte) {
    TempHome home;
    const fs::path a = home.path() / "a.json", b = home.path() / "b.json";
    const std::string a_bytes = "{\"a\": 1}\n", b_bytes = "{\"b\": 2}\n";
    write_text(a, a_bytes);
    write_text(b, b_bytes);
    auto preview = cf::preview_diff({json_plan(a), json_plan(b)});
    ASSERT_TRUE(preview);

    struct Case {
        std::string name;
        std::function<void()> change;
        std::string fingerprint;
        std::string expected;
    };
    const std::string stale = "The preview is out of date. Nothing was written — review the new diff.";
    // Order matters: the last case really edits b.json and nothing restores it, so a case added
    // after it would start from the changed file. The added colon in the second case makes a
    // third, empty piece for two plans.
    const Case cases[] = {
        {"one piece for two files", [] {}, cf::fingerprint(a_bytes), stale},
        {"three pieces", [] {}, preview->fingerprint + ":", stale},
        {"second file edited meanwhile", [&] { write_text(b, "{\"b\": 3}\n"); }, preview->fingerprint,
         b.string() + " changed since the preview. Nothing was written — review the new diff."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        auto result = cf::write_checked({json_plan(a), json_plan(b)}, c.fingerprint);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // The first file still matches its own piece in the last case, yet it stays unwritten: all
        // fingerprints have to match before any file is replaced.
        EXPECT_EQ(read_text(a), a_bytes);
        // A refusal comes before the backups too, so the folder holds just the two files.
        EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"a.json", "b.json"}));
    }

    // A file that appeared after a preview that saw none.
    const fs::path c = home.path() / "c.json";
    auto none = cf::preview_diff({json_plan(c)});
    // "none" is a claim that there is no file, so even a file holding just an empty object counts
    // as a change.
    ASSERT_EQ(none->fingerprint, "none");
    write_text(c, "{}");
    auto appeared = cf::write_checked({json_plan(c)}, none->fingerprint);
    ASSERT_FALSE(appeared);
    EXPECT_EQ(appeared.error(), c.string() + " changed since the preview. Nothing was written — review the new diff.");
    EXPECT_EQ(read_text(c), "{}");
}

// The safe editor speaks the user's language: with French chosen, its refusals and its preview
// come from the string catalog.
TEST(ConfigFileTest, MessagesFollowTheLanguageSetting) {
    // The guard below uses &home merely as a pointer that isn't null, since unique_ptr skips its
    // deleter for null. It also runs when an ASSERT leaves the test early.
    TempHome home;
    const fs::path a = home.path() / "a.json";
    write_text(a, "{\"a\": 1}\n");
    (void)pimu::i18n::set_requested_language("fr");
    // The language is the process's own: the cases after this one run in English again.
    const std::unique_ptr<void, void (*)(void*)> back_to_english{
        &home, [](void*) { (void)pimu::i18n::set_requested_language("en"); }};

    auto nothing = cf::preview_diff({text_plan(home.path() / "none.json", std::nullopt)});
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(nothing->diff, "Aucun changement.");
    auto preview = cf::preview_diff({json_plan(a)});
    ASSERT_TRUE(preview);
    write_text(a, "{\"a\": 2}\n");
    auto changed = cf::write_checked({json_plan(a)}, preview->fingerprint);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), a.string() + " a changé depuis l’aperçu. Rien n’a été écrit — relisez le nouveau diff.");
    // The file still differs from its preview here, yet the message is the general one: a wrong
    // number of pieces is reported ahead of changed contents.
    auto stale = cf::write_checked({json_plan(a)}, preview->fingerprint + ":");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "L’aperçu n’est plus à jour. Rien n’a été écrit — relisez le nouveau diff.");
}

TEST(ConfigFileTest, BadFilesAreRefusedWithTheirMessageAndLeftAsTheyWere) {
    TempHome home;
    const fs::path dir = home.path() / "cfg";
    fs::create_directories(dir);
    struct Case {
        std::string name;
        std::function<fs::path()> make;  // creates the bad file, answers the plan's path
        std::string expected;            // with {path} for the path
    };
    // A dangling link is refused rather than treated as a missing file to create. The pipe has no
    // writer, so a plain blocking open for reading would hang instead of giving an error. The
    // large file is valid JSON of max_file_bytes plus nine bytes, so size is the sole reason to
    // refuse it.
    const Case cases[] = {
        {"not JSON",
         [&] {
             write_text(dir / "a.json", "theme = dark\n");
             return dir / "a.json";
         },
         "{path} isn't valid JSON"},
        {"comments",
         [&] {
             write_text(dir / "b.json", "{\n  // mine\n  \"a\": 1\n}\n");
             return dir / "b.json";
         },
         "{path} isn't valid JSON"},
        {"array",
         [&] {
             write_text(dir / "c.json", "[]");
             return dir / "c.json";
         },
         "{path} isn't a JSON object — Pimu won't touch it."},
        {"a directory",
         [&] {
             fs::create_directories(dir / "d.json");
             return dir / "d.json";
         },
         "Can't read {path}: Is a directory"},
        {"dangling link",
         [&] {
             fs::create_symlink(dir / "gone.json", dir / "e.json");
             return dir / "e.json";
         },
         "Can't read {path}: No such file or directory"},
        {"a pipe",
         [&] {
             ::mkfifo((dir / "f.json").c_str(), 0600);
             return dir / "f.json";
         },
         "Can't read {path}: not a regular file"},
        {"folder that is a file",
         [&] {
             write_text(dir / "g", "x");
             return dir / "g" / "settings.json";
         },
         "Can't read {path}: Not a directory"},
        {"too large",
         [&] {
             write_text(dir / "h.json", "{\"a\": \"" + std::string(cf::max_file_bytes, 'x') + "\"}");
             return dir / "h.json";
         },
         "{path} is larger than 8 MB — Pimu won't touch it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make();
        std::string expected = c.expected;
        // 6 is the length of "{path}". Each expected text must contain it, or replace throws
        // because find gave npos.
        expected.replace(expected.find("{path}"), 6, path.string());
        // Records the bytes of regular files and just the mode of anything else. lstat looks at a
        // link itself, so the dangling one can be recorded, and the pipe is never opened, which
        // could block. The folder keeps the files of earlier cases, so those are compared as well.
        auto snapshot = [&] {
            std::vector<std::pair<std::string, std::string>> files;
            for (auto& e : fs::recursive_directory_iterator(dir)) {
                struct stat st {};
                ::lstat(e.path().c_str(), &st);
                files.emplace_back(e.path().string(),
                                   S_ISREG(st.st_mode) ? read_text(e.path()) : std::to_string(st.st_mode));
            }
            std::sort(files.begin(), files.end());
            return files;
        };
        const auto before = snapshot();
        auto preview = cf::preview_diff({json_plan(path)});
        ASSERT_FALSE(preview);
        EXPECT_TRUE(preview.error().starts_with(expected)) << preview.error();
        // The fingerprint the preview would have shown: only the content check stands in the way.
        const std::string seen = fs::is_regular_file(path) ? cf::fingerprint(read_text(path)) : "none";
        // Apply must repeat the preview's refusal on its own, since a caller could arrive with a
        // matching fingerprint and no successful preview.
        auto apply = cf::write_checked({json_plan(path)}, seen);
        ASSERT_FALSE(apply);
        EXPECT_TRUE(apply.error().starts_with(expected)) << apply.error();
        EXPECT_EQ(snapshot(), before);
    }
}

TEST(ConfigFileTest, ByteOrderMarkIsReadAndTheBackupKeepsTheOriginalBytes) {
    TempHome home;
    const fs::path a = home.path() / "a.json";
    const std::string original = "\xEF\xBB\xBF{\r\n  \"theme\": \"dark\"\r\n}\r\n";
    write_text(a, original);
    auto preview = cf::preview_diff({json_plan(a)});
    ASSERT_TRUE(preview) << preview.error();
    // The byte order mark and the Windows line endings don't appear because both sides are printed
    // from the parsed object. The theme line shows as changed since it gains a comma.
    EXPECT_EQ(preview->diff, "  {\n-   \"theme\": \"dark\"\n+   \"theme\": \"dark\",\n+   \"k\": 1\n  }\n");
    auto backups = cf::write_checked({json_plan(a)}, preview->fingerprint);
    ASSERT_TRUE(backups) << backups.error();
    // The backup is a copy of the raw bytes, mark and carriage returns included, whereas the
    // rewritten file below has neither.
    EXPECT_EQ(read_text(backups->at(0)), original);
    EXPECT_EQ(read_text(a), "{\n  \"theme\": \"dark\",\n  \"k\": 1\n}\n");
}

TEST(ConfigFileTest, SymbolicLinksStayLinksAndTheirTargetsKeepTheirMode) {
    TempHome home;
    const fs::path dotfiles = home.path() / "dotfiles", link = home.path() / ".tool/settings.json";
    write_text(dotfiles / "settings.json", "{}");
    ::chmod((dotfiles / "settings.json").c_str(), 0604);
    fs::create_directories(link.parent_path());
    // The relative target is resolved from the link's own folder, .tool, so the edit must not
    // resolve it from the working folder.
    fs::create_symlink("../dotfiles/settings.json", link);

    auto backups = cf::write_checked({json_plan(link)}, cf::fingerprint(std::string("{}")), fixed_clock);
    ASSERT_TRUE(backups) << backups.error();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../dotfiles/settings.json");
    EXPECT_EQ(read_text(dotfiles / "settings.json"), "{\n  \"k\": 1\n}\n");
    EXPECT_EQ(mode_of(dotfiles / "settings.json"), 0604u);
    // The backup lies beside the link, under the link's name, not beside the target; the listing
    // of dotfiles below confirms that nothing was added there.
    EXPECT_EQ(backups->at(0), link.parent_path() / "settings.json.bak-20260314-091502");
    EXPECT_EQ(names_in(dotfiles), (std::vector<std::string>{"settings.json"}));

    // Removal deletes the target and leaves the link dangling.
    auto removed = cf::write_checked({text_plan(link, std::nullopt)}, cf::fingerprint(read_text(link)));
    // The link now dangles, so a further plan for this path would be refused as unreadable, as in
    // the dangling link case above.
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dotfiles / "settings.json"));

    // Removing a file that does not exist changes nothing.
    auto nothing = cf::write_checked({text_plan(home.path() / "none.json", std::nullopt)}, "none");
    ASSERT_TRUE(nothing);
    // With no file there is nothing to back up, so success comes with an empty list.
    EXPECT_TRUE(nothing->empty());
    EXPECT_FALSE(fs::exists(home.path() / "none.json"));
}

TEST(ConfigFileTest, TemporaryFileIsCreatedAnewNeverThroughALinkLeftAtItsName) {
    TempHome home;
    const fs::path a = home.path() / "hooks.json", victim = home.path() / "victim";
    write_text(victim, "precious");
    // Rebuilds the temporary name the writer uses: the file's name, ".nimbar-" and the process id.
    // The id is the test's own because write_checked runs in this process.
    const fs::path temp = home.path() / ("hooks.json.nimbar-" + std::to_string(::getpid()));
    fs::create_symlink(victim, temp);

    auto result = cf::write_checked({text_plan(a, "new\n")}, "none");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(a), "new\n");
    EXPECT_EQ(read_text(victim), "precious");
    // symlink_status examines the link itself; a plain exists would follow it to the victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    // A new file has no earlier mode to keep, so it is readable and writable by its owner alone.
    EXPECT_EQ(mode_of(a), 0600u);

    // New folders are made for a new file.
    auto deep = cf::write_checked({text_plan(home.path() / "x/y/z.json", "z\n")}, "none");
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(read_text(home.path() / "x/y/z.json"), "z\n");
}

TEST(ConfigFileTest, AFailedWriteLeavesTheFileAndNoTemporaryFileBehind) {
    TempHome home;
    const fs::path a = home.path() / "a.json";
    write_text(a, "small\n");
    const std::string big(64 * 1024, 'x');

    // The system refuses files past 16 KiB while the limit holds.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
    // with an error that the editor can report.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
    // special rights.
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The six-byte backup fits under the limit and succeeds, so the failure falls on the 64 KiB
    // write itself.
    auto result = cf::write_checked({text_plan(a, big)}, cf::fingerprint(std::string("small\n")), fixed_clock);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    // Checked after the limit and the handler are restored, because a failing ASSERT returns at
    // once and would leave both in force for later tests.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Write to " + a.string() + " failed: File too large");
    EXPECT_EQ(read_text(a), "small\n");
    // The backup made before the failed write stays; the temporary file does not.
    EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"a.json", "a.json.bak-20260314-091502"}));
}

TEST(ConfigFileTest, RemovingAMemberMovesTheLastMemberIntoItsPlace) {
    struct Case {
        std::string name, object, key, expected;
    };
    // The gap is filled by the last member instead of closing up: removing b from a, b, c, d gives
    // a, d, c. Removing the last member, or a key that is absent, moves nothing.
    const Case cases[] = {
        {"first", R"({"a":1,"b":2,"c":3})", "a", R"({"c":3,"b":2})"},
        {"middle", R"({"a":1,"b":2,"c":3,"d":4})", "b", R"({"a":1,"d":4,"c":3})"},
        {"last", R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})"},
        {"only", R"({"a":1})", "a", R"({})"},
        {"absent", R"({"a":1,"b":2})", "x", R"({"a":1,"b":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json object = Json::parse(c.object);
        cf::remove_member_moving_last(object, c.key);
        EXPECT_EQ(object.dump(), c.expected);
    }
}

TEST(ConfigFileTest, PrettyJsonKeepsOrderAndWritesNonAsciiAsItIs) {
    Json value = Json::parse(R"({"z":{"é":"✓ — ok","list":[1,{"a":[]}],"empty":{}},"a":null})");
    // Empty lists and objects stay on one line, and there is no final line feed; json_plan adds
    // that itself.
    EXPECT_EQ(cf::pretty(value),
              "{\n  \"z\": {\n    \"é\": \"✓ — ok\",\n    \"list\": [\n      1,\n      {\n        \"a\": []\n      }\n"
              "    ],\n    \"empty\": {}\n  },\n  \"a\": null\n}");
}
