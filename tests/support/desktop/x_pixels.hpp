// The screen's pixels and a window's X bounding shape, read straight from the X server of the
// test's display. Header-only: a test that reads shapes links Xext itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace pimu::test {

// The screen's colour at (x, y) as 0xRRGGBB.
inline std::uint32_t screen_colour(int x, int y) {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 0xffffffff;
    std::uint32_t colour = 0xffffffff;
    if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
        colour = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return colour;
}

// Within 4 levels on each channel.
inline bool near(std::uint32_t colour, std::uint32_t wanted) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((colour >> shift) & 0xff) - int((wanted >> shift) & 0xff)) > 4)
            return false;
    return true;
}

// The box around a window's X bounding shape, in the window's pixels: {x, y, width, height}, all 0
// when the window is cut to nothing.
inline std::array<int, 4> cut_box(unsigned long xid) {
    std::array<int, 4> box{};
    ::Display* d = XOpenDisplay(nullptr);
    if (!d)
        return {-1, -1, -1, -1};
    int count = 0, ordering = 0;
    if (XRectangle* r = XShapeGetRectangles(d, xid, ShapeBounding, &count, &ordering)) {
        int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
        for (int i = 0; i < count; ++i) {
            left = std::min<int>(left, r[i].x);
            top = std::min<int>(top, r[i].y);
            right = std::max<int>(right, r[i].x + r[i].width);
            bottom = std::max<int>(bottom, r[i].y + r[i].height);
        }
        if (right >= 0)
            box = {left, top, right - left, bottom - top};
        XFree(r);
    }
    XCloseDisplay(d);
    return box;
}

}  // namespace pimu::test
