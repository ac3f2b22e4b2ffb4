// Start-up, the setup step and the shutdown: three fixed, ordered lists of steps. Each step
// registers a state or calls a start or stop operation of the module named with it. A step whose
// module is not built yet appears in not_built_yet(), does nothing and logs nothing; the recorder
// sees it as such, so nothing claims work that was not done.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "core/app_handle.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "integrations/endpoints.hpp"
#include "island/island.hpp"
#include "platform/desktop_parts.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/tray.hpp"
#include "voice/download.hpp"

namespace pimu::platform {
class Shell;
struct WindowSpec;
}  // namespace pimu::platform
namespace pimu::single_instance {
class Primary;
}

namespace pimu::app {

enum class Phase { StartUp, Setup, Shutdown };

enum class Outcome {
    Ran,          // the step's body ran
    NotBuiltYet,  // its module does not exist yet: nothing was done
    Skipped,      // its condition did not hold (an operation that runs only when a setting is on)
};

struct StepRecord {
    Phase phase;
    std::string step;
    Outcome outcome;
    bool operator==(const StepRecord&) const = default;
};

// Everything the steps share while the application starts, runs and stops.
struct Context;
using StepFn = std::function<std::expected<void, std::string>(Context&)>;

using DesktopParts = platform::DesktopParts;

struct Options {
    // Sees every step and operation as it is reached, in order.
    std::function<void(const StepRecord&)> recorder;
    // Bodies given for named steps or operations, in place of the frame's own or of a step that is
    // not built yet. Tests use it to stand in for the modules that other work builds.
    std::map<std::string, StepFn, std::less<>> supplied;
    // Runs on the main loop once the loop has started (tests use it to ask for the exit).
    std::function<void(platform::Shell&)> on_running;
    // The running copy's hold on the user's single instance; it hands later launches to the
    // application once it exists.
    std::shared_ptr<single_instance::Primary> primary;
    DesktopParts desktop;
    // The outside services' addresses the integration pollers ask (their public ones by default).
    integrations::Endpoints endpoints;
    // How many times as fast as real time the pollers' and GitHub tasks' clock runs; tests only
    // (integrations/poll_clock.hpp).
    double poll_clock_rate = 1;
    // Where voice_download fetches the speech models (the public location by default).
    voice::ModelSource voice_models;
};

struct Context {
    platform::Shell& shell;
    App app;
    Options& options;
    settings::Settings loaded;            // as start-up loaded it; the setup step reads this copy
    std::shared_ptr<IslandState> island;  // the setup step's reference
    std::shared_ptr<Shared> shared;
    std::string pet_mode = "off";
    // The configuration, the embedded pages and the window icon, built before the application.
    std::shared_ptr<app_context::AppContext> context;
    // Follows the pointer while the island is open; stopped and joined when start-up returns.
    std::jthread island_watcher;
    // Follows the pointer while the pet is out; stopped and joined when start-up returns.
    std::jthread pet_follower;
    // The status asked for by the application's exit (-1: none asked; the loop ended otherwise).
    std::atomic<int> exit_status{-1};
};

// The names of the steps and operations whose modules are not built yet, in one place.
[[nodiscard]] const std::vector<std::string_view>& not_built_yet();

// The extra browser arguments of the settings and pet windows. WebKitGTK takes none; kept for a
// shell whose web engine does.
inline constexpr std::string_view settings_window_args =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

[[nodiscard]] platform::WindowSpec settings_window_spec();
[[nodiscard]] platform::WindowSpec pet_window_spec();

// Builds and runs the application on `shell`; returns when the main loop has ended and the
// shutdown has run. The result is the process exit code: 1 when building the application failed.
int run_app(platform::Shell& shell, Options options = {});

// The setup step: once, before the first event. An error makes building the application fail.
std::expected<void, std::string> setup(Context& ctx);

enum class RunEvent { ExitRequested, Exit };
// Acts on the exit event only: the shutdown steps.
void on_run_event(Context& ctx, RunEvent event);

// The program: the desktop shell when one is built, else the headless shell (and says so). Ends
// cleanly through the shutdown on SIGINT and SIGTERM.
struct Desktop {
    std::shared_ptr<platform::Shell> shell;
    DesktopParts parts;
};
// Makes the desktop; nothing (after saying why on standard error) when there is none.
using DesktopFactory = std::function<std::optional<Desktop>()>;
// First claims the user's single instance: a later launch hands its command line to the running
// copy and ends with 0 (1 when that failed). Then runs Pimu on the desktop when `desktop` makes
// one, else on the headless shell.
int main(int argc, char** argv, Options options = {}, DesktopFactory desktop = {});

}  // namespace pimu::app
