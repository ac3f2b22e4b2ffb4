/*
 * Checks how shortcut text becomes hot keys, how the bindings turn into a status per action, and
 * where presses end up. Most tests share a fixture that runs a headless shell in the background
 * and installs a headless shortcut facility into an application. From there `apply` takes a set of
 * bindings, registers the usable ones with the facility, records statuses and ids in the registry
 * and sends a `shortcuts-status` event. The tests then press keys, change the environment or
 * imitate a second launch, and compare the shell's events, the log file and the registry with what
 * is expected. Refusals have to be set on the facility before `apply`, because that is when
 * registration happens.
 */
#include "pages/shortcuts.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "pages/commands.hpp"
#include "pages/single_instance.hpp"
#include "platform/desktop_key_bindings.hpp"
#include "platform/headless/global_shortcuts.hpp"
#include "platform/headless/shell.hpp"
#include "support/env_scope.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;
using pimu::platform::Hotkey;
using pimu::platform::KeyState;
using pimu::shortcuts::Binding;
using pimu::shortcuts::Bindings;
using Json = nlohmann::ordered_json;
namespace sc = pimu::shortcuts;
namespace pf = pimu::platform;

namespace {

// Throws on text that does not parse, so a mistyped fixture ends its test with the text in the
// message instead of dereferencing an empty optional.
Hotkey keys(std::string_view text) {
    auto h = sc::parse_keys(text);
    if (!h)
        throw std::runtime_error("fixture keys do not parse: " + std::string(text));
    return *h;
}

// Wires up a whole application per test: a window named "island", a running main loop, an empty
// registry and a facility whose pointer the test keeps, so it can press keys and refuse
// combinations. Nothing is bound until a test calls `apply`.
struct ShortcutsTest : ::testing::Test {
    ShortcutsTest() : runtime(1, 1), app(shell, runtime, std::make_shared<pimu::States>()) {
        shell.add_window("island");
        shell.run_in_background();
        app.states().manage(std::make_shared<sc::Registry>());
        facility = std::make_shared<pf::headless::GlobalShortcuts>();
        sc::install(app, facility);
    }
    // As the application does at its end: the facility's handler holds the application, and so
    // the states that hold the facility.
    ~ShortcutsTest() override { app.states().clear(); }

    // Status words of the ten actions, in table order.
    std::map<std::string, std::string> words() {
        std::map<std::string, std::string> out;
        for (const auto& s : app.state<sc::Registry>()->statuses())
            out[s.id] = std::string(sc::status_word(s.status));
        return out;
    }
    // Reads the file afresh on every call, so a test sees lines written since its last look.
    std::string log() { return pimu::test::read_text(home.data() / "pimu.log"); }

    // Members are built in this order and destroyed in reverse: `app` is constructed from `shell`
    // and `runtime`, so it must stay below them, and the temporary home outlasts everything that
    // may still log into it.
    pimu::test::TempHome home;
    pf::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app;
    std::shared_ptr<pf::headless::GlobalShortcuts> facility;
};

}  // namespace

