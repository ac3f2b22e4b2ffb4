// The agent session: the span from the first tool call until a short while after the last one,
// while the pointer overlay covers a display and the stop key (Control+Alt+Escape) is registered.
//
// The session keeps its flag and call counter, shows the overlay when a session begins, ends it
// 1.5 s after the last call (unless a newer call came in between) and hides the overlay 400 ms
// after that (unless a new session began). It keeps the bounds of the display the overlay covers
// and moves the overlay to the display of each target it points at. While a session runs the
// pointer reaches the overlay only over its status bar (300 by 38 points, centred, 44 points below
// the top), everywhere else it passes to the windows below; the desktop enforces that area itself
// (an X input shape), so nothing needs to follow the pointer. The window, the displays and the stop
// key's registration with the shortcut service belong to the desktop (`Desktop`).
//
// The program's session is a managed state that start-up registers (src/app/wiring.cpp); the
// executor and the agent's stop find it among the states of the application they act for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/app_handle.hpp"
#include "platform/accessibility.hpp"
#include "platform/windows.hpp"

namespace pimu::agent::overlay {

struct Timing {
    std::chrono::milliseconds end_delay{1500};  // after the last call's end
    std::chrono::milliseconds hide_delay{400};  // after the session's end
    std::chrono::milliseconds point_wait{420};  // the page's glide to a target
    std::chrono::milliseconds capture_wait{
        120};                                    // after the overlay is off the screen, for what it covered to be drawn
    std::chrono::milliseconds gone_limit{2000};  // at most, until the screen confirms it is off
};

// The status bar, where the pointer reaches the overlay during a session: 300 by 38 points,
// centred on an overlay `width` points wide, 44 points below its top.
[[nodiscard]] platform::Frame status_bar(double width);

// What the session needs of the desktop. Callable from any thread unless said otherwise: an
// implementation marshals its window work to the main loop without waiting for it.
class Desktop {
public:
    virtual ~Desktop() = default;
    // Main loop only: builds the hidden, click-through window "agent-overlay" unless it exists.
    // False when it can't.
    virtual bool ensure_window() = 0;
    [[nodiscard]] virtual bool has_window() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Hides the window and returns once the screen no longer shows it, or after `limit`. Off the
    // main loop.
    virtual void hide_and_wait(std::chrono::milliseconds limit) = 0;
    // The bounds (points, global) of the display that holds the point, else of the main display;
    // none when the desktop names no display.
    [[nodiscard]] virtual std::optional<platform::Frame> display_at(double x, double y) = 0;
    // Moves and sizes the window to `bounds` (points).
    virtual void place(const platform::Frame& bounds) = 0;
    // Pointer events reach the window only inside `area` (points from its top-left corner); none:
    // they pass through it everywhere.
    virtual void set_pointer_area(std::optional<platform::Frame> area) = 0;
    // The stop key Control+Alt+Escape with the global-shortcut service.
    virtual bool stop_key_registered() = 0;
    virtual void register_stop_key() = 0;
    virtual void unregister_stop_key() = 0;
};

class Session {
public:
    // `app` answers the session's application, or none while it is not ready (or gone). The
    // program's session reaches its application through a WeakApp, as it is one of its states.
    using AppSource = std::function<std::optional<App>()>;
    explicit Session(AppSource app, std::shared_ptr<Desktop> desktop = nullptr, Timing timing = {});
    // Cuts pending timers short and joins them (a timer whose own work ends the session's last
    // owner is let go instead: it no longer touches the session).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void set_desktop(std::shared_ptr<Desktop> desktop);
    void set_timing(Timing timing);

    // Before each tool call that acts on the screen: a running session goes on (and any pending
    // end is cancelled); otherwise the overlay is shown and the stop key registered.
    void begin_session();
    // "agent-status" with the text, to the overlay.
    void set_status(std::string_view text);
    // After each such call, whatever its outcome: ends the session after the end delay unless
    // another call began meanwhile.
    void schedule_end();
    // Ends a running session at once: the page hears {"on": false}, the stop key goes, and the
    // overlay hides after the hide delay unless a new session began.
    void end_session();

    // Points the overlay at a rectangle of the screen with a label ("agent-pointer"), beginning a
    // session when none runs, and waits for the page's glide.
    void point_at(std::string_view label, const platform::Rect& target);
    // "agent-click": a click at the target comes now.
    void clicking();
    // Hides the overlay before a screen capture and waits until the screen no longer shows it;
    // after the capture shows it again, only while a session runs. Off the main loop.
    void hide_for_capture(bool hide);

    [[nodiscard]] bool active() const { return m_active.load(); }
    // The bounds of the display the overlay covers; width 0 until it is first placed.
    [[nodiscard]] platform::Frame frame() const;

private:
    // Main loop: builds and shows the overlay (placed on the main display the first time) and
    // tells its page the session is on.
    void ensure_overlay(const App& app);
    // Places the overlay over the display holding (x, y); bounds equal to the current ones change
    // nothing.
    void move_to_display(Desktop& desktop, double x, double y);
    std::shared_ptr<Desktop> desktop() const;
    void set_stop_key(bool on);
    // Runs `fn` on a thread of its own after `delay`; cut short (fn not run) at destruction.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);

    AppSource m_app;
    std::atomic<bool> m_active{false};
    std::atomic<std::uint64_t> m_calls{0};

    mutable std::mutex m_frame_mutex;  // guards m_frame
    platform::Frame m_frame;

    mutable std::mutex m_mutex;  // guards the members below
    std::shared_ptr<Desktop> m_desktop;
    Timing m_timing;
    bool m_closing = false;
    std::condition_variable m_wake;
    struct Timer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Timer> m_timers;
};

}  // namespace pimu::agent::overlay
