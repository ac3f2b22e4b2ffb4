// The core commands, saving the settings, the recap commands and opening sessions, folders and
// files, driven through the command table on the headless shell with the real states, files in a
// temporary HOME and stand-in `xdg-open` and `code` programs on PATH that record their arguments.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core_commands.hpp"
#include "chat/chat.hpp"
#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "integrations/spotify_mac.hpp"
#include "island/config_file.hpp"
#include "island/hooks.hpp"
#include "island/island.hpp"
#include "island/pipe.hpp"
#include "island/recap.hpp"
#include "island/recap_commands.hpp"
#include "pages/commands.hpp"
#include "pages/shortcuts.hpp"
#include "platform/headless/global_shortcuts.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/tray.hpp"
#include "platform/headless/windows.hpp"
#include "support/env_scope.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::platform::Reply;
namespace commands = pimu::commands;
namespace fs = std::filesystem;
namespace settings = pimu::settings;

namespace {

using Argv = std::vector<std::string>;

using pimu::test::StandIns;

// Drives the command table as a page would: callj() sends a command from a named window, the shell
// passes it to the invoke handler, and the test waits for the reply. The effects are then read
// where they land: the shared settings, the recap store, the recorded events, the window and
// shortcut recorders and the files under the temporary home. Each test gets a new set of these,
// but process-wide state such as the language carries over, so tests that depend on it set it
// first.
class CoreCommandsTest : public ::testing::Test {
protected:
    CoreCommandsTest() : stand_ins(home.path()), runtime(1, 2), app(shell, runtime, std::make_shared<pimu::States>()) {
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("PATH", stand_ins.bin().string());
        stand_ins.add("xdg-open");

        shared = std::make_shared<pimu::Shared>(settings::default_settings(), std::make_shared<pimu::IslandState>());
        app.states().manage(shared);
        store =
            std::make_shared<pimu::recap::Store>(home.data() / "recap.json", [] { return std::int64_t{1'000'000}; });
        app.states().manage(store);
        pimu::pipe::manage_states(app.states());
        control = std::make_shared<pimu::platform::headless::AppControl>();
        control->add_window("island");
        control->add_window("settings", "Settings — Pimu");
        // The explicit template argument files the headless recorder under the platform's own type
        // instead of the headless class, while the fixture keeps the same object to read the
        // recorded calls from.
        app.states().manage<pimu::platform::AppControl>(control);
        keys = std::make_shared<pimu::platform::headless::GlobalShortcuts>();
        pimu::shortcuts::install(app, keys);
        app.states().manage(std::make_shared<pimu::shortcuts::Registry>());

        commands::register_state<pimu::Shared>(app.states(), "shared");
        commands::register_state<pimu::recap::Store>(app.states(), "store");
        pimu::core_commands::register_records(app.states());
        shell.add_window("island");
        shell.add_window("settings");
        shell.set_invoke_handler(commands::invoke_handler(app));
        // Comes last, once the states, windows and handler are in place, so that the first command
        // finds them all. The shell has to run in the background because callj() blocks the test's
        // own thread until the reply is there.
        shell.run_in_background();
    }
    // The runtime is shut down and the shell quit before the states are cleared, so that the
    // states go only after the parts that run commands have been stopped. The members themselves
    // are destroyed after this body, in the reverse of their declared order.
    ~CoreCommandsTest() override {
        runtime.shutdown();
        shell.quit();
        // As the application does at its end: the shortcut handler holds the application, and so
        // the states that hold the handler.
        app.states().clear();
    }

    // Sends the arguments as JSON text and waits up to 20 seconds. A command that does not answer
    // becomes an error reply with its own text, so the test fails with "<no answer>" in the
    // message instead of hanging in get().
    Reply callj(const std::string& command, const Json& args, const std::string& window = "island") {
        auto f = shell.invoke(window, command, args.dump());
        if (f.wait_for(20s) != std::future_status::ready)
            return Reply::error("<no answer>");
        return f.get();
    }
    // Counts what the shell has recorded up to now and does not wait. The tests call it after the
    // command's reply, which works because the event is expected to be sent before the reply.
    std::size_t count_events(std::string_view name) {
        std::size_t n = 0;
        for (const auto& e : shell.events())
            n += e.event == name;
        return n;
    }
    // Gives the caller its own copy, so a test can keep it as the state before a command, or
    // change it and send it back as a page's record, without touching the live settings.
    settings::Settings live() { return shared->snapshot().settings; }

    pimu::test::TempHome home;
    pimu::test::EnvScope env;
    StandIns stand_ins;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app;
    std::shared_ptr<pimu::Shared> shared;
    std::shared_ptr<pimu::recap::Store> store;
    std::shared_ptr<pimu::platform::headless::AppControl> control;
    std::shared_ptr<pimu::platform::headless::GlobalShortcuts> keys;
};

// Compares the exact text, so key order and number format count: 1 and 1.0 differ. The body is
// printed when the kind is wrong, because it then holds the error text.
void expect_json(const Reply& r, const std::string& json_text) {
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.body;
    EXPECT_EQ(r.body, json_text);
}

// The whole error text has to match. Tests whose message ends in a reason from the system check
// only its start instead.
void expect_error(const Reply& r, const std::string& text) {
    EXPECT_EQ(r.kind, Reply::Kind::Error) << r.body;
    EXPECT_EQ(r.body, text);
}

// For replies that are looked into key by key. The ordered JSON type keeps the keys as they were
// sent, so their order can still be checked. An error text that is not JSON throws here, which
// fails the test.
Json parse(const Reply& r) {
    return Json::parse(r.body);
}

// Records the models the Claude Code provider was asked to warm.
struct WarmRecorder {
    // Held through shared pointers because the provider's callback takes copies of them. The
    // provider stays in the application's states until the fixture is destroyed, which is after
    // the recorder, a local of the test, has gone.
    std::shared_ptr<std::vector<std::string>> models = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    void install(pimu::App& app) {
        pimu::chat::Provider p;
        // The lock is needed because commands do not run on the test's thread, while seen() reads
        // the list from there.
        p.prewarm = [models = models, mutex = mutex](const pimu::App&, const std::string& model) {
            std::lock_guard lock(*mutex);
            models->push_back(model);
        };
        auto providers = std::make_shared<pimu::chat::Providers>();
        providers->set(pimu::chat::ProviderKind::ClaudeCode, std::move(p));
        app.states().manage(providers);
    }
    // Copies the list while the lock is held, so the caller can compare it without the lock.
    std::vector<std::string> seen() {
        std::lock_guard lock(*mutex);
        return *models;
    }
};

}  // namespace

