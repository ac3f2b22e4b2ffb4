#include "app/app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "agent/nudges.hpp"
#include "app/core_commands.hpp"
#include "app/desktop_steps.hpp"
#include "app/wiring.hpp"
#include "chat/chat.hpp"
#include "chat/claude_code.hpp"
#include "core/data_dir.hpp"
#include "core/flags.hpp"
#include "core/hook_paths.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "integrations/github.hpp"
#include "integrations/github_pulse.hpp"
#include "integrations/pollers.hpp"
#include "integrations/spotify_mac.hpp"
#include "island/hook_install.hpp"
#include "island/island.hpp"
#include "island/pipe.hpp"
#include "island/recap.hpp"
#include "pages/commands.hpp"
#include "pages/events.hpp"
#include "pages/shortcuts.hpp"
#include "pages/single_instance.hpp"
#include "pet/desktop.hpp"
#include "pet/follower.hpp"
#include "phone_link/link.hpp"
#include "phone_link/link_commands.hpp"
#include "platform/headless/shell.hpp"
#include "platform/shell.hpp"
#include "platform/wayland_desktop.hpp"
#include "platform/window_shape.hpp"
#include "voice/duck.hpp"
#include "voice/server.hpp"
#include "voice/speech_commands.hpp"
#include "voice/voice.hpp"

