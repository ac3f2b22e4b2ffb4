// The windows side of the GTK shell: the top-level windows and their events, displays and the
// pointer, what other threads may ask about a window, the changes they may make, and frames.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/gtk_shell_impl.hpp"
#include "platform/linux/page_frame_script.hpp"

#include <X11/extensions/shape.h>

namespace pimu::platform::gtk {

void fix_size(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

namespace {

// How often a figure's window looks at its view while it waits for the view's first paint: each frame.
constexpr guint first_paint_check_ms = 16;

// The Win a GtkWindow belongs to, for callbacks that are given the window alone.
constexpr const char* win_key = "pimu-win";

int logical(double physical, int scale) {
    return static_cast<int>(std::lround(physical / std::max(1, scale)));
}

// The drawn area as a region: a rectangle whose corners are cut along quarter circles, a run of
// whole pixels per row (X shapes have no partial pixels).
cairo_region_t* drawn_region(const DrawnArea& drawn) {
    const Frame& f = drawn.area;
    int x = static_cast<int>(std::lround(f.x)), y = static_cast<int>(std::lround(f.y));
    int width = static_cast<int>(std::lround(f.width)), height = static_cast<int>(std::lround(f.height));
    cairo_region_t* region = cairo_region_create();
    if (width <= 0 || height <= 0)
        return region;
    double limit = std::min(width, height) / 2.0;
    double top = std::clamp(drawn.top_radius, 0.0, limit), bottom = std::clamp(drawn.bottom_radius, 0.0, limit);
    std::vector<cairo_rectangle_int_t> rows;
    for (int row = 0; row < height; ++row) {
        double from_top = row + 0.5, from_bottom = height - row - 0.5;
        double r = from_top < top ? top : from_bottom < bottom ? bottom : 0;
        double into = from_top < top ? top - from_top : from_bottom < bottom ? bottom - from_bottom : 0;
        int inset = r > 0 ? static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - into * into)))) : 0;
        if (width - 2 * inset > 0)
            rows.push_back({x + inset, y + row, width - 2 * inset, 1});
    }
    cairo_region_destroy(region);
    return cairo_region_create_rectangles(rows.data(), static_cast<int>(rows.size()));
}

// A figure's outline as a region.
cairo_region_t* outline_region(const std::vector<Frame>& outline) {
    std::vector<cairo_rectangle_int_t> rows;
    rows.reserve(outline.size());
    for (const auto& r : outline)
        rows.push_back({static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                        static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))});
    return cairo_region_create_rectangles(rows.data(), static_cast<int>(rows.size()));
}

// The pointer leaves a layer surface at the edge of its input region, often inside the view, and
// Wayland tells no place for it: the view would take the leave for a move within it, and its page
// would never hear that the pointer left. The leave is placed outside the view before the view
// hears of it.
gboolean pointer_left_view(GtkWidget*, GdkEventCrossing* event, gpointer) {
    event->x = event->y = -1;
    return FALSE;
}

// An area the pointer reaches in whole pixels; none: nowhere.
cairo_rectangle_int_t pointer_rect(const std::optional<Frame>& area) {
    if (!area)
        return {};
    return {static_cast<int>(std::lround(area->x)), static_cast<int>(std::lround(area->y)),
            std::max(0, static_cast<int>(std::lround(area->width))),
            std::max(0, static_cast<int>(std::lround(area->height)))};
}

// A region's rectangles as X wants them, scaled from points to the window's pixels.
std::vector<XRectangle> x_rows(const cairo_region_t* region, int scale = 1) {
    std::vector<XRectangle> rows(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        cairo_rectangle_int_t r{};
        cairo_region_get_rectangle(region, static_cast<int>(i), &r);
        rows[i] = {static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                   static_cast<unsigned short>(r.width * scale), static_cast<unsigned short>(r.height * scale)};
    }
    return rows;
}

// Moves a region from the page's points to the window's pixels, `width` wide: a window that draws
// bars lays its page out centred (see page_left), and the page reports what it draws in its own
// points, as the bar's shape is kept.
void page_to_window(const Win& w, cairo_region_t* region, int width) {
    if (w.bar.painter)
        cairo_region_translate(region, static_cast<int>(std::lround((width - w.bar.layout.page_width) / 2)), 0);
}

}  // namespace

// The page's drawn area, or the bar's shape while the window draws the bar (until the page taken
// back has drawn over it, what the page reports is not on the screen yet), or the figure's outline.
cairo_region_t* drawn_now(const Win& w) {
    std::optional<DrawnArea> area = w.spec.drawn_area;
    if (w.bar.drawing)
        area = DrawnArea{w.bar.shape.frame(), 0, w.bar.shape.radius()};
    if (area)
        return drawn_region(*area);
    return w.outline.empty() ? nullptr : outline_region(w.outline);
}

// --- windows made -----------------------------------------------------------------------------------