// ---- boot and the small core commands ----------------------------------------------------------

TEST_F(CoreCommandsTest, BootAnswersTheLiveSettingsWithTheHooksTheFileHoldsAndTheScreen) {
    WarmRecorder warm;
    warm.install(app);
    // Our hook groups in Claude Code's settings file, while the saved setting says false.
    auto plan = pimu::hooks::hooks_plan(true);
    auto preview = pimu::config_file::preview_diff({plan});
    ASSERT_TRUE(preview) << preview.error();
    // The write is given the fingerprint that the preview returned, so the preview has to come
    // first and succeed; hence the ASSERT before it is read.
    ASSERT_TRUE(pimu::config_file::write_checked({plan}, preview->fingerprint));

    auto boot = parse(callj("boot", Json::object()));
    // The start of the answer, {"settings":, is exactly 12 characters long. Together with the key
    // list below this fixes the order of the answer's keys, not just their presence.
    EXPECT_EQ(boot.dump().substr(0, 12), R"({"settings":)");
    std::vector<std::string> keys_in_order;
    for (auto& [k, v] : boot.items())
        keys_in_order.push_back(k);
    EXPECT_EQ(keys_in_order, (std::vector<std::string>{"settings", "screen", "version", "hookPath", "cursorPoll"}));
    EXPECT_EQ(boot["settings"]["hooksInstalled"], true);
    EXPECT_FALSE(live().hooksInstalled) << "the live record is not changed";
    EXPECT_EQ(boot["screen"].dump(), R"({"x":0.0,"y":0.0,"width":1920.0,"height":1080.0,"scale":1.0})");
    EXPECT_EQ(boot["version"], "1.0.0");
    EXPECT_EQ(boot["hookPath"], (home.data() / "bin" / "pimu-hook").string());
    EXPECT_EQ(boot["cursorPoll"], true);
    EXPECT_TRUE(warm.seen().empty()) << "the anthropic provider warms nothing";
    // Everything but the two hook keys is the record as "settings-changed" writes it.
    auto expected = settings::settings_to_json(live());
    // Setting a key that exists keeps its place in ordered JSON, so the two dumps can differ only
    // where the values do.
    expected["hooksInstalled"] = true;
    EXPECT_EQ(boot["settings"].dump(), expected.dump());

    // With displays: the one the `screen` setting names, in points.
    pimu::platform::headless::Windows windows;
    // Main is the second display, index 1, with 3024 by 1964 pixels at scale 2.0. The answer below
    // is in points: 3024 / 2 = 1512 and 1964 / 2 = 982.
    windows.set_displays(pimu::platform::DisplayList{
        {{std::string("Left"), -1920, 0, 1920, 1080, 1.0}, {std::string("Main"), 0, 0, 3024, 1964, 2.0}}, 1});
    shell.attach_windows(&windows);
    // The guard is a temporary that ends with this statement, so the lock is free again before the
    // command is called. Keeping it in a variable could leave the command waiting for it.
    shared->lock_settings()->chatProvider = "claude-code";
    boot = parse(callj("boot", Json::object()));
    // The display list is a local of this test and goes before the shell does, so the shell has to
    // let go of it first.
    shell.attach_windows(nullptr);
    EXPECT_EQ(boot["screen"].dump(), R"({"x":0.0,"y":0.0,"width":1512.0,"height":982.0,"scale":2.0})");
    EXPECT_EQ(warm.seen(), std::vector<std::string>{
                               pimu::chat::resolve_chat_model({.chat_provider = "claude-code"}, "claude-code")});
}

TEST_F(CoreCommandsTest, WindowAndProcessActions) {
    expect_json(callj("focus_window", {{"focused", false}}), "null");
    EXPECT_TRUE(control->calls().empty());
    expect_json(callj("focus_window", {{"focused", true}}), "null");
    // The calling window is callj()'s default, island. The call with false asked for nothing, and
    // the single call with true is recorded as two requests to focus it.
    EXPECT_EQ(control->calls(), (std::vector<std::string>{"focus island", "focus island"}));

    expect_json(callj("open_claude_desktop", Json::object()), "false");

    expect_json(callj("quit_app", Json::object()), "null");
    // The recorder only notes the exit code, so the test process lives on to check it.
    EXPECT_EQ(control->exit_code(), 0);
}

