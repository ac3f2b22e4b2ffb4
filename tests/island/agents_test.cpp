/*
 * Checks how hooks and plugins are written into, recognised in and removed from the config files
 * of nine coding agents, working on real files in a temporary home. A change goes through a
 * preview, whose fingerprint is then handed to the apply call; a local helper joins the two steps
 * and passes back where the backup lies. The home has to exist before a target path is asked for,
 * because targets hang below the current home directory. Results are compared with golden files,
 * with the bytes on disk before the change and, for command lines, with what a shell really
 * starts.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island/agents.hpp"
#include "island/config_file.hpp"
#include "island/hooks.hpp"
#include "support/golden.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace cf = pimu::config_file;
namespace agents = pimu::agents;
namespace hooks = pimu::hooks;
using pimu::test::as_golden;
using pimu::test::expect_golden;
using pimu::test::read_fixture;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::use_golden_data_home;
using pimu::test::write_text;
using Json = agents::Json;

namespace {

// These agents keep their hooks in a JSON file, where edits must merge with what is there;
// opencode, amp and hermes get plugin files instead. The ids also name the fixture folders.
const std::vector<std::string> json_agents = {"gemini", "antigravity", "cursor", "codex", "copilot", "muse"};

// The returned text is the path of the backup, or empty when there was no file to back up. For
// Hermes, which has two files, it holds one path per line. An error from either step comes back
// unchanged.
std::expected<std::string, std::string> apply(const std::string& id, bool install) {
    auto preview = agents::agent_hooks_preview(id, install);
    if (!preview)
        return std::unexpected(preview.error());
    auto applied = agents::agent_hooks_apply(id, install, (*preview)["fingerprint"].get<std::string>());
    if (!applied)
        return std::unexpected(applied.error());
    return applied->get<std::string>();
}

fs::path target_of(const std::string& id, std::size_t index = 0) {
    return agents::config_target(*agents::find_kind(id), pimu::home_dir()).at(index);
}

// A final newline does not add an empty line: "a\nb\n" and "a\nb" both give a and b, and an empty
// text gives no lines. An empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

TEST(AgentsTest, TableLookupAndTargets) {
    TempHome home;
    std::vector<std::string> ids;
    for (agents::Kind kind : agents::listing_order())
        ids.emplace_back(agents::info(kind).id);
    EXPECT_EQ(ids, (std::vector<std::string>{"codex", "copilot", "muse", "gemini", "antigravity", "cursor", "opencode",
                                             "amp", "hermes"}));
    EXPECT_EQ(agents::find_kind("codex").value(), agents::Kind::Codex);
    // Ids are matched with their case. claude is refused as well, since Claude Code's settings are
    // handled by the hooks functions and it has no row in this table.
    EXPECT_EQ(agents::find_kind("Codex").error(), "Unknown agent \"Codex\".");
    EXPECT_EQ(agents::agent_hooks_preview("claude", true).error(), "Unknown agent \"claude\".");
    EXPECT_EQ(agents::config_target(agents::Kind::Hermes, "/h"),
              (std::vector<fs::path>{"/h/.hermes/plugins/pimu/__init__.py", "/h/.hermes/plugins/pimu/plugin.yaml"}));
    // Inside single quotes a shell knows no escapes, so a quote in the path ends the quoted part,
    // adds an escaped quote and opens a new part: it's becomes it'\''s. The arguments stay outside
    // the quotes, so the shell splits them.
    EXPECT_EQ(agents::quote_for_shell("/a b/it's/pimu-hook", "--agent muse PreToolUse"),
              "'/a b/it'\\''s/pimu-hook' --agent muse PreToolUse");
}

// Every JSON agent: install, install again, remove, for a missing, an empty, a typical and a
// crowded file and one that holds only our old entries; byte-exact against the golden files.
TEST(AgentsTest, JsonAgentsInstallAndRemoveMatchTheGoldenFiles) {
    const std::vector<std::string> cases = {"missing", "empty", "typical", "crowded", "ours-first"};
    for (const auto& id : json_agents) {
        for (const auto& name : cases) {
            SCOPED_TRACE(id + " " + name);
            TempHome home;
            use_golden_data_home(home);
            const fs::path path = target_of(id);
            // No value means that no file is written at all, unlike the empty case, where the file
            // holds an empty object.
            std::optional<std::string> input;
            if (name == "empty")
                input = "{}\n";
            else if (name != "missing")
                input = read_fixture("agents/" + id + "/" + name + ".json");
            if (input)
                write_text(path, *input);

            auto installed = apply(id, true);
            ASSERT_TRUE(installed) << installed.error();
            if (input) {
                EXPECT_EQ(read_text(*installed), *input);  // the backup is the file as it was
            } else {
                EXPECT_EQ(*installed, "");
            }
            const std::string after_install = read_text(path);
            expect_golden("agents/" + id + "/golden/" + name + ".install.json", as_golden(home, after_install));

            // A second install has to leave the bytes alone; otherwise repeated installs would
            // pile up duplicate entries.
            auto again = agents::agent_hooks_preview(id, true);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ((*again)["diff"], "No change.");
            ASSERT_TRUE(apply(id, true));
            EXPECT_EQ(read_text(path), after_install);

            auto removed = apply(id, false);
            ASSERT_TRUE(removed) << removed.error();
            EXPECT_EQ(read_text(*removed), after_install);
            if (fs::exists(path)) {
                expect_golden("agents/" + id + "/golden/" + name + ".remove.json", as_golden(home, read_text(path)));
            } else {
                EXPECT_EQ(id, "copilot") << "only Copilot's own file goes when nothing else is left";
            }
            if (name == "typical") {  // nothing of ours before: removal gives the user's object back
                // Parsed values are compared, since the rewritten file may be laid out differently
                // from the user's.
                EXPECT_EQ(Json::parse(read_text(path)), Json::parse(*input));
            }
        }
    }
}

TEST(AgentsTest, RemovingFromAMissingFileWritesAnEmptyObjectExceptForOwnFiles) {
    TempHome home;
    for (const auto& id : json_agents) {
        SCOPED_TRACE(id);
        auto preview = agents::agent_hooks_preview(id, false);
        ASSERT_TRUE(preview) << preview.error();
        // For most of these agents the removal still proposes to create an empty object; Copilot's
        // file is Pimu's own and stays absent.
        EXPECT_EQ((*preview)["diff"], id == "copilot" ? "No change." : "+ {}\n");
    }
    for (const std::string id : {"opencode", "amp", "hermes"}) {
        SCOPED_TRACE(id);
        auto preview = agents::agent_hooks_preview(id, false);
        ASSERT_TRUE(preview) << preview.error();
        // The word none stands for a missing file; Hermes joins the fingerprints of its two files
        // with a colon.
        EXPECT_EQ((*preview)["fingerprint"], id == "hermes" ? "none:none" : "none");
    }
    EXPECT_EQ(agents::agent_hooks_preview("hermes", false)->at("diff"),
              "\u2500\u2500 " + target_of("hermes", 0).string() + "\nNo change.\n\u2500\u2500 " +
                  target_of("hermes", 1).string() + "\nNo change.");
}

TEST(AgentsTest, WrongKindsAndForeignGroupsAreRefusedAndTheFileKeepsEveryByte) {
    struct Case {
        std::string id, contents, expected;
        bool removal_refused = true;  // removal keeps members of other kinds and foreign groups
    };
    const Case cases[] = {
        {"gemini", R"({"hooks": ["x"]})", R"("hooks" has an unexpected type — Pimu has not touched it.)"},
        {"cursor", R"({"hooks": {"preToolUse": {"command": "x"}}})",
         R"("hooks"."preToolUse" has an unexpected type — Pimu has not touched it.)", false},
        {"copilot", R"({"hooks": {"sessionEnd": "x"}})",
         R"("hooks"."sessionEnd" has an unexpected type — Pimu has not touched it.)", false},
        {"muse", R"({"hooks": 1})", R"("hooks" has an unexpected type — Pimu has not touched it.)"},
        {"antigravity", R"({"pimu": {"Stop": [{"command": "my-own-hook"}]}})",
         R"(A hook group named "pimu" that Pimu did not write is already there — Pimu has not touched it.)", false},
        {"codex", "{\n  // trust me\n}\n", "{path} isn't valid JSON ("},
        {"codex", "[]", "{path} isn't a JSON object — Pimu won't touch it."},
        {"opencode", "export const Mine = async () => ({});\n",
         "{path} wasn't written by Pimu — Pimu has not touched it."},
        {"amp", "// generated by Pimu\n\xff\xfe\n", "{path} isn't UTF-8 text — Pimu won't touch it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + ": " + c.contents);
        TempHome home;
        const fs::path path = target_of(c.id);
        write_text(path, c.contents);
        std::string expected = c.expected;
        if (auto at = expected.find("{path}"); at != std::string::npos)
            expected.replace(at, 6, path.string());
        for (bool install : {true, false}) {
            if (!install && !c.removal_refused)
                continue;
            auto preview = agents::agent_hooks_preview(c.id, install);
            ASSERT_FALSE(preview);
            // Only the start is compared, because in the invalid JSON case the details follow the
            // opening bracket.
            EXPECT_TRUE(preview.error().starts_with(expected)) << preview.error();
            // Here apply is called directly, with a fingerprint that fits the contents, so the
            // refusal can't be put down to a file changed since the preview.
            auto applied = agents::agent_hooks_apply(c.id, install, cf::fingerprint(c.contents));
            ASSERT_FALSE(applied);
            EXPECT_TRUE(applied.error().starts_with(expected)) << applied.error();
        }
        EXPECT_EQ(read_text(path), c.contents);
        // One entry in the folder means that a refused change left neither a backup nor a
        // temporary file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);
    }
}

TEST(AgentsTest, PluginsMatchTheGoldenFilesAndAreReplacedOnlyWhenOurs) {
    TempHome home;
    use_golden_data_home(home);
    const fs::path opencode = target_of("opencode"), amp = target_of("amp");
    const fs::path hermes_module = target_of("hermes", 0), hermes_manifest = target_of("hermes", 1);

    for (const std::string id : {"opencode", "amp", "hermes"}) {
        auto installed = apply(id, true);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*installed, "");
    }
    expect_golden("agents/plugins/opencode/pimu.js", as_golden(home, read_text(opencode)));
    expect_golden("agents/plugins/amp/pimu.ts", as_golden(home, read_text(amp)));
    expect_golden("agents/plugins/hermes/__init__.py", as_golden(home, read_text(hermes_module)));
    expect_golden("agents/plugins/hermes/plugin.yaml", as_golden(home, read_text(hermes_manifest)));
    EXPECT_EQ(read_text(hermes_manifest),
              "name: pimu\nversion: \"1.0\"\ndescription: Pimu island integration — generated by Pimu\n");

    // A plugin the user edited but whose marker stands is replaced, after a backup.
    const std::string edited = read_text(opencode) + "// my tweak\n";
    write_text(opencode, edited);
    auto replaced = apply("opencode", true);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_text(*replaced), edited);
    EXPECT_EQ(read_text(opencode), agents::opencode_plugin(agents::hook_program_text()));

    // Removing Hermes removes both files; their backups stay beside them, so the folder stays.
    auto removed = apply("hermes", false);
    ASSERT_TRUE(removed) << removed.error();
    auto backups = lines_of(*removed);
    // The backups come back in the order of the targets, module first and manifest second, which
    // is why the second one is compared with the manifest text.
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_EQ(fs::path(backups[0]).parent_path(), hermes_module.parent_path());
    EXPECT_EQ(read_text(backups[1]), agents::hermes_plugin_manifest());
    EXPECT_FALSE(fs::exists(hermes_module));
    EXPECT_FALSE(fs::exists(hermes_manifest));
    // The two entries left are the backups, so the folder isn't empty and has to stay, unlike in
    // the next test.
    EXPECT_EQ(std::distance(fs::directory_iterator(hermes_module.parent_path()), {}), 2);

    // Removing the single-file plugins deletes them; each backup holds the file as it was.
    for (const std::string id : {"opencode", "amp"}) {
        SCOPED_TRACE(id);
        const std::string before = read_text(target_of(id));
        auto gone = apply(id, false);
        ASSERT_TRUE(gone) << gone.error();
        EXPECT_FALSE(fs::exists(target_of(id)));
        EXPECT_EQ(read_text(*gone), before);
    }
}

// Nothing was installed here; the empty folder is made by hand. Removal still takes that folder,
// but stops at its parent, which may hold other plugins.
TEST(AgentsTest, HermesRemovalTakesTheEmptyPluginFolderAlong) {
    TempHome home;
    const fs::path folder = target_of("hermes").parent_path();
    fs::create_directories(folder);
    ASSERT_TRUE(apply("hermes", false));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(folder.parent_path()));
}

TEST(AgentsTest, ListAndStatusReadTheInstalledStateFromTheFiles) {
    TempHome home;
    auto rows = agents::agent_hooks_list();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 9u);
    // The whole row is compared as text, so the member names and their order count too. hookReady
    // is false here because the hook program hasn't been written yet; it turns true for every row
    // once the file below exists.
    EXPECT_EQ(
        (*rows)[0].dump(),
        R"({"id":"codex","name":"Codex","installed":false,"path":")" + target_of("codex").string() +
            R"(","hookReady":false,"approvals":true,"note":"Codex runs new hooks only once you trust them: start Codex and review them once with /hooks."})");
    EXPECT_EQ((*rows)[8]["path"], target_of("hermes", 0).string() + "\n" + target_of("hermes", 1).string());

    write_text(hooks::hook_path(), "#!/bin/sh\n");
    for (const std::string id : {"copilot", "antigravity", "amp", "muse"})
        ASSERT_TRUE(apply(id, true)) << id;
    // Files that can't be read as expected must not fail the listing: broken JSON and text that
    // isn't UTF-8 both count as not installed, the second even though it opens with the marker.
    write_text(target_of("gemini"), "{ not json");
    write_text(target_of("opencode"), "// generated by Pimu\n\xff\n");  // not text: not ours
    rows = agents::agent_hooks_list();
    for (const Json& row : *rows) {
        SCOPED_TRACE(row.dump());
        const std::string id = row["id"];
        EXPECT_EQ(row["installed"], id == "copilot" || id == "antigravity" || id == "amp" || id == "muse");
        EXPECT_EQ(row["hookReady"], true);
        // The approvals flag belongs to the agent, not to its installed state: codex says true
        // though it isn't installed, amp says false though it is.
        EXPECT_EQ(row["approvals"], id == "codex" || id == "copilot" || id == "muse");
    }

    // Claude Code's hooks mark Cursor too: its sessions inside the Cursor editor report as Cursor's.
    auto status = agents::agent_hooks_status();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["integration_claude"], false);
    EXPECT_EQ((*status)["agent_cursor"], false);
    EXPECT_EQ((*status)["agent_copilot"], true);
    EXPECT_EQ(status->size(), 10u);
    write_text(
        hooks::claude_settings_path(),
        "\xEF\xBB\xBF{\"hooks\": {\"SessionStart\": [{\"hooks\": [{\"command\": \"/Apps/Nimbar.app/hook x\"}]}]}}");
    status = agents::agent_hooks_status();
    EXPECT_EQ((*status)["integration_claude"], false);  // "Nimbar" with a capital is not one of the names
    // Now the command names pimu-hook, which marks the Claude integration as installed.
    // agent_cursor follows it, although no hook was written to Cursor's own file.
    write_text(hooks::claude_settings_path(),
               R"({"hooks": {"SessionStart": [{"hooks": [{"command": "'/x/pimu-hook' SessionStart"}]}]}})");
    status = agents::agent_hooks_status();
    EXPECT_EQ((*status)["integration_claude"], true);
    EXPECT_EQ((*status)["agent_cursor"], true);
}

TEST(AgentsTest, ApplyingLogsTheChange) {
    TempHome home;
    ASSERT_TRUE(apply("codex", true));
    ASSERT_TRUE(apply("codex", false));
    const std::string log = read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find(" agent hooks installed for codex\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" agent hooks removed for codex\n"), std::string::npos) << log;
}

// Every command line written into an agent's or Claude Code's file, run by the shells the
// agents use, starts the hook program with exactly the intended arguments, although the data
// folder's path holds a space and a single quote.
TEST(AgentsTest, EveryGeneratedCommandLineRunsTheHookProgramThroughTheShell) {
    TempHome home;
    const fs::path data_home = home.path() / "my data/it's";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // Asked for after XDG_DATA_HOME is changed, so the path lies under the folder with the space
    // and the quote.
    const fs::path hook = hooks::hook_path(), calls = home.path() / "calls";
    // The script writes its own path on the first line and its arguments in brackets on the
    // second, so wrong splitting shows: one argument "a b" gives [a b], while a and b apart give
    // [a][b].
    write_text(hook, "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } > '" +
                         calls.string() + "'\n");
    ::chmod(hook.c_str(), 0755);

    Json claude_preview = *hooks::hooks_preview(true);
    ASSERT_TRUE(hooks::hooks_apply(true, claude_preview["fingerprint"], {}));
    Json line_preview = *hooks::status_line_preview(true);
    ASSERT_TRUE(hooks::status_line_apply(true, line_preview["fingerprint"], {}));
    std::vector<fs::path> files = {hooks::claude_settings_path()};
    for (const auto& id : json_agents) {
        ASSERT_TRUE(apply(id, true)) << id;
        files.push_back(target_of(id));
    }

    // Every text member named "command" or "bash" anywhere in the files.
    std::vector<std::string> commands;
    // std::function gives the lambda a name it can call itself by. It descends through objects and
    // arrays at any depth; a command that isn't text is not collected, but its members are still
    // searched.
    std::function<void(const Json&)> collect = [&](const Json& value) {
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if ((it.key() == "command" || it.key() == "bash") && it->is_string())
                    commands.push_back(*it);
                collect(*it);
            }
        } else if (value.is_array()) {
            for (const Json& element : value)
                collect(element);
        }
    };
    for (const auto& file : files)
        collect(Json::parse(read_text(file)));
    // The sum is 57 command lines over the Claude Code settings and the six agents' files. The
    // exact count keeps the loop below from passing on too few, and it has to change when an agent
    // gains or loses a hook command.
    ASSERT_EQ(commands.size(), 12u + 1 + 7 + 5 + 7 + 10 + 8 + 7);

    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(shell + " -c " + command);
            // Without this, a command that didn't start the program would be judged by the record
            // of the one before.
            fs::remove(calls);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            // The arguments are the unquoted text after the quoted path, split at spaces.
            const std::string tail = command.substr(command.rfind("' ") + 2);
            // For a tail of --agent muse PreToolUse this builds [--agent][muse][PreToolUse], the
            // form the script records.
            std::string expected_args;
            for (const auto& word : lines_of(std::string(tail.begin(), tail.end()) + "\n")) {
                std::size_t start = 0;
                for (std::size_t end; (end = word.find(' ', start)) != std::string::npos; start = end + 1)
                    expected_args += "[" + word.substr(start, end - start) + "]";
                expected_args += "[" + word.substr(start) + "]";
            }
            EXPECT_EQ(read_text(calls), hook.string() + "\n" + expected_args + "\n");
        }
    }
}
