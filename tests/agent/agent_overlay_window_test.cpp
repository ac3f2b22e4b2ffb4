// The overlay session's desktop on the in-memory shell and windows: the window it builds, the
// display under a point in points, placing in the window's pixels, the input area, and the stop
// key with the global-shortcut facility; then a whole session through it.
#include <gtest/gtest.h>

#include "agent/overlay.hpp"
#include "agent/overlay_window.hpp"
#include "pages/shortcuts.hpp"
#include "platform/headless/global_shortcuts.hpp"
#include "platform/headless/windows.hpp"
#include "support/agent_env.hpp"
#include "support/wait.hpp"

namespace pimu::agent::overlay {
namespace {

using namespace std::chrono_literals;
using platform::headless::WindowCall;

struct OverlayWindow : ::testing::Test {
    OverlayWindow() {
        // Two displays at twice the pixels per point: 1600 × 900 points, and 1280 × 1024 to its
        // right, which is the primary.
        windows.set_displays(platform::DisplayList{
            {{std::nullopt, 0, 0, 3200, 1800, 2.0}, {std::nullopt, 3200, 0, 2560, 2048, 2.0}}, 1});
        windows.add_window("agent-overlay", {.scale = 2.0});
        env.shell.attach_windows(&windows);
        env.shell.remove_window("agent-overlay");  // the desktop builds it
    }
    ~OverlayWindow() override { env.shell.attach_windows(nullptr); }
    std::vector<WindowCall> calls(std::string_view op) const {
        std::vector<WindowCall> out;
        for (auto& c : windows.calls())
            if (c.op == op)
                out.push_back(c);
        return out;
    }

    test::AgentEnv env;
    platform::headless::Windows windows;
    std::shared_ptr<platform::headless::GlobalShortcuts> keys = std::make_shared<platform::headless::GlobalShortcuts>();
    std::shared_ptr<Desktop> desktop = shell_desktop(env.shell, keys);
};

TEST_F(OverlayWindow, BuildsTheWindowHiddenClickThroughAndUnfocusable) {
    ASSERT_TRUE(desktop->ensure_window());
    auto spec = env.shell.window_spec("agent-overlay");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->page, "/overlay.html");
    EXPECT_EQ(spec->title, "Pimu");
    EXPECT_FALSE(spec->visible);
    EXPECT_TRUE(spec->transparent);
    EXPECT_FALSE(spec->decorated);
    EXPECT_TRUE(spec->always_on_top);
    EXPECT_TRUE(spec->all_workspaces);
    EXPECT_TRUE(spec->skip_taskbar);
    EXPECT_FALSE(spec->focus_on_show);
    EXPECT_FALSE(spec->focusable);
    EXPECT_EQ(calls("set_pointer_area"), (std::vector<WindowCall>{{"set_pointer_area", "agent-overlay", "none"}}));
    // Built once: a second call finds it.
    ASSERT_TRUE(desktop->ensure_window());
    EXPECT_EQ(calls("set_pointer_area").size(), 1u);
}

TEST_F(OverlayWindow, FindsTheDisplayUnderAPointInPointsAndPlacesInPixels) {
    struct Case {
        double x, y;
        platform::Frame want;
    };
    for (auto c : {Case{10, 10, {0, 0, 1600, 900}}, Case{1700, 100, {1600, 0, 1280, 1024}},
                   Case{1599.5, 899.5, {0, 0, 1600, 900}}, Case{-5, -5, {1600, 0, 1280, 1024}}}) {
        auto got = desktop->display_at(c.x, c.y);
        ASSERT_TRUE(got) << c.x << "," << c.y;
        EXPECT_EQ(std::vector<double>({got->x, got->y, got->width, got->height}),
                  std::vector<double>({c.want.x, c.want.y, c.want.width, c.want.height}))
            << c.x << "," << c.y;
    }
    desktop->place({1600, 0, 1280, 1024});
    EXPECT_EQ(calls("set_position"), (std::vector<WindowCall>{{"set_position", "agent-overlay", "3200,0"}}));
    EXPECT_EQ(calls("set_size"), (std::vector<WindowCall>{{"set_size", "agent-overlay", "2560x2048"}}));

    windows.set_displays(std::nullopt);
    EXPECT_FALSE(desktop->display_at(10, 10));
}

TEST_F(OverlayWindow, HoldsTheStopKeyOnlyWhenAsked) {
    EXPECT_FALSE(desktop->stop_key_registered());
    desktop->register_stop_key();
    EXPECT_TRUE(desktop->stop_key_registered());
    EXPECT_EQ(keys->registered_ids(), std::set<std::uint32_t>{shortcuts::agent_stop_hotkey.id()});
    desktop->unregister_stop_key();
    EXPECT_TRUE(keys->registered_ids().empty());

    // Another program holds it: the session runs without it, and the log says why.
    keys->refuse(shortcuts::agent_stop_hotkey, "taken");
    desktop->register_stop_key();
    EXPECT_FALSE(desktop->stop_key_registered());
    EXPECT_NE(test::read_text(env.home.data() / "pimu.log").find("agent: stop key not registered: taken"),
              std::string::npos);

    // A desktop without the facility has no key to hold.
    auto bare = shell_desktop(env.shell, nullptr);
    bare->register_stop_key();
    EXPECT_FALSE(bare->stop_key_registered());
}

TEST_F(OverlayWindow, ASessionShowsPlacesAndFreesTheWindow) {
    Session session{[this] { return std::optional<App>(env.app); }, desktop,
                    Timing{.end_delay = 50ms, .hide_delay = 50ms, .point_wait = 1ms, .capture_wait = 1ms}};
    session.point_at("Send", {1700, 100, 80, 30});
    ASSERT_TRUE(env.wait_count("agent-pointer", 1));
    EXPECT_TRUE(keys->is_registered(shortcuts::agent_stop_hotkey));
    auto w = windows.window("agent-overlay");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->visible);
    ASSERT_TRUE(w->position);
    EXPECT_EQ(std::pair(w->position->x, w->position->y), std::pair(3200, 0));
    ASSERT_TRUE(w->pointer_area);
    EXPECT_EQ(
        std::vector<double>({w->pointer_area->x, w->pointer_area->y, w->pointer_area->width, w->pointer_area->height}),
        std::vector<double>({490, 44, 300, 38}));

    // A capture takes the window off the screen and puts it back while the session runs.
    session.hide_for_capture(true);
    EXPECT_FALSE(windows.window("agent-overlay")->visible);
    session.hide_for_capture(false);
    ASSERT_TRUE(test::wait_until([&] { return windows.window("agent-overlay")->visible; }, 10s));

    session.schedule_end();
    ASSERT_TRUE(test::wait_until([&] { return !windows.window("agent-overlay")->visible; }, 10s));
    EXPECT_FALSE(session.active());
    EXPECT_FALSE(keys->is_registered(shortcuts::agent_stop_hotkey));
    EXPECT_FALSE(windows.window("agent-overlay")->pointer_area);
}

}  // namespace
}  // namespace pimu::agent::overlay
