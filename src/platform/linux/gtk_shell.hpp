// The Linux desktop shell: GTK 3 windows, each holding one WebKitGTK web view whose page is served
// from pimu:// out of the asset server, the page bridge, event delivery, and the window, display
// and pointer operations the core asks for (X11; on a Wayland session GTK is made to use XWayland).
//
// Threads: create(), create_window() and run() belong to the thread that runs the main loop (the
// "main thread"); every other method may be called from any thread. WebKit keeps that thread as
// its own: it must not end before the process does.
//
// Start-up uses it so, on the main thread:
//   auto shell = GtkShell::create({.web_data_dir = data_dir() / "webkit"});   // fails: no display
//   shell->set_asset_server(lookup in the embedded asset table);
//   shell->set_invoke_handler(the command table's handler);
//   shell->create_window(island_window_spec());        // then settings_window_spec(title), pet_window_spec()
//   island::place_window(*shell, screen, false) ... start island::watch on a thread of its own
//   shell->run();                                       // returns after quit()
//
// The page side of the bridge is a script the shell injects at document start into every page.
// It defines a frozen `window.__PIMU__`:
//   invoke(cmd, args = {}) -> Promise      resolves with the command's JSON value (an ArrayBuffer
//                                          for raw bytes); rejects with the error text (a string)
//   listen(event, handler) -> Promise<id>  handler receives {event, id, payload} for every delivery
//   unlisten(event, id)
//   emitTo(label, event, payload) -> Promise   sends an event to the pages of window `label`
//   onDragDrop(handler) -> Promise<stop>   in a window that takes dropped files: handler receives
//                                          {type: "enter", paths, position}, {type: "over", position},
//                                          {type: "drop", paths, position}, {type: "leave"}; positions
//                                          are physical pixels of the web view, paths absolute
// Messages travel as window.webkit.messageHandlers.pimu.postMessage({cmd, args}) or
// ({emit, event, payload}), answered through the reply of that message; events arrive by the
// shell calling __PIMU__._dispatch(event, payload) with both as arguments. Events for a page are
// held until its load event, which the script reports through messageHandlers.pimuReady; a page
// that called __PIMU__.deferListening() before then is reported when it calls
// __PIMU__.listening().
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/compact_bar.hpp"
#include "platform/desktop_layer.hpp"
#include "platform/pages.hpp"
#include "platform/shell.hpp"
#include "platform/window_shape.hpp"
#include "platform/windows.hpp"

