// The pointer over a window cut to nothing. Without a compositor a window that floats over the
// desktop is cut to where its page draws (cut_to_drawn), and one whose page draws nothing, as the
// hidden island's strip, is cut to nothing at all. The X server gives a window the pointer only inside
// its cut, so the pointer that comes to the strip would reach nothing, and the hidden island could
// never be opened by it. An input-only window, which shows nothing, lies over such a window while
// it takes the pointer, and passes on to its page what the window's own bar passes on (see
// gtk_compact_bar.cpp): the pointer's arrival and presses.
#include <nlohmann/json.hpp>

#include "platform/linux/gtk_shell_impl.hpp"

namespace pimu::platform::gtk {

namespace {

bool wants_cover(Win& w) {
    return w.cut_to_nothing && !w.ignores_pointer && !w.pointer_area_set && gtk_widget_get_mapped(w.window);
}

}  // namespace

void GtkShell::Impl::cover_cut_window(Win& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || (!w.cover && !wants_cover(w)))
        return;
    GdkDisplay* display = gdk_window_get_display(gdk);
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    if (!wants_cover(w)) {
        if (std::exchange(w.covering, false))
            XUnmapWindow(dpy, w.cover);
    } else {
        int scale = std::max(1, gdk_window_get_scale_factor(gdk));
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        int width = std::max(1, gdk_window_get_width(gdk) * scale),
            height = std::max(1, gdk_window_get_height(gdk) * scale);
        if (!w.cover) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            attributes.event_mask = EnterWindowMask | ButtonPressMask;
            w.cover = XCreateWindow(dpy, GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk))),
                                    x * scale, y * scale, width, height, 0, 0, InputOnly, CopyFromParent,
                                    CWOverrideRedirect | CWEventMask, &attributes);
            gdk_window_add_filter(nullptr, &Impl::on_cover_event, &w);
        } else {
            XMoveResizeWindow(dpy, w.cover, x * scale, y * scale, width, height);
        }
        // Raised each time: the window manager raises the window it covers as it places it.
        XMapRaised(dpy, w.cover);
        w.covering = true;
    }
    XFlush(dpy);
    gdk_x11_display_error_trap_pop_ignored(display);
}

void GtkShell::Impl::end_cover(Win& w) {
    if (!w.cover)
        return;
    gdk_window_remove_filter(nullptr, &Impl::on_cover_event, &w);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    gdk_x11_display_error_trap_push(display);
    XDestroyWindow(GDK_DISPLAY_XDISPLAY(display), w.cover);
    gdk_x11_display_error_trap_pop_ignored(display);
    w.cover = 0;
    w.covering = false;
}

void GtkShell::Impl::on_unmap(GtkWidget*, gpointer data) {
    cover_cut_window(*static_cast<Win*>(data));
}

GdkFilterReturn GtkShell::Impl::on_cover_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
    if (!w.cover || e->xany.window != w.cover)
        return GDK_FILTER_CONTINUE;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    double scale = gdk ? std::max(1, gdk_window_get_scale_factor(gdk)) : 1;
    if (e->type == EnterNotify && e->xcrossing.mode == NotifyNormal) {
        json::Json payload{
            {"kind", "enter"}, {"x", e->xcrossing.x / scale - page_left(w)}, {"y", e->xcrossing.y / scale}};
        w.impl->dispatch(w, "bar-pointer", payload.dump());
    } else if (e->type == ButtonPress) {
        json::Json payload{{"kind", "press"},
                           {"button", static_cast<int>(e->xbutton.button) - 1},
                           {"x", e->xbutton.x / scale - page_left(w)},
                           {"y", e->xbutton.y / scale}};
        w.impl->dispatch(w, "bar-pointer", payload.dump());
    }
    return GDK_FILTER_REMOVE;
}

}  // namespace pimu::platform::gtk
