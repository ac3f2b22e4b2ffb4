// A window only as large as what its page draws (GtkShellOptions::fit_to_drawn). GNOME's XWayland
// ignores an X window's input shape, so a window that lets the pointer through beside what it draws
// still takes every click inside it there; the window itself is made only as large as what is
// drawn. The rest of the program still sees the whole window: its place and size are given and
// answered as the whole window's, and its view, as large as the whole window, is laid out in a
// holder where the whole window would show it, so that the page draws at the same place on the
// screen whatever part of the whole window the window is.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "platform/linux/gtk_shell_impl.hpp"

namespace pimu::platform::gtk {

namespace {

// Points left around what is drawn: a figure that moves by less keeps its window as it is.
constexpr int room = 6;

GdkRectangle grown(const GdkRectangle& r, int by, const GdkRectangle& within) {
    GdkRectangle wide{r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}, out{};
    gdk_rectangle_intersect(&wide, &within, &out);
    return out;
}

bool holds(const GdkRectangle& outer, const GdkRectangle& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The part of the whole window the window is to be: what is drawn with room around it, kept while
// it holds what is drawn with no more than twice the room to spare; a point in the corner while
// nothing is drawn, and the whole window while the page reports nothing.
GdkRectangle part_for(const Win& w) {
    auto [width, height] = GtkShell::Impl::whole_size(w);
    GdkRectangle whole{0, 0, width, height};
    cairo_region_t* region = drawn_now(w);
    if (!region)
        return whole;
    cairo_rectangle_int_t extents{};
    cairo_region_get_extents(region, &extents);
    bool nothing = cairo_region_is_empty(region);
    cairo_region_destroy(region);
    GdkRectangle drawn{extents.x, extents.y, extents.width, extents.height};
    if (nothing || !gdk_rectangle_intersect(&drawn, &whole, &drawn))
        return {0, 0, 1, 1};
    if (holds(w.fit.part, drawn) && holds(grown(drawn, 2 * room, whole), w.fit.part))
        return w.fit.part;
    return grown(drawn, room, whole);
}

}  // namespace

std::pair<int, int> GtkShell::Impl::whole_size(const Win& w) {
    return {std::max(1, static_cast<int>(std::lround(w.spec.width))),
            std::max(1, static_cast<int>(std::lround(w.spec.height)))};
}

void GtkShell::Impl::make_fit_holder(Win& w) {
    w.fit.holder = gtk_overlay_new();
    g_signal_connect(w.fit.holder, "get-child-position", G_CALLBACK(&Impl::on_fit_child_position), &w);
    gtk_container_add(GTK_CONTAINER(w.window), w.fit.holder);
    gtk_widget_show(w.fit.holder);
    w.fit.part = part_for(w);
    fix_size(GTK_WINDOW(w.window), w.fit.part.width, w.fit.part.height);
    gtk_window_set_default_size(GTK_WINDOW(w.window), w.fit.part.width, w.fit.part.height);
}

GtkWidget* GtkShell::Impl::view_home(Win& w) {
    return w.fit.holder ? w.fit.holder : w.window;
}

void GtkShell::Impl::put_view(Win& w, GtkWidget* view) {
    if (w.fit.holder)
        gtk_overlay_add_overlay(GTK_OVERLAY(w.fit.holder), view);
    else
        gtk_container_add(GTK_CONTAINER(w.window), view);
}

gboolean GtkShell::Impl::on_fit_child_position(GtkOverlay*, GtkWidget*, GdkRectangle* allocation, gpointer data) {
    const auto& w = *static_cast<Win*>(data);
    auto [width, height] = whole_size(w);
    *allocation = GdkRectangle{-w.fit.part.x, -w.fit.part.y, width, height};
    return TRUE;
}

void GtkShell::Impl::fit_to_drawn(Win& w) {
    if (!w.fit.holder)
        return;
    GdkRectangle part = part_for(w);
    if (gdk_rectangle_equal(&part, &w.fit.part))
        return;
    w.fit.part = part;
    auto* window = GTK_WINDOW(w.window);
    fix_size(window, part.width, part.height);
    gtk_window_resize(window, part.width, part.height);
    w.size_asked = std::pair{part.width, part.height};
    // The view moves within the window as the window moves over the whole window.
    gtk_widget_queue_resize(w.fit.holder);
    {
        std::lock_guard lock(w.impl->mutex);
        auto& n = w.impl->natives[w.spec.label];
        std::tie(n.width, n.height) = whole_size(w);
    }
    place_fitted(w, true);
}

void GtkShell::Impl::place_fitted(Win& w, bool refitted) {
    if (!w.fit.at)
        return;
    {
        std::lock_guard lock(w.impl->mutex);
        auto& n = w.impl->natives[w.spec.label];
        std::tie(n.x, n.y) = *w.fit.at;
    }
    const GdkRectangle& part = w.fit.part;
    int x = w.fit.at->first + part.x, y = w.fit.at->second + part.y;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (refitted && gdk && gtk_widget_get_mapped(w.window)) {
        // Moved and sized in one request (see set_position), under hints of the new size.
        GdkGeometry geometry{};
        geometry.min_width = geometry.max_width = part.width;
        geometry.min_height = geometry.max_height = part.height;
        gdk_window_set_geometry_hints(gdk, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gdk_window_move_resize(gdk, x, y, part.width, part.height);
    } else {
        gtk_window_move(GTK_WINDOW(w.window), x, y);
    }
    w.requested = Frame{double(x), double(y), double(part.width), double(part.height)};
}

void GtkShell::Impl::keep_fitted_place(Win& w, const GdkEventConfigure& event) {
    // GTK applies a new size at its next layout with the place it last heard of, which during a
    // drag can be one the window has since left: the window is put back where it was asked to be.
    if (!w.fit.at)
        return;
    const GdkRectangle& part = w.fit.part;
    bool placed = event.x == w.fit.at->first + part.x && event.y == w.fit.at->second + part.y;
    bool sized = event.width == part.width && event.height == part.height;
    if (!placed || !sized)
        place_fitted(w, !sized);
}

}  // namespace pimu::platform::gtk
