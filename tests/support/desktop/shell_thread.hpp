// The thread a desktop test runs the GTK shell on. WebKit makes the thread that first uses it its
// own main thread and cannot let that thread end, so once the main loop has returned and the shell
// is gone the thread stays parked until the process exits: it is never joined.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk_shell.hpp"

namespace pimu::test {

class ShellThread {
public:
    // Tells the test it may use the shell: "" when it may, otherwise why not.
    using Ready = std::function<void(std::string error)>;
    // Runs on the thread with the shell just made: prepares it, calls `ready`, then runs the main
    // loop until quit() (or start-up that runs it). A body that returns before calling `ready`
    // fails the start.
    using Body = std::function<void(platform::gtk::GtkShell& shell, const Ready& ready)>;

    // The usual body: serves the pages from `assets`, hands every invoke to `handler`, makes the
    // windows of `specs`, then runs the main loop.
    [[nodiscard]] static Body serving(platform::AssetServer assets, platform::InvokeHandler handler,
                                      std::vector<platform::WindowSpec> specs);

    ShellThread() = default;
    // Stops the shell as stop() does.
    ~ShellThread();
    ShellThread(const ShellThread&) = delete;
    ShellThread& operator=(const ShellThread&) = delete;

    // Makes the shell on a new thread and runs `body` there; returns once the body said it is
    // ready: the shell, or why there is none.
    [[nodiscard]] std::expected<platform::gtk::GtkShell*, std::string> start(platform::gtk::GtkShellOptions options,
                                                                             Body body);
    // Ends the main loop and waits up to `limit` until the body has returned and the shell is
    // gone; false when that did not happen in time. Stopping again, or before a start, does nothing.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Serves one page: `html` at /index.html under the policy "default-src 'self'", and its script
// `script` at `script_path`.
[[nodiscard]] platform::AssetServer one_page(std::string html, std::string script_path, std::string script);

}  // namespace pimu::test