void GtkShell::Impl::make_window(Win& w) {
    const WindowSpec& spec = w.spec;
    auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w.window = win;
    auto* window = GTK_WINDOW(win);
    gtk_window_set_title(window, spec.title.c_str());
    int width = static_cast<int>(std::lround(spec.width)), height = static_cast<int>(std::lround(spec.height));
    gtk_window_set_default_size(window, width, height);
    if (spec.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(spec.min_size->first);
        geometry.min_height = static_cast<int>(spec.min_size->second);
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // A fixed-size window stays resizable for GTK, held at its size by equal minimum and maximum
    // hints: GTK would otherwise ignore the size the island is given later.
    gtk_window_set_resizable(window, TRUE);
    if (!spec.resizable)
        fix_size(window, width, height);
    gtk_window_set_decorated(window, spec.decorated);
    gtk_window_set_deletable(window, spec.closable);
    gtk_window_set_keep_above(window, spec.always_on_top);
    if (spec.all_workspaces)
        gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
    gtk_window_set_focus_on_map(window, spec.focus_on_show);
    gtk_window_set_accept_focus(window, spec.focusable);
    if (floats_over_desktop(spec) && layers) {
        layers->adopt(window);
        w.layered = true;
    }
    if (spec.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
        g_signal_connect(win, "draw", G_CALLBACK(&Impl::on_draw_clear), nullptr);
    }
    if (floats_over_desktop(spec))
        g_signal_connect(gtk_widget_get_screen(win), "composited-changed", G_CALLBACK(&Impl::on_composited_changed),
                         &w);
    if (options.fit_to_drawn.contains(spec.label) && !w.layered)
        make_fit_holder(w);
}

void GtkShell::Impl::watch_window(Win& w) {
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&Impl::on_delete), &w);
    g_signal_connect(w.window, "destroy-event", G_CALLBACK(&Impl::on_destroyed_outside), &w);
    g_signal_connect(w.window, "realize", G_CALLBACK(&Impl::on_realize), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(&Impl::on_configure), &w);
    g_signal_connect(w.window, "notify::scale-factor", G_CALLBACK(&Impl::on_scale_changed), &w);
    g_signal_connect(w.window, "map-event", G_CALLBACK(&Impl::on_map), &w);
    g_signal_connect(w.window, "unmap", G_CALLBACK(&Impl::on_unmap), &w);
    g_signal_connect(w.window, "show", G_CALLBACK(&Impl::on_show), &w);
    if (w.layered) {
        g_signal_connect(w.window, "unmap", G_CALLBACK(&Impl::on_layer_unmapped), &w);
        g_signal_connect(w.window, "property-notify-event", G_CALLBACK(&Impl::on_layer_place_taken), &w);
        gtk_widget_add_events(GTK_WIDGET(w.view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                                      GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                                      GDK_LEAVE_NOTIFY_MASK);
        for (const char* signal : {"motion-notify-event", "button-press-event", "button-release-event",
                                   "enter-notify-event", "leave-notify-event"})
            g_signal_connect(w.view, signal, G_CALLBACK(&Impl::on_layer_pointer), &w);
        g_signal_connect(w.view, "leave-notify-event", G_CALLBACK(&pointer_left_view), nullptr);
    }
    gtk_widget_realize(w.window);
    update_native(w);
    if (floats_over_desktop(w.spec)) {
        g_signal_connect_after(w.view, "draw", G_CALLBACK(&Impl::on_view_drawn), &w);
        // The pointer crossing the window's edge ends the rest of the threads that follow it, also
        // where the X server sends no raw events for it (XWayland, the pointer going over another
        // client's surface).
        for (GtkWidget* crossed : {w.window, GTK_WIDGET(w.view)}) {
            gtk_widget_add_events(crossed, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
            for (const char* signal : {"enter-notify-event", "leave-notify-event"})
                g_signal_connect(crossed, signal, G_CALLBACK(&Impl::on_pointer_crossing), &w);
        }
        cut_to_drawn(w);
        // A composited page renders nothing, its animation frames included, until its view has
        // a window of its own: a page that waits for a frame before it speaks would stay silent
        // while its window is hidden.
        if (gtk_widget_get_parent(GTK_WIDGET(w.view)) == view_home(w))
            gtk_widget_realize(GTK_WIDGET(w.view));
    }
}

std::optional<NativeInfo> GtkShell::Impl::native(std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = natives.find(label);
    if (it == natives.end())
        return std::nullopt;
    return it->second;
}

void GtkShell::Impl::update_native(Win& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk)
        return;
    std::lock_guard lock(mutex);
    auto& n = natives[w.spec.label];
    n.layered = w.layered;
    n.fitted = w.fit.holder != nullptr;
    if (!w.layered)
        n.xid = GDK_WINDOW_XID(gdk);
    n.scale = std::max(1, gdk_window_get_scale_factor(gdk));
}

// --- window events ----------------------------------------------------------------------------------

gboolean GtkShell::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (w->spec.hide_on_close) {
        gtk_widget_hide(widget);
        return TRUE;
    }
    return w->spec.closable ? FALSE : TRUE;
}

// Another X client destroyed the window (xdotool windowclose, a window manager's kill). GTK would
// destroy the widget, its web view and page with it, under the shell that still holds them; the
// window is kept instead, hidden without its dead native window, and the next show makes a new one.
gboolean GtkShell::Impl::on_destroyed_outside(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    append_log(fmt::format("desktop: the {} window was destroyed by another program; it is made again when shown",
                           w->spec.label));
    w->top = 0;
    w->requested.reset();
    gtk_widget_hide(widget);
    gtk_widget_unrealize(widget);
    {
        std::lock_guard lock(w->impl->mutex);
        w->impl->natives[w->spec.label] = NativeInfo{};
    }
    return TRUE;
}