namespace pimu::platform::gtk {

struct GtkShellOptions {
    // Where the pages' storage (localStorage and the like) is kept; empty keeps it in memory.
    std::filesystem::path web_data_dir;
    // Opens an http or https address in the user's browser; the default asks the desktop.
    std::function<void(const std::string& url)> open_external;
    // Copies the pages' console messages to standard output (for tests and debugging).
    bool console_to_stdout = false;
    // How many times as fast as real time the pages' timers and monotonic clock run (see
    // page_clock_script.hpp); for tests and debugging. At 1 the pages keep their own clock
    // untouched.
    double page_clock_rate = 1.0;
    // Logs, each time a hidden window is shown, how long its page took from the show to its
    // first frame (see page_frame_script.hpp); for tests and benchmarks.
    bool report_first_frames = false;
    // Reads each message a page posts and answers it (the pages' bridge, bridge::route): the
    // program joins it at start-up. Without one every message is answered with an error.
    std::function<void(Shell& shell, const InvokeHandler& handler, std::string label, std::string_view message,
                       ReplyFn reply)>
        route_message;
    // Makes the painter of a window's compact bar (see platform/compact_bar.hpp); without one the
    // pages keep drawing their bars themselves.
    std::function<std::unique_ptr<BarPainter>()> bar_painter;
    // The labels of the windows that are only as large as what their pages draw, each page kept
    // where its whole window would show it (gtk_fitted_window.cpp): for a desktop that ignores an
    // X window's input shape (GNOME's XWayland), where a click beside what is drawn then reaches
    // the window below. Their places and sizes are given and answered as the whole windows'.
    std::set<std::string, std::less<>> fit_to_drawn;
    // How long a figure's window cut to what its page draws waits, once the page has reported its
    // outline, for its view to paint something; past it the window is shown as it is (and the log
    // says so), so that the figure never stays away. Seconds.
    double first_paint_limit_s = 5;
    // How long a window shown on the screen keeps its cut, once its page has reported a new one (a
    // figure's outline, the island's smaller area), while its view paints no frame at all; past it
    // the window is cut to it all the same (and the log says so, once). Seconds.
    double outline_paint_limit_s = 2;
};

class GtkShell final : public platform::Shell,
                       public platform::Windows,
                       public platform::WindowShape,
                       public platform::CompactBarHost,
                       public platform::DesktopLayer {
public:
    // Connects to the display. Forces GTK's X11 back end first. Fails when there is no display.
    [[nodiscard]] static std::expected<std::unique_ptr<GtkShell>, std::string> create(GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Until this is called the shell serves its small built-in page for every window.
    void set_asset_server(AssetServer server) override;
    // Makes a window with its web view loading pimu://localhost<spec.page>. Main thread.
    [[nodiscard]] std::expected<void, std::string> create_window(const WindowSpec& spec) override;

    // Runs the main loop on the calling thread (the one that called create) until quit(). Queries
    // that need the loop (displays) then answer nothing instead of waiting for it.
    void run() override;
    void quit() override;

    // platform::Shell
    void set_invoke_handler(InvokeHandler handler) override;
    void deliver_to(std::string_view label, std::string_view event, std::string payload_json) override;
    void deliver_all(std::string_view event, std::string payload_json) override;
    void post_main(std::function<void()> fn) override;
    [[nodiscard]] bool is_main_thread() const override;
    [[nodiscard]] platform::Windows* windows() override { return this; }

    // platform::Windows
    std::optional<DisplayList> displays() override;
    std::optional<PointerState> pointer() override;
    bool wait_pointer_activity(std::chrono::milliseconds limit, std::stop_token stop) override;
    bool has_window(std::string_view label) override;
    [[nodiscard]] bool has_window(const std::string& label) const override {
        return const_cast<GtkShell*>(this)->has_window(std::string_view(label));
    }
    std::optional<PixelPoint> outer_position(std::string_view label) override;
    std::optional<PixelSize> inner_size(std::string_view label) override;
    std::optional<double> scale_factor(std::string_view label) override;
    void set_size(std::string_view label, PixelSize size) override;
    void set_position(std::string_view label, PixelPoint position) override;
    void set_always_on_top(std::string_view label, bool on_top) override;
    void set_ignore_pointer(std::string_view label, bool ignore) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void raise(std::string_view label) override;
    std::optional<Frame> window_frame(std::string_view label) override;
    std::optional<Frame> screen_frame_of(std::string_view label) override;
    void move_frame(std::string_view label, double x, double y) override;

    // platform::WindowShape
    void set_pointer_area(std::string_view label, std::optional<Frame> area) override;
    void set_pointer_reach(std::string_view label, std::vector<Frame> rows) override;
    void set_drawn_area(std::string_view label, std::optional<DrawnArea> area) override;
    void set_drawn_outline(std::string_view label, std::vector<Frame> rows) override;
    bool cuts_to_drawn() override;
    bool fits_to_drawn(std::string_view label) override;
    bool hide_and_wait(std::string_view label, std::chrono::milliseconds limit) override;

    // platform::DesktopLayer: a layer surface takes the keyboard while focused (focus) and gives it
    // back with release_keyboard.
    bool on_desktop_layer(std::string_view label) override;
    void release_keyboard(std::string_view label) override;

    // platform::CompactBarHost
    bool draws_bars(std::string_view label) override;
    void hand_bar_over(std::string_view label, CompactBar bar, unsigned turn) override;
    TakenBack take_bar_back(std::string_view label, unsigned turn) override;
    void show_page(std::string_view label, unsigned turn) override;
    void page_drew(std::string_view label, unsigned turn) override;
    bool renew_page(std::string_view label, unsigned turn, std::uint64_t received, std::string carried) override;
    [[nodiscard]] std::string carried_over(std::string_view label) override;
    // Whether the window draws its compact bar now, whether that bar's next frame is scheduled, and
    // whether its page's view is shown; for tests. Main thread.
    [[nodiscard]] bool draws_bar_now(std::string_view label);
    [[nodiscard]] bool bar_frame_due(std::string_view label);
    [[nodiscard]] bool page_shown(std::string_view label);

    // The X11 window id of a window (0 when there is none), for tests and tools.
    [[nodiscard]] unsigned long native_id(std::string_view label);
    // Runs `script` in the page of window `label` and hands its value as JSON text ("null" for
    // undefined), or the error text, to `done` on the main thread; for tests and tools.
    using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;
    void evaluate(std::string_view label, std::string script, ScriptDone done);

    // Brings a minimised window back, gives a window the input focus, sets its title. Any thread;
    // carried out on the main loop; a label without a window is left alone.
    void unminimize(std::string_view label);
    void focus(std::string_view label);
    void set_title(std::string_view label, std::string title);

    // Receives the paths of every drop of files on the window `label` (one that takes dropped
    // files), as file-system bytes in the drop's order, on the main thread, after its page has
    // been told. One receiver per label; an empty one stops it. Any thread.
    using DropReceiver = std::function<void(const std::vector<std::string>& paths)>;
    void on_files_dropped(std::string_view label, DropReceiver receiver);

    class Impl;

private:
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

// The built-in page served until the real asset table is plugged in.
[[nodiscard]] AssetServer builtin_pages();

}  // namespace pimu::platform::gtk
