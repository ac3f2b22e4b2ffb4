// Files dragged over and dropped on a window that takes them: its page hears of them as the events
// "pimu:drag-enter" {paths, position}, "pimu:drag-over" {position}, "pimu:drag-drop" {paths,
// position} and "pimu:drag-leave" (no payload), and the drop's receiver gets the paths. Drag sources
// are told when such a window's frame changes size, so a drag finds the window at its new size.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

#include <X11/extensions/shape.h>

namespace pimu::platform::gtk {

namespace {

GdkAtom uri_list() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// The local files of a drag, as file-system bytes; addresses that are not local files are left out.
std::vector<std::string> paths_of(GtkSelectionData* selection) {
    std::vector<std::string> paths;
    char** uris = gtk_selection_data_get_uris(selection);
    for (char** u = uris; u && *u; ++u)
        if (GCharPtr path{g_filename_from_uri(*u, nullptr, nullptr)})
            paths.emplace_back(path.get());
    g_strfreev(uris);
    return paths;
}

// How often a window grown under a drag looks whether GTK has laid it out at its new size.
constexpr guint drag_recheck_ms = 16;

// Where the pointer is on the screen, in root coordinates.
std::optional<GdkPoint> pointer_at(::Display* dpy) {
    ::Window root = 0, child = 0;
    int x = 0, y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &win_x, &win_y, &mask))
        return std::nullopt;
    return GdkPoint{x, y};
}

// How long a window grown under a drag waits to take the drag where the pointer rests: its page
// shows there and its shape holds the pointer once the page has drawn the grown island.
constexpr gint64 drag_recheck_limit_us = 5 * G_USEC_PER_SEC;

// Whether the window's shape of `kind`, as a drag source reads it, holds the point (in the
// window's own coordinates); a window without a shape of its own has the shape of its size.
bool shape_holds(::Display* dpy, ::Window xid, int kind, int x, int y) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, xid, kind, &count, &ordering);
    bool holds = false;
    for (int i = 0; i < count && !holds; ++i)
        holds =
            x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y && y < rects[i].y + rects[i].height;
    if (rects)
        XFree(rects);
    return holds;
}

// Whether a drag source looking at `at` finds the top-level `top` there: GTK's sources take a
// top-level's bounding and input shapes together (an input-only window has no bounding shape).
bool top_takes(::Display* dpy, ::Window top, GdkPoint at, bool input_only) {
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(dpy, DefaultRootWindow(dpy), top, at.x, at.y, &x, &y, &child))
        return false;
    return (input_only || shape_holds(dpy, top, ShapeBounding, x, y)) && shape_holds(dpy, top, ShapeInput, x, y);
}

}  // namespace

// Whether a drag at `at` meets the window's page: the window's top level (or its cover) takes the
// pointer there and the page's view, shown, is laid out under it, as GTK finds a drop's receiver.
bool GtkShell::Impl::page_takes_drag_at(Win& w, ::Display* dpy, GdkPoint at) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    auto* view = GTK_WIDGET(w.view);
    if (!gdk || !gtk_widget_is_drawable(view))
        return false;
    ::Window top = w.covering ? GDK_WINDOW_XID(w.cover) : w.top ? w.top : top_level(dpy, GDK_WINDOW_XID(gdk));
    int x = 0, y = 0, vx = 0, vy = 0;
    gdk_window_get_origin(gdk, &x, &y);
    if (!gtk_widget_translate_coordinates(w.window, view, at.x - x, at.y - y, &vx, &vy) || vx < 0 || vy < 0 ||
        vx >= gtk_widget_get_allocated_width(view) || vy >= gtk_widget_get_allocated_height(view))
        return false;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    bool takes = top_takes(dpy, top, at, w.covering);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
    return takes;
}