// A window realized anew has a new native window: what other threads read follows it.
void GtkShell::Impl::on_realize(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->impl->update_native(*w);
    if (floats_over_desktop(w->spec) && !w->layered) {
        g_object_set_data(G_OBJECT(w->window), win_key, w);
        gdk_window_set_invalidate_handler(gtk_widget_get_window(w->window), &Impl::on_window_invalidated);
    }
}

// A composited view that has been hidden and shown again may draw nothing into a paint of a part
// of it (the island's, with GL): that part stays as the window cleared it, transparent, black where
// nothing composites the window, until the page's next frame, which a busy machine may take
// seconds to send. Parts are asked for all the same: the X server exposes what the window's cut
// grows by. Every part of the view to be repainted takes the rest of the view with it; a paint of
// the whole view draws the page. While the window's own bar lies under the view, the bar shows
// where the view draws nothing, and its frames repaint only its pets' boxes.
void GtkShell::Impl::on_window_invalidated(GdkWindow* gdk, cairo_region_t* region) {
    gpointer widget = nullptr;
    gdk_window_get_user_data(gdk, &widget);
    auto* w = widget ? static_cast<Win*>(g_object_get_data(G_OBJECT(widget), win_key)) : nullptr;
    if (!w || !w->view || w->bar.drawing || !gtk_widget_is_drawable(GTK_WIDGET(w->view)))
        return;
    auto* view = GTK_WIDGET(w->view);
    cairo_rectangle_int_t whole{0, 0, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
    if (!gtk_widget_translate_coordinates(view, w->window, 0, 0, &whole.x, &whole.y))
        return;
    cairo_region_t* part = cairo_region_create_rectangle(&whole);
    cairo_region_intersect(part, region);
    if (!cairo_region_is_empty(part))
        cairo_region_union_rectangle(region, &whole);
    cairo_region_destroy(part);
}

gboolean GtkShell::Impl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    bool resized = false;
    {
        std::lock_guard lock(w->impl->mutex);
        auto& n = w->impl->natives[w->spec.label];
        resized = n.width != event->width || n.height != event->height;
        if (w->fit.holder) {
            // Answered as the whole window that the window is a part of, at the place it was given
            // (place_fitted): a configure for an earlier part would tell another place.
            std::tie(n.width, n.height) = whole_size(*w);
        } else {
            // A layer surface is told its size alone: its place is the one it was given.
            if (!w->layered) {
                n.x = event->x;
                n.y = event->y;
            }
            n.width = event->width;
            n.height = event->height;
        }
        n.configured = true;
    }
    // A configure for an earlier size can arrive before the move: only the move itself confirms.
    if (w->requested && int(w->requested->x) == event->x && int(w->requested->y) == event->y)
        w->requested.reset();
    else if (w->fit.holder && !w->requested)
        keep_fitted_place(*w, *event);
    if (w->covering)
        cover_cut_window(*w);
    // The page's place in a window that lays it out centred moves with the window's width, and the
    // cut with it (the island folding to its strip, or opening from it).
    if (resized && !w->layered && w->bar.painter && floats_over_desktop(w->spec))
        cut_to_drawn(*w);
    // A layer surface's input region is kept inside its size.
    if (w->layered && resized)
        take_pointer_where_drawn(*w);
    return FALSE;
}

gboolean GtkShell::Impl::on_pointer_crossing(GtkWidget*, GdkEventCrossing*, gpointer data) {
    if (auto& activity = static_cast<Win*>(data)->impl->pointer_activity)
        activity->wake();
    return FALSE;
}

gboolean GtkShell::Impl::on_layer_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Where in the surface: the event's own window may be one of the view's, inside the surface's.
    double x = 0, y = 0;
    bool placed = gdk_event_get_coords(event, &x, &y);
    GdkWindow* top = gtk_widget_get_window(w->window);
    GdkWindow* in = gdk_event_get_window(event);
    for (; placed && in && in != top; in = gdk_window_get_parent(in))
        gdk_window_coords_to_parent(in, x, y, &x, &y);
    placed = placed && in == top;
    guint button = 0;
    (void)gdk_event_get_button(event, &button);
    auto type = gdk_event_get_event_type(event);
    bool plain_leave = type == GDK_LEAVE_NOTIFY && event->crossing.mode == GDK_CROSSING_NORMAL;
    {
        std::lock_guard lock(w->impl->mutex);
        auto& pointer = w->impl->layer_pointer;
        const auto& n = w->impl->natives[w->spec.label];
        if (type == GDK_BUTTON_PRESS && button == GDK_BUTTON_PRIMARY) {
            pointer.held = true;
            w->pressed_at = {n.x, n.y};
        }
        // While the button is held, sway tells every move from where the surface was at the press,
        // however far the surface has moved since (the pet carried along).
        auto [left, top] = pointer.held && w->impl->layers->holds_press_place() ? w->pressed_at : std::pair{n.x, n.y};
        if (placed && !plain_leave) {
            pointer.x = left + x;
            pointer.y = top + y;
            pointer.scale = n.scale;
        }
        pointer.inside = !plain_leave;
        // The release comes to the surface pressed on wherever the pointer is by then; a held
        // pointer that leaves the surface (GTK tells it so) is still held.
        if (type == GDK_BUTTON_RELEASE && button == GDK_BUTTON_PRIMARY)
            pointer.held = false;
    }
    if (w->impl->pointer_activity)
        w->impl->pointer_activity->wake();
    return FALSE;
}

