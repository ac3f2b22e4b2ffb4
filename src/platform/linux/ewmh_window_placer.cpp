/*
 * Reads and changes the active window by EWMH requests, keeping no state between calls. active()
 * does the reading for both active_window() and Placer: it turns the window's own geometry into
 * the outer frame by adding the borders. place() goes the other way and takes the borders off the
 * frame it is asked for. A query that fails ends in no window, in the monitor's full bounds or in
 * an error text.
 */
#include "platform/linux/ewmh_window_placer.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/linux/x11_ewmh.hpp"
#include "platform/linux/x11_monitors.hpp"

namespace pimu::platform::x11 {

namespace {

struct Extents {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

// All zero when the window has no such property or the query fails; the frame is then the window's
// own area.
Extents frame_extents(EwmhConnection& c, xcb_window_t w) {
    xcb_ewmh_get_extents_reply_t e{};
    if (!xcb_ewmh_get_frame_extents_reply(c.ewmh(), xcb_ewmh_get_frame_extents(c.ewmh(), w), &e, nullptr))
        return {};
    return {e.left, e.right, e.top, e.bottom};
}

std::optional<ActiveWindow> active(EwmhConnection& c) {
    xcb_window_t w = 0;
    // The query can succeed and still name window 0, when nothing is active.
    if (!xcb_ewmh_get_active_window_reply(c.ewmh(), xcb_ewmh_get_active_window(c.ewmh(), c.screen()), &w, nullptr) ||
        w == 0 || w == XCB_NONE)
        return std::nullopt;
    xcb_connection_t* conn = c.connection();
    auto* geo = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
    if (!geo)
        return std::nullopt;
    // The geometry's own x and y are relative to the parent, which is often the window manager's
    // frame. Translating the window's corner (0, 0) to the root gives its place on the screen.
    auto* at = xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, geo->root, 0, 0), nullptr);
    if (!at) {
        // xcb hands replies over in malloc'd memory, so each way out frees those it holds.
        std::free(geo);
        return std::nullopt;
    }
    Extents e = frame_extents(c, w);
    ActiveWindow out;
    out.id = w;
    out.app = c.class_name(w);
    (void)xcb_ewmh_get_wm_pid_reply(c.ewmh(), xcb_ewmh_get_wm_pid(c.ewmh(), w), &out.pid, nullptr);
    out.title = c.title(w);
    // A window of 800x600 at (105, 130) with borders 5, 5, 30 and 5 (left, right, top, bottom) has
    // the frame (100, 100), 810x635. The position becomes a double before the unsigned border is
    // subtracted, so a result left of or above the origin stays negative instead of wrapping.
    out.frame = {double(at->dst_x) - e.left, double(at->dst_y) - e.top, double(geo->width) + e.left + e.right,
                 double(geo->height) + e.top + e.bottom};
    std::free(at);
    std::free(geo);
    return out;
}

class Placer final : public WindowPlacer {
public:
    std::optional<PlacedWindow> front() override {
        auto w = active_window();
        if (!w)
            return std::nullopt;
        return PlacedWindow{w->app, w->frame};
    }

    Rect work_area_at(double x, double y) override {
        // Found first, as the monitor's bounds are the answer whenever a later query fails.
        auto monitor = monitor_at(monitors(), x, y);
        Rect bounds = monitor ? monitor->bounds : Rect{};
        EwmhConnection c;
        if (!c.ready())
            return bounds;
        // _NET_WORKAREA spans all monitors: the panels' strips are what it leaves out of them.
        std::uint32_t desktop = 0;
        (void)xcb_ewmh_get_current_desktop_reply(c.ewmh(), xcb_ewmh_get_current_desktop(c.ewmh(), c.screen()), &desktop,
                                                 nullptr);
        xcb_ewmh_get_workarea_reply_t areas{};
        if (!xcb_ewmh_get_workarea_reply(c.ewmh(), xcb_ewmh_get_workarea(c.ewmh(), c.screen()), &areas, nullptr))
            return bounds;
        Rect out = bounds;
        // The index stays 0 when the current desktop could not be read; one past the list leaves
        // the full bounds.
        if (desktop < areas.workarea_len) {
            const auto& a = areas.workarea[desktop];
            // The overlap of both rectangles. With two 1920x1080 monitors side by side and a work
            // area of 3840x1050 at (0, 30), the right one gives (1920, 30), 1920x1050.
            double left = std::max(bounds.x, double(a.x)), top = std::max(bounds.y, double(a.y));
            double right = std::min(bounds.x + bounds.w, double(a.x) + a.width);
            double bottom = std::min(bounds.y + bounds.h, double(a.y) + a.height);
            if (right > left && bottom > top)
                out = {left, top, right - left, bottom - top};
        }
        // The areas live in this reply, so it is released only after the overlap is worked out.
        xcb_ewmh_get_workarea_reply_wipe(&areas);
        return out;
    }

    std::expected<void, std::string> place(const Rect& frame) override {
        EwmhConnection c;
        if (!c.ready())
            return std::unexpected("The display can't be reached.");
        auto w = active(c);
        if (!w)
            return std::unexpected("No window is in front.");
        Extents e = frame_extents(c, w->id);
        auto* ewmh = c.ewmh();
        // Both directions go in one message, sent ahead of the move on the same connection so that
        // it is handled first.
        xcb_ewmh_request_change_wm_state(ewmh, c.screen(), w->id, XCB_EWMH_WM_STATE_REMOVE,
                                         ewmh->_NET_WM_STATE_MAXIMIZED_VERT, ewmh->_NET_WM_STATE_MAXIMIZED_HORZ,
                                         XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        // North-west gravity: x and y place the frame's corner; the size is the window's own.
        auto width = static_cast<std::uint32_t>(std::max(1.0, frame.w - e.left - e.right));
        // At least 1: a height of 20 with borders of 30 and 5 would come to -15.
        auto height = static_cast<std::uint32_t>(std::max(1.0, frame.h - e.top - e.bottom));
        xcb_ewmh_request_moveresize_window(
            ewmh, c.screen(), w->id, XCB_GRAVITY_NORTH_WEST, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
            static_cast<xcb_ewmh_moveresize_window_opt_flags_t>(
                XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y | XCB_EWMH_MOVERESIZE_WINDOW_WIDTH |
                XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT),
            static_cast<std::uint32_t>(frame.x), static_cast<std::uint32_t>(frame.y), width, height);
        // xcb holds requests back until a flush. Success from here on means they were sent, not
        // that the window manager followed them.
        xcb_flush(c.connection());
        return {};
    }
};

}  // namespace

std::optional<ActiveWindow> active_window() {
    EwmhConnection c;
    if (!c.ready())
        return std::nullopt;
    return active(c);
}

std::shared_ptr<WindowPlacer> make_window_placer() {
    return std::make_shared<Placer>();
}

}  // namespace pimu::platform::x11
