// The tray icon on the Linux desktop, under Xvfb with a private session bus that has no tray host:
// building it must succeed, its menu must be exported as built, and its items must reach the island.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/runtime.hpp"
#include "pages/tray.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/tray.hpp"
#include "platform/linux/tray.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
namespace pf = pimu::platform;

namespace {

// Runs the GTK main loop until `done` holds or the time is up.
template <class Pred>
bool iterate_until(Pred done, std::chrono::milliseconds timeout = 30s) {
    // Each round first drains all pending GTK events, then tests `done`, so the predicate sees the
    // state those events left behind. The FALSE makes an iteration return at once when nothing is
    // pending; a blocking one could sleep past the timeout.
    return pimu::test::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return done();
        },
        timeout);
}

// Started again with PIMU_TEST_ROLE=no-bus, this program builds the tray where no session bus can
// be reached at all, and ends with 0 when that worked.
[[maybe_unused]] const int role_played = [] {
    // This runs while statics are initialised, before main, so in the child no test ever starts:
    // every path past the role check ends in _Exit. In a normal run it yields 0 and the program
    // carries on to the tests.
    const char* role = std::getenv("PIMU_TEST_ROLE");
    if (!role || std::string_view(role) != "no-bus")
        return 0;
    if (!gtk_init_check(nullptr, nullptr))
        std::_Exit(3);
    pf::headless::Shell shell;
    pimu::runtime::Runtime runtime(1, 1);
    pimu::App app(shell, runtime, std::make_shared<pimu::States>());
    // The post function given here drops whatever it receives, so the child checks building alone,
    // not work handed to the main loop.
    auto built = pimu::tray::build(app, pf::gtk_tray::factory([](std::function<void()>) {}));
    // A bounded number of non-blocking turns lets work queued by the build run, so a crash there
    // also spoils the exit status.
    for (int i = 0; i < 50; ++i)
        g_main_context_iteration(nullptr, FALSE);
    std::_Exit(built ? 0 : 4);
}();

}  // namespace

TEST(GtkTrayTest, WithoutASessionBusTheTrayStillBuilds) {
    if (!pimu::test::XSession::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    pimu::test::XSession x({.width = 640, .height = 480, .window_manager = false});
    pimu::test::TempHome home;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Setting the address to an unusable value, rather than unsetting it, keeps GDBus from falling
    // back to the user's default bus.
    pimu::test::Program child({self},
                              {.env = {{"PIMU_TEST_ROLE", "no-bus"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}});
    // A 3 here means GTK could not open the display, a 4 that the tray build returned an error.
    EXPECT_EQ(child.wait(120s), 0);
}

TEST(GtkTrayTest, WithoutATrayHostTheIconIsBuiltExportedAndClickable) {
    if (!pimu::test::XSession::installed())
        GTEST_SKIP() << "Xvfb is not installed";
    pimu::test::XSession x({.width = 640, .height = 480, .window_manager = false});
    pimu::test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // Both variables must be set by now: GTK reads DISPLAY here, and GDBus keeps its shared
    // session connection once it is made.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    pimu::test::TempHome home;
    pf::headless::Shell shell;
    shell.add_window("island");
    pimu::runtime::Runtime runtime(1, 1);
    pimu::App app(shell, runtime, std::make_shared<pimu::States>());
    auto control = std::make_shared<pf::headless::AppControl>();
    control->add_window("settings");
    app.states().manage<pf::AppControl>(control);

    // The function moves to the heap because it runs after this call has returned. The idle source
    // owns it, and the destroy callback deletes it when the source goes away.
    auto post = [](std::function<void()> fn) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Removes the source after one run, so each posted function runs once.
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
    auto built = pimu::tray::build(app, pf::gtk_tray::factory(post));
    ASSERT_TRUE(built) << built.error();
    auto labels = app.state<pimu::tray::MenuLabels>();
    ASSERT_TRUE(labels && labels->tray);

    // The menu as a tray host would read it over the bus.
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // GDBus shares one session connection per process, so its unique name leads the outside tool
    // back to this process.
    ASSERT_NE(conn, nullptr);
    std::string name = g_dbus_connection_get_unique_name(conn);
    // The tool runs on another thread because the main loop here has to answer its request;
    // waiting for it directly would block both sides.
    auto layout = std::async(std::launch::async, [&] {
        // Parent 0 is the menu root and depth -1 asks for all levels. The "--" keeps -1 from being
        // read as an option.
        return pimu::test::run_tool({"gdbus", "call", "--session", "--dest", name, "--object-path",
                                     "/org/ayatana/NotificationItem/nimbar/Menu", "--method",
                                     "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label','type']"});
    });
    ASSERT_TRUE(iterate_until([&] { return layout.wait_for(0s) == std::future_status::ready; }, 60s));
    auto text = layout.get();
    std::vector<std::string> seen;
    for (const char* want : {"Open Pimu", "Weekly recap", "Wardrobe…", "Settings…", "Pause", "Quit"}) {
        // Matches the printed form, such as 'label': <'Quit'>, so the whole label must agree, not
        // just a part.
        auto at = text.find(std::string("'label': <'") + want + "'>");
        EXPECT_NE(at, std::string::npos) << want << " missing in " << text;
    }
    // A missing second label gives npos, the largest value, and would still count as later; the
    // loop above is what proves presence.
    auto order = [&](const char* a, const char* b) { return text.find(a) < text.find(b); };
    EXPECT_TRUE(order("Open Pimu", "Weekly recap") && order("Weekly recap", "Wardrobe") &&
                order("Wardrobe", "Settings") && order("Settings", "Pause") && order("Pause", "Quit"));
    std::size_t separators = 0;
    // Stepping one past the start of a match keeps find from returning the same one again.
    for (std::size_t at = 0; (at = text.find("'type': <'separator'>", at)) != std::string::npos; ++at)
        ++separators;
    EXPECT_EQ(separators, 2u) << text;

    // Clicks go through GTK's own signal.
    ASSERT_TRUE(pf::gtk_tray::activate_item(*labels->tray, "pause"));
    ASSERT_TRUE(pf::gtk_tray::activate_item(*labels->tray, "settings"));
    auto events = shell.events();
    // Two clicks but one event: "pause" reaches the shell, while "settings" shows up only in the
    // calls recorded by `control`.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "tray");
    // The payload is JSON text, so the quotes belong to the expected string.
    EXPECT_EQ(events[0].payload_json, "\"pause\"");
    EXPECT_EQ(control->calls(), (std::vector<std::string>{"unminimize settings", "show settings", "focus settings"}));

    // Re-labelling reaches the menu on the main loop.
    ASSERT_TRUE(labels->tray->set_label("quit", "Quitter"));
    ASSERT_TRUE(iterate_until([&] { return pf::gtk_tray::item_label(*labels->tray, "quit") == "Quitter"; }));
    // Applying the language again replaces the label set by hand, which brings "Quitter" back to
    // "Quit".
    pimu::tray::apply_language(app);
    ASSERT_TRUE(iterate_until([&] { return pf::gtk_tray::item_label(*labels->tray, "quit") == "Quit"; }));
    // Gives back the reference that g_bus_get_sync handed to the caller.
    g_object_unref(conn);
}