// A GTK drag source keeps each top-level window's shape from the first time a drag crosses it and
// looks again only when the server reports a shape change. A window without a shape of its own (a
// window manager's frame, the pointer's cover) has the shape of its size, and its growing reports
// nothing: a drag that met the island folded would pass the open island by as if it were still the
// strip. Moving the input shape by nothing changes nothing but is reported.
void GtkShell::Impl::announce_shape(GdkDisplay* display, ::Window xid) {
    if (!xid || !gdk_display_supports_input_shapes(display))
        return;
    gdk_x11_display_error_trap_push(display);
    XShapeOffsetShape(GDK_DISPLAY_XDISPLAY(display), xid, ShapeInput, 0, 0);
    XFlush(GDK_DISPLAY_XDISPLAY(display));
    gdk_x11_display_error_trap_pop_ignored(display);
}

// A drag source looks for the window under the pointer only when the pointer moves. A window that
// grows under a pointer at rest (the island opening for a drag that went on past its strip) stays
// unknown to the drag until the pointer moves again: let go there, the file would go to the desktop
// behind the island the user sees. The pointer moved a pixel and back makes the source look again,
// having heard of the window's new size and shape first (the server told it before these moves),
// once the window is laid out at that size and its page shows there, its shape holding the
// pointer: before, GTK finds no widget there to take the drag, or the source the window below.
void GtkShell::Impl::show_growth_to_drag(Win& w, GdkDisplay* display, GdkRectangle before, GdkRectangle after) {
    if (!w.impl->drag_under_way || !w.spec.drop_files || w.drag_recheck)
        return;
    auto at = pointer_at(GDK_DISPLAY_XDISPLAY(display));
    auto holds = [&](const GdkRectangle& r) {
        return at && at->x >= r.x && at->x < r.x + r.width && at->y >= r.y && at->y < r.y + r.height;
    };
    if (holds(after) && !holds(before)) {
        w.drag_recheck_until = g_get_monotonic_time() + drag_recheck_limit_us;
        w.drag_recheck = g_timeout_add(drag_recheck_ms, &Impl::on_drag_recheck, &w);
    }
}

gboolean GtkShell::Impl::on_drag_recheck(gpointer data) {
    auto& w = *static_cast<Win*>(data);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || !w.impl->drag_under_way || !gtk_widget_get_mapped(w.window)) {
        w.drag_recheck = 0;
        return G_SOURCE_REMOVE;
    }
    ::Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
    auto at = pointer_at(dpy);
    // Laid out at its new size at one of GTK's next frames; the page shown and its shape grown
    // once the page has drawn there.
    bool ready = gtk_widget_get_allocated_width(w.window) == gdk_window_get_width(gdk) &&
                 gtk_widget_get_allocated_height(w.window) == gdk_window_get_height(gdk) && at &&
                 page_takes_drag_at(w, dpy, *at);
    if (!ready && g_get_monotonic_time() < w.drag_recheck_until)
        return G_SOURCE_CONTINUE;
    w.drag_recheck = 0;
    if (!at)
        return G_SOURCE_REMOVE;
    int step = at->x > 0 ? -1 : 1;
    XWarpPointer(dpy, None, None, 0, 0, 0, 0, step, 0);
    XWarpPointer(dpy, None, None, 0, 0, 0, 0, -step, 0);
    XFlush(dpy);
    append_log(fmt::format("desktop: {} grew under a drag's pointer at rest; the drag's source looks again{}",
                           w.spec.label, ready ? "" : " (the page does not take it there)"));
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::accept_drops(Win& w) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), &w);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), &w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), &w);
    // A layer surface has no X frame whose shape drag sources would need to be told of.
    if (w.layered)
        return;
    g_signal_connect(w.window, "map-event", G_CALLBACK(&Impl::on_drop_window_mapped), &w);
    gdk_window_add_filter(nullptr, &Impl::on_top_level_event, &w);
}

// The window manager gives the window a new frame each time it maps: the frame's size changes are
// followed from then on (the window's own are followed already when it has no frame).
gboolean GtkShell::Impl::on_drop_window_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    w->top = top_level(dpy, GDK_WINDOW_XID(gdk));
    w->top_width = w->top_height = 0;
    if (w->top != GDK_WINDOW_XID(gdk))
        XSelectInput(dpy, w->top, StructureNotifyMask);
    gdk_x11_display_error_trap_pop_ignored(display);
    announce_shape(display, w->top);  // for a change made before the frame was followed
    return FALSE;
}

