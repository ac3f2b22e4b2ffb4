// The settings window in the real program under Xvfb with openbox, in a temporary HOME with GNOME
// Keyring on a private session bus. Opened from the tray menu (clicked over D-Bus as a tray host
// clicks it), the Coding agents page shows Claude Code's change as a diff and "Back up and write"
// writes the hooks into ~/.claude/settings.json after a backup; the real Claude Code CLI (in a
// network namespace with only loopback, against a loopback Messages API) then reports its turn to
// the program. On the Pimu AI page a key typed and saved lands in the keyring and in no file, log or
// page, and a local model server (a loopback stand-in) is connected and its model taken. A fact
// the chat remembered shows on the Memory page and, forgotten there, leaves memory.json.
// The controls are found where the built page puts them at the window's size, laid out in headless
// Chromium (tests/e2e/settings_targets.mjs). Screenshots go to build/screenshots/ (settings-*.png).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/island_chat_driver.hpp"
#include "e2e/keyring_desktop.hpp"
#include "e2e/page_layout.hpp"
#include "e2e/tray_menu.hpp"
#include "island/hooks.hpp"
#include "support/tree_paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::Frame;
using pimu::test::frame_of;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::shell_quoted;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path e2e_dir = fs::path(pimu::test::source_dir()) / "tests/e2e";
const fs::path claude_cli = fs::path(pimu::test::source_dir()) / "tools/node_modules/.bin/claude";
const fs::path program_path = fs::path(pimu::test::binary_dir()) / "pimu";
constexpr int window_width = pimu::test::settings_width, window_height = pimu::test::settings_height;
using pimu::test::Point;

// What the window shows, as raw pixels.
std::string picture(const std::string& window) {
    return run_tool({"import", "-window", window, "rgb:-"});
}

// The picture once two captures in a row agree: the page has drawn what it had to draw.
std::string settled(const std::string& window) {
    std::string last = picture(window), now;
    wait_until([&] { return (now = picture(window)) == last || ((last = now), false); }, 30s);
    return now;
}

void screenshot(const std::string& window, const std::string& name) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    run_tool({"import", "-window", window, (dir / ("settings-" + name + ".png")).string()});
}

// The side bar's pages in its order, each with the subtitle its header shows.
const std::vector<std::pair<std::string, std::string>> pages{
    {"memory", "What Pimu knows about you, on this computer"},
    {"general", "How Pimu opens, looks and sounds"},
    {"pills", "The pills on your island"},
    {"pimu", "Pimu’s brain and the keys it uses"},
    {"agents", "Claude Code and your plan"},
    {"integrations", "The services Pimu connects to"},
    {"shortcuts", "Keys that open Pimu"},
    {"privacy", "What Pimu keeps, and where"},
    {"about", "Version and updates"},
};

