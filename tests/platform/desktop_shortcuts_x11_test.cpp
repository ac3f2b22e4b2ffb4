// Global shortcuts against a real X server (Xvfb), pressed with xdotool through XTEST.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <optional>
#include <sstream>

#include "core/runtime.hpp"
#include "pages/shortcuts.hpp"
#include "platform/headless/shell.hpp"
#include "platform/linux/shortcuts_x11.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
namespace sc = pimu::shortcuts;
namespace pf = pimu::platform;

namespace {

// Presses the keys on the session's display (DISPLAY is the session's).
int xdotool(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"xdotool", "key"});
    int status = 0;
    pimu::test::run_tool(keys, &status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct X11ShortcutsTest : ::testing::Test {
    void SetUp() override {
        if (!pimu::test::XSession::installed())
            GTEST_SKIP() << "Xvfb is not installed";
        x.emplace(pimu::test::XSession::Options{.width = 640, .height = 480, .window_manager = false});
        auto opened = pf::x11::X11Shortcuts::open(x->display().c_str());
        ASSERT_TRUE(opened) << opened.error();
        facility = std::shared_ptr<pf::x11::X11Shortcuts>(std::move(*opened));
        shell.add_window("island");
        shell.run_in_background();
        app.states().manage(std::make_shared<sc::Registry>());
        sc::install(app, facility);
    }
    std::map<std::string, std::string> words() {
        std::map<std::string, std::string> out;
        for (const auto& s : app.state<sc::Registry>()->statuses())
            out[s.id] = std::string(sc::status_word(s.status));
        return out;
    }

    std::optional<pimu::test::XSession> x;
    pimu::test::TempHome home;
    pf::headless::Shell shell;
    pimu::runtime::Runtime runtime{1, 1};
    pimu::App app{shell, runtime, std::make_shared<pimu::States>()};
    std::shared_ptr<pf::x11::X11Shortcuts> facility;
};

}  // namespace

TEST_F(X11ShortcutsTest, PressedCombinationsReachTheIslandAsTheirAction) {
    sc::apply(app, {});
    auto got = words();
    EXPECT_EQ(got["openChat"], "active");
    EXPECT_EQ(got["muteToggle"], "active");
    EXPECT_EQ(got["toggleIsland"], "off");
    EXPECT_EQ(got["attachFrontWindow"], "notPorted");
    shell.clear_events();

    ASSERT_EQ(xdotool({"ctrl+alt+space"}), 0);
    auto ev = shell.wait_for_event("shortcut", 30s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->target, "island");
    EXPECT_EQ(ev->payload_json, "\"openChat\"");

    // Num Lock on does not hide the combination; the wardrobe has an event of its own.
    ASSERT_EQ(xdotool({"Num_Lock", "ctrl+alt+Right", "ctrl+alt+g", "Num_Lock"}), 0);
    ASSERT_TRUE(shell.wait_for_event("open-wardrobe", 30s));
    auto events = shell.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].payload_json, "\"nextPill\"");
    EXPECT_EQ(events[2].event, "open-wardrobe");

    // Suspended: the keys reach nothing; a combination not bound reaches nothing either.
    sc::unregister_all(app);
    shell.clear_events();
    ASSERT_EQ(xdotool({"ctrl+alt+space", "ctrl+alt+z"}), 0);
    pf::run_main_sync(shell, [] {});
    EXPECT_FALSE(shell.wait_for_event("shortcut", 300ms));
}

TEST_F(X11ShortcutsTest, CombinationHeldByAnotherClientIsInUse) {
    auto other = pf::x11::X11Shortcuts::open(x->display().c_str());
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->register_hotkey(*sc::parse_keys("Ctrl+Alt+S")));

    sc::apply(app, {});
    auto got = words();
    EXPECT_EQ(got["muteToggle"], "inUse");
    EXPECT_EQ(got["openChat"], "active");
    auto log = pimu::test::read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find("shortcuts: muteToggle not registered: the key combination is held by another program\n"),
              std::string::npos)
        << log;

    // Once the other program lets go, the next apply takes it.
    other->reset();
    sc::apply(app, {});
    EXPECT_EQ(words()["muteToggle"], "active");
}

TEST(X11ShortcutsOpenTest, NoDisplayMeansNoFacility) {
    EXPECT_FALSE(pf::x11::X11Shortcuts::open(":9999"));
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    auto opened = pf::x11::X11Shortcuts::open();
    if (saved)
        ::setenv("DISPLAY", keep.c_str(), 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no X display");
}

TEST_F(X11ShortcutsTest, CombinationFollowsItsKeyWhenTheLayoutChanges) {
    sc::apply(app, {});
    // Move "g" from its key to a spare one; xdotool then presses the spare key.
    std::string original;
    {
        std::istringstream table(pimu::test::run_tool({"xmodmap", "-pke"}));
        for (std::string l; std::getline(table, l);)
            if (l.find("= g G") != std::string::npos)
                original = l.substr(8, l.find('=') - 9);
    }
    ASSERT_FALSE(original.empty());
    int status = -1;
    pimu::test::run_tool({"xmodmap", "-e", "keycode 250 = g G", "-e", "keycode " + original + " = NoSymbol"}, &status);
    ASSERT_EQ(status, 0);
    shell.clear_events();
    // The layout change reaches our connection as an event of its own; press until the grab has moved.
    EXPECT_TRUE(pimu::test::wait_until(
        [&] { return xdotool({"ctrl+alt+g"}) == 0 && shell.wait_for_event("open-wardrobe", 200ms).has_value(); }, 60s));
}

TEST_F(X11ShortcutsTest, HoldingTheKeysTriggersTheActionOnce) {
    sc::apply(app, {});
    shell.clear_events();
    // Held for a second and a half, long past the keyboard's repeat delay.
    int status = -1;
    pimu::test::run_tool({"xdotool", "keydown", "ctrl+alt+space", "sleep", "1.5", "keyup", "ctrl+alt+space"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(xdotool({"ctrl+alt+g"}), 0);  // a marker: everything before it has arrived
    ASSERT_TRUE(shell.wait_for_event("open-wardrobe", 60s));
    std::size_t presses = 0;
    for (const auto& e : shell.events())
        presses += e.event == "shortcut";
    EXPECT_EQ(presses, 1u);
}
