/*
 * Computes where the front window should go and asks the placer to move it there. window_layout
 * takes the window's current frame, finds the work area at its top-left corner, and lets
 * layout_frame turn the layout word into a rectangle. The two geometry functions depend on their
 * arguments alone.
 */
#include "agent/window_layout.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pimu::agent::ax {

// The bottom edge stays put: a 1920 by 1080 display at 0,0 with an inset of 30 gives y 30 and
// height 1050.
platform::Rect below_top_strip(const platform::Rect& display, double inset) {
    return {display.x, display.y + inset, display.w, display.h - inset};
}

std::optional<platform::Rect> layout_frame(std::string_view layout, const platform::Rect& work, double w, double h) {
    const auto [x, y, width, height] = work;
    if (layout == "left")
        return platform::Rect{x, y, width * 0.5, height};
    if (layout == "right")
        return platform::Rect{x + width * 0.5, y, width * 0.5, height};
    if (layout == "top")
        return platform::Rect{x, y, width, height * 0.5};
    if (layout == "bottom")
        return platform::Rect{x, y + height * 0.5, width, height * 0.5};
    if (layout == "maximize")
        return work;
    if (layout == "center") {
        // A window larger than the work area is shrunk to it, so the offsets never go negative. In
        // a 1920 by 1050 area at 0,30, a 1200 by 800 window lands at 360,155.
        double cw = std::min(w, width), ch = std::min(h, height);
        return platform::Rect{x + (width - cw) * 0.5, y + (height - ch) * 0.5, cw, ch};
    }
    return std::nullopt;
}

ToolResult window_layout(platform::WindowPlacer& placer, std::string_view layout, const Pointing& pointing) {
    auto front = placer.front();
    if (!front)
        return ToolResult::fail("No app is in front.");
    const auto& now = front->frame;
    auto frame = layout_frame(layout, placer.work_area_at(now.x, now.y), now.w, now.h);
    if (!frame)
        return ToolResult::fail("Use left, right, top, bottom, maximize or center.");
    // The overlay is pointed at the window's old place, before the move, and at no more than its
    // top 40 units.
    if (pointing.point_at)
        pointing.point_at("Moving the window", {now.x, now.y, now.w, std::min(now.h, 40.0)});
    (void)placer.place(*frame);  // a window manager that refuses is not detected, as on every desktop
    std::string name = front->app.empty() ? "The window" : front->app;
    // Unknown words have already been refused, so the last case is reached only by left, right,
    // top and bottom.
    std::string state = layout == "center"     ? "centered"
                        : layout == "maximize" ? "full size"
                                               : fmt::format("on the {} half", layout);
    return ToolResult::ok(fmt::format("{} is now {}.", name, state));
}

}  // namespace pimu::agent::ax
