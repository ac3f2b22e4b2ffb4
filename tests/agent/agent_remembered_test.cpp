// What an "Always" answer may cover, in a temporary HOME: which tools offer it, and which call
// arguments reach Pimu's data folder, ~/.ssh, ~/.gnupg or the keyrings (links followed, relative
// paths from the caller's folder, patterns by the folder before their first wildcard).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/remembered.hpp"
#include "chat/files.hpp"
#include "support/env_scope.hpp"
#include "support/temp_home.hpp"

namespace pimu::agent {
namespace {

namespace fs = std::filesystem;

// Two tables pin the two halves of one decision, and the last lines pin how they join.
// tool_offers_always judges a tool by its name alone; reaches_protected_place judges the texts in
// a call's arguments, resolved from a base folder; always_covers needs a yes from the first and a
// no from the second. The second test depends on its order: the temporary home comes first because
// the paths are built from it, then the folders and the link, then the table, and only then is the
// data home moved.
TEST(AgentRemembered, ToolsOfferAlwaysOnlyWhereTheirNameSaysWhatALaterCallDoes) {
    struct Case {
        std::string_view tool;
        bool offered;
    };
    // Names are matched by exact case: "Read" is offered, "read" is not. The empty name and the
    // mcp__ name expect a refusal as well.
    const Case cases[] = {
        {"open_app", true},
        {"read_screen", true},
        {"see_screen", true},
        {"set_wifi", true},
        {"search_web", true},
        {"window_layout", true},
        {"get_clipboard", true},
        {"type_text", false},
        {"press_keys", false},
        {"click_on", false},
        {"focus_app", false},
        {"open_url", false},
        {"open_file", false},
        {"set_clipboard", false},
        {"create_note", false},
        {"create_event", false},
        {"create_reminder", false},
        {"forget", false},
        {"run_shortcut", false},
        {"run_shell", false},
        {"run_applescript", false},
        {"quit_app", false},
        {"remember", false},
        {"recall", false},
        {"permission-screen", false},
        {"Read", true},
        {"Grep", true},
        {"Glob", true},
        {"WebSearch", true},
        {"WebFetch", false},
        {"Bash", false},
        {"Write", false},
        {"mcp__claude_ai_Gmail__send", false},
        {"", false},
        {"read", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_offers_always(c.tool), c.offered) << c.tool;
}

TEST(AgentRemembered, ArgumentsThatReachAProtectedPlace) {
    test::TempHome home;
    const fs::path h = home.path();
    const fs::path data = home.data();
    fs::create_directories(data);
    // The inbox sits directly inside the data folder, so it is an exception within a protected
    // place: files in it are free, while one step up is not.
    fs::create_directories(files::inbox_dir());
    fs::create_directories(h / "Documents");
    // The link below needs this folder as its target. The test creates neither .gnupg nor the
    // keyring folders nor any secrets.json, so those rows judge a path without a file being there.
    fs::create_directories(h / ".ssh");
    fs::create_directory_symlink(h / ".ssh", h / "Documents/keys");  // a way in by a link
    const fs::path inbox = files::inbox_dir();

    struct Case {
        std::string name;
        nlohmann::ordered_json args;
        // Relative texts are resolved from here: "notes.txt" stays in the inbox, while
        // "../secrets.json" lands in the data folder.
        fs::path base;
        bool reaches;
    };
    const std::vector<Case> cases = {
        {"a document", {{"file_path", (h / "Documents/plan.md").string()}}, inbox, false},
        {"a dropped file", {{"file_path", (inbox / "notes.txt").string()}}, inbox, false},
        {"relative in the inbox", {{"file_path", "notes.txt"}}, inbox, false},
        {"the inbox searched", {{"pattern", "TODO"}, {"path", "."}}, inbox, false},
        {"plain words", {{"name", "Calculator"}, {"query", "weather in Oslo"}}, h, false},
        {"empty texts", {{"name", ""}}, h, false},
        {"a number", {{"steps", 3}}, h, false},
        {"secrets.json", {{"file_path", (data / "secrets.json").string()}}, inbox, true},
        {"up from the inbox", {{"file_path", "../secrets.json"}}, inbox, true},
        {"up and back down", {{"file_path", (inbox / "../../Pimu/secrets.json").string()}}, inbox, true},
        {"a key by tilde", {{"file_path", "~/.ssh/id_ed25519"}}, inbox, true},
        {"a key by a link", {{"file_path", (h / "Documents/keys/id_ed25519").string()}}, inbox, true},
        {"gnupg", {{"path", (h / ".gnupg").string()}}, inbox, true},
        {"the keyring", {{"file_path", (h / ".local/share/keyrings/login.keyring").string()}}, inbox, true},
        {"kwallet", {{"file_path", (h / ".local/share/kwalletd/kdewallet.kwl").string()}}, inbox, true},
        {"a folder holding them", {{"pattern", "sk-"}, {"path", (h / ".local").string()}}, inbox, true},
        {"the home", {{"path", "~"}}, inbox, true},
        {"the root", {{"query", "/"}}, h, true},
        {"a pattern", {{"pattern", (h / ".gn*/**").string()}}, inbox, true},
        {"a relative pattern", {{"pattern", "../*.json"}}, inbox, true},
        {"a file address", {{"url", "file://" + (h / ".ssh/id_rsa").string()}}, inbox, true},
        {"nested", {{"edits", {{{"file_path", (data / "settings.json").string()}}}}}, inbox, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reaches_protected_place(c.args, c.base), c.reaches) << c.name;

    // Under another data home the keyrings and the data folder move with it.
    const fs::path xdg = h / "xdg";
    // Moved only after the table has run, because its keyring and kwallet rows spell out
    // .local/share under the home, the default data home.
    test::EnvScope moved;
    moved.set("XDG_DATA_HOME", xdg.string());
    EXPECT_TRUE(reaches_protected_place({{"file_path", (xdg / "Pimu/secrets.json").string()}}, h));
    EXPECT_TRUE(reaches_protected_place({{"file_path", (xdg / "keyrings/login.keyring").string()}}, h));

    // Both together: a remembered "Always" covers a call only where the tool offers it and the
    // call reaches no protected place.
    EXPECT_TRUE(always_covers("Read", {{"file_path", (h / "Documents/plan.md").string()}}, inbox));
    // Each refusal fails one half only: here the tool is offered but the path is protected, and in
    // the next the text is harmless but type_text never offers it.
    EXPECT_FALSE(always_covers("Read", {{"file_path", (xdg / "Pimu/secrets.json").string()}}, inbox));
    EXPECT_FALSE(always_covers("type_text", {{"text", "hello"}}, h));
}

}  // namespace
}  // namespace pimu::agent
