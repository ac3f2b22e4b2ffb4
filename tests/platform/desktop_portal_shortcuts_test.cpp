// The Shortcuts page's report on KDE Plasma, where the desktop picks the keys of the program's
// shortcuts: a headless kwin_wayland session with Debian's xdg-desktop-portal and its KDE backend,
// the program's shortcuts handed to the GlobalShortcuts portal as start-up hands them, and the
// keys the user gave them in KDE's shortcut settings read back from the status the page reads
// (and the "shortcuts-status" event that tells it). A desktop that cannot run here is skipped
// with its reason.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "pages/shortcuts.hpp"
#include "platform/linux/portal_shortcuts.hpp"
#include "support/agent_env.hpp"
#include "support/env_scope.hpp"
#include "support/wait.hpp"
#include "support/wayland_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::shortcuts {
namespace {

using test::WaylandSession;

// Each action's desktop keys in a report of the Shortcuts page, by action.
std::map<std::string, std::string> triggers_in(const Json& report) {
    std::map<std::string, std::string> out;
    for (const auto& entry : report.value("actions", Json::array()))
        if (entry.contains("trigger"))
            out[entry.value("id", "")] = entry.value("trigger", "");
    return out;
}

TEST(KdeShortcuts, TheKeysGivenInKdeSettingsShowBesideEachAction) {
    if (auto why = WaylandSession::unavailable(WaylandSession::Desktop::kde); !why.empty())
        GTEST_SKIP() << why;
    if (!fs::exists("/usr/libexec/xdg-desktop-portal") ||
        !fs::exists("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"))
        GTEST_SKIP() << "xdg-desktop-portal and its KDE backend are not installed (scripts/install-deps installs them)";

    test::AgentEnv env;
    // The user gave the chat and the mute their keys in KDE's settings, and the alert none; the
    // other actions are not there yet (KDE files them as they come).
    fs::create_directories(env.home.path() / ".config");
    test::write_text(env.home.path() / ".config" / "kglobalshortcutsrc",
                     "[pimu]\n_k_friendly_name=Pimu\nopenChat=Ctrl+Alt+Space,none,openChat\n"
                     "muteToggle=Meta+Shift+M,none,muteToggle\ngoToAlert=none,none,goToAlert\n");
    WaylandSession session(WaylandSession::Desktop::kde, env.home.path());
    test::EnvScope scope;
    for (const auto& [key, value] : session.env())
        scope.set(key.c_str(), value);

    env.app.states().manage(std::make_shared<Registry>());
    auto facility = platform::linux_desktop::open_portal_shortcuts();
    ASSERT_TRUE(facility) << facility.error();
    install(env.app, *facility);
    shortcuts::apply(env.app, Bindings{});

    // Plasma answers the binding with the keys it holds: the user's from its settings (the mute's
    // differ from the page's own, the alert's are none), the page's own for the actions it files
    // anew. The page is told again.
    const std::map<std::string, std::string> expected{{"desktopToggle", "Ctrl+Alt+D"}, {"jumpToTerminal", "Ctrl+Alt+T"},
                                                      {"muteToggle", "Meta+Shift+M"},  {"nextPill", "Ctrl+Alt+Right"},
                                                      {"openChat", "Ctrl+Alt+Space"},  {"prevPill", "Ctrl+Alt+Left"},
                                                      {"wardrobeToggle", "Ctrl+Alt+G"}};
    std::map<std::string, std::string> shown;
    EXPECT_TRUE(test::wait_until(
        [&] {
            shown = triggers_in(status_json(status_snapshot(env.app)));
            return shown == expected;
        },
        120s))
        << testing::PrintToString(shown) << test::read_text(env.home.data() / "pimu.log");
    auto told = env.payloads("shortcuts-status", "*");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(triggers_in(Json::parse(told.back())), expected) << told.back();
    EXPECT_EQ(status_json(status_snapshot(env.app))["portal"], "active");

    // The user gives the mute other keys in KDE's settings while the program runs (as System
    // Settings does, through KDE's shortcut service): Ctrl+Alt+K, in Qt's key codes.
    constexpr int kCtrlAltK = 0x04000000 | 0x08000000 | 0x4b;
    int status = -1;
    auto said = session.run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
                             "/kglobalaccel", "--method", "org.kde.KGlobalAccel.setForeignShortcut",
                             "['pimu', 'muteToggle', 'Pimu', 'muteToggle']", "[" + std::to_string(kCtrlAltK) + "]"},
                            &status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_TRUE(test::wait_until(
        [&] {
            // The desktop's signals come in this thread's main context, as on the program's main loop.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            shown = triggers_in(status_json(status_snapshot(env.app)));
            return shown["muteToggle"] == "Ctrl+Alt+K";
        },
        120s))
        << testing::PrintToString(shown) << test::read_text(env.home.data() / "pimu.log");
    EXPECT_EQ(triggers_in(Json::parse(env.payloads("shortcuts-status", "*").back()))["muteToggle"], "Ctrl+Alt+K");
}

}  // namespace
}  // namespace pimu::shortcuts