// The page's text as a user copies it (everything selected and copied), once the clipboard holds
// the text of the page with this subtitle; empty when it never does.
std::string copied_page_text(const std::string& subtitle) {
    std::string text;
    wait_until(
        [&] {
            run_tool({"xdotool", "key", "ctrl+a", "ctrl+c"});
            text = run_tool({"xclip", "-o", "-selection", "clipboard"});
            return text.find(subtitle) != std::string::npos;
        },
        30s);
    return text.find(subtitle) != std::string::npos ? text : std::string();
}

}  // namespace

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto tool = pimu::test::KeyringDesktop::missing_tool({"node", "gdbus", "unshare", "xclip"}); !tool.empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        if (!fs::exists(claude_cli))
            GTEST_SKIP() << "Claude Code is not installed (scripts/install-deps installs it into tools/)";
        if (!fs::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "Debian's chromium is not installed (it lays the page out)";
        if (std::system("unshare -n true 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot make a network namespace here";
        desktop.emplace();
        ASSERT_EQ(desktop->error(), "");
        home = &desktop->home();
        // The page layouts come from this build's pages.
        ::setenv("PIMU_ASSET_SERVER", (fs::path(pimu::test::binary_dir()) / "tests" / "pimu_asset_server").c_str(), 1);
        ::setenv("PIMU_WEB_OUT", (fs::path(pimu::test::binary_dir()) / "generated").c_str(), 1);
    }

    void TearDown() override {
        program.reset();
        desktop.reset();
    }

    std::string log() const { return read_text(home->data() / "pimu.log"); }

    // Moves the pointer onto the point of the window, lets the page draw its hover, clicks, and
    // waits for the page to draw something else.
    bool click_and_see_change(const std::string& window, const Frame& at, const Point& p) {
        auto x = std::to_string(at.x + p.x), y = std::to_string(at.y + p.y);
        run_tool({"xdotool", "mousemove", x, y});
        auto before = settled(window);
        run_tool({"xdotool", "click", "1"});
        bool changed = wait_until([&] { return picture(window) != before; }, 30s);
        settled(window);
        return changed;
    }

    // Where the steps' targets are (each one checked to be uncovered), from the built page laid
    // out in Chromium with `answers`.
    std::vector<Point> layout(const Json& answers, const Json& steps) {
        std::string error;
        auto at = pimu::test::settings_targets(answers, steps, home->path(), error);
        EXPECT_EQ(at.size(), steps.size()) << error;
        for (std::size_t i = 0; i < at.size(); ++i)
            EXPECT_TRUE(at[i].hit) << steps[i].dump() << " is covered";
        return at;
    }

    // Opens the settings window with the tray's Settings… item, clicked as a tray host clicks it;
    // its window id and frame once it has its size.
    void open_window(std::string& window, std::optional<Frame>& frame) {
        window = pimu::test::open_settings_window(frame);
        ASSERT_FALSE(window.empty()) << frame << log();
        settled(window);
    }

    // A click at the point of the window.
    static void click_at(const Frame& at, const Point& p) {
        run_tool({"xdotool", "mousemove", std::to_string(at.x + p.x), std::to_string(at.y + p.y), "click", "1"});
    }

    std::optional<pimu::test::KeyringDesktop> desktop;
    const pimu::test::TempHome* home = nullptr;
    std::optional<Program> program;
};

TEST_F(SettingsWindow, TrayOpensItHooksAreWrittenAfterABackupAndAKeyGoesToTheKeyring) {
    // The user's own Claude Code settings, which the change must keep and back up.
    auto claude_settings = home->path() / ".claude" / "settings.json";
    write_text(claude_settings, R"({"theme": "dark"})");
    program.emplace(std::vector<std::string>{program_path.string()},
                    Program::Options{.output = home->path() / "pimu.out"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(home->data() / "run" / "pimu.sock"); }, 120s))
        << read_text(home->path() / "pimu.out") << log();

    // The page in Chromium gets what the program's page gets from the back end.
    auto status = pimu::hooks::hooks_status();
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ((*status)["hookReady"], true) << status->dump();
    auto preview = pimu::hooks::hooks_preview(true);
    ASSERT_TRUE(preview) << preview.error();
    const std::string api_key = "sk-ant-settings-window-91d2";
    // A model server of the user's own, listing one model.
    pimu::test::StandIn local(home->path(), "fake_local_server.mjs", {"first", "rest"});
    ASSERT_TRUE(local.listening()) << local.log();
    Json answers{{"boot", {{"ok", {{"settings", Json::object()}, {"version", "1.0.0"}}}}},
                 {"secret_store", {{"ok", "keyring"}}},
                 {"hooks_status", {{"ok", *status}}},
                 {"hooks_preview", {{"ok", *preview}}}};
    Json steps = Json::array({{{"press", "Coding agents"}},
                              {{"press", "Install hooks"}},
                              {{"press", "Back up and write"}},
                              {{"press", "Pimu AI"}},
                              {{"fill", "input.search"}, {"text", "No key yet"}},
                              {{"fill", "section.claude input[type=password]"}, {"text", api_key}},
                              {{"press", "Save key"}},
                              {{"fill", "input.search"}, {"text", "run yourself"}},
                              {{"fill", ".server[data-server=ollama] input"}, {"text", local.address()}},
                              {{"press", "Connect"}},
                              {{"fill", "input.search"}, {"text", ""}}});
    const std::size_t first_page = steps.size();
    for (const auto& [id, subtitle] : pages)
        steps.push_back({{"click", ".page-button[data-page=" + id + "]"}});
    auto at = layout(answers, steps);
    ASSERT_EQ(at.size(), steps.size());

    std::string window;
    std::optional<Frame> frame;
    ASSERT_NO_FATAL_FAILURE(open_window(window, frame));
    screenshot(window, "general");

    // Coding agents: the preview shows the change, and "Back up and write" writes it.
    ASSERT_TRUE(click_and_see_change(window, *frame, at[0]));
    screenshot(window, "coding-agents");
    ASSERT_TRUE(click_and_see_change(window, *frame, at[1]));
    screenshot(window, "preview");
    ASSERT_TRUE(click_and_see_change(window, *frame, at[2]));
    screenshot(window, "written");
    const auto hook = (home->data() / "bin" / "pimu-hook").string();
    ASSERT_TRUE(wait_until([&] { return read_text(claude_settings).find(hook) != std::string::npos; }, 30s))
        << read_text(claude_settings);
    auto written = Json::parse(read_text(claude_settings), nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["theme"], "dark");
    EXPECT_TRUE(written["hooks"].contains("PreToolUse")) << written.dump();
    const std::string backup = (*preview)["backup"].get<std::string>();
    std::vector<fs::path> backups;
    for (const auto& f : fs::directory_iterator(claude_settings.parent_path()))
        if (f.path() != claude_settings && f.path().filename().string().starts_with("settings.json"))
            backups.push_back(f.path());
    ASSERT_EQ(backups.size(), 1u) << "preview named " << backup;
    EXPECT_EQ(read_text(backups[0]), R"({"theme": "dark"})");

    // Claude Code's next turn reaches the program through the hooks just written. The stand-in asks
    // for a tool Claude Code does not offer, so it answers with text at once.
    auto project = home->path() / "project";
    fs::create_directories(project);
    write_text(project / "turn.sh",
               "ip link set lo up\n"
               "node " +
                   shell_quoted((e2e_dir / "fake_messages_api.mjs").string()) +
                   " api.port unused NoSuchTool 2>api.log &\n"
                   "api=$!\n"
                   "for i in $(seq 400); do [ -s api.port ] && break; sleep 0.05; done\n"
                   "export ANTHROPIC_BASE_URL=http://127.0.0.1:$(cat api.port) ANTHROPIC_API_KEY=sk-test "
                   "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1\n" +
                   shell_quoted(claude_cli.string()) +
                   " --model claude-test -p 'say hello' >claude.out 2>claude.err\n"
                   "r=$?\nkill $api\nexit $r\n");
    auto from = log().size();
    Program turn({"sh", "-c", "cd " + shell_quoted(project.string()) + " && exec timeout 150 unshare -n sh turn.sh"});
    EXPECT_EQ(turn.wait(200s), 0) << read_text(project / "claude.err") << read_text(project / "api.log");
    EXPECT_TRUE(wait_until(
        [&] {
            auto text = log().substr(from);
            return text.find("hook UserPromptSubmit") != std::string::npos &&
                   text.find("hook Stop") != std::string::npos;
        },
        30s))
        << log().substr(from);

    // Pimu AI: the key typed and saved is found in the keyring, and nowhere else.
    ASSERT_TRUE(click_and_see_change(window, *frame, at[3]));
    ASSERT_TRUE(click_and_see_change(window, *frame, at[4]));
    run_tool({"xdotool", "type", "--delay", "40", "No key yet"});
    settled(window);
    ASSERT_TRUE(click_and_see_change(window, *frame, at[5]));
    run_tool({"xdotool", "type", "--delay", "40", api_key});
    // Save is the next control after the key's box. It is pressed by keys, not clicked: the web
    // view keeps keys in their order, while a click may overtake the last typed characters.
    settled(window);
    screenshot(window, "key-typed");
    run_tool({"xdotool", "key", "--delay", "40", "Tab", "Return"});
    std::optional<std::string> stored;
    EXPECT_TRUE(
        wait_until([&] { return (stored = pimu::test::KeyringDaemon::lookup("anthropic-api-key")) == api_key; }, 30s))
        << "stored: " << stored.value_or("(nothing)");
    settled(window);
    screenshot(window, "key-saved");
    for (const auto& file : {home->data() / "pimu.log", home->data() / "settings.json", home->data() / "secrets.json",
                             home->path() / "pimu.out"})
        EXPECT_EQ(read_text(file).find(api_key), std::string::npos) << file;

    // Local models: the search finds the section, the address typed is connected, and the
    // server's one model becomes the chat's model for it.
    // The keys wait until the page has drawn the click's focus: on a busy machine they could
    // otherwise reach the page before the field has it.
    auto click_and_type = [&](const Point& p, const std::string& text) {
        click_and_see_change(window, *frame, p);
        run_tool({"xdotool", "key", "ctrl+a", "BackSpace"});
        if (!text.empty())
            run_tool({"xdotool", "type", "--delay", "40", text});
        settled(window);
    };
    click_and_type(at[7], "run yourself");
    click_and_type(at[8], local.address());
    ASSERT_TRUE(click_and_see_change(window, *frame, at[9]));
    Json saved;
    EXPECT_TRUE(wait_until(
        [&] {
            saved = Json::parse(read_text(home->data() / "settings.json"), nullptr, false);
            return saved.is_object() && saved.value("ollamaUrl", "") == local.address() &&
                   saved["chatModels"].is_object() && saved["chatModels"].value("ollama", "") == "test-model";
        },
        30s))
        << saved.dump();
    screenshot(window, "local-connected");

    // The saved key shows on no page: each page's whole text, selected and copied as a user would,
    // holds the page and not the key.
    click_and_type(at[10], "");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(click_and_see_change(window, *frame, at[first_page + i])) << pages[i].first;
        auto text = copied_page_text(pages[i].second);
        EXPECT_FALSE(text.empty()) << pages[i].first << " was not copied";
        EXPECT_EQ(text.find(api_key), std::string::npos) << pages[i].first;
    }
}

