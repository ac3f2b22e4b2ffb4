#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <malloc.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/page_clock.hpp"
#include "app/services_address.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "integrations/poll_clock.hpp"
#include "pages/bridge.hpp"
#include "pet/compact_bar.hpp"
#include "pet/desktop.hpp"

#ifdef PIMU_HAVE_DESKTOP
#include "pages/shortcuts.hpp"
#include "platform/linux/calendar_eds.hpp"
#include "platform/linux/computer.hpp"
#include "platform/linux/desktop_parts.hpp"
#include "platform/linux/front_window.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/mpris_player.hpp"
#include "platform/linux/portal_screenshot.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/screen_parts.hpp"
#include "platform/linux/session_bus.hpp"
#include "platform/linux/sway_bindings.hpp"
#include "platform/linux/window_activator.hpp"
#include "platform/wayland_desktop.hpp"
#endif

namespace {

// A clock rate asked for in `variable` by a test (the pages' or the pollers'); 1 (real time)
// otherwise. `log` names the area in the log, `whose` the clock.
[[maybe_unused]] double clock_rate(const char* variable, std::string_view log, std::string_view whose) {
#ifdef PIMU_TEST_SEAMS
    const char* value = std::getenv(variable);
    if (!value)
        return 1;
    auto rate = pimu::app::page_clock_rate(value);
    if (!rate) {
        pimu::append_log(fmt::format("{}: {} left aside: {}", log, variable, rate.error()));
        return 1;
    }
    pimu::append_log(
        fmt::format("{}: {} clock runs {} times as fast as real time ({}, for tests)", log, whose, *rate, variable));
    return *rate;
#else
    (void)variable, (void)log, (void)whose;
    return 1;
#endif
}

// The pages' clock rate asked for by a test; 1 (their own clock) otherwise.
[[maybe_unused]] double page_clock_rate() {
    return clock_rate(pimu::app::page_clock_variable, "web", "the pages'");
}

// A build with its tests logs each shown window's first frame, for the tests and benchmarks.
#ifdef PIMU_TEST_SEAMS
[[maybe_unused]] constexpr bool report_first_frames = true;
#else
[[maybe_unused]] constexpr bool report_first_frames = false;
#endif

#ifdef PIMU_HAVE_DESKTOP
// GNOME has no layer surfaces and its XWayland ignores an X window's input shape: there the pet's
// window itself is made as small as the pet it shows.
std::set<std::string, std::less<>> fitted_windows() {
    if (pimu::platform::wayland_desktop() != pimu::platform::WaylandDesktop::gnome)
        return {};
    return {std::string(pimu::desktop::window_label)};
}
#endif

// The GTK desktop shell with its tray, global shortcuts, window control, file drops and front-window
// reader when a display answers; otherwise nothing, and Pimu runs headless.
std::optional<pimu::app::Desktop> make_desktop() {
#ifdef PIMU_HAVE_DESKTOP
    namespace platform = pimu::platform;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return std::nullopt;
    auto made = platform::gtk::GtkShell::create({.web_data_dir = pimu::data_dir() / "webkit",
                                                 .page_clock_rate = page_clock_rate(),
                                                 .report_first_frames = report_first_frames,
                                                 .route_message = &pimu::bridge::route,
                                                 .bar_painter = [] { return pimu::pet::make_bar_painter(); },
                                                 .fit_to_drawn = fitted_windows()});
    if (!made) {
        std::fprintf(stderr, "Pimu: no desktop shell: %s\n", made.error().c_str());
        return std::nullopt;
    }
    std::shared_ptr<platform::gtk::GtkShell> shell(std::move(*made));
    // The session bus going away (its daemon ended or restarted) takes the tray, the keyring and
    // the desktop's other services with it, but nothing the coding agents or the island need: Pimu
    // goes on serving them rather than vanishing without a word, and the log says what happened.
    platform::linux_desktop::watch_session_bus([](const std::string& reason) {
        pimu::append_log("session bus: " + reason +
                         " — the tray, the keyring and the desktop's other services are gone until Pimu starts "
                         "again; the island, the chat and the coding agents' hooks go on");
    });

    // The shell outlives the application's states, which hold the parts.
    auto parts = platform::gtk::desktop_parts(*shell);
    // The stop key must reach the program while the agent types into a Wayland window, which the
    // X grab does not see: sway binds it for as long as a session holds it.
    if (platform::wayland_desktop() == platform::WaylandDesktop::sway)
        parts.global_shortcuts = platform::sway::with_bindings(
            std::move(parts.global_shortcuts),
            {{pimu::shortcuts::agent_stop_hotkey,
              pimu::shortcuts::command_text() + " " + std::string(pimu::shortcuts::agent_stop_action)}});
    parts.window_activator = platform::x11::make_window_activator();
    parts.front_window_reader = platform::x11::make_front_window_reader();
    parts.calendar = platform::linux_desktop::make_calendar();
    parts.media_player = platform::linux_desktop::make_mpris_player();
    auto sound = std::make_shared<platform::pulse::PulseAudio>();
    parts.audio_input = sound;
    parts.output_volume = sound;
    // The screen tools' routes follow the desktop: on Wayland, XWayland's X server reaches only X
    // clients, so each desktop's own routes stand in where it has them.
    auto screen = platform::linux_desktop::screen_parts(platform::wayland_desktop());
    pimu::append_log("desktop: " + screen.routes);
    parts.computer = platform::linux_desktop::make_computer({}, "/sys/class/backlight", screen.app_windows);
    parts.accessibility = std::move(screen.accessibility);
    parts.input = std::move(screen.input);
    parts.screen_capture = std::move(screen.screen_capture);
    parts.window_placer = std::move(screen.window_placer);
    return pimu::app::Desktop{shell, std::move(parts)};
#else
    return std::nullopt;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Memory is taken on one thread and given back on another all day long (a hook's event read on
    // an I/O thread and sent to the pages from the main thread, the pages' updates received on
    // WebKit's threads): with an arena per thread the freed chunks stay scattered among arenas
    // that never shrink, and a working day left the back end a quarter larger. One arena lets
    // them be used again; the threads' own caches keep the lock out of small allocations.
    (void)::mallopt(M_ARENA_MAX, 1);
#ifdef PIMU_TEST_SEAMS
    constexpr bool test_seams = true;
#else
    constexpr bool test_seams = false;
#endif
    pimu::app::Options options;
    // A test's loopback stand-in for the outside services; a refused value stops the start rather
    // than letting the keys go to the public addresses.
    auto asked = pimu::app::services_endpoints(std::vector<std::string>(argv, argv + argc), test_seams);
    if (!asked) {
        std::fprintf(stderr, "Pimu cannot start: %s\n", asked.error().c_str());
        return 2;
    }
    if (*asked) {
        options.endpoints = std::move(**asked);
        pimu::append_log(fmt::format("integrations: every service is asked at {} ({}, for tests)",
                                     options.endpoints.vercel, pimu::app::services_address_option));
    }
    options.poll_clock_rate = clock_rate(pimu::integrations::poll_clock_variable, "integrations", "the pollers'");
    // --headless keeps the windows closed even where a display answers: the hook socket and the back
    // end serve as usual (a server, a remote session, a check of an installed copy).
    const bool headless = std::find(argv + 1, argv + argc, std::string_view("--headless")) != argv + argc;
    return pimu::app::main(argc, argv, std::move(options),
                           headless ? pimu::app::DesktopFactory() : pimu::app::DesktopFactory(make_desktop));
}
