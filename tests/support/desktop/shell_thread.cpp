/*
 * Runs a GTK shell on a detached thread and lets a test start and stop it from another. Both sides
 * share a State through a shared_ptr, so the thread can still use it after the ShellThread is
 * gone. start() blocks until the body reports through set_ready; stop() asks the shell to quit and
 * waits for `ended`. The mutex guards the shell pointer, which is cleared before the shell is
 * destroyed on its own thread.
 */
#include "support/desktop/shell_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pages/bridge.hpp"

namespace pimu::test {

namespace gtk = platform::gtk;

struct ShellThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> ready;  // set once: "" or why the shell cannot be used
    gtk::GtkShell* shell = nullptr;    // while it exists
    bool ended = false;

    // The first report wins and later ones are dropped, which lets start() send a fallback error
    // after each body without checking whether it had reported.
    void set_ready(std::string error) {
        {
            std::lock_guard lock(mutex);
            if (ready)
                return;
            ready = std::move(error);
        }
        changed.notify_all();
    }
};

namespace {

[[noreturn]] void park() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

ShellThread::Body ShellThread::serving(platform::AssetServer assets, platform::InvokeHandler handler,
                                       std::vector<platform::WindowSpec> specs) {
    return [assets = std::move(assets), handler = std::move(handler), specs = std::move(specs)](gtk::GtkShell& shell,
                                                                                                const Ready& ready) {
        // Assets and handler are in place before the first window is made, so its page can be
        // served and its invokes answered.
        shell.set_asset_server(assets);
        shell.set_invoke_handler(handler);
        for (const auto& spec : specs)
            if (auto made = shell.create_window(spec); !made) {
                // Returning here skips the main loop; start() then hands this error to the test.
                ready(made.error());
                return;
            }
        ready("");
        shell.run();
    };
}

ShellThread::~ShellThread() {
    stop();
}

std::expected<gtk::GtkShell*, std::string> ShellThread::start(gtk::GtkShellOptions options, Body body) {
    auto state = m_state = std::make_shared<State>();
    if (!options.route_message)
        options.route_message = &bridge::route;
    std::thread([state, options = std::move(options), body = std::move(body)]() mutable {
        auto made = gtk::GtkShell::create(std::move(options));
        if (made) {
            {
                std::lock_guard lock(state->mutex);
                state->shell = made->get();
            }
            body(**made, [state](std::string error) { state->set_ready(std::move(error)); });
            // Has an effect only when the body returned without reporting; otherwise start() would
            // wait forever.
            state->set_ready("the shell's main loop ended before the shell was ready");
            {
                std::lock_guard lock(state->mutex);
                // Cleared under the lock before the reset below, so stop() cannot call quit() on a
                // shell being destroyed.
                state->shell = nullptr;
            }
            made->reset();
        } else {
            state->set_ready(made.error());
        }
        {
            std::lock_guard lock(state->mutex);
            // Set on the failure path too, so stop() returns true promptly after a start that made
            // no shell.
            state->ended = true;
        }
        state->changed.notify_all();
        park();
    }).detach();

    std::unique_lock lock(state->mutex);
    // This wait has no time limit: it relies on the body either reporting or returning.
    state->changed.wait(lock, [&] { return state->ready.has_value(); });
    if (!state->ready->empty())
        return std::unexpected(*state->ready);
    return state->shell;
}

bool ShellThread::stop(std::chrono::milliseconds limit) {
    if (!m_state)
        return true;
    std::unique_lock lock(m_state->mutex);
    // Under the lock the thread cannot take the shell away meanwhile.
    if (m_state->shell)
        m_state->shell->quit();
    // Waiting releases the mutex, which the thread needs to clear `shell` and set `ended`. On a
    // second stop `ended` is already true, so it returns at once.
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->ended; });
}

// The returned function owns its strings and gives out copies, so it can answer repeated requests.
// Paths must match exactly; others get nullopt.
platform::AssetServer one_page(std::string html, std::string script_path, std::string script) {
    return [html = std::move(html), script_path = std::move(script_path),
            script = std::move(script)](std::string_view path) -> std::optional<platform::ServedAsset> {
        if (path == "/index.html")
            return platform::ServedAsset{"text/html", html, "default-src 'self'"};
        if (path == script_path)
            return platform::ServedAsset{"text/javascript", script, ""};
        return std::nullopt;
    };
}

}  // namespace pimu::test