TEST_F(SettingsWindow, AFactRememberedInChatShowsOnTheMemoryPageAndIsForgottenThere) {
    // The model asks for the `remember` tool with the fact, then answers.
    const std::string fact = "My cat is called Tom";
    pimu::test::StandIn api(home->path(), "fake_messages_api.mjs",
                            {"unused", "remember", Json{{"fact", fact}, {"category", "Identity"}}.dump()});
    ASSERT_TRUE(api.listening()) << api.log();
    write_text(home->data() / "secrets.json", Json{{"anthropic-api-key", "sk-ant-memory-page-3a9b"}}.dump());
    ::chmod((home->data() / "secrets.json").c_str(), 0600);
    write_text(home->data() / "settings.json", Json{{"chatProvider", "anthropic"}, {"agentEnabled", true}}.dump());
    program.emplace(
        std::vector<std::string>{program_path.string()},
        Program::Options{.output = home->path() / "pimu.out",
                         .env = {{"NIMBAR_ANTHROPIC_BASE_URL", api.address()}, {"PIMU_PAGE_CLOCK_RATE", "20"}}});
    auto island = pimu::test::visible_window("^Pimu$", 120s);
    ASSERT_FALSE(island.empty()) << read_text(home->path() / "pimu.out");

    // Told in the island's chat; the model's tool call keeps it.
    ASSERT_NO_FATAL_FAILURE(pimu::test::open_island_chat(island));
    ASSERT_TRUE(pimu::test::ask_in_island_chat("Remember that my cat is called Tom"));
    const auto memory = home->data() / "memory.json";
    ASSERT_TRUE(wait_until([&] { return read_text(memory).find(fact) != std::string::npos; }, 60s))
        << api.log() << log();
    auto stored = Json::parse(read_text(memory), nullptr, false);
    const Json& entries = stored.is_object() && stored.contains("entries") ? stored["entries"] : stored;
    ASSERT_TRUE(entries.is_array() && entries.size() == 1) << stored.dump();
    // The pointer leaves the island, which folds away to its strip: open, it lies over the top of
    // the settings window, always on top, and would take the clicks meant for the search there.
    run_tool({"xdotool", "mousemove", "960", "900"});
    ASSERT_TRUE(wait_until([&] { return frame_of(island) == pimu::test::folded_island; }, 120s)) << frame_of(island);

    // Where the entry's "Forget this" is when the page lists what the program holds.
    Json answers{{"boot", {{"ok", {{"settings", Json::object()}, {"version", "1.0.0"}}}}},
                 {"secret_store", {{"ok", "keyring"}}},
                 {"memory_list", {{"ok", entries}}}};
    // The search brings the list's card up to the top of the window.
    Json steps = Json::array({{{"click", ".page-button[data-page=memory]"}},
                              {{"fill", "input.search"}, {"text", "cat is called"}},
                              {{"click", ".memory-entry .forget"}}});
    auto at = layout(answers, steps);
    ASSERT_EQ(at.size(), steps.size());

    std::string window;
    std::optional<Frame> frame;
    ASSERT_NO_FATAL_FAILURE(open_window(window, frame));
    ASSERT_TRUE(click_and_see_change(window, *frame, at[0]));
    // The page shows the fact.
    EXPECT_FALSE(copied_page_text(fact).empty());
    // The keys wait until the page has drawn the search's focus: on a busy machine they could
    // otherwise reach the page first, and the entry would not come up under the point found.
    ASSERT_TRUE(click_and_see_change(window, *frame, at[1]));
    run_tool({"xdotool", "type", "--delay", "40", "cat is called"});
    settled(window);
    screenshot(window, "memory");

    // Forgotten on the page: gone from memory.json, and from the page.
    ASSERT_TRUE(click_and_see_change(window, *frame, at[2]));
    EXPECT_TRUE(wait_until([&] { return read_text(memory).find(fact) == std::string::npos; }, 30s))
        << read_text(memory);
    // On a busy machine the keys can come before the click has put the search in focus: the
    // search is cleared again until the page lists everything it holds, which is nothing.
    bool emptied = false;
    for (int attempt = 0; attempt < 3 && !emptied; ++attempt) {
        click_at(*frame, at[1]);
        settled(window);
        run_tool({"xdotool", "key", "ctrl+a", "BackSpace"});
        click_at(*frame, at[0]);
        emptied = !copied_page_text("Nothing yet.").empty();
    }
    EXPECT_TRUE(emptied);
    screenshot(window, "memory-forgotten");
}

