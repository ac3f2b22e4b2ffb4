// The desktop application shell as the core sees it: windows with their pages, event delivery and
// the main loop. The Linux desktop implements it with GTK and WebKitGTK (platform/linux); tests and
// headless runs use platform/headless.
//
// Every method may be called from any thread unless it says otherwise.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/pages.hpp"
#include "platform/windows.hpp"

namespace pimu::platform {

class Windows;

// One answer to one invoke: a JSON value (as text), raw bytes, or an error text for the page.
struct Reply {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    std::string body;

    static Reply json(std::string text) { return {Kind::Json, std::move(text)}; }
    static Reply bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
    static Reply error(std::string text) { return {Kind::Error, std::move(text)}; }
};

// Answers one invoke. Must be called exactly once; callable from any thread.
using ReplyFn = std::function<void(Reply)>;

// Receives every invoke from a page: the label of the window it came from (taken from the web view,
// never from the page), the command name, the arguments object as JSON text, and the reply.
using InvokeHandler = std::function<void(std::string label, std::string command, std::string args_json, ReplyFn reply)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Installed once by start-up, before any page loads.
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Where the pages come from; a shell without web views ignores it.
    virtual void set_asset_server(AssetServer) {}

    // Hands an event with its already-encoded JSON payload to every page of the window `label`.
    // A window that does not exist receives nothing; that is not an error.
    virtual void deliver_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
    // The same for every page of every window.
    virtual void deliver_all(std::string_view event, std::string payload_json) = 0;

    // Queues `fn` on the main loop. Never runs it inline.
    virtual void post_main(std::function<void()> fn) = 0;
    [[nodiscard]] virtual bool is_main_thread() const = 0;

    // Runs the main loop on the calling thread, which becomes the main thread, until quit().
    virtual void run() = 0;
    // Asks the main loop to end; callable from any thread, also from a signal-watching thread.
    virtual void quit() = 0;

    // Whether a window with this label exists.
    [[nodiscard]] virtual bool has_window(const std::string& label) const = 0;
    // Creates a window; the error text says why it could not be made.
    virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;

    // The windows, displays and pointer of the desktop; null when this shell has none.
    [[nodiscard]] virtual Windows* windows() { return nullptr; }
};

// Runs `fn` on the main loop and waits for it; inline when already there. Never call it while
// holding a lock that main-thread code may take.
void run_main_sync(Shell& shell, const std::function<void()>& fn);

}  // namespace pimu::platform