void GtkShell::Impl::on_layer_unmapped(GtkWidget*, gpointer data) {
    // A surface taken away hears no release: nothing is held on it, nor is the pointer over it.
    // Shown again, it comes back at the place last asked for.
    auto* w = static_cast<Win*>(data);
    w->places_sent.clear();
    w->impl->take_layer_place(*w, w->place_asked);
    std::lock_guard lock(w->impl->mutex);
    w->impl->layer_pointer.held = w->impl->layer_pointer.inside = false;
}

void GtkShell::Impl::on_show(GtkWidget*, gpointer data) {
    // After GTK has mapped the window, however it came to be shown: the view goes into a window
    // already mapped, and its page is hidden for no longer than the window manager takes to map it.
    bring_view_home(*static_cast<Win*>(data));
}

gboolean GtkShell::Impl::on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // A layer surface's input region counts only once the surface is mapped.
    if (w->layered) {
        cut_to_drawn(*w);
        return FALSE;
    }
    shape_frame(*w);
    // A figure's outline reported while the window was hidden is shown once its view paints.
    if (!w->first_paint.seen && !w->outline.empty())
        cut_to_drawn(*w);
    cover_cut_window(*w);
    return FALSE;
}

// The window manager gives its frame the window's input shape when it hears of it, later on a busy
// machine, and the X server passes the pointer into the window only where the frame takes it too:
// until then a press where the window has just come to take the pointer (an approval card grown out
// of the bar the island rested as) goes through the frame to the desktop below. The frame takes the
// window's input shape along with the window, in the same stream of requests; the window manager's
// own, when it comes, is the same.
void GtkShell::Impl::shape_frame(Win& w) {
    if (!w.pointer_area_set && !floats_over_desktop(w.spec))
        return;
    in_frame(w, [&](::Display* dpy, ::Window frame, int dx, int dy) {
        int scale = std::max(1, gdk_window_get_scale_factor(gtk_widget_get_window(w.window)));
        if (!w.pointer_area_set) {
            if (!w.ignores_pointer) {
                XShapeCombineMask(dpy, frame, ShapeInput, 0, 0, None, ShapeSet);
                return;
            }
            cairo_region_t* reach = pointer_reach_region(w);
            std::vector<XRectangle> rows = x_rows(reach, scale);
            cairo_region_destroy(reach);
            XShapeCombineRectangles(dpy, frame, ShapeInput, dx, dy, rows.data(), static_cast<int>(rows.size()),
                                    ShapeSet, Unsorted);
            return;
        }
        XRectangle r{};
        if (w.pointer_area)
            r = {static_cast<short>(std::lround(w.pointer_area->x * scale)),
                 static_cast<short>(std::lround(w.pointer_area->y * scale)),
                 static_cast<unsigned short>(std::max(0L, std::lround(w.pointer_area->width * scale))),
                 static_cast<unsigned short>(std::max(0L, std::lround(w.pointer_area->height * scale)))};
        XShapeCombineRectangles(dpy, frame, ShapeInput, dx, dy, &r, w.pointer_area ? 1 : 0, ShapeSet, Unsorted);
    });
}

void GtkShell::Impl::in_frame(Win& w, const std::function<void(::Display*, ::Window, int, int)>& apply) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || !gtk_widget_get_mapped(w.window))
        return;
    GdkDisplay* display = gdk_window_get_display(gdk);
    ::Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    ::Window xid = GDK_WINDOW_XID(gdk);
    // The frame may go at any time (the window manager's own doing): its errors are dropped.
    gdk_x11_display_error_trap_push(display);
    ::Window frame = top_level(dpy, xid);
    int dx = 0, dy = 0;
    ::Window child = 0;
    if (frame != xid && XTranslateCoordinates(dpy, xid, frame, 0, 0, &dx, &dy, &child))
        apply(dpy, frame, dx, dy);
    gdk_x11_display_error_trap_pop_ignored(display);
}

::Window GtkShell::Impl::top_level(::Display* dpy, ::Window xid) {
    ::Window top = xid, root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    while (XQueryTree(dpy, top, &root, &parent, &children, &count)) {
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            break;
        top = parent;
    }
    return top;
}

void GtkShell::Impl::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->impl->update_native(*w);
}

gboolean GtkShell::Impl::on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

// --- the drawn shape (where the window is cut) ------------------------------------------------------

void GtkShell::Impl::on_composited_changed(GdkScreen*, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (!w.cut_wait.cuts.empty())
        take_newest_cut(w);
    else
        cut_to_drawn(w);
}

void GtkShell::Impl::cut_to_drawn(Win& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk)
        return;
    if (w.layered) {
        take_pointer_where_drawn(w);
        return;
    }
    // The X window is cut directly, behind GDK's back: told of the shape, GDK clips what it paints
    // to it, and its GL painting (the composited page's) then leaves the whole window
    // transparent, which without a compositor shows as black.
    ::Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
    ::Window xid = GDK_WINDOW_XID(gdk);
    w.cut_to_nothing = false;
    cairo_region_t* region = cut_needed(w) ? drawn_now(w) : nullptr;
    if (!region) {
        XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, None, ShapeSet);
        cover_cut_window(w);
        return;
    }
    if (awaits_first_paint(w)) {
        cairo_region_destroy(region);
        region = cairo_region_create();
    }
    // A window that fits what is drawn holds its view whole, where the whole window would show it.
    if (!w.fit.holder)
        page_to_window(w, region, gdk_window_get_width(gdk));
    w.cut_to_nothing = cairo_region_is_empty(region);
    std::vector<XRectangle> rows = x_rows(region);
    cairo_region_destroy(region);
    // A window that fits what is drawn is a part of the whole window the region is given in.
    XShapeCombineRectangles(dpy, xid, ShapeBounding, -w.fit.part.x, -w.fit.part.y, rows.data(),
                            static_cast<int>(rows.size()), ShapeSet, YXBanded);
    cut_frame(w, rows);
    cover_cut_window(w);
}