// A fresh install on a 1920 × 1080 screen: the window opens whole on the screen, the Pills page
// fits the default pills in their limit, and "Show my data folder" on a desktop whose opener finds
// nothing for folders says so on the page and in the log.
TEST_F(SettingsWindow, AFreshInstallOpensWholeFitsItsPillsAndSaysWhenNoFileManagerAnswers) {
    // The desktop's opener as it ends when nothing takes the target.
    auto bin = home->path() / "bin";
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    program.emplace(std::vector<std::string>{program_path.string()},
                    Program::Options{.output = home->path() / "pimu.out",
                                     .env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}});
    ASSERT_TRUE(wait_until([&] { return fs::exists(home->data() / "run" / "pimu.sock"); }, 120s))
        << read_text(home->path() / "pimu.out") << log();

    Json answers{{"boot", {{"ok", {{"settings", Json::object()}, {"version", "1.0.0"}}}}},
                 {"secret_store", {{"ok", "keyring"}}}};
    Json steps = Json::array({{{"click", ".page-button[data-page=pills]"}},
                              {{"click", ".page-button[data-page=privacy]"}},
                              {{"press", "Show my data folder"}}});
    auto at = layout(answers, steps);
    ASSERT_EQ(at.size(), steps.size());

    std::string window;
    std::optional<Frame> frame;
    ASSERT_NO_FATAL_FAILURE(open_window(window, frame));
    EXPECT_GE(frame->x, 0) << frame;
    EXPECT_GE(frame->y, 0) << frame;
    EXPECT_LE(frame->x + frame->width, 1920) << frame;
    EXPECT_LE(frame->y + frame->height, 1080) << frame;
    screenshot(window, "fresh-general");

    ASSERT_TRUE(click_and_see_change(window, *frame, at[0]));
    EXPECT_NE(copied_page_text("The pills on your island").find("4/4 slots in use"), std::string::npos);
    screenshot(window, "fresh-pills");

    ASSERT_TRUE(click_and_see_change(window, *frame, at[1]));
    ASSERT_TRUE(click_and_see_change(window, *frame, at[2]));
    const std::string said = "No file manager answered. The folder is " + home->data().string();
    EXPECT_NE(copied_page_text(said).find(said), std::string::npos);
    EXPECT_NE(log().find("open: no file manager answered for " + home->data().string()), std::string::npos) << log();
    screenshot(window, "no-file-manager");
}

