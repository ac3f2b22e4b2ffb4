// The stop key on sway. The combinations given to the sway facility are bound in the running sway
// while they are registered, so they run their command whichever window has the keyboard (here a
// Wayland-native GTK form, which the X grab never sees), and unregistering takes the binding away
// again. Beside it: sway's names of combinations, and which bindings a configuration already holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "pages/shortcuts.hpp"
#include "platform/linux/sway_bindings.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/wayland_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::platform::Hotkey;
using pimu::test::WaylandSession;
namespace sway = pimu::platform::sway;
namespace pf = pimu::platform;

constexpr auto kLimit = 120s;
constexpr Hotkey stop = pimu::shortcuts::agent_stop_hotkey;

TEST(SwayBindings, NamesCombinationsAndFindsTheConfigurationsOwn) {
    EXPECT_EQ(sway::combination_name(stop), "Ctrl+Mod1+Escape");
    EXPECT_EQ(sway::combination_name({pf::mod_super | pf::mod_shift, 't'}), "Mod4+Shift+t");
    struct Case {
        const char* config;
        bool binds;
    };
    const Case cases[] = {
        {"bindsym Ctrl+Mod1+Escape exec foo\n", true},
        {"mode resize {\n  bindsym --no-repeat --to-code Alt+control+escape kill\n}\n", true},
        {"# bindsym Ctrl+Alt+Escape exec foo\n", false},
        {"bindsym Ctrl+Escape exec foo\nbindsym Ctrl+Alt+Shift+Escape exec foo\n", false},
        {"bindcode Ctrl+Mod1+9 exec foo\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sway::config_binds(c.config, stop), c.binds) << c.config;
}

TEST(SwayBindings, TheStopKeyRunsItsCommandOverAWaylandWindowWhileRegistered) {
    if (auto why = WaylandSession::unavailable(WaylandSession::Desktop::sway); !why.empty())
        GTEST_SKIP() << why;
    if (!pimu::test::on_path("wtype"))
        GTEST_SKIP() << "wtype is not installed (scripts/install-deps installs it)";
    pimu::test::TempHome home;
    WaylandSession session(WaylandSession::Desktop::sway, home.path());
    auto form = session.start({(fs::path(pimu::test::binary_dir()) / "tests/pimu_wayland_form").string()},
                              session.dir() / "form.out", {{"GDK_BACKEND", "wayland"}});
    std::string tree;
    ASSERT_TRUE(pimu::test::wait_until(
        [&] {
            tree = session.run({"swaymsg", "-t", "get_tree"});
            return tree.find("\"name\": \"Form\"") != std::string::npos;
        },
        kLimit))
        << tree;

    pimu::test::EnvScope env;
    env.set("SWAYSOCK", session.value("SWAYSOCK"));
    const auto pressed = session.dir() / "pressed";
    // No X grab beneath: the combination works through sway alone.
    auto keys = sway::with_bindings(nullptr, {{stop, "touch " + pressed.string()}});
    ASSERT_TRUE(keys->register_hotkey(stop));
    EXPECT_TRUE(keys->is_registered(stop));
    // The user presses it while the form has the keyboard.
    session.run({"wtype", "-M", "ctrl", "-M", "alt", "-k", "Escape", "-m", "alt", "-m", "ctrl"});
    EXPECT_TRUE(pimu::test::wait_until([&] { return fs::exists(pressed); }, kLimit)) << session.log();

    ASSERT_TRUE(keys->unregister_hotkey(stop));
    EXPECT_FALSE(keys->is_registered(stop));
    // sway holds the binding no more: removing it once more is refused.
    int status = 0;
    auto said = session.run({"swaymsg", "unbindsym", "Ctrl+Mod1+Escape"}, &status);
    EXPECT_NE(status, 0) << said;
    EXPECT_TRUE(form.running());
}

}  // namespace
