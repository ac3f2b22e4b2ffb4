/*
 * Builds a thread body that runs the program's start-up on a given shell, with two start-up steps
 * replaced by the test's own. The replacement for the command table registers the shared state,
 * creates `app`, and wraps the real handler so that `intercept` is asked first. Readiness is
 * reported from on_running, and the exit code is stored after run_app returns.
 */
#include "support/desktop/program_on_shell.hpp"

#include "core/shared.hpp"
#include "pages/commands.hpp"
#include "platform/linux/desktop_parts.hpp"

namespace pimu::test {

ShellThread::Body ProgramOnShell::body() {
    return [this](platform::gtk::GtkShell& s, const ShellThread::Ready& ready) {
        app::Options options;
        options.desktop = platform::gtk::desktop_parts(s);
        options.primary = primary;
        if (extend_desktop)
            extend_desktop(options.desktop);
        // Reports success without installing anything.
        options.supplied["install the hook program"] = [](app::Context&) -> std::expected<void, std::string> {
            return {};
        };
        options.supplied["commands::invoke_handler"] = [this](app::Context& c) -> std::expected<void, std::string> {
            commands::register_state<Shared>(c.app.states(), "shared");
            app.emplace(c.app);
            auto real = commands::invoke_handler(c.app);
            c.shell.set_invoke_handler(
                [this, real](std::string label, std::string command, std::string args, platform::ReplyFn reply) {
                    // `intercept` gets the arguments by reference, so they are still whole to be
                    // moved into the real handler when it declines.
                    if (intercept && intercept(label, command, args, reply))
                        return;
                    real(std::move(label), std::move(command), std::move(args), std::move(reply));
                });
            return {};
        };
        // `ready` is captured by reference and belongs to the caller of this body, so it may be
        // called only while the body runs.
        options.on_running = [&ready](platform::Shell&) { ready(""); };
        exit_code = app::run_app(s, std::move(options));
    };
}

}  // namespace pimu::test