// Another X client destroys the settings window (as `xdotool windowclose` or a window manager's
// kill does): the program goes on, and the tray's Settings… opens a window that answers clicks.
TEST_F(SettingsWindow, ADestroyedWindowIsMadeAgainAndTheProgramGoesOn) {
    program.emplace(std::vector<std::string>{program_path.string()},
                    Program::Options{.output = home->path() / "pimu.out"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(home->data() / "run" / "pimu.sock"); }, 120s))
        << read_text(home->path() / "pimu.out") << log();
    Json answers{{"boot", {{"ok", {{"settings", Json::object()}, {"version", "1.0.0"}}}}},
                 {"secret_store", {{"ok", "keyring"}}}};
    auto at = layout(answers, Json::array({{{"click", ".page-button[data-page=pills]"}}}));
    ASSERT_EQ(at.size(), 1u);

    std::string window;
    std::optional<Frame> frame;
    ASSERT_NO_FATAL_FAILURE(open_window(window, frame));
    run_tool({"xdotool", "windowclose", window});
    EXPECT_TRUE(wait_until([&] { return log().find("the settings window was destroyed") != std::string::npos; }, 30s))
        << log();
    EXPECT_TRUE(program->running()) << read_text(home->path() / "pimu.out");

    std::string again;
    ASSERT_NO_FATAL_FAILURE(open_window(again, frame));
    EXPECT_NE(again, window);
    ASSERT_TRUE(click_and_see_change(again, *frame, at[0])) << log();
    EXPECT_NE(copied_page_text("The pills on your island"), "");
    screenshot(again, "made-again");
    EXPECT_TRUE(program->running()) << read_text(home->path() / "pimu.out");
}
