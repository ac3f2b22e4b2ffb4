#include "app/desktop_steps.hpp"

#include "agent/agent.hpp"
#include "chat/files.hpp"
#include "core/autostart.hpp"
#include "core/data_dir.hpp"
#include "core/hook_paths.hpp"
#include "core/log.hpp"
#include "pages/assets.hpp"
#include "pages/shortcuts.hpp"
#include "pages/single_instance.hpp"
#include "pages/tray.hpp"
#include "platform/accessibility.hpp"
#include "platform/calendar.hpp"
#include "platform/computer.hpp"
#include "platform/headless/front_window.hpp"
#include "platform/headless/tray.hpp"
#include "platform/input.hpp"
#include "platform/media_player.hpp"
#include "platform/screen_capture.hpp"
#include "platform/shell.hpp"
#include "platform/window_activator.hpp"
#include "platform/window_placer.hpp"

namespace pimu::app {

namespace {

// Only show and exit act on anything here. The other requests check that the label names a window
// and then report success, so a caller learns of a wrong label but cannot tell that nothing moved.
class ShellControl final : public platform::AppControl {
public:
    ShellControl(platform::Shell& shell, std::function<void(int)> exit) : m_shell(shell), m_exit(std::move(exit)) {}

    bool has_window(std::string_view label) override { return m_shell.has_window(std::string(label)); }
    std::expected<void, std::string> unminimize(std::string_view label) override { return there(label); }
    std::expected<void, std::string> show(std::string_view label) override {
        auto r = there(label);
        // A shell may have no window facility; showing a known label then still succeeds, with
        // nothing drawn.
        if (r && m_shell.windows())
            m_shell.windows()->show(label);
        return r;
    }
    std::expected<void, std::string> focus(std::string_view label) override { return there(label); }
    std::expected<void, std::string> set_title(std::string_view label, std::string) override { return there(label); }
    void exit(int code) override {
        if (m_exit)
            m_exit(code);
    }

private:
    // The shared label check: an unknown label becomes an error that names it, which each request
    // hands back unchanged.
    std::expected<void, std::string> there(std::string_view label) {
        if (!has_window(label))
            return std::unexpected("no window " + std::string(label));
        return {};
    }
    // Held by reference, so the shell has to outlive every holder of this service.
    platform::Shell& m_shell;
    std::function<void(int)> m_exit;
};

// A tray nobody sees, for runs without a desktop: its items still work when chosen.
std::expected<std::unique_ptr<platform::Tray>, std::string> unseen_tray(const platform::TraySpec& spec,
                                                                        platform::TrayClick on_click) {
    return std::make_unique<platform::headless::Tray>(spec, std::move(on_click));
}

// A login entry left by another copy of Pimu (a build folder, or the installed package) would start
// that copy, or nothing once it is gone: the copy running now takes it over.
void refresh_login_entry() {
    auto program = autostart::program_path();
    // Three outcomes: an error, true when the entry was changed, and false when there was nothing
    // to do, which is not logged. None of them stops the start-up.
    auto refreshed = autostart::refresh(program);
    if (!refreshed)
        append_log("autostart: " + refreshed.error());
    else if (*refreshed)
        append_log("autostart: launch at login now starts " + program.string());
}

}  // namespace

std::shared_ptr<platform::AppControl> shell_control(platform::Shell& shell, std::function<void(int)> exit) {
    return std::make_shared<ShellControl>(shell, std::move(exit));
}

std::expected<void, std::string> install_plugins(Context& ctx) {
    const App& app = ctx.app;
    // Ends the main loop with a status; the loop's end then runs the shutdown.
    auto exit = [&ctx](int code) {
        // The status is stored before the quit request, so that it is already in place when the
        // loop ends. The lambda refers to ctx, which must therefore live as long as the service
        // that keeps it.
        ctx.exit_status.store(code);
        ctx.shell.quit();
    };
    auto& parts = ctx.options.desktop;
    // Both a missing factory and a factory that returns null lead to the shell's own service on
    // the next line. The exit callback is copied into the factory, so it is still whole for that
    // second use.
    auto control = parts.app_control ? parts.app_control(exit) : nullptr;
    app.states().manage<platform::AppControl>(control ? control : shell_control(ctx.shell, exit));

    if (ctx.options.primary)
        ctx.options.primary->set_handler(single_instance::main_loop_handler(app));
    refresh_login_entry();
    app.states().manage(
        std::make_shared<shortcuts::AgentStop>(shortcuts::AgentStop{[](const App& a) { agent::stop(a); }}));
    // From here to the window placer, a part the desktop did not bring is left unregistered. Code
    // that looks one up has to cope with finding none.
    if (parts.global_shortcuts)
        shortcuts::install(app, parts.global_shortcuts);
    if (parts.desktop_key_bindings)
        app.states().manage<platform::DesktopKeyBindings>(parts.desktop_key_bindings);
    if (parts.window_activator)
        app.states().manage<platform::WindowActivator>(parts.window_activator);
    if (parts.computer)
        app.states().manage<platform::Computer>(parts.computer);
    if (parts.calendar)
        app.states().manage<platform::Calendar>(parts.calendar);
    if (parts.media_player)
        app.states().manage<platform::MediaPlayer>(parts.media_player);
    if (parts.accessibility)
        app.states().manage<platform::Accessibility>(parts.accessibility);
    if (parts.input)
        app.states().manage<platform::Input>(parts.input);
    if (parts.screen_capture)
        app.states().manage<platform::ScreenCapture>(parts.screen_capture);
    if (parts.window_placer)
        app.states().manage<platform::WindowPlacer>(parts.window_placer);
    // Unlike the optional parts above, this state is registered in every run, with the headless
    // reader filling the gap.
    app.states().manage<platform::FrontWindowReader>(parts.front_window_reader
                                                         ? parts.front_window_reader
                                                         : std::make_shared<platform::headless::FrontWindowReader>());
    return {};
}

std::expected<void, std::string> manage_shortcut_registry(Context& ctx) {
    ctx.app.states().manage(std::make_shared<shortcuts::Registry>());
    return {};
}

std::optional<std::filesystem::path> tray_icon_file(const std::filesystem::path& dir) {
    auto png = assets::read("/pimu-icon.png");
    if (!png)
        return std::nullopt;
    auto path = dir / "pimu-icon.png";
    // Identical bytes on disk are left alone, so an ordinary start writes nothing; a missing,
    // unreadable or differing file goes on to the write below.
    if (auto on_disk = read_file(path); on_disk && *on_disk == *png)
        return path;
    // The directory has to exist before the write, and the short circuit skips the write when it
    // cannot be made.
    if (!ensure_private_dir(dir) || !write_file_atomic(path, *png))
        return std::nullopt;
    return path;
}

std::expected<void, std::string> build_tray(Context& ctx) {
    const auto& factory = ctx.options.desktop.tray;
    // No factory means no desktop tray. The unseen one is built without an icon, so no PNG is
    // written for it.
    if (!factory)
        return tray::build(ctx.app, &unseen_tray);
    // The icon may come back empty; that does not fail this step by itself, as the empty value is
    // simply handed on.
    return tray::build(ctx.app, factory, tray_icon_file(hook_paths::run_dir()));
}

std::expected<void, std::string> install_drop_handler(Context& ctx) {
    // The handler keeps its own copy of the application handle because it runs long after this
    // step has returned. Without a drop facility the step does nothing and succeeds.
    if (ctx.options.desktop.file_drops)
        ctx.options.desktop.file_drops(
            "island", [app = ctx.app](const std::vector<std::string>& paths) { files::record_drop(app, paths); });
    return {};
}

std::expected<void, std::string> apply_shortcuts(Context& ctx) {
    // Uses the record loaded at start-up; save_settings calls the same function later, when the
    // shortcuts change.
    shortcuts::apply(ctx.app, ctx.loaded.shortcuts);
    return {};
}

}  // namespace pimu::app