GdkFilterReturn GtkShell::Impl::on_top_level_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
    if (!w->top || e->xany.window != w->top)
        return GDK_FILTER_CONTINUE;
    if (e->type == DestroyNotify && e->xdestroywindow.window == w->top) {
        w->top = 0;
    } else if (e->type == ConfigureNotify && e->xconfigure.window == w->top &&
               (e->xconfigure.width != w->top_width || e->xconfigure.height != w->top_height)) {
        GdkRectangle before{w->top_x, w->top_y, w->top_width, w->top_height};
        w->top_x = e->xconfigure.x;
        w->top_y = e->xconfigure.y;
        w->top_width = e->xconfigure.width;
        w->top_height = e->xconfigure.height;
        announce_shape(gtk_widget_get_display(w->window), w->top);
        // Where the window is cut, drags find its cover rather than its frame (cover_cut_window).
        if (!w->covering)
            show_growth_to_drag(*w, gtk_widget_get_display(w->window), before,
                                {w->top_x, w->top_y, w->top_width, w->top_height});
    } else if (e->type == ConfigureNotify && e->xconfigure.window == w->top) {
        w->top_x = e->xconfigure.x;
        w->top_y = e->xconfigure.y;
    }
    return GDK_FILTER_CONTINUE;
}

void GtkShell::Impl::send_drag(Win& w, std::string_view type, const json::Json& payload) {
    dispatch(w, "pimu:drag-" + std::string(type), json::dump(payload));
}

json::Json GtkShell::Impl::position(Win& w, int x, int y) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    return json::Json{{"x", x * scale}, {"y", y * scale}};
}

void GtkShell::Impl::cancel_leave(Win& w) {
    if (w.pending_leave) {
        g_source_remove(w.pending_leave);
        w.pending_leave = 0;
    }
}

gboolean GtkShell::Impl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                        gpointer data) {
    auto* w = static_cast<Win*>(data);
    cancel_leave(*w);
    if (w->drag_entered) {
        w->impl->send_drag(*w, "over", {{"position", position(*w, x, y)}});
    } else if (!w->drag_fetching) {
        w->drag_fetching = true;
        gtk_drag_get_data(widget, context, uri_list(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;  // the web view's own drop handling stays out
}

void GtkShell::Impl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Win*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK reports a leave just before a drop, so a leave counts only when no drop follows at once.
    cancel_leave(*w);
    w->pending_leave = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Win*>(data);
            w->pending_leave = 0;
            if (w->drag_entered)
                w->impl->send_drag(*w, "leave", nullptr);
            w->drag_entered = w->drag_fetching = w->dropping = false;
            return G_SOURCE_REMOVE;
        },
        w);
}

gboolean GtkShell::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                      gpointer data) {
    auto* w = static_cast<Win*>(data);
    cancel_leave(*w);
    w->dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void GtkShell::Impl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto paths = paths_of(selection);
    if (w->dropping) {
        w->impl->send_drag(*w, "drop", {{"paths", paths}, {"position", position(*w, x, y)}});
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        w->drag_entered = w->drag_fetching = w->dropping = false;
        DropReceiver receiver;
        {
            std::lock_guard lock(w->impl->mutex);
            if (auto it = w->impl->drop_receivers.find(w->spec.label); it != w->impl->drop_receivers.end())
                receiver = it->second;
        }
        if (receiver && !paths.empty())
            receiver(paths);
        return;
    }
    w->drag_fetching = false;
    w->drag_entered = true;
    w->impl->send_drag(*w, "enter", {{"paths", paths}, {"position", position(*w, x, y)}});
}

void GtkShell::on_files_dropped(std::string_view label, DropReceiver receiver) {
    std::lock_guard lock(m->mutex);
    if (receiver)
        m->drop_receivers.insert_or_assign(std::string(label), std::move(receiver));
    else
        m->drop_receivers.erase(std::string(label));
}

}  // namespace pimu::platform::gtk
