// The pointer over a window cut to nothing. Without a compositor a window that floats over the
// desktop is cut to where its page draws (cut_to_drawn), and one whose page draws nothing, as the
// hidden island's strip, is cut to nothing at all. The X server gives a window the pointer only inside
// its cut, so the pointer that comes to the strip would reach nothing, and the hidden island could
// never be opened by it. An input-only window, which shows nothing, lies over such a window while
// it takes the pointer, and passes on to its page what the window's own bar passes on (see
// gtk_compact_bar.cpp): the pointer's arrival and presses. A drag source finds the cover there as
// well: the cover is a drop target of GDK's whose drags GTK routes to the window, so a file carried
// to the hidden island's strip reaches its page, which opens for it.
//
// A drag source finds its target through the windows' shapes too, and a window cut to what its
// page draws is found only where the page has drawn by the drag's last move: the folded island that
// a drag came to grows under it, and the drag that moves straight on to the drop area meets the
// desktop beside the card still growing, where the file is dropped if it is let go. While a drag is
// under way anywhere on the display, the cover lies over the whole of each cut window that takes
// files, so the drag finds the window wherever it reaches, as it does where no cut is needed; drag
// sources are told each time the cover grows (announce_shape). A drag is under way from its
// source's taking of the drag's selection (XDND) until the selection goes or the pointer's buttons
// are all up: some sources keep the selection after their drop.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

#include <X11/extensions/Xfixes.h>

namespace pimu::platform::gtk {

namespace {

// How often a drag's release is looked for while one is under way.
constexpr guint drag_check_ms = 100;

bool wants_cover(Win& w) {
    if (w.layered || !gtk_widget_get_mapped(w.window))
        return false;
    if (w.impl->drag_under_way && w.spec.drop_files && GtkShell::Impl::cut_needed(w))
        return true;
    return w.cut_to_nothing && !w.ignores_pointer && !w.pointer_area_set;
}

// GDK gives a window of the root the properties of an application's window (its name, its
// program's pid): the cover is none, and must not be found as one.
void strip_properties(GdkWindow* window) {
    ::Display* dpy = GDK_WINDOW_XDISPLAY(window);
    int count = 0;
    if (Atom* names = XListProperties(dpy, GDK_WINDOW_XID(window), &count)) {
        for (int i = 0; i < count; ++i)
            XDeleteProperty(dpy, GDK_WINDOW_XID(window), names[i]);
        XFree(names);
    }
}

}  // namespace

void GtkShell::Impl::cover_cut_window(Win& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || (!w.cover && !wants_cover(w)))
        return;
    if (!wants_cover(w)) {
        if (std::exchange(w.covering, false))
            gdk_window_hide(w.cover);
        return;
    }
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    int width = std::max(1, gdk_window_get_width(gdk)), height = std::max(1, gdk_window_get_height(gdk));
    GdkRectangle before{};
    if (w.cover && w.covering) {
        gdk_window_get_position(w.cover, &before.x, &before.y);
        before.width = gdk_window_get_width(w.cover);
        before.height = gdk_window_get_height(w.cover);
    }
    if (!w.cover) {
        // A window of GDK's, so that GDK answers the drags that reach it (naming the cover, as drag
        // sources expect) and GTK hands them on to the window it covers.
        GdkWindowAttr attributes{};
        attributes.wclass = GDK_INPUT_ONLY;
        attributes.window_type = GDK_WINDOW_TEMP;
        attributes.x = x;
        attributes.y = y;
        attributes.width = width;
        attributes.height = height;
        w.cover =
            gdk_window_new(gdk_screen_get_root_window(gdk_window_get_screen(gdk)), &attributes, GDK_WA_X | GDK_WA_Y);
        gdk_window_set_override_redirect(w.cover, TRUE);  // GDK does not set it on an input-only window
        strip_properties(w.cover);
        // The pointer's core events, which the filter reads as they come (GDK would ask for them
        // in the input extension's form).
        XSelectInput(GDK_WINDOW_XDISPLAY(w.cover), GDK_WINDOW_XID(w.cover), EnterWindowMask | ButtonPressMask);
        gdk_window_add_filter(w.cover, &Impl::on_cover_event, &w);
        if (w.spec.drop_files) {
            gdk_window_set_user_data(w.cover, w.window);
            gdk_window_register_dnd(w.cover);
        }
    } else if (width != gdk_window_get_width(w.cover) || height != gdk_window_get_height(w.cover)) {
        gdk_window_move_resize(w.cover, x, y, width, height);
        announce_shape(gdk_window_get_display(w.cover), GDK_WINDOW_XID(w.cover));
    } else {
        gdk_window_move(w.cover, x, y);
    }
    // Shown raised each time: the window manager raises the window it covers as it places it. Then
    // put back just above that window, so that it covers nothing else: raised over everything, it
    // would take the presses meant for a window lying over the island (an agent's overlay that came
    // first, another program's window kept above), as the island's own.
    gdk_window_show(w.cover);
    stack_cover_on(w);
    w.covering = true;
    show_growth_to_drag(w, gdk_window_get_display(w.cover), before, {x, y, width, height});
}