// The window manager's frame around the window takes the window's cut when it hears of it, later on
// a busy machine: until then the frame's own black shows where the cut has just left out (a sleeping
// pet's smaller breath in the frame still cut to the larger), and the window is clipped where it has
// just grown. The frame is cut along with the window, in the same stream of requests as the paint
// that goes with the cut; the window manager's own cut, when it comes, is the same.
void GtkShell::Impl::cut_frame(Win& w, std::vector<XRectangle>& rows) {
    in_frame(w, [&](::Display* dpy, ::Window frame, int dx, int dy) {
        XShapeCombineRectangles(dpy, frame, ShapeBounding, dx - w.fit.part.x, dy - w.fit.part.y, rows.data(),
                                static_cast<int>(rows.size()), ShapeSet, YXBanded);
    });
}

bool GtkShell::Impl::cut_needed(Win& w) {
    return w.impl->paints_directly || !gdk_screen_is_composited(gtk_widget_get_screen(w.window));
}

// A figure's page reports the outline of a frame it has drawn, and the web process sends that frame
// to the view later: well after the page's own animation frames on a busy machine, seconds with
// software GL. Cut to the outline meanwhile, the window would show the figure's silhouette in its
// empty pixels, black where nothing composites them. Until its view paints something, the window
// stays cut to nothing; a view that paints nothing within the limit is shown as it is, so that the
// figure never stays away.
bool GtkShell::Impl::awaits_first_paint(Win& w) {
    if (w.first_paint.seen || w.outline.empty())
        return false;
    // A hidden window is looked at once it maps (on_map).
    bool mapped = gtk_widget_get_mapped(w.window);
    if (mapped && view_paints(w)) {
        w.first_paint.seen = true;
        stop_first_paint_check(w);
        return false;
    }
    if (mapped && !w.first_paint.check) {
        w.first_paint.since_us = g_get_monotonic_time();
        w.first_paint.check = g_timeout_add(first_paint_check_ms, &Impl::on_first_paint_check, &w);
    }
    return true;
}