namespace pimu::app {

namespace {

// Steps and operations that belong to modules not built yet. Each does nothing until its module
// lands and supplies its body here in the frame; the name then leaves this list.
constexpr std::string_view k_not_built_yet[] = {
    // setup
    "accessory application", "platform::macos::install_glass", "platform::macos::raise_window (island)",
    // shutdown
};

struct Step {
    std::string_view name;
    StepFn body;  // empty: the step is not built yet
};

void record(Context& ctx, Phase phase, std::string_view name, Outcome outcome) {
    if (ctx.options.recorder)
        ctx.options.recorder({phase, std::string(name), outcome});
}

// Runs one step or operation: a supplied body first, then the frame's own; without either the
// step is not built yet and nothing happens.
std::expected<void, std::string> run_step(Context& ctx, Phase phase, std::string_view name, const StepFn& own) {
    const StepFn* body = nullptr;
    if (auto it = ctx.options.supplied.find(name); it != ctx.options.supplied.end())
        body = &it->second;
    else if (own)
        body = &own;
    if (!body) {
        record(ctx, phase, name, Outcome::NotBuiltYet);
        return {};
    }
    record(ctx, phase, name, Outcome::Ran);
    return (*body)(ctx);
}

// An operation of another module called from inside a step (it has no body of the frame's own).
void call(Context& ctx, Phase phase, std::string_view name) {
    (void)run_step(ctx, phase, name, {});
}

void skip(Context& ctx, Phase phase, std::string_view name) {
    record(ctx, phase, name, Outcome::Skipped);
}

std::expected<void, std::string> run_steps(Context& ctx, Phase phase, const std::vector<Step>& steps) {
    for (const auto& step : steps)
        if (auto r = run_step(ctx, phase, step.name, step.body); !r)
            return r;
    return {};
}

// ---- The setup step ----------------------------------------------------------------------

std::expected<void, std::string> create_settings_window(Context& ctx) {
    auto made = ctx.shell.create_window(settings_window_spec());
    if (!made) {
        append_log(fmt::format("settings window failed: {}", made.error()));
        return {};
    }
    call(ctx, Phase::Setup, "platform::macos::install_glass");  // corner radius 0; its error is ignored
    return {};
}

// The seven pollers in their table order, the GitHub tasks right after the GitHub account poller.
std::expected<void, std::string> start_integration_tasks(Context& ctx) {
    ctx.app.states().manage(std::make_shared<integrations::Endpoints>(ctx.options.endpoints));
    integrations::start_pollers(ctx.app, ctx.options.poll_clock_rate, [&ctx] {
        (void)run_step(ctx, Phase::Setup, "integrations: GitHub pulse and activity tasks",
                       [](Context& c) -> std::expected<void, std::string> {
                           integrations::start_github_tasks(c.app);
                           return {};
                       });
    });
    return {};
}

std::expected<void, std::string> create_pet_window(Context& ctx) {
    auto made = ctx.shell.create_window(pet_window_spec());
    if (!made) {
        append_log(fmt::format("desktop Pudlet window failed: {}", made.error()));
        ctx.pet_mode = "off";
        return {};
    }
    if (auto* shape = dynamic_cast<platform::WindowShape*>(ctx.shell.windows());
        shape && shape->fits_to_drawn(desktop::window_label))
        append_log("desktop Pudlet: on GNOME's Wayland the pet's window is sized to the pet it draws");
    (void)run_step(ctx, Phase::Setup, "platform::macos::raise_window (pet)",
                   [](Context& c) -> std::expected<void, std::string> {
                       if (auto* windows = c.shell.windows())
                           windows->raise(desktop::window_label);  // above all, on every workspace
                       return {};
                   });
    // A shell without windows (headless, or a Wayland session without X11) cannot place, move or
    // shape the pet's window, nor read the pointer: the pet stays on the island.
    ctx.pet_mode = ctx.shell.windows() ? "poll" : "off";
    return {};
}

// The pet's live state, applied once (the hidden window lets the mouse pass), and its pointer
// follower when there is a pet window.
std::expected<void, std::string> make_desktop(Context& ctx) {
    auto mode = ctx.pet_mode == "poll" ? desktop::Mode::Poll : desktop::Mode::Off;
    auto d = desktop::make(ctx.app, mode);
    ctx.app.states().manage(d);
    commands::register_state<desktop::Desktop>(ctx.app.states(), "desktop");
    if (mode != desktop::Mode::Off)
        ctx.pet_follower = std::jthread(
            [app = ctx.app, d](std::stop_token stop) { desktop::follow_pointer(app, d, std::move(stop)); });
    return {};
}

std::expected<void, std::string> prepare_island_window(Context& ctx) {
    // Without an island window all of this is skipped, without a log line.
    if (!ctx.shell.has_window("island"))
        return {};
    (void)run_step(ctx, Phase::Setup, "files::install_drop_handler", install_drop_handler);
    call(ctx, Phase::Setup, "platform::macos::raise_window (island)");
    (void)run_step(ctx, Phase::Setup, "island::place_window", [](Context& c) -> std::expected<void, std::string> {
        // Still cut to nothing where it is cut, until its page says where it draws (see the
        // window's making): shown at its open size before then, its transparent area would be black.
        island::place_window(c.shell, c.loaded.screen, false);  // in its open size
        return {};
    });
    (void)run_step(ctx, Phase::Setup, "show the island", [](Context& c) -> std::expected<void, std::string> {
        if (auto* windows = c.shell.windows())
            windows->show("island");  // an error is ignored
        return {};
    });
    (void)run_step(ctx, Phase::Setup, "agent::quick::nudge_thread", [](Context& c) -> std::expected<void, std::string> {
        agent::nudges::start(c.app);  // a thread of its own, checking once a minute
        return {};
    });
    if (ctx.loaded.chatProvider == "claude-code" && ctx.loaded.voiceEnabled)
        (void)run_step(ctx, Phase::Setup, "claude_code::prewarm", [](Context& c) -> std::expected<void, std::string> {
            chat::ChatSettings copy = chat::settings_copy(c.app);
            claude_code::apply_voice_model(copy);
            if (auto warm = c.app.state<claude_code::WarmSlot>())
                warm->prewarm(chat::resolve_chat_model(copy, "claude-code"));  // on a thread of its own
            return {};
        });
    else
        skip(ctx, Phase::Setup, "claude_code::prewarm");
    return {};
}

std::expected<void, std::string> start_phone_link(Context& ctx) {
    // Only the read is done under the settings lock: starting the phone link takes that lock
    // itself, so calling it while holding the lock would wait on this very thread forever.
    bool on = ctx.shared->lock_settings()->phoneLink;
    if (on)
        (void)run_step(ctx, Phase::Setup, "phone_link::start", [](Context& c) -> std::expected<void, std::string> {
            // Off the main thread: the first start reads and stores its keys, and the keyring may
            // be waiting on a password prompt.
            if (auto link = c.app.state<phone_link::PhoneLink>())
                c.app.runtime().spawn_blocking([link] {
                    (void)link->start();  // it has logged and kept its error
                });
            return {};
        });
    else
        skip(ctx, Phase::Setup, "phone_link::start");
    return {};
}

// Voice mode: its state with the sound system, the volume duck and the speech output it listens
// around, then on or off as the settings say.
std::expected<void, std::string> start_voice(Context& ctx) {
    const auto& desktop = ctx.options.desktop;
    voice::ModeParts parts;
    parts.data_dir = data_dir();
    parts.input = desktop.audio_input;
    if (desktop.output_volume)
        parts.duck = std::make_shared<voice::Duck>(desktop.output_volume);
    // The loop hears whether the assistant speaks, and stops it when the user talks over it.
    parts.speech = ctx.app.state<voice::Speech>();
    parts.to_island = [&shell = ctx.shell](std::string_view event, const events::Json& payload) {
        (void)events::emit_to(shell, "island", event, payload);
    };
    parts.to_all = [&shell = ctx.shell](std::string_view event, const events::Json& payload) {
        (void)events::emit_all(shell, event, payload);
    };
    parts.log = [](std::string line) { append_log(line); };
    parts.stop = &voice::STOP_REQUESTED;
    parts.models = ctx.options.voice_models;
    auto mode = std::make_shared<voice::Mode>(std::move(parts));
    ctx.app.states().manage(mode);
    mode->set_enabled(ctx.shared->snapshot().settings.voiceEnabled);
    return {};
}

std::vector<Step> setup_steps() {
    return {
        {"accessory application", {}},
        {"phone_link::PhoneLink",
         [](Context& c) -> std::expected<void, std::string> {
             phone_link::manage_link(c.app, c.shared);  // nothing runs until it is started
             return {};
         }},
        {"tray menu and icon", build_tray},  // its failure fails the setup step
        {"settings window", create_settings_window},
        {"pet window", create_pet_window},
        {"log the pet mode",
         [](Context& ctx) -> std::expected<void, std::string> {
             append_log(fmt::format("desktop Pudlet: {}", ctx.pet_mode));
             return {};
         }},
        {"desktop::Desktop", make_desktop},
        {"island window", prepare_island_window},
        {"open the island",
         [](Context& ctx) -> std::expected<void, std::string> {
             ctx.island->collapsed = false;
             ctx.island->gate.set(true);
             return {};
         }},
        {"island::watch",
         [](Context& ctx) -> std::expected<void, std::string> {
             auto shared = ctx.shared;
             ctx.island_watcher = std::jthread([&shell = ctx.shell, island = ctx.island, shared](std::stop_token stop) {
                 island::watch(
                     shell, *island, [shared] { return shared->snapshot().settings.screen; }, {}, stop);
             });
             return {};
         }},
        {"log started",
         [](Context&) -> std::expected<void, std::string> {
             append_log("--- Pimu 1.0.0 started ---");
             return {};
         }},
        {"install the hook program",
         [](Context&) -> std::expected<void, std::string> {
             hook_install::install(hook_install::candidates(std::nullopt, hook_install::current_executable()),
                                   hook_paths::hook_path());
             return {};
         }},
        {"pipe::serve_socket",
         [](Context& c) -> std::expected<void, std::string> {
             pipe::start(c.app);  // a task on the runtime; it logs why when it cannot serve
             return {};
         }},
        {"phone link", start_phone_link},
        {"integration tasks", start_integration_tasks},
        {"spotify_mac::start_watch",
         [](Context& c) -> std::expected<void, std::string> {
             auto settings = c.shared->snapshot().settings;
             spotify_mac::start_watch(c.app, settings.activeIntegrations, settings.mainPill);
             return {};
         }},
        {"mark the application ready",
         [](Context& ctx) -> std::expected<void, std::string> {
             mark_ready(ctx.app.states());  // the agent's tools and overlay act from now on
             return {};
         }},
        {"voice::Speech",
         [](Context& c) -> std::expected<void, std::string> {
             (void)voice::install_speech(c.app);  // idle until a page asks it to speak
             return {};
         }},
        {"voice::set_enabled", start_voice},
        {"shortcuts::apply", apply_shortcuts},
    };
}

std::vector<Step> shutdown_steps() {
    return {
        {"secrets: stop waiting on the keyring",
         [](Context& c) -> std::expected<void, std::string> {
             // First: nothing after it, nor a task the runtime waits for, may wait on a prompt.
             if (auto secrets = c.app.state<secrets::Secrets>())
                 secrets->give_up();
             return {};
         }},
        {"phone_link::stop",
         [](Context& c) -> std::expected<void, std::string> {
             if (auto link = c.app.state<phone_link::PhoneLink>())  // only when it is registered
                 link->stop();
             return {};
         }},
        {"chat::STOP_REQUESTED",
         [](Context&) -> std::expected<void, std::string> {
             chat::STOP_REQUESTED.store(true, std::memory_order_release);
             return {};
         }},
        {"stop_chat_turn",
         [](Context& c) -> std::expected<void, std::string> {
             if (auto warm = c.app.state<claude_code::WarmSlot>())
                 warm->stop_turn(c.app);
             return {};
         }},
        {"chat::save_unsaved",
         [](Context& c) -> std::expected<void, std::string> {
             // A conversation whose save failed gets one more try before it is gone with the process.
             if (auto chat = c.app.state<chat::Chat>())
                 (void)chat::save_unsaved(*chat);
             return {};
         }},
        {"voice stop flag",
         [](Context&) -> std::expected<void, std::string> {
             voice::STOP_REQUESTED.store(true, std::memory_order_release);
             return {};
         }},
        {"voice::duck_volume",
         [](Context& c) -> std::expected<void, std::string> {
             if (auto mode = c.app.state<voice::Mode>())
                 mode->duck_volume(false);  // restores the volume voice mode lowered
             return {};
         }},
        {"voice::server::stop_all",
         [](Context& c) -> std::expected<void, std::string> {
             if (auto mode = c.app.state<voice::Mode>())
                 mode->servers().stop_all();
             return {};
         }},
        {"voice::stop_speaking",
         [](Context& c) -> std::expected<void, std::string> {
             if (auto speech = c.app.state<voice::Speech>()) {
                 speech->stop_speaking();
                 // A run ends within one poll and its short tail; it must not outlive the exit.
                 (void)speech->wait_idle(std::chrono::seconds(2));
             }
             return {};
         }},
    };
}

// ---- Signals ---------------------------------------------------------------------------------

// SIGINT and SIGTERM are caught by a handler that only writes a byte to a pipe; one watcher thread
// reads it and asks the main loop to end, and the shutdown then runs on the main thread as for any
// other exit. A handler rather than a blocked mask: libraries start threads of their own before
// main (WebKit's allocator does), and a signal delivered there would end the process at once.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
    int saved = errno;
    char byte = static_cast<char>(sig);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

class SignalWatcher {
public:
    SignalWatcher() {
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    // Detached: it may still wait when the process ends, so it shares the shell's lifetime.
    void watch(std::shared_ptr<platform::Shell> shell) {
        std::thread([shell = std::move(shell)] {
            pollfd p{g_signal_pipe[0], POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            // Whoever sent it (a user, the session's end, a library), the log says why Pimu stops.
            char sig = 0;
            if (::read(g_signal_pipe[0], &sig, 1) == 1)
                append_log(fmt::format("received {} — stopping", sig == SIGINT ? "SIGINT" : "SIGTERM"));
            shell->quit();
        }).detach();
    }
};

}  // namespace

const std::vector<std::string_view>& not_built_yet() {
    static const std::vector<std::string_view> names(std::begin(k_not_built_yet), std::end(k_not_built_yet));
    return names;
}

platform::WindowSpec settings_window_spec() {
    return platform::settings_window_spec(i18n::translate("Settings — Nimbar"));
}

platform::WindowSpec pet_window_spec() {
    return platform::pet_window_spec();
}

std::expected<void, std::string> setup(Context& ctx) {
    return run_steps(ctx, Phase::Setup, setup_steps());
}

void on_run_event(Context& ctx, RunEvent event) {
    if (event != RunEvent::Exit)
        return;
    (void)run_steps(ctx, Phase::Shutdown, shutdown_steps());
}

int run_app(platform::Shell& shell, Options options) {
    runtime::Runtime runtime;
    auto states = std::make_shared<States>();
    Context ctx{shell, App(shell, runtime, states), options, {}, {}, {}};
    const Phase phase = Phase::StartUp;
    int exit_code = 0;

    std::vector<Step> steps = {
        {"load_settings",
         [](Context& c) -> std::expected<void, std::string> {
             c.loaded = settings::load_settings();  // never fails
             return {};
         }},
        {"remove stale temporaries",
         [](Context&) -> std::expected<void, std::string> {
             // A write killed before its rename leaves its temporary file for good otherwise.
             auto removed = remove_stale_temporaries(data_dir());
             if (!removed.empty())
                 append_log(fmt::format("data folder: removed {} temporary file(s) left by writes that never ended",
                                        removed.size()));
             return {};
         }},
        {"set_requested_language",
         [](Context& c) -> std::expected<void, std::string> {
             (void)i18n::set_requested_language(c.loaded.language);  // its result is not used
             return {};
         }},
        {"secrets: the desktop's keyring",
         [](Context& c) -> std::expected<void, std::string> {
             // Before anything reads a secret; the store still opens on first use. Without a
             // keyring (headless) the store keeps the file.
             c.app.states().manage(std::make_shared<secrets::Secrets>(std::move(c.options.desktop.keyring)));
             return {};
         }},
        {"IslandState",
         [](Context& c) -> std::expected<void, std::string> {
             c.island = std::make_shared<IslandState>();  // collapsed, gate closed, rectangle all 0
             // GNOME has no layer surfaces and its XWayland ignores an X window's input shape:
             // there the open window itself is made as small as the island it shows.
             if (platform::wayland_desktop() == platform::WaylandDesktop::gnome) {
                 c.island->fit_to_drawn = true;
                 append_log("island: on GNOME's Wayland the island's window is sized to what it draws");
             }
             return {};
         }},
        {"plugins: single instance, launch at login, global shortcuts", install_plugins},
        {"manage Shared",
         [](Context& c) -> std::expected<void, std::string> {
             c.shared = std::make_shared<Shared>(c.loaded, c.island);
             c.app.states().manage(c.shared);
             return {};
         }},
        {"manage pipe::Pending",
         [](Context& c) -> std::expected<void, std::string> {
             pipe::manage_states(c.app.states());  // the pending requests and the session registry
             return {};
         }},
        {"manage chat::Chat",
         [](Context& c) -> std::expected<void, std::string> {
             wire_chat(c.app, c.shared);  // the conversation, the API providers, the executor
             return {};
         }},
        {"chat providers: Claude Code and Codex",
         [](Context& c) -> std::expected<void, std::string> {
             wire_cli_providers(c.app);  // with the model lists that warm Claude Code
             return {};
         }},
        {"manage shortcuts::Registry", manage_shortcut_registry},
        {"integrations: GitHub token hook",
         [](Context& c) -> std::expected<void, std::string> {
             c.app.states().manage(std::make_shared<secrets::GithubTokenChanged>(
                 secrets::GithubTokenChanged{integrations::github_token_changed}));
             return {};
         }},
        {"integrations: GitHub cache",
         [](Context& c) -> std::expected<void, std::string> {
             auto cache = std::make_shared<integrations::Github>(
                 integrations::at_rate(integrations::GithubTiming{}, c.options.poll_clock_rate));
             c.app.states().manage(cache);
             c.app.states().manage(std::make_shared<core_commands::GithubCache>(core_commands::GithubCache{
                 [cache] { return integrations::drop_github_results(*cache); }, integrations::emit_github_snapshot}));
             return {};
         }},
        {"integrations: Spotify watcher",
         [](Context& c) -> std::expected<void, std::string> {
             c.app.states().manage(std::make_shared<spotify_mac::Watcher>());
             return {};
         }},
        {"recap::Store::load",
         [](Context& c) -> std::expected<void, std::string> {
             c.app.states().manage(recap::Store::load(data_dir(), recap::system_now()));  // never fails
             commands::register_state<recap::Store>(c.app.states(), "store");
             return {};
         }},
        {"commands::invoke_handler",
         [](Context& c) -> std::expected<void, std::string> {
             commands::register_state<Shared>(c.app.states(), "shared");
             core_commands::register_records(c.app.states());  // the Settings record of save_settings
             c.shell.set_invoke_handler(commands::invoke_handler(c.app));
             return {};
         }},
        {"build_app_context",
         [&](Context& c) -> std::expected<void, std::string> {
             // On a thread of its own with an 8 MiB stack; without it no page can be served.
             auto built = app_context::build_app_context();
             if (!built) {
                 std::fprintf(stderr, "Pimu cannot start: %s\n", built.error().c_str());
                 exit_code = 1;
                 return std::unexpected(built.error());
             }
             c.context = std::make_shared<app_context::AppContext>(std::move(*built));
             c.shell.set_asset_server(
                 [context = c.context](std::string_view path) -> std::optional<platform::ServedAsset> {
                     auto r = context->assets.serve(path);
                     if (r.status != 200)
                         return std::nullopt;
                     return platform::ServedAsset{std::move(r.content_type), std::move(r.body), std::move(r.policy)};
                 });
             return {};
         }},
        {"build the application",
         [&](Context& c) -> std::expected<void, std::string> {
             // The desktop shell makes the island window from the configuration, then runs the
             // setup step while it builds the application.
             if (c.shell.windows()) {
                 // Shown as it is made, the island has drawn nothing yet: where the window is cut
                 // to what its page draws, it starts cut to nothing, not as a black strip
                 // wherever the window manager first puts it.
                 auto spec = platform::island_window_spec();
                 spec.drawn_area = platform::DrawnArea{};
                 if (auto made = c.shell.create_window(spec); !made)
                     append_log(fmt::format("island window failed: {}", made.error()));
             }
             if (auto r = setup(c); !r) {
                 std::fprintf(stderr, "error while building Nimbar: %s\n", r.error().c_str());
                 exit_code = 1;
                 return r;
             }
             return {};
         }},
        {"run the event loop",
         [&](Context& c) -> std::expected<void, std::string> {
             if (c.options.on_running)
                 c.shell.post_main([&c] { c.options.on_running(c.shell); });
             c.shell.run();
             on_run_event(c, RunEvent::Exit);
             if (int asked = c.exit_status.load(); asked >= 0)
                 exit_code = asked;
             return {};
         }},
    };
    (void)run_steps(ctx, phase, steps);
    if (ctx.options.primary)
        ctx.options.primary->set_handler({});  // launches from now on find no application to reach
    runtime.shutdown();
    // The shortcut handler and the tray's menu hold the application handle inside the states they
    // belong to; with the runtime stopped nothing reaches them any more, so the states go now.
    ctx.app.states().clear();
    return exit_code;
}

int main(int argc, char** argv, Options options, DesktopFactory desktop) {
    // Before anything else: a later launch only hands its command line over and ends.
    auto claimed = single_instance::claim(hook_paths::run_dir(), single_instance::this_launch(argc, argv), nullptr);
    if (!claimed) {
        std::fprintf(stderr, "Pimu cannot start: %s\n", claimed.error().c_str());
        return 1;
    }
    if (std::holds_alternative<single_instance::HandedOver>(*claimed))
        return 0;
    options.primary = std::move(std::get<std::unique_ptr<single_instance::Primary>>(*claimed));

    // Before the shell and the runtime start, so a stop signal always finds its handler.
    SignalWatcher signals;
    std::shared_ptr<platform::Shell> shell;
    if (auto made = desktop ? desktop() : std::nullopt) {
        shell = std::move(made->shell);
        options.desktop = std::move(made->parts);
    }
    if (!shell) {
        shell = std::make_shared<platform::headless::Shell>();
        std::puts("Pimu runs on the headless shell: no desktop to show its windows on (Ctrl+C stops it).");
        std::fflush(stdout);
    }
    signals.watch(shell);
    return run_app(*shell, std::move(options));
}

}  // namespace pimu::app