void GtkShell::Impl::stack_cover_on(Win& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkDisplay* display = gdk_window_get_display(gdk);
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    // The window's frame may go at any time (the window manager's own doing): its errors are dropped.
    gdk_x11_display_error_trap_push(display);
    XWindowChanges changes{};
    changes.sibling = top_level(dpy, GDK_WINDOW_XID(gdk));
    changes.stack_mode = Above;
    XConfigureWindow(dpy, GDK_WINDOW_XID(w.cover), CWSibling | CWStackMode, &changes);
    gdk_x11_display_error_trap_pop_ignored(display);
}

void GtkShell::Impl::end_cover(Win& w) {
    if (!w.cover)
        return;
    gdk_window_remove_filter(w.cover, &Impl::on_cover_event, &w);
    gdk_window_set_user_data(w.cover, nullptr);
    gdk_window_destroy(w.cover);
    w.cover = nullptr;
    w.covering = false;
}

void GtkShell::Impl::on_unmap(GtkWidget*, gpointer data) {
    cover_cut_window(*static_cast<Win*>(data));
}

GdkFilterReturn GtkShell::Impl::on_cover_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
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
    // Nothing else of the cover's reaches GTK, which would take it as the window's own (its map and
    // size); the drags' messages were taken before, by GDK's own filter.
    return GDK_FILTER_REMOVE;
}

void GtkShell::Impl::watch_drags() {
    GdkDisplay* display = gdk_display_get_default();
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    int event_base = 0, error_base = 0, major = 5, minor = 0;
    if (!XFixesQueryExtension(dpy, &event_base, &error_base) || !XFixesQueryVersion(dpy, &major, &minor)) {
        append_log("desktop: drags between windows are not followed (the X server has no XFixes)");
        return;
    }
    fixes_event_base = event_base;
    XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy),
                               gdk_x11_get_xatom_by_name_for_display(display, "XdndSelection"),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    gdk_window_add_filter(nullptr, &Impl::on_selection_event, this);
}

void GtkShell::Impl::stop_watching_drags() {
    if (fixes_event_base < 0)
        return;
    gdk_window_remove_filter(nullptr, &Impl::on_selection_event, this);
    if (drag_check)
        g_source_remove(std::exchange(drag_check, 0));
    fixes_event_base = -1;
}

GdkFilterReturn GtkShell::Impl::on_selection_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
    if (e->type != impl->fixes_event_base + XFixesSelectionNotify)
        return GDK_FILTER_CONTINUE;
    const auto* n = reinterpret_cast<const XFixesSelectionNotifyEvent*>(e);
    if (n->selection != gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "XdndSelection"))
        return GDK_FILTER_CONTINUE;  // GDK's own, for the clipboards
    bool owned = n->subtype == XFixesSetSelectionOwnerNotify && n->owner != None;
    impl->set_drag_under_way(owned, owned ? "" : "its selection went");
    return GDK_FILTER_CONTINUE;
}

gboolean GtkShell::Impl::on_drag_check(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GdkDisplay* display = gdk_display_get_default();
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    constexpr unsigned int buttons = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
    if (XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &root_x, &root_y, &x, &y, &mask) && (mask & buttons))
        return G_SOURCE_CONTINUE;
    impl->drag_check = 0;
    impl->set_drag_under_way(false, "the pointer's buttons are up");
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::set_drag_under_way(bool under_way, std::string_view why) {
    if (under_way && !drag_check)
        drag_check = g_timeout_add(drag_check_ms, &Impl::on_drag_check, this);
    else if (!under_way && drag_check)
        g_source_remove(std::exchange(drag_check, 0));
    if (std::exchange(drag_under_way, under_way) == under_way)
        return;
    append_log(under_way ? std::string("desktop: a drag between windows began")
                         : fmt::format("desktop: the drag between windows ended ({})", why));
    for (auto& [label, w] : wins)
        cover_cut_window(*w);
}

}  // namespace pimu::platform::gtk
