// What the core needs of the desktop's windows, displays and pointer, beyond events: the island's
// placement and watcher, the pet's window and the settings window use it. The Linux desktop
// implements it with GTK and Xlib (platform/linux); tests use platform/headless, which records
// every call.
//
// Windows are named by label ("island", "settings", "pudlet", "agent-overlay"). An operation on a
// label that has no window does nothing (queries answer nothing). Unless a method says otherwise it
// may be called from any thread; changes are applied on the main loop in the order they were asked
// for, and queries answer what the window system reports at the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pimu::platform {

// One display as the window system records it, in physical pixels.
struct Display {
    std::optional<std::string> name;
    std::int32_t x = 0;  // top-left corner in the global desktop space
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;  // physical pixels per logical point
    // The part windows may use, less panels and docks (physical pixels); none when the system
    // does not say, and then the whole display is usable.
    struct Area {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Area&) const = default;
    };
    std::optional<Area> work_area;
};

struct DisplayList {
    std::vector<Display> displays;       // in the system's order
    std::optional<std::size_t> primary;  // index into `displays`, when the system names one
};

struct PointerState {
    double x = 0;  // physical pixels, global desktop space
    double y = 0;
    bool primary_button_down = false;
};

// A rectangle in logical points, y counted downward from the top of the desktop.
struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Where a transparent window's page draws (logical points from the window's top-left corner),
// its top and bottom corners rounded by the radii. Without a compositor nothing can show through a
// transparent pixel, so the window is cut to it.
struct DrawnArea {
    Frame area;
    double top_radius = 0;
    double bottom_radius = 0;
};

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// How a window is made. Sizes are logical points.
struct WindowSpec {
    std::string label;
    std::string page;  // path within the pages' origin, "/index.html"
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<std::pair<double, double>> min_size;
    bool resizable = true;
    bool decorated = true;  // title bar and frame
    bool closable = true;   // the close button; minimise and maximise follow `resizable`
    bool visible = true;    // shown when made
    bool transparent = false;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool skip_taskbar = false;
    bool focus_on_show = true;  // takes the focus when shown
    bool focusable = true;
    bool hide_on_close = false;  // a close request hides the window instead
    bool autoplay = false;       // media may play without a user gesture
    bool drop_files = false;     // files dropped on the window reach its page
    // A window made hidden has its page drawn off screen until it is first shown, so that the
    // show finds the page painted instead of starting on it. Until then the page counts as
    // visible: its timers and animations run at full rate.
    bool draw_while_hidden = false;
    // Where the page draws, for a transparent window without a frame (see DrawnArea); none: the
    // whole window. WindowShape::set_drawn_area changes it.
    std::optional<DrawnArea> drawn_area;
};

// The three windows of the program.
[[nodiscard]] WindowSpec island_window_spec();
[[nodiscard]] WindowSpec settings_window_spec(std::string title);
[[nodiscard]] WindowSpec pet_window_spec();

// Where a decorated window opens: centred on the work area of the display under the pointer (else
// the primary display, else the first), and no larger than that area. `width` and `height` are the
// window's content and `title_bar` what the window manager's frame adds above it, in logical
// points; the answer is in that display's physical pixels. None when there is no display.
struct Placement {
    PixelPoint position;  // the frame's top-left corner
    PixelSize size;       // the content
};
[[nodiscard]] std::optional<Placement> place_on_work_area(const DisplayList& list, std::optional<PointerState> pointer,
                                                          double width, double height, double title_bar);

class Windows {
public:
    virtual ~Windows() = default;

    // Displays and pointer.
    [[nodiscard]] virtual std::optional<DisplayList> displays() = 0;  // nothing when the system cannot answer
    [[nodiscard]] virtual std::optional<PointerState> pointer() = 0;
    // Waits until the pointer moves or a button is pressed or let go anywhere on the desktop (true),
    // or until `limit` passed or `stop` was requested (false). A desktop that cannot tell waits the
    // whole limit; so do moves that come from no input device (a warped pointer): callers look at
    // the pointer again once it returns, whatever it answered.
    virtual bool wait_pointer_activity(std::chrono::milliseconds limit, std::stop_token stop);

    // Window queries (physical pixels).
    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<PixelPoint> outer_position(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<PixelSize> inner_size(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<double> scale_factor(std::string_view label) = 0;

    // Window changes (physical pixels).
    virtual void set_size(std::string_view label, PixelSize size) = 0;
    virtual void set_position(std::string_view label, PixelPoint position) = 0;
    virtual void set_always_on_top(std::string_view label, bool on_top) = 0;
    // While set, pointer events pass through the window to whatever lies under it.
    virtual void set_ignore_pointer(std::string_view label, bool ignore) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    // Lifts the window above ordinary windows on every workspace, keeps it off the task bar and
    // the window switcher.
    virtual void raise(std::string_view label) = 0;

    // Main thread only: the window's frame and the frame of the display it is on (logical points),
    // and moving the frame's top-left corner.
    [[nodiscard]] virtual std::optional<Frame> window_frame(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<Frame> screen_frame_of(std::string_view label) = 0;
    virtual void move_frame(std::string_view label, double x, double y) = 0;
};

}  // namespace pimu::platform
