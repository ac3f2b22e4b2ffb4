/*
 * Checks how hooks and the status line are put into, and taken out of, the Claude settings file. A
 * change takes two steps: a preview yields a diff and a fingerprint, and the apply takes that
 * fingerprint, writes the file and reports the choice through a callback. The helpers chain both
 * steps and stop at the first error; the refusal tests call the apply directly. Each test creates
 * its TempHome before it asks for a path, and then compares the files on disk, the returned text
 * and the recorded choices.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/config_file.hpp"
#include "island/hooks.hpp"
#include "support/golden.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace cf = pimu::config_file;
namespace hooks = pimu::hooks;
using pimu::test::as_golden;
using pimu::test::expect_golden;
using pimu::test::read_fixture;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::use_golden_data_home;
using pimu::test::write_text;
using Json = hooks::Json;

namespace {

// Collects the choices that the apply calls report, in order, so a test can also show that a
// refused change reported none.
struct Recorder {
    std::vector<std::pair<std::string, bool>> keys;
    hooks::RecordChoice record() {
        // The callback holds a pointer to this Recorder, which must therefore outlive it. Sets are
        // appended, so the choices of several applies build up in one list.
        return [this](const std::vector<std::pair<std::string, bool>>& set) {
            keys.insert(keys.end(), set.begin(), set.end());
        };
    }
};

// Preview, then apply what the preview showed; answers the apply's text or its error.
std::expected<std::string, std::string> install_hooks(bool install, Recorder& recorder) {
    auto preview = hooks::hooks_preview(install);
    if (!preview)
        return std::unexpected(preview.error());
    // The fingerprint passes from the preview to the apply, so both steps speak of the same file
    // contents.
    auto applied = hooks::hooks_apply(install, (*preview)["fingerprint"].get<std::string>(), recorder.record());
    if (!applied)
        return std::unexpected(applied.error());
    return applied->get<std::string>();
}

// Same two steps for the status line; an error from either one is handed back and the second step
// is not tried after a failed first.
std::expected<std::string, std::string> set_status_line(bool install, Recorder& recorder) {
    auto preview = hooks::status_line_preview(install);
    if (!preview)
        return std::unexpected(preview.error());
    auto applied = hooks::status_line_apply(install, (*preview)["fingerprint"].get<std::string>(), recorder.record());
    if (!applied)
        return std::unexpected(applied.error());
    return applied->get<std::string>();
}

// Reads the file anew on each call, so it shows what was really written. Parsing throws on a
// missing or broken file, so call it only after a valid write.
Json settings_object() {
    return Json::parse(read_text(hooks::claude_settings_path()));
}

}  // namespace

TEST(HooksTest, QuotingAndRecognitionOfTheHookProgram) {
    TempHome home;
    use_golden_data_home(home);
    // The path has a blank and an apostrophe. For the shell, the quote closes after "it", an
    // escaped apostrophe follows and the quote opens again, which keeps the path one word.
    EXPECT_EQ(as_golden(home, hooks::hook_command("PreToolUse")),
              "'/opt/golden home/it'\\''s/Pimu/bin/pimu-hook' PreToolUse");
    EXPECT_EQ(as_golden(home, hooks::status_line_command()),
              "'/opt/golden home/it'\\''s/Pimu/bin/pimu-hook' --statusline");

    struct Case {
        std::string json;
        bool group, entry;
    };
    // One matching command is enough to make a group ours, even after a foreign one, and the older
    // program name counts too. The word "pimu" alone does not. A "hooks" that is no list, or a
    // command that is no string, answers false instead of throwing.
    const Case cases[] = {
        {R"({"hooks":[{"type":"command","command":"/x/pimu-hook Stop"}]})", true, false},
        {R"({"hooks":[{"command":"echo"},{"command":"/old/nimbar-hook Stop"}]})", true, false},
        {R"({"hooks":[{"command":"echo pimu"}]})", false, false},
        {R"({"hooks":{"command":"pimu-hook"}})", false, false},
        {R"({"hooks":[{"command":["pimu-hook"]}]})", false, false},
        {R"({"type":"command","command":"'/a b/pimu-hook' --statusline"})", false, true},
        {R"({"command":"~/statusline.sh"})", false, false},
        {R"("pimu-hook")", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(hooks::is_own_group(Json::parse(c.json)), c.group);
        EXPECT_EQ(hooks::is_own_hook_entry(Json::parse(c.json)), c.entry);
    }
}

// Install, install again, remove: byte-exact files for a missing, an empty, a typical and a
// crowded settings file, and one that holds only our old groups.
TEST(HooksTest, InstallAndRemoveMatchTheGoldenFiles) {
    const std::vector<std::string> cases = {"missing", "empty", "typical", "crowded", "ours-first"};
    for (const auto& name : cases) {
        SCOPED_TRACE(name);
        TempHome home;
        use_golden_data_home(home);
        const fs::path path = hooks::claude_settings_path();
        // No value stands for a missing file, which differs from a file holding an empty object:
        // only the latter has something to back up.
        std::optional<std::string> input;
        if (name == "empty")
            input = "{}\n";
        else if (name != "missing")
            input = read_fixture("agents/claude/" + name + ".json");
        if (input)
            write_text(path, *input);

        Recorder recorder;
        auto installed = install_hooks(true, recorder);
        ASSERT_TRUE(installed) << installed.error();
        // Every existing file is backed up byte for byte before it is replaced.
        if (input) {
            // The text returned by the apply is the path of the backup.
            EXPECT_EQ(read_text(*installed), *input);
        } else {
            // Nothing existed to back up, so the path is empty.
            EXPECT_EQ(*installed, "");
        }
        const std::string after_install = read_text(path);
        expect_golden("agents/claude/golden/" + name + ".install.json", as_golden(home, after_install));

        // A second install shows no change and writes the same bytes.
        auto again = hooks::hooks_preview(true);
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["diff"], "No change.");
        ASSERT_TRUE(install_hooks(true, recorder));
        EXPECT_EQ(read_text(path), after_install);

        auto removed = install_hooks(false, recorder);
        ASSERT_TRUE(removed) << removed.error();
        // The removal makes its own backup, which holds the file as the install left it.
        EXPECT_EQ(read_text(*removed), after_install);
        expect_golden("agents/claude/golden/" + name + ".remove.json", as_golden(home, read_text(path)));
        if (name == "typical") {  // nothing of ours before: removal gives the user's object back
            // Compared as parsed values, so the layout of the text may differ from the input.
            EXPECT_EQ(settings_object(), Json::parse(*input));
        }

        using Keys = std::vector<std::pair<std::string, bool>>;
        // Three applies give three entries: the second install is recorded although it changed
        // nothing in the file.
        EXPECT_EQ(recorder.keys, (Keys{{"hooksInstalled", true}, {"hooksInstalled", true}, {"hooksInstalled", false}}));
    }
}

TEST(HooksTest, InstallKeepsUserGroupsFirstAndReplacesGroupsThatRunTheOldHook) {
    TempHome home;
    // The second group mixes a user's command with the old hook. Groups are replaced whole, so
    // "lint" goes with it, while the "guard" group stays.
    write_text(hooks::claude_settings_path(), R"({"hooks": {"PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "guard"}]},
        {"hooks": [{"type": "command", "command": "lint"}, {"type": "command", "command": "/x/nimbar-hook PreToolUse"}]}
    ]}})");
    Recorder recorder;
    ASSERT_TRUE(install_hooks(true, recorder));
    const Json list = settings_object()["hooks"]["PreToolUse"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["matcher"], "Bash");
    // The whole text is compared, which also shows that our group carries no matcher.
    EXPECT_EQ(list[1].dump(), R"({"hooks":[{"type":"command","command":")" + hooks::hook_command("PreToolUse") +
                                  R"(","timeout":10}]})");
    const Json events = settings_object()["hooks"];
    std::vector<std::string> names;
    for (auto it = events.begin(); it != events.end(); ++it)
        names.push_back(it.key());
    // PreToolUse was in the file already; the other eleven events were added by the install, and
    // their order in the file is checked too.
    EXPECT_EQ(names, (std::vector<std::string>{"PreToolUse", "SessionStart", "SessionEnd", "UserPromptSubmit",
                                               "PostToolUse", "PostToolUseFailure", "PermissionRequest", "Notification",
                                               "Stop", "StopFailure", "SubagentStart", "SubagentStop"}));
    // Permission requests get 120 where PreToolUse above gets 10.
    EXPECT_EQ(events["PermissionRequest"][0]["hooks"][0]["timeout"], 120);
}

TEST(HooksTest, WrongKindsAreRefusedAndTheFileKeepsEveryByte) {
    struct Case {
        std::string name, contents, expected;
    };
    const Case cases[] = {
        {"hooks is a list", R"({"hooks": []})",
         R"(settings.json: "hooks" has an unexpected type — Pimu has not touched it.)"},
        {"an event is an object", R"({"hooks": {"PreToolUse": {"hooks": []}}})",
         R"(settings.json: "hooks"."PreToolUse" has an unexpected type — Pimu has not touched it.)"},
        {"not JSON", "{\"hooks\": {,}}", "settings.json isn't valid JSON"},
        {"not an object", "[]", "settings.json isn't a JSON object — Pimu won't touch it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_text(hooks::claude_settings_path(), c.contents);
        auto preview = hooks::hooks_preview(true);
        ASSERT_FALSE(preview);
        // Only the start is compared, as a message may go on with details, such as those of a
        // parse error.
        EXPECT_TRUE(preview.error().starts_with(c.expected)) << preview.error();
        Recorder recorder;
        // A failed preview gives no fingerprint, so it is computed from the contents. As it
        // matches the file, the refusal must come from the contents themselves.
        auto applied = hooks::hooks_apply(true, cf::fingerprint(c.contents), recorder.record());
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().starts_with(c.expected)) << applied.error();
        EXPECT_EQ(read_text(hooks::claude_settings_path()), c.contents);
        EXPECT_TRUE(recorder.keys.empty());
        // The settings file is the sole entry in its folder: a refusal leaves neither a backup nor
        // a temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(hooks::claude_settings_path().parent_path()), {}), 1);
    }
}

TEST(HooksTest, StatusLineKeepsTheUsersOwnAsideAndRestoresItExactly) {
    TempHome home;
    // The extra members and the non-ASCII letter would show any loss on the way to the file kept
    // aside and back.
    const std::string users = R"({"type": "command", "command": "~/bin/line.sh", "padding": 2, "note": "ü"})";
    write_text(hooks::claude_settings_path(), R"({"statusLine": )" + users + R"(, "model": "opus"})");
    Recorder recorder;

    auto installed = set_status_line(true, recorder);
    ASSERT_TRUE(installed) << installed.error();
    Json line = settings_object()["statusLine"];
    // Only the command changes; the user's padding and note are carried over into our line.
    EXPECT_EQ(line.dump(),
              R"({"type":"command","command":")" + hooks::status_line_command() + R"(","padding":2,"note":"ü"})");
    // What is kept aside is the user's object printed anew, not the bytes of the original text.
    EXPECT_EQ(read_text(hooks::previous_status_line_path()), cf::pretty(Json::parse(users)));
    struct stat st {};
    ASSERT_EQ(::stat(hooks::previous_status_line_path().c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Installing again keeps the file aside as it is (ours is not the user's).
    write_text(hooks::previous_status_line_path(), users);
    // The file aside now holds the compact text, which differs from the pretty form written
    // before, so a rewrite by this install would show.
    ASSERT_TRUE(set_status_line(true, recorder));
    EXPECT_EQ(read_text(hooks::previous_status_line_path()), users);

    // The removal previews and then writes the user's line back in place.
    auto preview = hooks::status_line_preview(false);
    ASSERT_TRUE(preview);
    EXPECT_NE((*preview)["diff"].get<std::string>().find("+     \"command\": \"~/bin/line.sh\","), std::string::npos)
        << (*preview)["diff"];
    ASSERT_TRUE(set_status_line(false, recorder));
    // The order of members counts here: the restored line stands before "model", where it was.
    EXPECT_EQ(settings_object().dump(), R"({"statusLine":)" + Json::parse(users).dump() + R"(,"model":"opus"})");
    EXPECT_FALSE(fs::exists(hooks::previous_status_line_path()));

    using Keys = std::vector<std::pair<std::string, bool>>;
    // Removing the relay records two choices, as it also turns off showing the plan in the notch.
    EXPECT_EQ(recorder.keys, (Keys{{"planRelayInstalled", true},
                                   {"planRelayInstalled", true},
                                   {"planRelayInstalled", false},
                                   {"showPlanInNotch", false}}));
}

TEST(HooksTest, StatusLineRemovalLeavesALineTheUserSetMeanwhile) {
    TempHome home;
    write_text(hooks::claude_settings_path(), R"({"model": "opus", "statusLine": {"command": "old.sh"}})");
    Recorder recorder;
    ASSERT_TRUE(set_status_line(true, recorder));
    EXPECT_TRUE(fs::exists(hooks::previous_status_line_path()));

    write_text(hooks::claude_settings_path(), R"({"statusLine": {"type": "command", "command": "new.sh"}})");
    // The line in the file is no longer ours, so the removal neither touches it nor brings
    // "old.sh" back. The copy kept aside is deleted all the same.
    ASSERT_TRUE(set_status_line(false, recorder));
    EXPECT_EQ(settings_object().dump(), R"({"statusLine":{"type":"command","command":"new.sh"}})");
    EXPECT_FALSE(fs::exists(hooks::previous_status_line_path()));

    // Without a line kept aside, ours goes and the object's last member takes its place.
    write_text(hooks::claude_settings_path(), R"({"a": 1, "b": 2, "c": 3})");
    ASSERT_TRUE(set_status_line(true, recorder));
    EXPECT_FALSE(fs::exists(hooks::previous_status_line_path()));
    // This path is not the one an install would write; the line is recognised by the program's
    // name.
    write_text(hooks::claude_settings_path(),
               R"({"statusLine": {"type": "command", "command": "/p/pimu-hook --statusline"}, "a": 1, "b": 2})");
    ASSERT_TRUE(set_status_line(false, recorder));
    // With "statusLine", "a", "b", the last member "b" moves into the freed first place, which
    // gives "b", "a".
    EXPECT_EQ(settings_object().dump(), R"({"b":2,"a":1})");
}

TEST(HooksTest, StatusLineOfAWrongKindIsRefusedAndNothingIsKeptAside) {
    TempHome home;
    // A bare string instead of an object; the matching fingerprint below leaves the type as the
    // reason for the refusal.
    const std::string contents = R"({"statusLine": "~/line.sh"})";
    write_text(hooks::claude_settings_path(), contents);
    Recorder recorder;
    auto applied = hooks::status_line_apply(true, cf::fingerprint(contents), recorder.record());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), R"(settings.json: "statusLine" has an unexpected type — Pimu has not touched it.)");
    EXPECT_EQ(read_text(hooks::claude_settings_path()), contents);
    EXPECT_FALSE(fs::exists(hooks::previous_status_line_path()));
    EXPECT_TRUE(recorder.keys.empty());

    // The line cannot be kept aside when the bin folder cannot exist (a file stands there).
    write_text(hooks::claude_settings_path(), R"({"statusLine": {"command": "x"}})");
    // Whatever stands at this path must go first, so that a plain file can take the folder's name.
    fs::remove_all(home.data() / "bin");
    write_text(home.data() / "bin", "not a folder");
    applied =
        hooks::status_line_apply(true, cf::fingerprint(read_text(hooks::claude_settings_path())), recorder.record());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Could not save your current status line next to the relay; nothing was changed.");
    // The user's line must be safely aside before the settings are replaced; when that fails, the
    // settings keep their text.
    EXPECT_EQ(read_text(hooks::claude_settings_path()), R"({"statusLine": {"command": "x"}})");
}

TEST(HooksTest, StatusReportsWhatTheSettingsFileHolds) {
    TempHome home;
    // No settings file exists yet, and the status is still a value with both flags false, not an
    // error.
    auto status = hooks::hooks_status();
    ASSERT_TRUE(status);
    // The paths are pasted in unescaped, so the comparison relies on a temporary path without
    // characters that JSON escapes.
    EXPECT_EQ(status->dump(), R"({"installed":false,"planRelayInstalled":false,"settingsPath":")" +
                                  hooks::claude_settings_path().string() + R"(","hookPath":")" +
                                  (home.data() / "bin/pimu-hook").string() + R"(","hookReady":false})");

    // The status looks for the program file itself: with it in place, "hookReady" turns true
    // below.
    write_text(home.data() / "bin/pimu-hook", "#!/bin/sh\n");
    // "Custom" is not an event the install writes and the command has the old name, yet the group
    // counts as installed.
    write_text(hooks::claude_settings_path(),
               R"({"hooks": {"Custom": [{"hooks": [{"command": "/a/nimbar-hook x"}]}]},
                   "statusLine": {"command": "/a/pimu-hook --statusline"}})");
    status = hooks::hooks_status();
    EXPECT_EQ((*status)["installed"], true);
    EXPECT_EQ((*status)["planRelayInstalled"], true);
    EXPECT_EQ((*status)["hookReady"], true);

    // A preview refuses a file that is not JSON, but the status still answers and reports the
    // hooks as not installed.
    write_text(hooks::claude_settings_path(), "{ broken");
    status = hooks::hooks_status();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["installed"], false);
}