TEST_F(CoreCommandsTest, OpenUrlHandsOnlyWebAddressesToTheOpenerAsOneArgument) {
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"http://", true},
        {"https://example.test/a b?q=1;rm -rf x&y=$(touch pwned)", true},
        {"HTTPS://example.test", false},
        {"Http://example.test", false},
        {"mailto:someone@example.test", false},
        {"file:///etc/passwd", false},
        {"--help", false},
        {"http:/", false},
        {"", false},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A refused address also answers null, so the reply cannot tell the two apart and the test
        // has to look at which programs were started.
        expect_json(callj("open_url", {{"url", c.url}}), "null");
        expected += c.opened;
    }
    // The opener may still be running when the reply arrives, so the recorded calls are waited
    // for. Two of the nine addresses are opened, so expected is 2 here.
    auto calls = stand_ins.wait_calls(expected);
    std::vector<Argv> want;
    for (const auto& c : cases)
        if (c.opened)
            want.push_back({"xdg-open", c.url});
    std::sort(want.begin(), want.end());
    // A last call, so that anything a refused address might have started has finished too.
    expect_json(callj("open_url", {{"url", "https://last.test"}}), "null");
    calls = stand_ins.wait_calls(expected + 1);
    want.push_back({"xdg-open", "https://last.test"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
    // A relative path, looked up in the test's working directory, where `touch pwned` would have
    // left the file.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(CoreCommandsTest, RevealCommandsCreateTheFolderAndOpenIt) {
    expect_json(callj("reveal_sounds_folder", Json::object()), "null");
    EXPECT_TRUE(fs::is_directory(home.data() / "sounds"));
    struct stat st {};
    ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits; 0700 is access for the owner
    // alone. It is checked once the sounds folder exists inside, since making that folder must not
    // leave the data folder open to others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder stays private";
    expect_json(callj("reveal_data_folder", Json::object()), "null");
    // The expected calls are in sorted order, not in the order of the commands. The data folder
    // was opened second, but its path is the beginning of the sounds folder's path and so sorts
    // first.
    EXPECT_EQ(stand_ins.wait_calls(2),
              (std::vector<Argv>{{"xdg-open", home.data().string()}, {"xdg-open", (home.data() / "sounds").string()}}));
}

TEST_F(CoreCommandsTest, SystemLanguagesRelabelOnlyWhenTheEffectiveLanguageChanges) {
    (void)pimu::i18n::set_requested_language("");
    (void)pimu::i18n::set_system_languages({"en-US"});
    // Counts the new titles given to the settings window, which is how a relabelling shows in the
    // recorder.
    auto titles = [&] {
        std::size_t n = 0;
        for (const auto& c : control->calls())
            n += c.starts_with("title settings");
        return n;
    };
    expect_json(callj("set_system_languages", {{"languages", {"de-DE", "es-ES", "fr-FR"}}}), "null");
    // The list is read in order: de-DE is passed over, es-ES gives "es", and fr-FR comes too late
    // although French is supported, as the last part of this test shows.
    EXPECT_EQ(pimu::i18n::current_language(), "es");
    EXPECT_EQ(titles(), 1u);
    expect_json(callj("set_system_languages", {{"languages", {"es-MX"}}}), "null");
    EXPECT_EQ(titles(), 1u) << "still Spanish: nothing to relabel";
    // A requested language that is supported wins over any system list.
    (void)pimu::i18n::set_requested_language("fr");
    expect_json(callj("set_system_languages", {{"languages", {"ru-RU"}}}), "null");
    EXPECT_EQ(pimu::i18n::current_language(), "fr");
    // The language did change from "es" to "fr", but through the direct call above. The command
    // finds "fr" both before and after its own change, so it does not relabel.
    EXPECT_EQ(titles(), 1u);
    (void)pimu::i18n::set_requested_language("");
    (void)pimu::i18n::set_system_languages({"en-US"});
}

TEST_F(CoreCommandsTest, ShortcutsSuspendRemovesThemAndResumeRegistersTheCurrentSettings) {
    pimu::shortcuts::apply(app, live().shortcuts);
    auto before = keys->registered_ids();
    // With no shortcuts registered, the check for an empty list after suspending would pass
    // without proving anything, and size() - 1 at the end would wrap round to a huge number.
    ASSERT_FALSE(before.empty());
    expect_json(callj("shortcuts_suspend", {{"suspended", true}}), "null");
    EXPECT_TRUE(keys->registered_ids().empty());
    expect_json(callj("shortcuts_suspend", {{"suspended", false}}), "null");
    EXPECT_EQ(keys->registered_ids(), before);

    // Resuming takes the settings as they are at that moment.
    expect_json(callj("shortcuts_suspend", {{"suspended", true}}), "null");
    // The false switches this shortcut off while all are suspended. Resuming has to read the
    // settings again, so it registers one fewer than before; putting back a remembered list would
    // give the old count.
    shared->lock_settings()->shortcuts["openChat"] = {"Ctrl+Alt+Space", false};
    expect_json(callj("shortcuts_suspend", {{"suspended", false}}), "null");
    EXPECT_EQ(keys->registered_ids().size(), before.size() - 1);
}

TEST_F(CoreCommandsTest, PhoneServicesStatusKeepsTheTableOrderOnce) {
    // The live list is unordered, names one service twice and holds one that the answer leaves
    // out. The command goes by its own table, so GitHub comes first and once, n8n follows, and
    // Slack is missing.
    shared->lock_settings()->phoneServices = {"integration_n8n", "integration_github", "integration_slack",
                                              "integration_github"};
    expect_json(callj("phone_services_status", Json::object()),
                R"({"services":["integration_github","integration_n8n"]})");
    shared->lock_settings()->phoneServices = {};
    expect_json(callj("phone_services_status", Json::object()), R"({"services":[]})");
}

// ---- save_settings ------------------------------------------------------------------------------

namespace {

// The page's record: the live one with changes.
Json page_record(const settings::Settings& base) {
    return settings::settings_to_json(base);
}

}  // namespace

TEST_F(CoreCommandsTest, SaveSettingsKeepsTheKeysOtherPartsOwn) {
    {
        // The block ends the guard's life before live() and the command below need the settings.
        auto l = shared->lock_settings();
        l->phoneServices = {"integration_github"};
        l->phoneRelayUrl = "wss://relay.test";
        l->desktopPudlet = {true, settings::DesktopSpot{10, 20, "screen"}};
    }
    Json page = page_record(live());
    // An ordinary key, which the page may set. The phone keys and the desktop pudlet after it are
    // sent with values that differ from the live ones, so each check below can tell whose value
    // was kept.
    page["soundVolume"] = 0.5;
    page["phoneLink"] = true;
    page["phoneChat"] = true;
    page["phoneDetails"] = true;
    page["phoneAnswers"] = true;
    page["phoneDiffs"] = true;
    page["phoneUsage"] = true;
    page["phoneRelay"] = true;
    page["phoneChatModels"] = {"gpt"};
    page["phoneServices"] = Json::array();
    page["phoneRelayUrl"] = "wss://elsewhere.test";
    page["desktopPudlet"] = {{"onDesktop", false}, {"spot", nullptr}};
    page.erase("mainPill");  // an absent key takes its default, not the live value
    // Changed after the page's record was made. If the absent key were filled from the live
    // settings, the result would be this value and not the default.
    shared->lock_settings()->mainPill = "integration_spotify";

    expect_json(callj("save_settings", {{"settings", page}}, "settings"), "null");
    auto stored = live();
    EXPECT_EQ(stored.soundVolume, 0.5);
    EXPECT_EQ(stored.mainPill, settings::default_settings().mainPill);
    // The page sent true for all seven, but they were off in the live record and stay off.
    EXPECT_FALSE(stored.phoneLink || stored.phoneChat || stored.phoneDetails || stored.phoneAnswers ||
                 stored.phoneDiffs || stored.phoneUsage || stored.phoneRelay);
    EXPECT_TRUE(stored.phoneChatModels.empty());
    EXPECT_EQ(stored.phoneServices, settings::TextList{"integration_github"});
    EXPECT_EQ(stored.phoneRelayUrl, "wss://relay.test");
    EXPECT_TRUE(stored.desktopPudlet.onDesktop);

    // The file is read back through the settings reader and compared as a record, so this proves
    // that the merged settings were written, not the page's version of them.
    auto file = settings::read_settings(Json::parse(pimu::test::read_text(home.data() / "settings.json")));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, stored);
    auto ev = shell.wait_for_event("settings-changed", 5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->target, "*");
    // The event carries the merged record too, so a page that sent its own phone keys learns the
    // values that were kept.
    EXPECT_EQ(ev->payload_json, settings::settings_to_json(stored).dump());
}

