/*
 * Asks the X server for its monitors over a connection opened and closed within the call, and
 * picks from such a list the one that holds a point.
 */
#include "platform/linux/x11_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace pimu::platform::x11 {

std::vector<Monitor> monitors() {
    std::vector<Monitor> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return out;
    Window root = DefaultRootWindow(d);
    int n = 0;
    // True limits the list to active monitors.
    if (XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n)) {
        for (int i = 0; i < n; ++i)
            out.push_back({{double(list[i].x), double(list[i].y), double(list[i].width), double(list[i].height)},
                           list[i].primary != 0});
        XRRFreeMonitors(list);
    }
    if (out.empty()) {
        int s = DefaultScreen(d);
        out.push_back({{0, 0, double(DisplayWidth(d, s)), double(DisplayHeight(d, s))}, true});
    }
    XCloseDisplay(d);
    return out;
}

std::optional<Monitor> monitor_at(const std::vector<Monitor>& list, double x, double y) {
    // Right and bottom edges are exclusive: with two 1920-wide monitors side by side at x 0 and
    // 1920, x = 1920 belongs to the second only.
    for (const auto& m : list)
        if (x >= m.bounds.x && y >= m.bounds.y && x < m.bounds.x + m.bounds.w && y < m.bounds.y + m.bounds.h)
            return m;
    for (const auto& m : list)
        if (m.primary)
            return m;
    if (list.empty())
        return std::nullopt;
    return list.front();
}

}  // namespace pimu::platform::x11