TEST(ShortcutKeysTest, ParsesNamesInAnyCaseAndRefusesMalformedText) {
    struct Case {
        std::string_view text;
        std::optional<Hotkey> want;
    };
    // `|` on two `std::uint8_t` values gives an `int`, which is why the table casts each combined
    // mask back before bracing it into a `Hotkey`.
    const std::uint8_t ctrl = pf::mod_control, alt = pf::mod_alt, shift = pf::mod_shift, super = pf::mod_super;
    // Letters and digits are expected as their lower-case character, named keys as X11 keysyms: F1
    // is 0xffbe, so F12 is 0xffbe + 11 = 0xffc9. `Command` means Super, but `CommandOrControl`
    // means Control. A lone `K` parses here; that it lacks a modifier is judged later, when
    // bindings are applied.
    const Case cases[] = {
        {"Ctrl+Alt+N", Hotkey{std::uint8_t(ctrl | alt), 'n'}},
        {"control + option + n", Hotkey{std::uint8_t(ctrl | alt), 'n'}},
        {"Ctrl+Alt+Space", Hotkey{std::uint8_t(ctrl | alt), 0x20}},
        {"Ctrl+Alt+Right", Hotkey{std::uint8_t(ctrl | alt), 0xff53}},
        {"Ctrl+Alt+ArrowLeft", Hotkey{std::uint8_t(ctrl | alt), 0xff51}},
        {"Command+Shift+K", Hotkey{std::uint8_t(super | shift), 'k'}},
        {"CommandOrControl+KeyQ", Hotkey{ctrl, 'q'}},
        {"Super+F12", Hotkey{super, 0xffc9}},
        {"Alt+Digit7", Hotkey{alt, '7'}},
        {"Ctrl+Alt+Escape", Hotkey{std::uint8_t(ctrl | alt), 0xff1b}},
        {"K", Hotkey{0, 'k'}},
        {"Ctrl+Alt", std::nullopt},  // no key
        {"Ctrl++A", std::nullopt},   // empty part
        {"A+Ctrl", std::nullopt},    // key before a modifier
        {"Ctrl+A+B", std::nullopt},  // two keys
        {"Ctrl+Alt+Banana", std::nullopt},
        {"Ctrl+F25", std::nullopt},
        {"Ctrl+F0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = sc::parse_keys(c.text);
        // Has to be an ASSERT: if one side were empty, the dereferences below would be undefined.
        // It also ends the test at the first case that disagrees.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    // The hot-key id tells modifiers and key apart.
    EXPECT_NE(keys("Ctrl+Alt+A").id(), keys("Ctrl+Shift+A").id());
    // Neither letter case, modifier order nor the `Control` spelling may change the id, since the
    // id is what the facility and the registry have in common.
    EXPECT_EQ(keys("ctrl+alt+a").id(), keys("Alt+Control+A").id());
}

TEST(ShortcutStatusTest, EveryCodeHasItsWireWord) {
    // Spelled out word by word because the page receives these strings; renaming an enumerator
    // must not change them.
    const std::pair<sc::Status, std::string_view> cases[] = {
        {sc::Status::Active, "active"},
        {sc::Status::Off, "off"},
        {sc::Status::InUse, "inUse"},
        {sc::Status::Duplicate, "duplicate"},
        {sc::Status::Invalid, "invalid"},
        {sc::Status::TypesCharacter, "typesCharacter"},
        {sc::Status::Unsupported, "unsupported"},
        {sc::Status::NotPorted, "notPorted"},
        {sc::Status::Pending, "pending"},
        {sc::Status::Refused, "refused"},
    };
    for (auto [status, word] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(sc::status_word(status), word);
    }
    // The fields are given in declaration order: typed, trigger, id, status. The JSON puts id and
    // status first. The desktop keys are left out of the initialiser and come out as `null`, not
    // as a missing member.
    sc::StatusSnapshot snap{{{std::string("typed"), std::string("trigger"), "openChat", sc::Status::Pending}},
                            "pimu --shortcut",
                            std::string("why"),
                            sc::Portal::Pending};
    // Compares the dumped text, so the order of the members is checked as well as their values.
    EXPECT_EQ(sc::status_json(snap).dump(),
              R"({"actions":[{"id":"openChat","status":"pending","typed":"typed","trigger":"trigger"}],)"
              R"("blocked":"why","command":"pimu --shortcut","portal":"pending","desktopKeys":null})");
}

TEST(ShortcutKeysTest, CombinationsAreWrittenAsSwayAndGnomeKeyBindingsTakeThem) {
    struct Case {
        std::string_view keys, sway, gnome;
    };
    // Modifiers come out in a fixed order whatever the input had: `Alt+Ctrl+Right` becomes
    // `Ctrl+Alt+Right`. Keys take their keysym names, so `PageDown` turns into `Next` and `/` into
    // `slash`, and letters are lower case even next to Shift.
    const Case cases[] = {
        {"Ctrl+Alt+Space", "Ctrl+Alt+space", "<Control><Alt>space"},
        {"Super+Shift+K", "Mod4+Shift+k", "<Super><Shift>k"},
        {"Alt+Ctrl+Right", "Ctrl+Alt+Right", "<Control><Alt>Right"},
        {"Ctrl+Alt+PageDown", "Ctrl+Alt+Next", "<Control><Alt>Next"},
        {"Ctrl+F12", "Ctrl+F12", "<Control>F12"},
        {"Ctrl+Alt+/", "Ctrl+Alt+slash", "<Control><Alt>slash"},
        {"Ctrl+Alt+'", "Ctrl+Alt+apostrophe", "<Control><Alt>apostrophe"},
        {"Ctrl+Alt+7", "Ctrl+Alt+7", "<Control><Alt>7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(sc::desktop_keys(keys(c.keys), sc::BindingSyntax::sway), c.sway);
        EXPECT_EQ(sc::desktop_keys(keys(c.keys), sc::BindingSyntax::gnome), c.gnome);
    }
}

TEST_F(ShortcutsTest, OnWaylandTheStatusTellsTheDesktopAndSwaysConfigLines) {
    // One `apply` serves all the cases below: the snapshot follows the environment at the moment
    // it is taken, not at the time of binding.
    sc::apply(app, Bindings{{"openChat", {"Ctrl+Alt+Space", true}}, {"goToAlert", {"Ctrl+Alt+A", false}}});
    struct Case {
        std::optional<std::string> type, display, desktop;
        Json want;  // desktopKeys
    };
    // The session type decides, and `WAYLAND_DISPLAY` counts when no type is given. Without
    // either, even a desktop named sway yields `null`. `XDG_CURRENT_DESKTOP` may be a
    // colon-separated list, so `ubuntu:GNOME` is still gnome. There is no `added` member here
    // because no `DesktopKeyBindings` is managed in this test.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "sway", nullptr},
        {"x11", std::nullopt, "GNOME", nullptr},
        {"wayland", std::nullopt, "GNOME", Json{{"desktop", "gnome"}, {"lines", Json::array()}}},
        {std::nullopt, "wayland-1", "ubuntu:GNOME", Json{{"desktop", "gnome"}, {"lines", Json::array()}}},
        {"wayland", std::nullopt, "KDE", Json{{"desktop", "kde"}, {"lines", Json::array()}}},
        {"wayland", std::nullopt, "Hyprland", Json{{"desktop", "other"}, {"lines", Json::array()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop.value_or("-"));
        pimu::test::EnvScope env;
        env.set("XDG_SESSION_TYPE", c.type);
        env.set("WAYLAND_DISPLAY", c.display);
        env.set("XDG_CURRENT_DESKTOP", c.desktop);
        auto status = sc::status_json(sc::status_snapshot(app));
        EXPECT_EQ(status["desktopKeys"], c.want);
        // The two fields go together: whenever there are desktop keys to report, the facility's
        // own shortcuts are reported as blocked by Wayland.
        EXPECT_EQ(status["blocked"], c.want.is_null() ? Json(nullptr) : Json("wayland"));
    }
    // On sway: one line per enabled combination, running this program's --shortcut.
    pimu::test::EnvScope env;
    env.set("XDG_SESSION_TYPE", "wayland");
    env.set("XDG_CURRENT_DESKTOP", "sway");
    auto status = sc::status_json(sc::status_snapshot(app));
    auto command = sc::command_text();
    auto lines = status["desktopKeys"]["lines"];
    // The two actions named in `apply` are not the whole list; the others keep their default
    // combinations and get lines too. Being an ASSERT, it also guards the index below.
    ASSERT_GE(lines.size(), 2u) << lines.dump();
    // openChat comes first although toggleIsland precedes it in the table, because toggleIsland is
    // off by default and so gets no line.
    EXPECT_EQ(lines[0], "bindsym Ctrl+Alt+space exec " + command + " openChat");
    for (const auto& line : lines)
        EXPECT_EQ(line.get<std::string>().find("goToAlert"), std::string::npos) << "a binding turned off";
}

// The desktop's key bindings as a settings store holds them: this program's, written whole.
class StoredKeyBindings final : public pf::DesktopKeyBindings {
public:
    // There is no separate flag: having been added means that at least one binding of ours is
    // stored.
    std::expected<bool, std::string> added() override {
        std::lock_guard lock(m_mutex);
        return !m_ours.empty();
    }
    // Replaces the whole list, so a binding missing from the new one disappears without a removal
    // of its own. The write is counted even if the list is unchanged, which lets a test notice
    // needless writes.
    std::expected<void, std::string> replace(const std::vector<pf::DesktopKeyBinding>& bindings) override {
        std::lock_guard lock(m_mutex);
        m_ours = bindings;
        ++m_writes;
        return {};
    }
    std::expected<void, std::string> remove() override {
        std::lock_guard lock(m_mutex);
        m_ours.clear();
        ++m_writes;
        return {};
    }
    // "<keys> runs <command>" for each binding of ours, and how many writes there were.
    std::pair<std::vector<std::string>, int> seen() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> lines;
        for (const auto& b : m_ours)
            lines.push_back(b.name + ": " + b.keys + " runs " + b.command);
        return {lines, m_writes};
    }

private:
    std::mutex m_mutex;
    std::vector<pf::DesktopKeyBinding> m_ours;
    // Counts replacements and removals alike. It shares the mutex with `m_ours`, so `seen` returns
    // a list and a count that belong together.
    int m_writes = 0;
};

// On GNOME's Wayland session the shortcuts go into GNOME's key bindings only when the page asks,
// follow the user's changes while they are there, and leave again when asked. Elsewhere nothing
// is written and the command says why.
TEST_F(ShortcutsTest, GnomeKeyBindingsAreWrittenOnlyWhenAskedAndFollowTheBindings) {
    auto desktop = std::make_shared<StoredKeyBindings>();
    // The explicit type files the object under the interface rather than under this test class.
    // The test keeps its own pointer to see what was written.
    app.states().manage<pf::DesktopKeyBindings>(desktop);
    const std::string run = sc::command_text() + " ";
    pimu::test::EnvScope env;
    env.set("XDG_SESSION_TYPE", "wayland");
    env.set("XDG_CURRENT_DESKTOP", "sway");
    // A store is managed at this point, yet the call fails: the desktop named in the environment
    // decides, not whether a store exists.
    EXPECT_EQ(sc::add_desktop_bindings(app).error(), "Pimu can't add key bindings to this desktop's settings.");
    env.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");

    // Blank keys switch an action off, which cancels its default combination. toggleIsland and
    // attachFrontWindow can be left out, being off and not ported by default. That leaves exactly
    // one binding to expect in the store.
    const Bindings chat_only{{"openChat", {"Ctrl+Alt+Space", true}},
                             {"goToAlert", {"", true}},
                             {"jumpToTerminal", {"", true}},
                             {"nextPill", {"", true}},
                             {"prevPill", {"", true}},
                             {"muteToggle", {"", true}},
                             {"desktopToggle", {"", true}},
                             {"wardrobeToggle", {"", true}}};
    sc::apply(app, chat_only);
    EXPECT_EQ(desktop->seen().second, 0) << "nothing is written unasked";
    EXPECT_EQ(sc::status_json(sc::status_snapshot(app))["desktopKeys"],
              (Json{{"desktop", "gnome"}, {"lines", Json::array()}, {"added", false}}));

    // The `apply` above sent a `shortcuts-status` event too; left in place, the wait below could
    // pick up that one, where `added` is still false.
    shell.clear_events();
    ASSERT_TRUE(sc::add_desktop_bindings(app));
    EXPECT_EQ(desktop->seen().first,
              std::vector<std::string>{"Pimu openChat: <Control><Alt>space runs " + run + "openChat"});
    auto ev = shell.wait_for_event("shortcuts-status", 2s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(Json::parse(ev->payload_json)["desktopKeys"]["added"], true);

    auto changed = chat_only;
    changed["openChat"].keys = "Super+K";
    changed["muteToggle"].keys = "Ctrl+Alt+S";
    // No second request is needed: since the store already holds our bindings, `apply` rewrites
    // them, in table order with openChat before muteToggle.
    sc::apply(app, changed);
    EXPECT_EQ(desktop->seen().first,
              (std::vector<std::string>{"Pimu openChat: <Super>k runs " + run + "openChat",
                                        "Pimu muteToggle: <Control><Alt>s runs " + run + "muteToggle"}));

    ASSERT_TRUE(sc::remove_desktop_bindings(app));
    EXPECT_TRUE(desktop->seen().first.empty());
    EXPECT_EQ(sc::status_json(sc::status_snapshot(app))["desktopKeys"]["added"], false);
    // The removal was itself a write, so the count is taken after it and compared with itself
    // rather than with a fixed number.
    auto writes = desktop->seen().second;
    sc::apply(app, chat_only);
    EXPECT_EQ(desktop->seen().second, writes) << "removed, they are not written again";
}

// Each case applies its bindings to an application of its own and compares all ten statuses, then
// checks that the facility and the registry hold as many entries as there are active actions.
TEST_F(ShortcutsTest, BindingRulesGiveEachActionItsStatus) {
    struct Case {
        std::string name;
        Bindings bindings;
        // Reason first, then the combination the facility is told to refuse.
        std::vector<std::pair<std::string, Hotkey>> refused;
        std::map<std::string, std::string> want;  // only the actions that differ from the defaults
    };
    const std::map<std::string, std::string> defaults{
        {"toggleIsland", "off"},
        {"openChat", "active"},
        {"goToAlert", "active"},
        {"jumpToTerminal", "active"},
        {"attachFrontWindow", "notPorted"},
        {"nextPill", "active"},
        {"prevPill", "active"},
        {"muteToggle", "active"},
        {"desktopToggle", "active"},
        {"wardrobeToggle", "active"},
    };
    // Several cases lean on default combinations. goToAlert has Ctrl+Alt+A, so giving that to
    // openChat, which is earlier in the table, makes goToAlert the duplicate. muteToggle has
    // Ctrl+Alt+S, so refusing that combination marks muteToggle as in use. Shift by itself is not
    // enough of a modifier, while Command with Shift is. Escape is invalid even with modifiers,
    // although it parses.
    const Case cases[] = {
        {"defaults", {}, {}, {}},
        {"enabled toggle", {{"toggleIsland", {"Ctrl+Alt+N", true}}}, {}, {{"toggleIsland", "active"}}},
        {"first in the table keeps a shared combination",
         {{"openChat", {"Ctrl+Alt+A", true}}},
         {},
         {{"goToAlert", "duplicate"}}},
        {"shift alone", {{"openChat", {"Shift+K", true}}}, {}, {{"openChat", "invalid"}}},
        {"no modifier", {{"openChat", {"K", true}}}, {}, {{"openChat", "invalid"}}},
        {"escape", {{"openChat", {"Ctrl+Alt+Escape", true}}}, {}, {{"openChat", "invalid"}}},
        {"unparsable", {{"openChat", {"Ctrl+Alt+Banana", true}}}, {}, {{"openChat", "invalid"}}},
        {"command and shift", {{"openChat", {"Command+Shift+K", true}}}, {}, {}},
        {"blank keys", {{"openChat", {" \t ", true}}}, {}, {{"openChat", "off"}}},
        {"disabled", {{"muteToggle", {"Ctrl+Alt+S", false}}}, {}, {{"muteToggle", "off"}}},
        {"not ported even when bound", {{"attachFrontWindow", {"Ctrl+Alt+J", true}}}, {}, {}},
        {"refused grab", {}, {{"held by another program", keys("Ctrl+Alt+S")}}, {{"muteToggle", "inUse"}}},
        // A combination whose registration failed still counts as taken for later actions.
        {"refused then duplicate",
         {{"desktopToggle", {"Ctrl+Alt+S", true}}},
         {{"held by another program", keys("Ctrl+Alt+S")}},
         {{"muteToggle", "inUse"}, {"desktopToggle", "duplicate"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        facility = std::make_shared<pf::headless::GlobalShortcuts>();
        // A fresh application per case, so each has its own facility and registry.
        pimu::App case_app(shell, runtime, std::make_shared<pimu::States>());
        case_app.states().manage(std::make_shared<sc::Registry>());
        sc::install(case_app, facility);
        // Must come before `apply`, which is when the facility is asked to register.
        for (const auto& [reason, hk] : c.refused)
            facility->refuse(hk, reason);
        sc::apply(case_app, c.bindings);

        // Starts from the defaults and overwrites what the case names, so each case lists just its
        // differences.
        auto want = defaults;
        for (const auto& [id, w] : c.want)
            want[id] = w;
        std::vector<std::string> got_order, got_words, want_words;
        for (const auto& s : case_app.state<sc::Registry>()->statuses()) {
            got_order.push_back(s.id);
            got_words.push_back(std::string(sc::status_word(s.status)));
            want_words.push_back(want.at(s.id));
            EXPECT_FALSE(s.typed || s.trigger);
        }
        // Guards the indexing below, which reads ten entries from both lists.
        ASSERT_EQ(got_order.size(), 10u);
        for (std::size_t i = 0; i < 10; ++i)
            EXPECT_EQ(got_order[i], sc::actions[i].id);
        EXPECT_EQ(got_words, want_words);
        // Exactly the active actions are registered and mapped.
        std::size_t active = std::count(got_words.begin(), got_words.end(), "active");
        // With the defaults this is 8: ten actions less toggleIsland, which is off, and
        // attachFrontWindow, which is not ported.
        EXPECT_EQ(facility->registered_ids().size(), active);
        EXPECT_EQ(case_app.state<sc::Registry>()->ids().size(), active);
        // Breaks the same ownership cycle as the fixture's destructor, which clears just the
        // fixture's own application.
        case_app.states().clear();
    }
}

TEST_F(ShortcutsTest, RefusedRegistrationIsLoggedWithTheActionAndTheReason) {
    facility->refuse(keys("Ctrl+Alt+S"), "the key combination is held by another program");
    // Empty bindings mean the defaults, and Ctrl+Alt+S is the default of muteToggle, so that is
    // the action the log must name.
    sc::apply(app, {});
    EXPECT_NE(log().find("shortcuts: muteToggle not registered: the key combination is held by another program\n"),
              std::string::npos)
        << log();
}

TEST_F(ShortcutsTest, WithoutAFacilityBindingsAreUnsupportedAndTheRestKeepTheirStatus) {
    // `install` is not called, so there is no facility, and no handler that would keep this
    // application alive either.
    pimu::App bare(shell, runtime, std::make_shared<pimu::States>());
    bare.states().manage(std::make_shared<sc::Registry>());
    sc::apply(bare, {{"openChat", {"Shift+K", true}}});
    std::map<std::string, std::string> got;
    for (const auto& s : bare.state<sc::Registry>()->statuses())
        got[s.id] = std::string(sc::status_word(s.status));
    // The binding's own faults are judged before the missing facility: only an action that would
    // otherwise have been registered becomes `unsupported`.
    EXPECT_EQ(got["openChat"], "invalid");
    EXPECT_EQ(got["toggleIsland"], "off");
    EXPECT_EQ(got["attachFrontWindow"], "notPorted");
    EXPECT_EQ(got["goToAlert"], "unsupported");
    EXPECT_EQ(got["wardrobeToggle"], "unsupported");
}

TEST_F(ShortcutsTest, StatusObjectIsSentToEveryWindowInItsExactForm) {
    ::setenv("APPIMAGE", "/opt/My Apps/Pimu.AppImage", 1);
    // The variable is removed right after this call, yet the payload below still carries its path:
    // the status text is built inside `apply`, not when the event is delivered. The path contains
    // a space, hence the quotes around it in the command.
    sc::apply(app, {});
    ::unsetenv("APPIMAGE");
    auto ev = shell.wait_for_event("shortcuts-status", 2s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->target, "*");
    EXPECT_EQ(ev->payload_json,
              R"({"actions":[{"id":"toggleIsland","status":"off"},{"id":"openChat","status":"active"},)"
              R"({"id":"goToAlert","status":"active"},{"id":"jumpToTerminal","status":"active"},)"
              R"({"id":"attachFrontWindow","status":"notPorted"},{"id":"nextPill","status":"active"},)"
              R"({"id":"prevPill","status":"active"},{"id":"muteToggle","status":"active"},)"
              R"({"id":"desktopToggle","status":"active"},{"id":"wardrobeToggle","status":"active"}],)"
              R"("blocked":null,"command":"\"/opt/My Apps/Pimu.AppImage\" --shortcut","portal":null,)"
              R"("desktopKeys":null})");
    // Without APPIMAGE the running program's own path, unquoted here.
    auto command = sc::status_json(sc::status_snapshot(app))["command"].get<std::string>();
    // Holds as long as the test program's path needs no quoting; in a directory with a space the
    // command would begin with a quote instead.
    EXPECT_TRUE(command.starts_with("/")) << command;
    EXPECT_TRUE(command.ends_with("shortcuts_test --shortcut")) << command;
    // Without a registry: an empty list.
    pimu::App bare(shell, runtime, std::make_shared<pimu::States>());
    EXPECT_EQ(sc::status_json(sc::status_snapshot(bare))["actions"], Json::array());
}

TEST_F(ShortcutsTest, PressesReachTheIslandAndReleasesDoNothing) {
    sc::apply(app, {{"goToAlert", {"Ctrl+Alt+Q", true}}});
    shell.clear_events();
    // Comes first on purpose: if releases counted, openChat would be the first event instead of
    // goToAlert.
    facility->press(keys("Ctrl+Alt+Space"), KeyState::Released);
    facility->press(keys("Ctrl+Alt+Q"));
    facility->press(keys("Ctrl+Alt+G"));
    facility->press(keys("Ctrl+Alt+Z"));  // not registered to anything
    facility->press(keys("Ctrl+Alt+Space"));
    // Waits for two events named `shortcut`. The wardrobe press sends `open-wardrobe` instead, so
    // the second one belongs to the last press, and by then the three expected events are there.
    ASSERT_TRUE(shell.wait_for_event("shortcut", 2s, 2));
    auto got = shell.events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].target, "island");
    EXPECT_EQ(got[0].event, "shortcut");
    EXPECT_EQ(got[0].payload_json, "\"goToAlert\"");
    EXPECT_EQ(got[1].event, "open-wardrobe");
    EXPECT_EQ(got[1].payload_json, "null");
    EXPECT_EQ(got[2].payload_json, "\"openChat\"");
    EXPECT_NE(log().find(" shortcut goToAlert\n"), std::string::npos);
}

TEST_F(ShortcutsTest, AgentStopCombinationStopsTheAgentOnPressOnly) {
    // Atomic because the stop handler runs on the shell's main loop while the test reads the count
    // from its own thread.
    std::atomic<int> stops = 0;
    app.states().manage(std::make_shared<sc::AgentStop>(sc::AgentStop{[&](const pimu::App&) { ++stops; }}));
    sc::apply(app, {});
    facility->press(sc::agent_stop_hotkey, KeyState::Released);
    facility->press(sc::agent_stop_hotkey);
    // The empty function serves as a barrier: once it has run, the presses queued ahead of it have
    // been handled and the count can be read.
    pf::run_main_sync(shell, [] {});  // the press went through the main loop
    EXPECT_EQ(stops, 1);
    // Shows that something does not happen, so it costs the full 50 ms whenever the test passes.
    EXPECT_FALSE(shell.wait_for_event("shortcut", 50ms));
    // The desktop's own binding of the stop key runs a second launch with its name.
    shell.clear_events();
    pimu::single_instance::on_second_instance(app, {"pimu", "--shortcut", std::string(sc::agent_stop_action)}, "/tmp");
    EXPECT_EQ(stops, 2);
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(ShortcutsTest, SuspendingRemovesEveryCombinationAndKeepsTheStatuses) {
    sc::apply(app, {});
    // Registered straight with the facility, so the registry has no id for it. `unregister_all`
    // must remove it as well, not just the combinations the registry knows.
    ASSERT_TRUE(facility->register_hotkey(sc::agent_stop_hotkey));
    // A copy, so it can be compared after the registry has changed.
    auto before = app.state<sc::Registry>()->statuses();
    sc::unregister_all(app);
    EXPECT_TRUE(facility->registered_ids().empty());
    EXPECT_TRUE(app.state<sc::Registry>()->ids().empty());
    EXPECT_EQ(app.state<sc::Registry>()->statuses(), before);
    facility->press(keys("Ctrl+Alt+Space"));
    pf::run_main_sync(shell, [] {});
    EXPECT_FALSE(shell.wait_for_event("shortcut", 50ms));
    // Resuming registers the same eight again.
    sc::apply(app, {});
    EXPECT_EQ(facility->registered_ids().size(), 8u);

    facility->fail_unregister("the desktop went away");
    sc::unregister_all(app);
    EXPECT_NE(log().find("shortcuts: unregister failed: the desktop went away\n"), std::string::npos);
    // The ids are dropped even when the facility reports a failure, so a combination still held by
    // the desktop no longer leads to an action.
    EXPECT_TRUE(app.state<sc::Registry>()->ids().empty());
}

TEST_F(ShortcutsTest, SecondLaunchTriggersSupportedActionsAndOpensTheIslandOtherwise) {
    struct Case {
        std::vector<std::string> args;
        std::string event, payload;
    };
    // The first `--shortcut` wins and unknown options before it are skipped, so the second case
    // opens the wardrobe. A known but unported action, an unknown name, a missing name and the `=`
    // form all fall back to opening the island. No bindings are applied in this test: a launch
    // triggers an action without its combination being registered.
    const Case cases[] = {
        {{"pimu", "--shortcut", "openChat"}, "shortcut", "\"openChat\""},
        {{"pimu", "--verbose", "--shortcut", "wardrobeToggle", "--shortcut", "openChat"}, "open-wardrobe", "null"},
        {{"pimu", "--shortcut", "attachFrontWindow"}, "tray", "\"open\""},
        {{"pimu", "--shortcut", "noSuchAction"}, "tray", "\"open\""},
        {{"pimu", "--shortcut"}, "tray", "\"open\""},
        {{"pimu", "--shortcut=openChat"}, "tray", "\"open\""},
        {{"pimu"}, "tray", "\"open\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        shell.clear_events();
        pimu::single_instance::on_second_instance(app, c.args, "/tmp");
        // Read without waiting, so the event must already have been sent when `on_second_instance`
        // returns.
        auto got = shell.events();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].target, "island");
        EXPECT_EQ(got[0].event, c.event);
        EXPECT_EQ(got[0].payload_json, c.payload);
    }
}

TEST_F(ShortcutsTest, StatusCommandAnswersWhatTheEventCarries) {
    // Ctrl+Alt+T is the default of jumpToTerminal; refusing it puts a status into the reply that
    // the defaults alone would not give.
    facility->refuse(keys("Ctrl+Alt+T"), "taken");
    sc::apply(app, {});
    auto ev = shell.wait_for_event("shortcuts-status", 2s);
    ASSERT_TRUE(ev);
    shell.set_invoke_handler(pimu::commands::invoke_handler(app));
    auto reply = shell.invoke("settings", "shortcuts_status", "{}").get();
    ASSERT_EQ(reply.kind, pf::Reply::Kind::Json);
    // Compared as text, so the page can treat the command's answer and the event's payload in the
    // same way.
    EXPECT_EQ(reply.body, ev->payload_json);
    EXPECT_NE(reply.body.find(R"({"id":"jumpToTerminal","status":"inUse"})"), std::string::npos);
}

TEST_F(ShortcutsTest, ConcurrentAppliesLeaveTheFacilityAndTheRegistryAgreeing) {
    // A settings save (a task) and a resume (the main thread) may apply at the same moment.
    const Bindings a{{"openChat", {"Ctrl+Alt+1", true}}, {"nextPill", {"Ctrl+Alt+2", true}}};
    const Bindings b{{"openChat", {"Ctrl+Alt+3", false}}, {"goToAlert", {"Super+4", true}}};
    // Slows the facility down so that two applies not kept apart would have time to interleave.
    facility->set_delay(1ms);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Holds both threads until each has started, so that neither finishes its `apply` before
        // the other begins.
        std::latch start(2);
        std::thread t1([&] {
            start.arrive_and_wait();
            sc::apply(app, a);
        });
        std::thread t2([&] {
            start.arrive_and_wait();
            sc::apply(app, b);
        });
        t1.join();
        t2.join();
        std::set<std::uint32_t> mapped;
        for (const auto& [id, action] : app.state<sc::Registry>()->ids())
            mapped.insert(id);
        // Compares the ids themselves, not just their number: an id registered but unmapped would
        // be a dead key, and one mapped but unregistered could not be pressed.
        EXPECT_EQ(facility->registered_ids(), mapped);
        std::size_t active = 0;
        for (const auto& s : app.state<sc::Registry>()->statuses())
            active += s.status == sc::Status::Active;
        EXPECT_EQ(active, mapped.size());
        // One of the two won as a whole: eight active for `a`, seven for `b`.
        EXPECT_TRUE(active == 8 || active == 7) << active;
    }
}