TEST_F(CoreCommandsTest, SaveSettingsAppliesOnlyWhatChangedAndTheRestOnEverySave) {
    (void)pimu::i18n::set_requested_language("");
    (void)pimu::i18n::set_system_languages({"en-US"});
    WarmRecorder warm;
    warm.install(app);
    pimu::platform::headless::Windows windows;
    windows.set_displays(pimu::platform::DisplayList{{{std::string("Main"), 0, 0, 1920, 1080, 1.0}}, 0});
    windows.add_window("island");
    shell.attach_windows(&windows);
    int github_drops = 0;
    bool github_cached = true;
    int github_snapshots = 0;
    // The first function tells whether the cache held anything: std::exchange returns true on the
    // first drop and false afterwards. Two saves therefore drop twice but ask for only one
    // snapshot. Both functions write to locals of this test, so they must not be called once it
    // has ended.
    app.states().manage(std::make_shared<pimu::core_commands::GithubCache>(
        pimu::core_commands::GithubCache{[&] {
                                             ++github_drops;
                                             return std::exchange(github_cached, false);
                                         },
                                         [&](const pimu::App&) { ++github_snapshots; }}));
    auto autostart_entry = home.path() / ".config" / "autostart";

    // Starts from the live record and changes one setting for each effect that is checked below,
    // so what happens can be traced to these keys.
    settings::Settings next = live();
    next.chatProvider = "claude-code";
    next.screen = "at:0,0|Main|1920x1080";
    next.autostart = true;
    next.shortcuts["openChat"] = {"Ctrl+Alt+O", true};
    next.language = "es";
    next.voiceEnabled = false;
    next.activeIntegrations = {"integration_vercel"};
    // The flag and the Spotify generation belong to the process and may have been changed by
    // earlier tests. The flag is therefore cleared here, and the generation is compared with its
    // value at this point.
    pimu::voice::STOP_REQUESTED = false;
    auto spotify_before = pimu::spotify_mac::generation();

    // Counts how often the island was moved, as recorded by the headless windows.
    auto place_calls = [&] {
        std::size_t n = 0;
        for (const auto& c : windows.calls())
            n += c.op == "set_position";
        return n;
    };
    auto titles = [&] {
        std::size_t n = 0;
        for (const auto& c : control->calls())
            n += c.starts_with("title settings");
        return n;
    };

    // The same record is saved twice, and only the first save changes anything. Effects that
    // answer to a change must stay at 1 in both rounds, while those that belong to every save
    // count round + 1, that is 1 and then 2.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        expect_json(callj("save_settings", {{"settings", page_record(next)}}, "settings"), "null");
        EXPECT_EQ(warm.seen().size(), static_cast<std::size_t>(round + 1)) << "warmed on every save";
        EXPECT_TRUE(fs::exists(autostart_entry)) << "launch at login switched on";
        EXPECT_EQ(place_calls(), 1u) << "the island is placed once";
        EXPECT_EQ(count_events("shortcuts-status"), 1u) << "shortcuts registered once";
        EXPECT_EQ(titles(), 1u) << "relabelled once";
        EXPECT_EQ(count_events("settings-changed"), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(github_drops, round + 1);
        EXPECT_EQ(github_snapshots, 1) << "only the drop that emptied something tells the island";
        EXPECT_EQ(pimu::spotify_mac::generation(), spotify_before + round + 1);
        EXPECT_TRUE(pimu::voice::STOP_REQUESTED.load());
        EXPECT_EQ(pimu::i18n::current_language(), "es");
    }
    // Launch at login follows a change back, once.
    auto entries_before = fs::exists(autostart_entry) ? std::distance(fs::directory_iterator(autostart_entry), {}) : 0;
    // The path names the autostart folder, which stays when launch at login is switched off. What
    // counts is the number of files in it: one now and none after the next save.
    EXPECT_EQ(entries_before, 1);
    next.autostart = false;
    expect_json(callj("save_settings", {{"settings", page_record(next)}}, "settings"), "null");
    EXPECT_EQ(std::distance(fs::directory_iterator(autostart_entry), {}), 0);

    // The headless windows are a local of this test, so the shell must drop its pointer before
    // they are destroyed.
    shell.attach_windows(nullptr);
    (void)pimu::i18n::set_requested_language("");
}

