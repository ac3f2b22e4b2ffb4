// The program's own start-up run on a desktop test's GTK shell: the desktop's parts, the hook
// program's installation left out, and every page invoke seen by the test on its way to the real
// command table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "pages/single_instance.hpp"
#include "platform/shell.hpp"
#include "support/desktop/shell_thread.hpp"

namespace pimu::test {

struct ProgramOnShell {
    // Adds to the desktop's parts before start-up (the agent's screen tools, say).
    std::function<void(app::DesktopParts&)> extend_desktop;
    // Sees every page invoke first; answers it itself by returning true, or leaves it to the
    // command table.
    std::function<bool(const std::string& label, const std::string& command, const std::string& args,
                       const platform::ReplyFn& reply)>
        intercept;
    // The hold on the user's single instance, when the test claimed it: later launches are handed
    // to the application once it exists, as in the program's own start.
    std::shared_ptr<single_instance::Primary> primary;

    // Set on the shell's thread: the application once start-up has made its command table, and
    // start-up's status once it returned.
    std::optional<App> app;
    int exit_code = -1;

    // The body for ShellThread::start; `this` must outlive the thread's run.
    [[nodiscard]] ShellThread::Body body();
};

}  // namespace pimu::test
