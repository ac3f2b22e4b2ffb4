// The dispatcher over the recording computer: each arm's arguments, the operation it asks of the
// computer and its answer, the number rules, and the names it has no arm for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/dispatcher.hpp"
#include "agent/tools_apps.hpp"
#include "platform/headless/computer.hpp"
#include "platform/headless/front_window.hpp"
#include "support/agent_env.hpp"
#include "support/ax_tree.hpp"
#include "support/env_scope.hpp"

namespace pimu::agent {
namespace {

using Calls = std::vector<std::string>;

// Registers the three doubles with the env's app and keeps shared pointers to them. The arms look
// them up through the app, while a test can still change an answer or read the recorded calls
// afterwards. googletest builds a new fixture for each test, so answers and calls don't carry over
// from one test to the next.
struct AgentDispatcher : ::testing::Test {
    AgentDispatcher() {
        platform::headless::Computer::Answers answers;
        // Four apps are installed but one has a window. That gap is what makes hide_app fail for
        // "terminal" with "has no open window" rather than "is installed", and it is why
        // list_open_apps answers with a single name.
        answers.installed_apps = {"Firefox", "Files", "Visual Studio Code", "Terminal"};
        answers.apps_with_windows = {"Firefox"};
        // Padded on purpose: the get_clipboard arm has to trim it, while set_clipboard must keep
        // the spaces it is given.
        answers.clipboard = "  clip text \n";
        computer->set_answers(answers);
        env.app.states().manage<platform::Computer>(computer);
        env.app.states().manage<platform::FrontWindowReader>(front);
        env.app.states().manage<platform::Accessibility>(focus);
    }
    // Goes straight to the dispatcher, so no permission, card or setting stands between the
    // arguments and the arm. The default is an empty object, as for a call sent without arguments.
    ToolResult run(std::string_view name, Json args = Json::object()) { return run_computer_tool(env.app, name, args); }
    test::AgentEnv env;
    std::shared_ptr<platform::headless::Computer> computer = std::make_shared<platform::headless::Computer>();
    std::shared_ptr<platform::headless::FrontWindowReader> front =
        std::make_shared<platform::headless::FrontWindowReader>();
    std::shared_ptr<test::FocusedSelection> focus = std::make_shared<test::FocusedSelection>();
};

// One call with the operations it should record, in order, and its answer. An empty calls list
// means nothing was recorded, not that nothing was read: system_status and get_clipboard answer
// from the computer without leaving an entry. A bare {} in the args column makes a null Json, not
// an empty object, so those rows also show that an arm copes with arguments that aren't an object.
struct Case {
    std::string tool;
    Json args;
    Calls calls;
    ToolResult answer;
};

// Runs the rows in table order against one computer, and what a row changes stays for those after
// it: the second get_clipboard row in SystemArms reads what the set_clipboard row before it
// stored. Reordering a table can therefore change its answers.
void expect_rows(AgentDispatcher& t, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Names the row in a failure message. The record is emptied before the call, so operations
        // left from earlier can't be counted as this row's.
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        (void)t.computer->take_calls();
        // EXPECT rather than ASSERT, so a wrong answer still has its calls compared and the later
        // rows still run.
        EXPECT_EQ(t.run(c.tool, c.args), c.answer);
        EXPECT_EQ(t.computer->take_calls(), c.calls);
    }
}

// An app name is first put through the alias table, then tried as typed if the computer has no
// such app. For " obsidian " the record shows "Obsidian", then the trimmed "obsidian", and the
// failure quotes the trimmed name. When the first name is found there is no second try, even if
// the operation then fails, as hide_app shows for "terminal". A blank name or a number ends with a
// question before the computer is asked.
TEST_F(AgentDispatcher, AppArms) {
    expect_rows(
        *this,
        {
            {"open_app", {{"name", "firefox app"}}, {"open_app Firefox"}, ToolResult::ok("Opened Firefox.")},
            {"open_app",
             {{"name", "vs code"}},
             {"open_app Visual Studio Code"},
             ToolResult::ok("Opened Visual Studio Code.")},
            {"open_app", {{"name", "   "}}, {}, ToolResult::fail("Which app?")},
            {"open_app", {{"name", 7}}, {}, ToolResult::fail("Which app?")},
            // The alias table's "Finder" is not on this computer; the name as typed is.
            {"open_app", {{"name", "files"}}, {"open_app Finder", "open_app files"}, ToolResult::ok("Opened Files.")},
            {"open_app",
             {{"name", " obsidian "}},
             {"open_app Obsidian", "open_app obsidian"},
             ToolResult::fail("No app called “obsidian” is installed.")},
            {"focus_app", {{"name", "cmd"}}, {"open_app Terminal"}, ToolResult::ok("Terminal is in front.")},
            {"hide_app", {{"name", "Firefox"}}, {"hide_app Firefox"}, ToolResult::ok("Hid Firefox.")},
            {"hide_app",
             {{"name", "terminal"}},
             {"hide_app Terminal"},
             ToolResult::fail("Terminal has no open window.")},
            {"quit_app", {{"name", "firefox"}}, {"quit_app Firefox"}, ToolResult::ok("Quit Firefox.")},
            {"quit_app",
             {{"name", "gimp"}},
             {"quit_app Gimp", "quit_app gimp"},
             ToolResult::fail("No app called “gimp” is installed.")},
            {"list_open_apps", {}, {"list_open_apps"}, ToolResult::ok("Firefox")},
        });
    auto answers = platform::headless::Computer::Answers{};
    // The key is the operation's name and the value is the text it fails with.
    answers.failures["list_open_apps"] = "No window manager answers.";
    computer->set_answers(answers);
    // A failure of the list is answered as a success.
    expect_rows(*this, {{"list_open_apps", {}, {"list_open_apps"}, ToolResult::ok("No window manager answers.")}});
}

// The percentage is rounded and held to 0..100. The 2.5 row fixes the rounding: halves go away
// from zero, giving 3, where rounding to even would give 2; 33.5 gives 34 either way. The largest
// unsigned 64-bit number must end at 100 and not wrap round to a negative one, which would end at
// 0.
TEST_F(AgentDispatcher, VolumeAndNumbers) {
    // Wrong types count as absent: "true" and "40" as strings, or an array for the arguments,
    // leave a plain reading of the volume. Brightness steps must be whole numbers that fit a
    // signed 64-bit integer. So 2.5 and the largest unsigned number fall back to the default of 2,
    // while the largest signed number is accepted and then held to 1..16. The direction is matched
    // exactly, so "DOWN" goes up.
    expect_rows(
        *this,
        {
            {"set_volume", {{"percent", 150}}, {"set_volume 100"}, ToolResult::ok("Volume at 100%.")},
            {"set_volume", {{"percent", 33.5}}, {"set_volume 34"}, ToolResult::ok("Volume at 34%.")},
            {"set_volume", {{"percent", 2.5}}, {"set_volume 3"}, ToolResult::ok("Volume at 3%.")},
            {"set_volume", {{"percent", -3}}, {"set_volume 0"}, ToolResult::ok("Volume at 0%.")},
            {"set_volume",
             {{"percent", 18446744073709551615ull}},
             {"set_volume 100"},
             ToolResult::ok("Volume at 100%.")},
            {"set_volume", {{"mute", true}}, {"set_muted true"}, ToolResult::ok("Muted.")},
            {"set_volume", {{"mute", false}}, {"set_muted false"}, ToolResult::ok("Unmuted.")},
            {"set_volume",
             {{"mute", true}, {"percent", 40}},
             {"set_muted true", "set_volume 40"},
             ToolResult::ok("Volume at 40%.")},
            {"set_volume", {{"mute", "true"}, {"percent", "40"}}, {"volume"}, ToolResult::ok("Volume is at 50%.")},
            {"set_volume", Json::array(), {"volume"}, ToolResult::ok("Volume is at 50%.")},
            {"set_brightness",
             {{"direction", "down"}, {"steps", 3}},
             {"step_brightness down 3"},
             ToolResult::ok("Brightness down.")},
            {"set_brightness", {{"direction", "DOWN"}}, {"step_brightness up 2"}, ToolResult::ok("Brightness up.")},
            {"set_brightness",
             {{"direction", "up"}, {"steps", 2.5}},
             {"step_brightness up 2"},
             ToolResult::ok("Brightness up.")},
            {"set_brightness",
             {{"direction", "up"}, {"steps", -4}},
             {"step_brightness up 1"},
             ToolResult::ok("Brightness up.")},
            {"set_brightness",
             {{"direction", "up"}, {"steps", 99}},
             {"step_brightness up 16"},
             ToolResult::ok("Brightness up.")},
            {"set_brightness",
             {{"direction", "up"}, {"steps", 18446744073709551615ull}},
             {"step_brightness up 2"},
             ToolResult::ok("Brightness up.")},
            {"set_brightness",
             {{"direction", "up"}, {"steps", 9223372036854775807ll}},
             {"step_brightness up 16"},
             ToolResult::ok("Brightness up.")},
        });
    auto answers = platform::headless::Computer::Answers{};
    // With both arguments given, muting comes first. Failing it shows that the arm stops there:
    // "set_volume 40" must be missing from the record, and the computer's own text becomes the
    // answer.
    answers.failures["set_muted"] = "Connection refused";
    computer->set_answers(answers);
    expect_rows(*this, {{"set_volume",
                         {{"mute", true}, {"percent", 40}},
                         {"set_muted true"},
                         ToolResult::fail("Connection refused")}});
}

// The first table runs on a computer that can do everything asked of it, the second on one that
// lacks parts, the third on small changes to the second. The same answers object is altered and
// set again, so what the second table set up still holds in the third unless it is overwritten.
TEST_F(AgentDispatcher, SystemArms) {
    front->set(true, platform::FrontWindow{"Firefox", "Pimu — Mozilla Firefox"});
    // The selection comes from the accessibility double, not from the computer, so reading it
    // leaves no entry in the record.
    focus->selection = "picked words";
    // Modes are matched exactly, so "Dark" toggles. Wi-Fi goes off for a boolean false alone; the
    // string "false" and missing arguments turn it on. The set_clipboard entry has three spaces
    // after the operation's name: one separates it from the text and two belong to the text. A
    // blank shortcut name is asked about before the arm says that shortcuts aren't available.
    expect_rows(
        *this,
        {
            {"set_appearance", {{"mode", "dark"}}, {"set_appearance dark"}, ToolResult::ok("Dark mode is on.")},
            {"set_appearance", {{"mode", "light"}}, {"set_appearance light"}, ToolResult::ok("Light mode is on.")},
            {"set_appearance",
             {{"mode", "Dark"}},
             {"set_appearance toggle"},
             ToolResult::ok("Switched the appearance.")},
            {"lock_screen", {}, {"lock_screen"}, ToolResult::ok("Locked.")},
            {"sleep_display", {}, {"sleep_display"}, ToolResult::ok("Display is asleep.")},
            {"set_wifi", {{"on", false}}, {"set_wifi off"}, ToolResult::ok("Wi-Fi is off.")},
            {"set_wifi", {{"on", "false"}}, {"set_wifi on"}, ToolResult::ok("Wi-Fi is on.")},
            {"set_wifi", {}, {"set_wifi on"}, ToolResult::ok("Wi-Fi is on.")},
            {"system_status",
             {},
             {},
             ToolResult::ok("Battery: 80%; discharging (Battery Power)\nWi-Fi: Home\nDisk: 20G free of 100G\n"
                            "Appearance: light mode\nIn front: Firefox — Pimu — Mozilla Firefox\nUptime: up 2 hours")},
            {"get_clipboard", {}, {}, ToolResult::ok("clip text")},
            {"set_clipboard",
             {{"text", "  keep spaces "}},
             {"set_clipboard   keep spaces "},
             ToolResult::ok("Copied to the clipboard.")},
            {"get_clipboard", {}, {}, ToolResult::ok("keep spaces")},
            {"get_selection", {}, {}, ToolResult::ok("picked words")},
            {"list_shortcuts", {}, {}, ToolResult::ok("Shortcuts aren't available on this system.")},
            {"run_shortcut", {{"name", "Focus"}}, {}, ToolResult::fail("Shortcuts aren't available on this system.")},
            {"run_shortcut", {{"name", " "}}, {}, ToolResult::fail("Which shortcut?")},
        });

    platform::headless::Computer::Answers bare;
    // Without a device set_wifi fails before it reaches the computer, hence the empty calls list
    // in its row. The network name is a separate answer, so system_status still reports "Wi-Fi:
    // Home".
    bare.wifi_device.reset();
    // No value is a third state beside dark and light, and system_status words it as "unknown
    // mode".
    bare.dark.reset();
    // A missing percentage means no battery; the power source is still named in brackets.
    bare.power = {std::nullopt, "AC Power"};
    // Longer than the 4000 characters that get_clipboard hands back, so the row checks the cut and
    // that a cut text is still a success.
    bare.clipboard = std::string(5000, 'x');
    bare.failures["lock_screen"] = "No session to lock.";
    bare.failures["set_clipboard"] = "No such file or directory";
    computer->set_answers(bare);
    // With an empty window title system_status must give the app's name alone, without the dash
    // that joins the two in the first table.
    front->set(true, platform::FrontWindow{"xterm", ""});
    focus->selection.reset();
    expect_rows(
        *this,
        {
            {"set_wifi", {{"on", true}}, {}, ToolResult::fail("No Wi-Fi on this computer.")},
            {"lock_screen", {}, {"lock_screen"}, ToolResult::fail("No session to lock.")},
            {"set_clipboard", {{"text", "x"}}, {"set_clipboard x"}, ToolResult::fail("No such file or directory")},
            {"get_clipboard", {}, {}, ToolResult::ok(std::string(4000, 'x'))},
            {"get_selection", {}, {}, ToolResult::fail("Nothing is selected. Select some text first.")},
            {"system_status",
             {},
             {},
             ToolResult::ok("Battery: no battery (AC Power)\nWi-Fi: Home\nDisk: 20G free of 100G\n"
                            "Appearance: unknown mode\nIn front: xterm\nUptime: up 2 hours")},
        });
    // Whitespace alone trims to nothing, and that is a success with a sentence of its own rather
    // than an empty answer.
    bare.clipboard = " \n";
    // Unlike lock_screen and set_clipboard, set_wifi doesn't pass the computer's text on:
    // "refused" must not appear in the answer, which is a fixed sentence.
    bare.failures["set_wifi"] = "refused";
    // The device has to be back for this row. Without one the arm would end at "No Wi-Fi on this
    // computer." and the failure above would not be reached.
    bare.wifi_device = "wlan0";
    computer->set_answers(bare);
    expect_rows(*this, {
                           {"get_clipboard", {}, {}, ToolResult::ok("The clipboard has no text.")},
                           {"set_wifi", {{"on", true}}, {"set_wifi on"}, ToolResult::fail("Couldn't change Wi-Fi.")},
                       });
}

// Folder words map to the directory names used here: "Photos" opens Pictures and "movies" opens
// Videos. The answer names the directory and not the word that was sent. An unknown word comes
// back in lower case, so "Trash" is quoted as “trash”.
TEST_F(AgentDispatcher, FoldersFilesAndTheBrowser) {
    std::string home = env.home.path().string();
    // find_files and open_file need a real file under the home folder. The lower-case query
    // "report" must find "Report.pdf", so the match ignores case.
    std::filesystem::create_directories(env.home.path() / "Documents");
    test::write_text(env.home.path() / "Documents" / "Report.pdf", "%PDF-1.4\n");
    // Opening anything is one "start" entry holding the whole command line, which is why the
    // expected strings are built from the env's home path. In the search address the space becomes
    // "+" and the hyphen stays. Blank queries start nothing.
    expect_rows(
        *this,
        {
            {"open_folder",
             {{"folder", "Photos"}},
             {"start xdg-open " + home + "/Pictures"},
             ToolResult::ok("Opened Pictures.")},
            {"open_folder",
             {{"folder", "home"}},
             {"start xdg-open " + home},
             ToolResult::ok("Opened your home folder.")},
            {"open_folder",
             {{"folder", "movies"}},
             {"start xdg-open " + home + "/Videos"},
             ToolResult::ok("Opened Videos.")},
            {"open_folder",
             {{"folder", "Trash"}},
             {},
             ToolResult::fail("I can open Desktop, Documents, Downloads, Pictures, Music or Movies, not “trash”.")},
            {"open_file",
             {{"path", "~/Documents/Report.pdf"}},
             {"start xdg-open " + home + "/Documents/Report.pdf"},
             ToolResult::ok("Opened Report.pdf.")},
            {"play_on_youtube",
             {{"query", "lo-fi beats"}},
             {"start xdg-open https://www.youtube.com/results?search_query=lo-fi+beats"},
             ToolResult::ok("Opened YouTube results for “lo-fi beats”.")},
            {"play_on_youtube", {{"query", "  "}}, {}, ToolResult::fail("What should play?")},
            {"find_files", {{"query", "report"}}, {}, ToolResult::ok(home + "/Documents/Report.pdf")},
            {"find_files", {{"query", ""}}, {}, ToolResult::fail("Find what?")},
        });
    platform::headless::Computer::Answers answers;
    // The failure belongs to the start itself: the command is still recorded, and its error text
    // replaces "Opened Music.".
    answers.failures["start"] = "No such file or directory";
    computer->set_answers(answers);
    expect_rows(*this, {{"open_folder",
                         {{"folder", "music"}},
                         {"start xdg-open " + home + "/Music"},
                         ToolResult::fail("No such file or directory")}});
}

// Names are matched whole and by case, so "open_ap" and "Open_app" find nothing. Names such as
// open_url and remember, which are tools elsewhere in the agent, are unknown here as well. The
// answer quotes the name as it was sent, even when it is empty.
TEST_F(AgentDispatcher, NamesWithoutAnArm) {
    for (std::string name : {"open_ap", "Open_app", "open_url", "search_web", "media_control", "remember",
                             "remember_last", "recall", "forget", ""}) {
        SCOPED_TRACE(name);
        // The arguments would suit open_app, so a near miss that was taken for it would show up in
        // the record.
        EXPECT_EQ(run(name, {{"name", "Files"}}), ToolResult::fail("There is no tool named " + name + "."));
    }
    // Checked once after the loop, so it covers all the names together.
    EXPECT_TRUE(computer->take_calls().empty());
    // In contrast, spotify_play does have an arm, which gives its own reason for failing.
    EXPECT_EQ(run("spotify_play"), ToolResult::fail("Spotify isn't running."));
}

// Nothing is registered with this app, so each arm must cope without a computer. lock_screen needs
// one and fails; find_files looks at the disk and works, and finding nothing is a success.
TEST(AgentDispatcherAlone, WithoutADesktop) {
    test::AgentEnv env;
    EXPECT_EQ(run_computer_tool(env.app, "lock_screen", Json::object()),
              ToolResult::fail("There is no desktop to act on."));
    EXPECT_EQ(run_computer_tool(env.app, "run_applescript", {{"script", "beep"}}),
              ToolResult::fail("AppleScript isn't available on this system."));
    EXPECT_EQ(run_computer_tool(env.app, "find_files", {{"query", "x"}}),
              ToolResult::ok("No file named like “x” in Desktop, Documents or Downloads."));
    // A desktop without accessibility, input, capture or window placing, outside Wayland.
    test::EnvScope x11;
    // Both variables are cleared because the session that runs the tests may itself be a Wayland
    // one, and window_layout would then give a different sentence.
    x11.set("WAYLAND_DISPLAY", std::nullopt);
    x11.set("XDG_SESSION_TYPE", std::nullopt);
    // All the calls have empty arguments, so these rows also show that a missing feature is
    // reported before a missing argument such as the target of click_on.
    for (auto [tool, text] : std::vector<std::pair<std::string, std::string>>{
             {"read_screen", "Reading the screen isn't available on this system."},
             {"click_on", "Reading the screen isn't available on this system."},
             {"type_text", "Typing, keys and scrolling aren't available on this system."},
             {"press_keys", "Typing, keys and scrolling aren't available on this system."},
             {"scroll", "Typing, keys and scrolling aren't available on this system."},
             {"see_screen", "Screen capture isn't available on this system."},
             {"take_screenshot", "Screen capture isn't available on this system."},
             {"window_layout", "Moving windows isn't available on this system."}})
        EXPECT_EQ(run_computer_tool(env.app, tool, Json::object()), ToolResult::fail(text)) << tool;
}

// Where Wayland gives apps no way to move other apps' windows, window_layout says so for that desktop.
TEST(AgentDispatcherAlone, WindowLayoutNamesTheWaylandDesktopThatForbidsIt) {
    test::AgentEnv env;
    // An empty optional stands for a variable that isn't set.
    struct Row {
        std::optional<std::string> wayland, session, desktop;
        std::string text;
    };
    // Either variable is enough to tell Wayland: rows two and three set one each. From
    // "ubuntu:GNOME" the sentence takes "GNOME" alone, and with no desktop name it says "This
    // Wayland desktop". The first row names a desktop too, but under x11 the general sentence is
    // given.
    for (const auto& r : std::vector<Row>{
             {std::nullopt, "x11", "GNOME", "Moving windows isn't available on this system."},
             {"wayland-0", std::nullopt, "ubuntu:GNOME",
              "GNOME gives other programs no way to move or resize windows, so Pimu can't arrange them here."},
             {std::nullopt, "wayland", "KDE",
              "KDE gives other programs no way to move or resize windows, so Pimu can't arrange them here."},
             {"wayland-1", "wayland", std::nullopt,
              "This Wayland desktop gives other programs no way to move or resize windows, so Pimu can't arrange "
              "them here."}}) {
        // Built anew for each row, and each row sets all three variables, so no value is left over
        // from the row before.
        test::EnvScope scope;
        scope.set("WAYLAND_DISPLAY", r.wayland);
        scope.set("XDG_SESSION_TYPE", r.session);
        scope.set("XDG_CURRENT_DESKTOP", r.desktop);
        EXPECT_EQ(run_computer_tool(env.app, "window_layout", {{"layout", "left"}}), ToolResult::fail(r.text))
            << r.desktop.value_or("(none)");
    }
}

// Traced for "itunes app app": both trailing "app" words are dropped, and the "itunes" that
// remains is an alias for "Music". Names without an alias get a capital on each word, including a
// non-ASCII first letter such as "é", and runs of spaces become one. The rest of a word is left as
// typed, so "iPhone" becomes "IPhone".
TEST(AgentDispatcherAlone, AppAliases) {
    struct Row {
        std::string in, out;
    };
    for (const auto& r : std::vector<Row>{{"Notes app", "Notes"},
                                          {"vs code", "Visual Studio Code"},
                                          {"  VS Code  ", "Visual Studio Code"},
                                          {"google docs", "Google Docs"},
                                          {"iPhone mirroring", "IPhone Mirroring"},
                                          {"itunes app app", "Music"},
                                          {"éclair  notes", "Éclair Notes"},
                                          {"obsidian", "Obsidian"}}) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(app_aliases(r.in), r.out);
    }
}

}  // namespace
}  // namespace pimu::agent