TEST_F(CoreCommandsTest, SaveSettingsThatCannotWriteTheFileAppliesAnnouncesAndFails) {
    // settings.json is a folder with something in it: the rename over it fails.
    fs::create_directories(home.data() / "settings.json" / "keep");
    settings::Settings next = live();
    next.keepOpen = true;
    // The error speaks of the file alone. The new value is in force and announced all the same, so
    // the running application follows the user's choice even though it was not stored.
    auto r = callj("save_settings", {{"settings", page_record(next)}}, "settings");
    EXPECT_EQ(r.kind, Reply::Kind::Error) << r.body;
    EXPECT_TRUE(r.body.starts_with("could not save settings: ")) << r.body;
    EXPECT_TRUE(live().keepOpen);
    ASSERT_TRUE(shell.wait_for_event("settings-changed", 5s));
    auto log = pimu::test::read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find(" could not save settings: "), std::string::npos) << log;
    // The folder in the file's place, with what it holds, is left as it was: a failed save does
    // not clear the way for itself.
    EXPECT_TRUE(fs::is_directory(home.data() / "settings.json" / "keep"));
}

TEST_F(CoreCommandsTest, SaveSettingsWithABadRecordChangesNothing) {
    auto before = live();
    Json page = page_record(before);
    // One value of the wrong type spoils the whole record. The arguments are refused before
    // anything is applied, so no valid key of the same record gets through either.
    page["soundVolume"] = "loud";
    auto r = callj("save_settings", {{"settings", page}}, "settings");
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_TRUE(r.body.starts_with("invalid args `settings` for command `save_settings`: ")) << r.body;
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(fs::exists(home.data() / "settings.json"));
    EXPECT_EQ(count_events("settings-changed"), 0u);
}

TEST_F(CoreCommandsTest, ConcurrentSavesLeaveTheLastLiveRecordInTheFile) {
    std::vector<std::future<Reply>> replies;
    // Ten saves are sent without waiting for any reply, so they may overlap. Each starts from
    // whatever is live at that moment and carries its own volume, 0.0 to 0.9, and its own colour,
    // which makes the records distinguishable.
    for (int i = 0; i < 10; ++i) {
        settings::Settings next = live();
        next.soundVolume = i / 10.0;
        next.pillColors = {{"integration_claude", "#00000" + std::to_string(i)}};
        replies.push_back(shell.invoke("settings", "save_settings", Json{{"settings", page_record(next)}}.dump()));
    }
    // Every reply has to be in before the file is read, or a save still running could change it
    // between the two reads.
    for (auto& r : replies) {
        ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(r.get().body, "null");
    }
    auto file = settings::read_settings(Json::parse(pimu::test::read_text(home.data() / "settings.json")));
    ASSERT_TRUE(file);
    // Which save comes last is not fixed, so no particular volume is expected. The rule is that
    // file and live record agree, which breaks if an older record is written after a newer one has
    // become live.
    EXPECT_EQ(*file, live());
    EXPECT_EQ(count_events("settings-changed"), 10u);
}

// ---- the recap commands --------------------------------------------------------------------------

