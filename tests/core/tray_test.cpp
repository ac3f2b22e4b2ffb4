/*
 * Checks the tray menu without a desktop: a headless tray, shell and window control stand in for
 * the real ones and record what reaches them. Apart from the last test, which goes through the
 * shell's command handler, the tests build the tray with the maker's factory and then click,
 * relabel or query it through `maker.last`. The effects are read back from three places: events
 * sent to the island, calls made on the window control, and the log file in the temporary home.
 * Windows the code under test should find must be added to the control before the click or
 * relabelling.
 */
#include "platform/headless/tray.hpp"

#include <gtest/gtest.h>

#include "core/i18n.hpp"
#include "core/runtime.hpp"
#include "pages/commands.hpp"
#include "pages/tray.hpp"
#include "platform/headless/shell.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;
namespace pf = pimu::platform;

namespace {

struct TrayTest : ::testing::Test {
    TrayTest() : runtime(1, 1), app(shell, runtime, std::make_shared<pimu::States>()) {
        shell.add_window("island");
        control = std::make_shared<pf::headless::AppControl>();
        // Registered under the interface type, which is how the code under test looks it up; the
        // fixture keeps the headless type to add windows and read the recorded calls.
        app.states().manage<pf::AppControl>(control);
    }
    // As the application does at its end: the tray's menu holds the application, and so the
    // states that hold the tray.
    ~TrayTest() override { app.states().clear(); }
    // Reads the file afresh on each call, so lines written since the last call are seen.
    std::string log() { return pimu::test::read_text(home.data() / "pimu.log"); }

    // Declaration order matters: `app` is constructed from `shell` and `runtime`, so both must
    // come before it, and members are destroyed in reverse, so the temporary home outlasts the
    // rest.
    pimu::test::TempHome home;
    pf::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app;
    std::shared_ptr<pf::headless::AppControl> control;
    pf::headless::TrayMaker maker;
};

}  // namespace

TEST_F(TrayTest, MenuHasEightEntriesInOrderWithTranslatedLabels) {
    ASSERT_TRUE(pimu::tray::build(app, maker.factory(), "/opt/pimu/icon.png"));
    ASSERT_NE(maker.last, nullptr);
    auto spec = maker.last->spec();
    EXPECT_EQ(spec.id, "nimbar");
    EXPECT_EQ(spec.tooltip, "Pimu");
    EXPECT_EQ(spec.icon, std::filesystem::path("/opt/pimu/icon.png"));
    std::vector<std::string> shown;
    for (const auto& e : spec.entries)
        shown.push_back(e.separator ? "---" : e.id + "=" + e.label);
    EXPECT_EQ(shown, (std::vector<std::string>{"open=Open Pimu", "recap=Weekly recap", "---", "wardrobe=Wardrobe…",
                                               "settings=Settings…", "pause=Pause", "---", "quit=Quit"}));
    auto labels = app.state<pimu::tray::MenuLabels>();
    ASSERT_TRUE(labels);
    // Six, not eight: the two separators have no label to translate. Quit is therefore index 5
    // here but index 7 in the spec's entries.
    ASSERT_EQ(labels->entries.size(), 6u);
    // Each pair is text first, id second. The text kept here is not the label shown, which is
    // "Open Pimu" for the same id.
    EXPECT_EQ(labels->entries[0], (std::pair<std::string, std::string>{"Open Nimbar", "open"}));
    EXPECT_EQ(labels->entries[5], (std::pair<std::string, std::string>{"Quit", "quit"}));
}

TEST_F(TrayTest, FailureToMakeTheTrayIsReportedAndRegistersNothing) {
    // Must be set before `build`, which calls the factory; the factory's error text comes back
    // unchanged.
    maker.failure = "cannot create the menu";
    auto built = pimu::tray::build(app, maker.factory());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "cannot create the menu");
    EXPECT_FALSE(app.state<pimu::tray::MenuLabels>());
}

TEST_F(TrayTest, ItemsGoToTheIslandExceptSettingsAndQuit) {
    control->add_window("settings", "Settings — Pimu");
    ASSERT_TRUE(pimu::tray::build(app, maker.factory()));
    for (const char* id : {"open", "recap", "wardrobe", "pause"})
        maker.last->click(id);
    auto got = shell.events();
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::string> payloads;
    for (const auto& e : got) {
        EXPECT_EQ(e.target, "island");
        EXPECT_EQ(e.event, "tray");
        payloads.push_back(e.payload_json);
    }
    // Payloads are JSON text, so a plain id arrives with its quotes.
    EXPECT_EQ(payloads, (std::vector<std::string>{"\"open\"", "\"recap\"", "\"wardrobe\"", "\"pause\""}));
    EXPECT_TRUE(control->calls().empty());

    // Settings… twice brings the same window forward each time; Quit ends with status 0.
    maker.last->click("settings");
    maker.last->click("settings");
    maker.last->click("quit");
    // Two clicks on Settings give three calls each and Quit gives one, seven in total, in click
    // order.
    EXPECT_EQ(control->calls(),
              (std::vector<std::string>{"unminimize settings", "show settings", "focus settings", "unminimize settings",
                                        "show settings", "focus settings", "exit 0"}));
    // Still the four events from before: neither Settings nor Quit sends one to the island.
    EXPECT_EQ(shell.events().size(), 4u);
}