gboolean GtkShell::Impl::on_first_paint_check(gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (w.outline.empty() || !gtk_widget_get_mapped(w.window)) {
        // Nothing to show: the next outline, or the next map, waits anew.
        w.first_paint.check = 0;
        return G_SOURCE_REMOVE;
    }
    auto waited_ms = (g_get_monotonic_time() - w.first_paint.since_us) / 1000;
    bool painted = view_paints(w);
    if (!painted && waited_ms < std::lround(w.impl->options.first_paint_limit_s * 1000))
        return G_SOURCE_CONTINUE;
    w.first_paint.check = 0;
    w.first_paint.seen = true;
    if (painted)
        append_log(fmt::format("shell: {} shows its page, painted {} ms after it drew", w.spec.label, waited_ms));
    else
        append_log(fmt::format("shell: {} has painted nothing {} ms after its page drew; shown as it is", w.spec.label,
                               waited_ms));
    cut_to_drawn(w);
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::stop_first_paint_check(Win& w) {
    if (w.first_paint.check) {
        g_source_remove(w.first_paint.check);
        w.first_paint.check = 0;
    }
}

void GtkShell::Impl::take_pointer_where_drawn(Win& w) {
    // The compositor shows the transparent pixels as such: what is left is to let the pointer
    // through them. The area the window was given takes it, else what the page draws; where the
    // page draws nothing (the folded island's strip), the whole window takes it, as the cover does
    // on X, so that the pointer that comes to the strip can open the island.
    cairo_region_t* region = nullptr;
    if (w.pointer_area_set) {
        cairo_rectangle_int_t r = pointer_rect(w.pointer_area);
        region = cairo_region_create_rectangle(&r);
    } else if ((region = drawn_now(w))) {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        cairo_rectangle_int_t whole{0, 0, gdk ? gdk_window_get_width(gdk) : 0, gdk ? gdk_window_get_height(gdk) : 0};
        page_to_window(w, region, whole.width);
        // What lies outside the window counts for nothing: the folded strip is narrower than the
        // bar it folded from.
        cairo_region_intersect_rectangle(region, &whole);
        if (cairo_region_is_empty(region)) {
            cairo_region_destroy(region);
            region = nullptr;
        }
    }
    LayerShell::set_input(w.window, region);
    if (region)
        cairo_region_destroy(region);
}

void GtkShell::Impl::place_layer(Win& w, int x, int y) {
    layers->place(GTK_WINDOW(w.window), x, y);
    w.place_asked = {x, y};
    // Until the compositor has the new place, the surface's pointer events are still measured
    // from the old one: the pointer would seem a step away from where it is (the pet, pressed
    // just after a move, held a pixel off).
    if (LayerShell::send_place(GTK_WINDOW(w.window), ++w.last_place_mark)) {
        w.places_sent.emplace_back(w.last_place_mark, w.place_asked);
        return;
    }
    w.places_sent.clear();
    take_layer_place(w, w.place_asked);
}

void GtkShell::Impl::take_layer_place(Win& w, std::pair<int, int> place) {
    std::lock_guard lock(mutex);
    auto& n = natives[w.spec.label];
    std::tie(n.x, n.y) = place;
}

gboolean GtkShell::Impl::on_layer_place_taken(GtkWidget*, GdkEventProperty* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    std::optional<std::pair<int, int>> taken;
    for (auto& sent = w->places_sent; !sent.empty() && sent.front().first <= event->time; sent.pop_front())
        taken = sent.front().second;
    if (taken)
        w->impl->take_layer_place(*w, *taken);
    return TRUE;
}

bool GtkShell::on_desktop_layer(std::string_view label) {
    auto n = m->native(label);
    return n && n->layered;
}

void GtkShell::set_drawn_area(std::string_view label, std::optional<DrawnArea> area) {
    m->on_main(label, [area](Win& w) {
        if (area && floats_over_desktop(w.spec) && Impl::hold_area(w, *area))
            return;
        Impl::drop_cut_wait(w);
        if (area) {
            Impl::take_area(w, *area);
            return;
        }
        w.spec.drawn_area.reset();
        w.outline.clear();
        Impl::fit_to_drawn(w);
        if (floats_over_desktop(w.spec))
            Impl::cut_to_drawn(w);
    });
}

void GtkShell::set_drawn_outline(std::string_view label, std::vector<Frame> rows) {
    m->on_main(label, [rows = std::move(rows)](Win& w) mutable {
        if (floats_over_desktop(w.spec) && Impl::hold_outline(w, rows))
            return;
        Impl::drop_cut_wait(w);
        Impl::take_outline(w, std::move(rows));
    });
}

bool GtkShell::fits_to_drawn(std::string_view label) {
    auto n = m->native(label);
    return n && n->fitted;
}

bool GtkShell::cuts_to_drawn() {
    bool cuts = false;
    m->run_on_main([&] {
        for (auto& [label, w] : m->wins)
            if (floats_over_desktop(w->spec)) {
                // A layer surface's input region follows the outline.
                cuts = w->layered || Impl::cut_needed(*w);
                return;
            }
    });
    return cuts;
}

// --- displays and pointer ---------------------------------------------------------------------------

std::optional<DisplayList> GtkShell::displays() {
    std::optional<DisplayList> answer;
    m->run_on_main([&] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return;
        DisplayList list;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(monitor, &g);
            int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            GdkRectangle work;
            gdk_monitor_get_workarea(monitor, &work);
            const char* model = gdk_monitor_get_model(monitor);
            list.displays.push_back(Display{
                model && *model ? std::optional<std::string>(model) : std::nullopt,
                g.x * scale,
                g.y * scale,
                static_cast<std::uint32_t>(std::max(0, g.width * scale)),
                static_cast<std::uint32_t>(std::max(0, g.height * scale)),
                double(scale),
                Display::Area{double(work.x * scale), double(work.y * scale), double(work.width * scale),
                              double(work.height * scale)},
            });
            if (monitor == primary)
                list.primary = list.displays.size() - 1;
        }
        answer = std::move(list);
    });
    return answer;
}