namespace {

// Not a full image, only the PNG signature and the beginning of what follows it, which is enough
// for the saver to accept it. The second part is built with a length because it begins with zero
// bytes, where a conversion from a plain C string would stop.
std::string png_bytes() {
    std::string png = "\x89PNG\r\n\x1a\n";
    png += std::string("\0\0\0\rIHDR rest of the image", 25);
    return png;
}

// Encodes with the standard alphabet and full "=" padding, for building the pages' image data. It
// is written out here so that the decoder under test is not checked against itself.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap round for an input shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form one 24-bit number, cut into four groups of six bits: "ABC" is 0x414243,
        // which gives 16, 20, 9 and 3, so "QUJD". The casts matter for bytes such as 0x89, which
        // could otherwise be negative and fill the upper bits.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    // One or two bytes are left. The missing bits count as zero and "=" fills the group up to four
    // characters: "A" gives "QQ==" and "AB" gives "QUI=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

TEST(RecapImageDecodingTest, DataUrlsAndBase64Rules) {
    struct Case {
        std::string data;
        // No value means refused, which is not the same as an empty result: the empty text decodes
        // to no bytes and is accepted.
        std::optional<std::string> bytes;
    };
    // Each character carries six bits, which explains the short groups. After "QUJD", "RA" holds
    // 12 bits and gives one byte, "REU" holds 18 and gives two, and a lone "R" holds too few for
    // any.
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"data:image/png;base64,QUJD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"QUJDRA", "ABCD"},  // a short last group keeps its complete bytes
        {"QUJDREU", "ABCDE"},
        {"QUJDR", "ABC"},       // one character gives no byte
        {"QU\r\nJD\n", "ABC"},  // line breaks are skipped
        {"QUJDRA==\r\n", "ABCD"},
        {"QQ=", "A"},
        {"QUJDRA=x", std::nullopt},  // nothing but "=" after an "="
        {"QU=JD", std::nullopt},
        {"QU JD", std::nullopt},
        {"QU-_", std::nullopt},  // not the URL-safe alphabet
        {"", ""},
        {"data:,QUJD", "ABC"},       // the comma right after "data:"
        {"dat,QUJD", std::nullopt},  // no "data:" prefix: the whole text is the payload
        {"DATA:x,QUJD", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(pimu::recap::decode_image_data(c.data), c.bytes);
    }
}

TEST_F(CoreCommandsTest, RecapSavePngNamesTheFilesAndRefusesWhatIsNotAPng) {
    fs::create_directories(home.path() / "Pictures");
    const std::string url = "data:image/png;base64," + base64(png_bytes());
    auto first = callj("recap_save_png", {{"data", url}, {"week", "2026-12-07"}});
    expect_json(first, Json((home.path() / "Pictures" / "Pimu weekly recap 2026-12-07.png").string()).dump());
    EXPECT_EQ(pimu::test::read_text(home.path() / "Pictures" / "Pimu weekly recap 2026-12-07.png"), png_bytes());
    // The same week again: the first file is kept and the new one gets a number.
    expect_json(callj("recap_save_png", {{"data", url}, {"week", "2026-12-07"}}),
                Json((home.path() / "Pictures" / "Pimu weekly recap 2026-12-07 (2).png").string()).dump());
    // Plain base64 without the "data:" part is accepted as well. "2026-12-7" is not a full
    // ten-character date, so the week is left out of the name, but the image is still saved.
    expect_json(callj("recap_save_png", {{"data", base64(png_bytes())}, {"week", "2026-12-7"}}),
                Json((home.path() / "Pictures" / "Pimu weekly recap.png").string()).dump());

    struct Case {
        std::string data;
        std::string error;
    };
    // The JPEG decodes well and fails on its first bytes. The last text is one character over the
    // limit; it is valid base64 but no PNG, so the message shows that the length is checked before
    // the content.
    const Case cases[] = {
        {"data:image/png;base64,not base64!", "The image could not be read."},
        {"data:image/jpeg;base64," + base64("\xff\xd8\xff\xe0 a jpeg image"), "The image could not be read."},
        {base64("\x89PNG\r\n\x1a"), "The image could not be read."},  // seven bytes
        {std::string(pimu::recap::max_image_data_bytes + 1, 'A'), "The image is too large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        expect_error(callj("recap_save_png", {{"data", c.data}, {"week", "2026-12-07"}}), c.error);
    }
    // Three images were saved above, and none of the refused ones left a file.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "Pictures"), {}), 3);

    // The folder of the image saved last is what gets revealed.
    expect_json(callj("recap_reveal_saved", Json::object()), "null");
    EXPECT_EQ(stand_ins.wait_calls(1), (std::vector<Argv>{{"xdg-open", (home.path() / "Pictures").string()}}));
}

TEST_F(CoreCommandsTest, RecapSavePngFallsBackToDownloadsThenHomeAndLeavesNoPartialFile) {
    const std::string data = base64(png_bytes());
    // There is no Pictures folder in this home yet, so Downloads is next in line. The empty week
    // gives a name without a date.
    fs::create_directories(home.path() / "Downloads");
    expect_json(callj("recap_save_png", {{"data", data}, {"week", ""}}),
                Json((home.path() / "Downloads" / "Pimu weekly recap.png").string()).dump());
    fs::remove_all(home.path() / "Downloads");
    // A plain file named Pictures does not count as a folder, and Downloads is gone, so the image
    // lands in the home itself.
    pimu::test::write_text(home.path() / "Pictures", "a file, not a folder");
    expect_json(callj("recap_save_png", {{"data", data}, {"week", ""}}),
                Json((home.path() / "Pimu weekly recap.png").string()).dump());

    // A write that the file-size limit stops: the error, and no file left behind.
    fs::remove(home.path() / "Pictures");
    fs::create_directories(home.path() / "Pictures");
    std::string big = png_bytes() + std::string(64 * 1024, 'x');
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered, to 4096 bytes, because a process may raise it again up to
    // the hard limit. The image is over 64 KiB, so its write is cut off. SIGXFSZ has to be
    // ignored, since by default it ends the process before the write can report an error.
    rlimit small{4096, old.rlim_max};
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Called directly and not through the command table, because the limit holds for the whole
    // process. It is lifted again before the first ASSERT, which could otherwise leave the test
    // with the limit still in force.
    auto answer = pimu::recap::save_image(big, "2026-12-07");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Could not save the image: ")) << answer.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "Pictures"), {}), 0);

    // With the home itself gone there is no folder left to fall back to.
    fs::remove_all(home.path());
    expect_error(callj("recap_save_png", {{"data", data}, {"week", ""}}),
                 "No Pictures or Downloads folder to save into.");
    fs::create_directories(home.data());
}

TEST_F(CoreCommandsTest, RecapCommandsReadAndChangeTheStore) {
    {
        auto lock = store->lock();
        // One turn runs from 100 to 200 and the other from 300 to 400, with decisions at 150 and
        // 350. Asking for everything since 300 must therefore leave the second of each; a negative
        // number leaves both turns.
        store->turns = {{"integration_claude", "alpha", 100, 200, 1, 2, 3, 4, 5},
                        {"agent_cursor", "beta", 300, 400, 0, 0, 0, 0, 0}};
        store->decisions = {{"integration_claude", 150, "allow"}, {"agent_cursor", 350, "deny"}};
        store->open_sessions["s1"] = {.agent = "integration_claude", .start = 500, .last = 510};
        store->request_sources["1-1"] = "integration_claude";
    }
    auto history = parse(callj("recap_history", {{"since", 300}}));
    EXPECT_EQ(history["turns"].size(), 1u);
    EXPECT_EQ(history["turns"][0]["project"], "beta");
    EXPECT_EQ(history["decisions"].size(), 1u);
    EXPECT_EQ(history["prefs"], pimu::recap::write_prefs({}));
    EXPECT_EQ(parse(callj("recap_history", {{"since", -5}}))["turns"].size(), 2u);
    // The argument must be an integer in JSON: 5.0 and 3e2 are floating-point values even though
    // they are whole, and "300" is text.
    for (const Json& since : {Json(5.0), Json(3e2), Json("300")}) {
        SCOPED_TRACE(since.dump());
        EXPECT_EQ(callj("recap_history", {{"since", since}}).kind, Reply::Kind::Error);
    }

    expect_json(callj("recap_set_enabled", {{"enabled", false}}), "null");
    expect_json(callj("recap_set_enabled", {{"enabled", true}}), "null");
    {
        // Switching off and on again forgets what was still in progress, the open session and the
        // request source, but keeps the finished turns.
        auto lock = store->lock();
        EXPECT_TRUE(store->open_sessions.empty());
        EXPECT_TRUE(store->request_sources.empty());
        EXPECT_EQ(store->turns.size(), 2u);
    }
    expect_json(callj("recap_set_hide_projects", {{"hide", true}}), "null");
    // A day with one digit, a letter in the month, slashes, and one digit too many. Each is
    // answered with null like a good date, so only the stored week shows that it was ignored.
    for (const char* bad : {"2026-12-0", "2026-1a-07", "2026/12/07", "2026-12-077"})
        expect_json(callj("recap_mark_shown", {{"week", bad}}), "null");
    EXPECT_EQ(parse(callj("recap_prefs", Json::object()))["lastShownWeek"], "");
    expect_json(callj("recap_mark_shown", {{"week", "2026-12-07"}}), "null");
    expect_json(callj("recap_clear", Json::object()), "null");

    auto prefs = parse(callj("recap_prefs", Json::object()));
    // Clearing empties the turns and decisions but keeps the preferences: enabled, projects
    // hidden, and the week marked as shown.
    EXPECT_EQ(prefs, pimu::recap::write_prefs({true, true, "2026-12-07"}));
    auto file = Json::parse(pimu::test::read_text(home.data() / "recap.json"));
    EXPECT_TRUE(file["turns"].empty());
    EXPECT_TRUE(file["decisions"].empty());
    EXPECT_EQ(file["prefs"], prefs);

    expect_json(callj("recap_reveal_saved", Json::object()), "null");
    expect_json(callj("open_url", {{"url", "https://barrier.test"}}), "null");
    EXPECT_EQ(stand_ins.wait_calls(1), (std::vector<Argv>{{"xdg-open", "https://barrier.test"}}))
        << "nothing saved yet: nothing revealed";
}

// ---- opening sessions, folders and files ---------------------------------------------------------

TEST_F(CoreCommandsTest, EditorCommandsCheckThePathAndPassItAsOneArgument) {
    // Names chosen to do harm if a shell read them, and one that would look like an option if it
    // were passed without its folder. The absolute paths begin with a slash, so a program takes
    // them as paths.
    auto folder = home.path() / "; rm -rf x";
    auto option_like = home.path() / "--help";
    fs::create_directories(folder);
    fs::create_directories(option_like);
    pimu::test::write_text(folder / "$(touch pwned).txt", "x");
    const std::string file = (folder / "$(touch pwned).txt").string();

    // Without `code`: false, and an existing folder goes to the opener.
    struct Case {
        std::string command;
        Json args;
        std::string answer;
        std::optional<Argv> opened;
    };
    // The answer says whether the editor was started, so it stays false even when the opener shows
    // the folder instead. A file is refused where a folder is asked for, and the file command
    // opens the folder that holds the file.
    const Case without_code[] = {
        {"open_in_vscode", {{"path", folder.string()}}, "false", Argv{"xdg-open", folder.string()}},
        {"open_in_vscode", {{"path", "relative/folder"}}, "false", std::nullopt},
        {"open_in_vscode", {{"path", file}}, "false", std::nullopt},
        {"open_file_in_vscode", {{"path", file}}, "false", Argv{"xdg-open", folder.string()}},
        {"open_file_in_vscode", {{"path", folder.string()}}, "false", std::nullopt},
        {"open_session",
         {{"sessionId", "unknown"}, {"path", option_like.string()}},
         "false",
         Argv{"xdg-open", option_like.string()}},
    };
    std::vector<Argv> want;
    for (const auto& c : without_code) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        expect_json(callj(c.command, c.args), c.answer);
        if (c.opened)
            want.push_back(*c.opened);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stand_ins.wait_calls(want.size()), want);
    // Forgets the opener's calls, so that the next wait counts only those of the second table.
    stand_ins.clear();

    // Added while the application is running: the commands have to look for the program at each
    // call, or they would still answer false.
    stand_ins.add("code");
    // An empty path starts the editor with no argument, but only for the folder command. A bare
    // "--help" is a relative path and is refused, so it never reaches the editor as an option.
    const Case with_code[] = {
        {"open_in_vscode", {{"path", folder.string()}}, "true", Argv{"code", folder.string()}},
        {"open_in_vscode", {{"path", ""}}, "true", Argv{"code"}},
        {"open_in_vscode", {{"path", option_like.string()}}, "true", Argv{"code", option_like.string()}},
        {"open_in_vscode", {{"path", "--help"}}, "false", std::nullopt},
        {"open_file_in_vscode", {{"path", file}}, "true", Argv{"code", file}},
        {"open_file_in_vscode", {{"path", ""}}, "false", std::nullopt},
    };
    want.clear();
    for (const auto& c : with_code) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        expect_json(callj(c.command, c.args), c.answer);
        if (c.opened)
            want.push_back(*c.opened);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stand_ins.wait_calls(want.size()), want);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    // The folder's own name contains an rm command, so its survival shows that the name was not
    // run.
    EXPECT_TRUE(fs::exists(folder));
}

