// What a window over the whole display needs beyond platform::Windows: where the pointer may reach
// it, where its page draws, and hiding it with the screen's confirmation. The agent's overlay and
// the island use them. The GTK shell's windows offer them (X shapes, the map state of the window
// manager's frame); the in-memory windows record them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/windows.hpp"

namespace pimu::platform {

class WindowShape {
public:
    virtual ~WindowShape() = default;

    // Pointer events reach the window only inside `area` (logical points from the window's
    // top-left corner) and pass through to whatever lies under it everywhere else; none:
    // everywhere. Any thread; applied on the main loop in the order asked.
    virtual void set_pointer_area(std::string_view label, std::optional<Frame> area) = 0;
    // Where the window still takes the pointer while it lets it through (Windows::set_ignore_pointer):
    // `rows` in the same points; empty: nowhere. The X server itself routes there, so a click that
    // comes with the pointer's arrival lands on the window before any watcher of the pointer has
    // looked. Any thread; applied on the main loop in the order asked, and kept until the next call.
    virtual void set_pointer_reach(std::string_view label, std::vector<Frame> rows) = 0;
    // Where the window's page draws now (see DrawnArea); none: the whole window. While
    // cuts_to_drawn() the window is cut to it, and a window that fits_to_drawn() is sized to it;
    // otherwise it changes nothing. Any thread; applied on the main loop in the order asked.
    virtual void set_drawn_area(std::string_view label, std::optional<DrawnArea> area) = 0;
    // The same for a figure: its drawn points exactly, as rectangles in the same points (an outline
    // row by row), until the next call of either.
    virtual void set_drawn_outline(std::string_view label, std::vector<Frame> rows) = 0;
    // True while what is drawn shapes the windows: they are cut to it where no compositor runs or
    // the pages are painted without GL, and take the pointer only there where they are layer
    // surfaces of a Wayland compositor.
    [[nodiscard]] virtual bool cuts_to_drawn() = 0;
    // True when the window is itself only as large as what is drawn, its page kept where the whole
    // window would show it: where the desktop ignores an X window's input shape (GNOME's XWayland).
    [[nodiscard]] virtual bool fits_to_drawn(std::string_view label) = 0;
    // Hides the window and returns once the screen no longer shows it (its window manager's frame
    // included); false when that was not confirmed within `limit`. Blocks: call it off the main
    // loop (on it, the loop's queued work waits until it returns).
    [[nodiscard]] virtual bool hide_and_wait(std::string_view label, std::chrono::milliseconds limit) = 0;
};

}  // namespace pimu::platform