std::optional<PointerState> GtkShell::pointer() {
    ::Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    bool read = false;
    {
        std::lock_guard lock(m->x_mutex);
        read = XQueryPointer(m->xdpy, m->xroot, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    }
    std::lock_guard lock(m->mutex);
    auto& layer = m->layer_pointer;
    const std::pair x_now{root_x, root_y};
    if (layer.inside || layer.held || (layer.x_then && read && *layer.x_then == x_now)) {
        if (read && (layer.inside || layer.held))
            layer.x_then = x_now;
        return PointerState{layer.x * layer.scale, layer.y * layer.scale, layer.held};
    }
    layer.x_then.reset();
    if (!read)
        return std::nullopt;
    return PointerState{double(root_x), double(root_y), (mask & Button1Mask) != 0};
}

bool GtkShell::wait_pointer_activity(std::chrono::milliseconds limit, std::stop_token stop) {
    if (!m->pointer_activity)
        return Windows::wait_pointer_activity(limit, std::move(stop));
    return m->pointer_activity->wait(limit, std::move(stop));
}

// --- window queries ---------------------------------------------------------------------------------

bool GtkShell::has_window(std::string_view label) {
    return m->native(label).has_value();
}

std::optional<PixelPoint> GtkShell::outer_position(std::string_view label) {
    auto n = m->native(label);
    if (!n || !n->configured)
        return std::nullopt;
    return PixelPoint{n->x * n->scale, n->y * n->scale};
}

std::optional<PixelSize> GtkShell::inner_size(std::string_view label) {
    auto n = m->native(label);
    if (!n || !n->configured)
        return std::nullopt;
    return PixelSize{static_cast<std::uint32_t>(n->width * n->scale), static_cast<std::uint32_t>(n->height * n->scale)};
}

std::optional<double> GtkShell::scale_factor(std::string_view label) {
    auto n = m->native(label);
    if (!n)
        return std::nullopt;
    return double(n->scale);
}

unsigned long GtkShell::native_id(std::string_view label) {
    auto n = m->native(label);
    return n ? n->xid : 0;
}

// --- window changes ---------------------------------------------------------------------------------

void GtkShell::unminimize(std::string_view label) {
    m->on_main(label, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void GtkShell::focus(std::string_view label) {
    m->on_main(label, [](Win& w) {
        if (w.layered)
            LayerShell::set_keyboard(GTK_WINDOW(w.window), true);
        // The keys go to the page, wherever the window's focus last was (a view hidden under the
        // window's own bar lost it).
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
        gtk_window_present(GTK_WINDOW(w.window));
    });
}

void GtkShell::release_keyboard(std::string_view label) {
    // Done, and taken in by the compositor, when this returns: keys sent next on the desktop's
    // behalf (the agent's) reach the window in front, not this one.
    (void)m->run_on_main([&] {
        if (Win* w = m->find(label); w && w->layered)
            LayerShell::give_back_keyboard(GTK_WINDOW(w->window));
    });
}

void GtkShell::set_title(std::string_view label, std::string title) {
    m->on_main(label,
               [title = std::move(title)](Win& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}

void GtkShell::set_size(std::string_view label, PixelSize size) {
    m->on_main(label, [impl = m.get(), size](Win& w) {
        auto n = impl->native(w.spec.label);
        int scale = n ? n->scale : 1;
        int width = std::max(1, logical(size.width, scale)), height = std::max(1, logical(size.height, scale));
        if (w.fit.holder) {
            // The whole window's new size; the window itself still fits what is drawn in it.
            w.spec.width = width;
            w.spec.height = height;
            w.fit.part = {};  // fitted anew
            Impl::fit_to_drawn(w);
            return;
        }
        if (!w.spec.resizable)
            fix_size(GTK_WINDOW(w.window), width, height);
        gtk_window_resize(GTK_WINDOW(w.window), width, height);
        w.size_asked = std::pair{width, height};
        if (w.requested) {
            w.requested->width = width;
            w.requested->height = height;
        }
    });
}

void GtkShell::set_position(std::string_view label, PixelPoint position) {
    m->on_main(label, [impl = m.get(), position](Win& w) {
        auto n = impl->native(w.spec.label);
        int scale = n ? n->scale : 1;
        int x = logical(position.x, scale), y = logical(position.y, scale);
        if (w.layered) {
            impl->place_layer(w, x, y);
            return;
        }
        if (w.fit.holder) {
            w.fit.at = std::pair{x, y};
            Impl::place_fitted(w, false);
            return;
        }
        auto* window = GTK_WINDOW(w.window);
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (gdk && gtk_widget_get_mapped(w.window) && w.size_asked && *w.size_asked != std::pair{width, height}) {
            // GTK moves a shown window at once but resizes it only at its next layout, so for a
            // frame the window would show its old content, at its old size, in the new place (the
            // island's open panel beside the strip it folds to). Both go out in one request.
            std::tie(width, height) = *w.size_asked;
            if (!w.spec.resizable) {
                GdkGeometry geometry{};
                geometry.min_width = geometry.max_width = width;
                geometry.min_height = geometry.max_height = height;
                gdk_window_set_geometry_hints(gdk, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
            }
            gdk_window_move_resize(gdk, x, y, width, height);
        } else {
            gtk_window_move(window, x, y);
        }
        w.requested = Frame{double(x), double(y), double(width), double(height)};
    });
}

void GtkShell::set_always_on_top(std::string_view label, bool on_top) {
    m->on_main(label, [on_top](Win& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top); });
}

cairo_region_t* GtkShell::Impl::pointer_reach_region(const Win& w) {
    cairo_region_t* reach = outline_region(w.pointer_reach);
    cairo_region_translate(reach, -w.fit.part.x, -w.fit.part.y);
    return reach;
}

// The window's input shape as set_ignore_pointer and set_pointer_reach leave it: the whole window,
// or where it still takes the pointer while it lets it through; and its frame's with it.
void GtkShell::Impl::shape_input(Win& w) {
    if (w.ignores_pointer) {
        cairo_region_t* reach = pointer_reach_region(w);
        gtk_widget_input_shape_combine_region(w.window, reach);
        cairo_region_destroy(reach);
    } else {
        gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
    shape_frame(w);
    // Sent now rather than when the main loop next goes idle: a click that follows the change
    // must already meet the new shape.
    gdk_display_flush(gtk_widget_get_display(w.window));
}

void GtkShell::set_ignore_pointer(std::string_view label, bool ignore) {
    m->on_main(label, [ignore](Win& w) {
        // A layer surface's input region already lets the pointer through wherever nothing is
        // drawn; the pointer over it cannot be followed from here to do better.
        if (w.layered)
            return;
        w.ignores_pointer = ignore;
        Impl::cover_cut_window(w);
        Impl::shape_input(w);
    });
}

void GtkShell::set_pointer_reach(std::string_view label, std::vector<Frame> rows) {
    m->on_main(label, [rows = std::move(rows)](Win& w) mutable {
        auto same = [](const Frame& a, const Frame& b) {
            return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
        };
        if (std::ranges::equal(w.pointer_reach, rows, same))
            return;
        w.pointer_reach = std::move(rows);
        if (w.ignores_pointer)
            Impl::shape_input(w);
    });
}

void GtkShell::set_pointer_area(std::string_view label, std::optional<Frame> area) {
    m->on_main(label, [area](Win& w) {
        w.pointer_area_set = true;
        w.pointer_area = area;
        if (w.layered) {
            Impl::take_pointer_where_drawn(w);
            return;
        }
        // An X input shape: the server itself sends the pointer through outside it, so a click
        // beside the area reaches the window below however fast it comes.
        cairo_rectangle_int_t r = pointer_rect(area);
        cairo_region_t* region = cairo_region_create_rectangle(&r);
        gtk_widget_input_shape_combine_region(w.window, region);
        cairo_region_destroy(region);
        Impl::shape_frame(w);
    });
}

bool GtkShell::hide_and_wait(std::string_view label, std::chrono::milliseconds limit) {
    if (on_desktop_layer(label)) {
        // The compositor takes a layer surface away with the commit that unmaps it.
        return m->run_on_main([&] {
            if (auto* w = m->find(label))
                gtk_widget_hide(w->window);
        });
    }
    auto xid = native_id(label);
    if (!xid)
        return true;
    // The unmap reaches the server before the loop goes on (a round trip on GTK's connection).
    if (!m->run_on_main([&] {
            if (auto* w = m->find(label)) {
                gtk_widget_hide(w->window);
                gdk_display_sync(gtk_widget_get_display(w->window));
            }
        }))
        return false;
    // A window manager unmaps its frame only once it has seen the window go, and a frame without
    // a background would keep the window's last pixels until then: wait until the window's
    // outermost ancestor below the root is no longer viewable.
    auto gone = [&] {
        std::lock_guard lock(m->x_mutex);
        ::Window current = xid, root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        for (;;) {
            if (!XQueryTree(m->xdpy, current, &root, &parent, &children, &count))
                return true;  // the window is gone altogether
            if (children)
                XFree(children);
            if (parent == root || parent == 0)
                break;
            current = parent;
        }
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(m->xdpy, current, &attributes))
            return true;
        return attributes.map_state != IsViewable;
    };
    auto end = std::chrono::steady_clock::now() + limit;
    while (!gone()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void GtkShell::show(std::string_view label) {
    // Timed from the call, which the tray's item or a command makes, not from the loop's turn.
    auto asked = std::chrono::steady_clock::now();
    m->on_main(label, [asked](Win& w) {
        if (w.impl->options.report_first_frames && !gtk_widget_get_visible(w.window))
            w.show_asked = asked;
        bool shown = gtk_widget_get_mapped(w.window);
        gtk_widget_show(w.window);
        if (!shown && w.layered && w.impl->layers->stacks_newest_below())
            w.impl->send_others_below(w);
        if (w.show_asked)
            webkit_web_view_evaluate_javascript(w.view, page_frame_call, -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

void GtkShell::Impl::send_others_below(const Win& shown) {
    for (auto& [label, other] : wins)
        if (other.get() != &shown && other->layered && gtk_widget_get_mapped(other->window))
            LayerShell::send_below(GTK_WINDOW(other->window));
}

void GtkShell::hide(std::string_view label) {
    m->on_main(label, [](Win& w) {
        w.show_asked.reset();
        gtk_widget_hide(w.window);
        // Shown again, its view paints nothing until the web process sends it a frame.
        w.first_paint.seen = false;
        Impl::stop_first_paint_check(w);
        // The island's area waiting is taken as it is; a figure's outline waiting goes (below).
        if (!w.cut_wait.cuts.empty() && std::holds_alternative<DrawnArea>(w.cut_wait.cuts.back()))
            Impl::take_newest_cut(w);
        Impl::drop_cut_wait(w);
        w.cut_wait.slow_logged = false;
        if (!w.outline.empty()) {
            // Shown again, the window has nothing drawn until its page reports the outline of its
            // first frame: the old outline would show black until that frame is painted.
            w.outline.clear();
            w.spec.drawn_area = DrawnArea{};
            Impl::fit_to_drawn(w);
            Impl::cut_to_drawn(w);
        }
    });
}

void GtkShell::raise(std::string_view label) {
    m->on_main(label, [](Win& w) {
        auto* window = GTK_WINDOW(w.window);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_stick(window);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        if (GdkWindow* gdk = gtk_widget_get_window(w.window))
            gdk_window_raise(gdk);
    });
}

// --- frames (main thread) ---------------------------------------------------------------------------

std::optional<Frame> GtkShell::window_frame(std::string_view label) {
    auto* w = m->find(label);
    if (!w)
        return std::nullopt;
    if (w->layered) {
        // As for a move the window manager has not confirmed: where the window was asked to go.
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        return Frame{double(w->place_asked.first), double(w->place_asked.second), double(width), double(height)};
    }
    // Until the window manager confirms a move, the frame is where the window was asked to go.
    if (w->requested)
        return w->requested;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk)
        return std::nullopt;
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return Frame{double(r.x), double(r.y), double(r.width), double(r.height)};
}

std::optional<Frame> GtkShell::screen_frame_of(std::string_view label) {
    auto* w = m->find(label);
    if (!w)
        return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor)
        return std::nullopt;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    return Frame{double(g.x), double(g.y), double(g.width), double(g.height)};
}

void GtkShell::move_frame(std::string_view label, double x, double y) {
    auto* w = m->find(label);
    if (!w)
        return;
    int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    if (w->layered) {
        m->place_layer(*w, ix, iy);
        return;
    }
    gtk_window_move(GTK_WINDOW(w->window), ix, iy);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    w->requested = Frame{double(ix), double(iy), double(width), double(height)};
}

}  // namespace pimu::platform::gtk