// An opener that finds nothing for the target ends at once with a failure (the desktop's opener's
// "no method available"): each button's command then says so, with the folder, and the log names it.
TEST_F(CoreCommandsTest, ButtonsThatOpenFoldersSayWhenNothingAnswers) {
    // Replaces the recording opener with one that only fails, so this test has no calls to wait
    // for and looks at the replies and the log instead.
    pimu::test::write_text(stand_ins.bin() / "xdg-open", "#!/bin/sh\nexit 3\n");
    auto project = home.path() / "project";
    fs::create_directories(project);
    pimu::test::write_text(project / "main.cpp", "int main() {}\n");
    {
        auto lock = store->lock();
        // Set directly in place of saving an image. Neither the image nor its folder exists here,
        // and the error still names the folder the image would be in.
        store->last_saved_image = home.path() / "Pictures" / "recap.png";
    }
    const std::string nothing = "No file manager answered. The folder is ";
    const std::string neither = "Neither Visual Studio Code nor a file manager answered. The folder is ";
    struct Case {
        std::string command;
        Json args;
        std::string error;
        std::string logged;
    };
    // `code` is not on PATH in this test. Where a command would have tried the editor first, the
    // text names both programs, and for a file it gives the folder around it. Without a path there
    // is no folder to fall back to, so only the editor is mentioned.
    const Case cases[] = {
        {"reveal_data_folder", Json::object(), nothing + home.data().string(), home.data().string()},
        {"reveal_sounds_folder", Json::object(), nothing + (home.data() / "sounds").string(),
         (home.data() / "sounds").string()},
        {"recap_reveal_saved", Json::object(), nothing + (home.path() / "Pictures").string(),
         (home.path() / "Pictures").string()},
        {"open_in_vscode", {{"path", project.string()}}, neither + project.string(), project.string()},
        {"open_session",
         {{"sessionId", "unknown"}, {"path", project.string()}},
         neither + project.string(),
         project.string()},
        {"open_file_in_vscode",
         {{"path", (project / "main.cpp").string()}},
         neither + project.string(),
         project.string()},
        {"open_in_vscode", Json::object(), "Visual Studio Code isn't installed.",
         "Visual Studio Code is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        expect_error(callj(c.command, c.args), c.error);
        EXPECT_NE(pimu::test::read_text(home.data() / "pimu.log").find(c.logged), std::string::npos);
    }
}

TEST_F(CoreCommandsTest, OpenSessionWithoutAnyWindowFallsBackToTheEditorOnItsThread) {
    stand_ins.add("code");
    auto folder = home.path() / "project";
    fs::create_directories(folder);
    // The session's host processes: this test process, which owns no window here.
    app.state<pimu::pipe::SessionProcesses>()->insert("abc", {static_cast<std::int32_t>(::getpid())});
    // The true comes from the editor: with no window found for the session's process, the command
    // goes on to open the folder there.
    expect_json(callj("open_session", {{"sessionId", "abc"}, {"path", folder.string()}}), "true");
    EXPECT_EQ(stand_ins.wait_calls(1), (std::vector<Argv>{{"code", folder.string()}}));
    auto log = pimu::test::read_text(home.data() / "pimu.log");
    EXPECT_EQ(log.find("open terminal: activated"), std::string::npos);

    // An empty ancestor list counts as unknown: answered at once with the editor's result.
    app.state<pimu::pipe::SessionProcesses>()->insert("empty", {});
    // The editor is installed, but it takes no relative path, so its answer is false.
    expect_json(callj("open_session", {{"sessionId", "empty"}, {"path", "relative"}}), "false");
}

TEST_F(CoreCommandsTest, LaunchAtLoginThatCannotBeSwitchedIsReportedOnStandardErrorOnly) {
    // The autostart folder is a file: the entry cannot be written.
    pimu::test::write_text(home.path() / ".config" / "autostart", "not a folder");
    settings::Settings next = live();
    next.autostart = true;
    // Captures the process's standard error, so what the command writes from another thread is
    // caught too. The capture ends after the reply, once the message has been written.
    testing::internal::CaptureStderr();
    // The save itself succeeds: launch at login is a side effect, and its failure does not turn
    // the reply into an error.
    expect_json(callj("save_settings", {{"settings", page_record(next)}}, "settings"), "null");
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[pimu] autostart: ")) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_TRUE(live().autostart) << "the user's choice stays";
    auto log = pimu::test::read_text(home.data() / "pimu.log");
    EXPECT_EQ(log.find("autostart"), std::string::npos) << log;
    EXPECT_TRUE(shell.wait_for_event("settings-changed", 5s));
}
