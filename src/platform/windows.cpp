/*
 * Supplies the parts of the windows interface that need no window system: a plain timed wait for
 * desktops that cannot report pointer activity, the arithmetic that centres a decorated window on
 * a display, and the specs windows are made from. The specs are plain values, so a caller may
 * adjust one before use, as the pet's does with the floating one.
 */
#include "platform/windows.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/floating_window.hpp"

namespace pimu::platform {

// Nothing notifies the local condition variable and its predicate stays false, so only the limit
// or a stop request ends the wait, and spurious wake-ups do not.
bool Windows::wait_pointer_activity(std::chrono::milliseconds limit, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    (void)never.wait_for(lock, stop, limit, [] { return false; });
    return false;
}

std::optional<Placement> place_on_work_area(const DisplayList& list, std::optional<PointerState> pointer, double width,
                                            double height, double title_bar) {
    if (list.displays.empty())
        return std::nullopt;
    // Right and bottom edges are excluded, so with two 1920-wide displays side by side a pointer
    // at x = 1920 belongs to the second. The sum is made in double because a negative x plus an
    // unsigned width could wrap round.
    auto holds = [&](const Display& d) {
        return pointer && pointer->x >= d.x && pointer->y >= d.y && pointer->x < double(d.x) + d.width &&
               pointer->y < double(d.y) + d.height;
    };
    auto found = std::find_if(list.displays.begin(), list.displays.end(), holds);
    // The primary index is checked against the list before use; an index out of range falls
    // through to the first display.
    const Display& display = found != list.displays.end()                           ? *found
                             : list.primary && *list.primary < list.displays.size() ? list.displays[*list.primary]
                                                                                    : list.displays.front();
    auto area = display.work_area.value_or(
        Display::Area{double(display.x), double(display.y), double(display.width), double(display.height)});
    double scale = display.scale > 0 ? display.scale : 1.0;
    double bar = title_bar * scale;
    // The size is limited to whole pixels within the area, the title bar's share taken from the
    // height first, and kept at 1 or more so the unsigned casts below stay valid.
    double w = std::max(1.0, std::min(width * scale, std::floor(area.width)));
    double h = std::max(1.0, std::min(height * scale, std::floor(area.height - bar)));
    // On a 1920x1040 area at the origin with scale 2, a 900x640 window with a 30-point bar gets
    // 1800x980 at (60, 0): the height is cut from 1280 to leave room for the 60-pixel bar. The
    // inner max keeps the title bar from starting above the area when the area is shorter than bar
    // and content.
    return Placement{{static_cast<std::int32_t>(std::lround(area.x + (area.width - w) / 2)),
                      static_cast<std::int32_t>(std::lround(area.y + std::max(0.0, (area.height - h - bar) / 2)))},
                     {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}};
}

// Showing it leaves the focus where it was, yet it stays focusable and can take the focus later.
WindowSpec island_window_spec() {
    return WindowSpec{
        .label = "island",
        .page = "/index.html",
        .title = "Pimu",
        .width = 240,
        .height = 6,
        .resizable = false,
        .decorated = false,
        .closable = false,
        .visible = true,
        .transparent = true,
        .always_on_top = true,
        .all_workspaces = true,
        .skip_taskbar = true,
        .focus_on_show = false,
        .focusable = true,
        // The island's sounds play on events, not on clicks.
        .autoplay = true,
        .drop_files = true,
    };
}

// Made hidden with its page already drawn, and a close request only hides it, so the same window
// can be shown again.
WindowSpec settings_window_spec(std::string title) {
    return WindowSpec{
        .label = "settings",
        .page = "/settings.html",
        .title = std::move(title),
        .width = 900,
        .height = 640,
        .min_size = std::pair{480.0, 480.0},
        .resizable = true,
        .decorated = true,
        .closable = true,
        .visible = false,
        .transparent = true,
        .hide_on_close = true,
        .autoplay = true,
        .draw_while_hidden = true,
    };
}

// Starts hidden and can never take the focus, so showing it does not interrupt typing elsewhere.
WindowSpec floating_window_spec(std::string label, std::string page, double width, double height) {
    return WindowSpec{
        .label = std::move(label),
        .page = std::move(page),
        .title = "Pimu",
        .width = width,
        .height = height,
        .resizable = false,
        .decorated = false,
        .closable = false,
        .visible = false,
        .transparent = true,
        .always_on_top = true,
        .all_workspaces = true,
        .skip_taskbar = true,
        .focus_on_show = false,
        .focusable = false,
    };
}

WindowSpec pet_window_spec() {
    auto spec = floating_window_spec("pudlet", "/pudlet.html", 120, 120);
    spec.autoplay = true;
    // Nothing drawn until the page reports the pet's outline (where the window is cut to it, a
    // window shown before then would show its clear box black).
    spec.drawn_area = DrawnArea{};
    return spec;
}

}  // namespace pimu::platform