// The island asks whether the icon is seen each time its quick settings open: the answer follows
// the desktop, and the log says each change once.
TEST_F(TrayTest, WhetherTheIconIsShownFollowsTheDesktopAndEachChangeIsLoggedOnce) {
    EXPECT_FALSE(pimu::tray::icon_shown(app)) << "no tray built";
    ASSERT_TRUE(pimu::tray::build(app, maker.factory()));
    maker.last->set_shown(false);
    EXPECT_FALSE(pimu::tray::icon_shown(app));
    // Asking again with no change in between must not add a second log line.
    EXPECT_FALSE(pimu::tray::icon_shown(app));
    maker.last->set_shown(true);
    EXPECT_TRUE(pimu::tray::icon_shown(app));
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        // Searching from one past the last hit finds the next occurrence; `npos` ends the loop.
        for (auto at = log().find(line); at != std::string::npos; at = log().find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("tray: nothing on this desktop shows the tray icon"), 1u) << log();
    EXPECT_EQ(count("tray: the desktop shows the tray icon"), 1u) << log();
}

TEST_F(TrayTest, MissingSettingsWindowIsOnlyLogged) {
    ASSERT_TRUE(pimu::tray::build(app, maker.factory()));
    maker.last->click("settings");
    // The leading space and the newline pin the message to the end of a log line, whatever prefix
    // comes before it.
    EXPECT_NE(log().find(" settings window missing\n"), std::string::npos) << log();
    // With no such window, not even the first step, unminimize, is recorded.
    EXPECT_EQ(control->calls(), (std::vector<std::string>{}));
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(TrayTest, ApplyLanguageRelabelsEveryItemAndTheSettingsTitle) {
    control->add_window("settings", "old");
    ASSERT_TRUE(pimu::tray::build(app, maker.factory()));
    // Puts labels in the menu that differ from the expected ones, so the checks below fail unless
    // `apply_language` really rewrites them.
    ASSERT_TRUE(maker.last->set_label("open", "Ouvrir Pimu"));
    ASSERT_TRUE(maker.last->set_label("quit", "Quitter"));
    pimu::tray::apply_language(app);
    auto spec = maker.last->spec();
    EXPECT_EQ(spec.entries[0].label, "Open Pimu");
    // Index 7 counts both separators: Quit is the last of the eight entries.
    EXPECT_EQ(spec.entries[7].label, "Quit");
    EXPECT_EQ(control->title("settings"), "Settings — Pimu");
    // Without a tray or a settings window nothing happens and nothing fails.
    pimu::App bare(shell, runtime, std::make_shared<pimu::States>());
    // `bare` shares the shell and runtime but has empty states, so neither a tray nor a window
    // control can be found through it.
    pimu::tray::apply_language(bare);
}

// With French chosen in the settings the menu is built in French, and switching the language
// re-labels every item and the settings window's title.
TEST_F(TrayTest, MenuAndSettingsTitleFollowTheLanguageSetting) {
    control->add_window("settings", "old");
    (void)pimu::i18n::set_requested_language("fr");
    // The language is chosen before this call because the labels are translated while the menu is
    // built.
    ASSERT_TRUE(pimu::tray::build(app, maker.factory()));
    std::vector<std::string> shown;
    for (const auto& e : maker.last->spec().entries)
        shown.push_back(e.separator ? "---" : e.label);
    EXPECT_EQ(shown, (std::vector<std::string>{"Ouvrir Pimu", "Récap hebdomadaire", "---", "Garde-robe…", "Réglages…",
                                               "Pause", "---", "Quitter"}));

    (void)pimu::i18n::set_requested_language("en");
    pimu::tray::apply_language(app);
    EXPECT_EQ(maker.last->spec().entries[0].label, "Open Pimu");
    (void)pimu::i18n::set_requested_language("fr");
    pimu::tray::apply_language(app);
    EXPECT_EQ(maker.last->spec().entries[7].label, "Quitter");
    EXPECT_EQ(control->title("settings"), "Réglages — Pimu");
}

TEST_F(TrayTest, OpenSettingsWindowCommandShowsTheWindow) {
    control->add_window("settings");
    auto handler = pimu::commands::invoke_handler(app);
    shell.set_invoke_handler(handler);
    // The handler is in place before the shell starts running, and the shell must be running for
    // `get()` below to receive a reply.
    shell.run_in_background();
    auto reply = shell.invoke("island", "open_settings_window", "{}").get();
    EXPECT_EQ(reply.kind, pf::Reply::Kind::Json);
    EXPECT_EQ(reply.body, "null");
    // The same three steps as a click on the tray's Settings item, here without any tray built.
    EXPECT_EQ(control->calls(), (std::vector<std::string>{"unminimize settings", "show settings", "focus settings"}));
}
