#include "platform/linux/layer_shell.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "platform/wayland_desktop.hpp"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell.h>

namespace pimu::platform::gtk {

namespace {

// Runs `fn` with `display` as GDK's default display: libgtk-layer-shell binds its globals on the
// default display, which stays X11 for every other window of the shell.
template <class Fn>
auto as_default(GdkDisplay* display, Fn fn) {
    GdkDisplayManager* manager = gdk_display_manager_get();
    GdkDisplay* before = gdk_display_manager_get_default_display(manager);
    gdk_display_manager_set_default_display(manager, display);
    auto result = fn();
    gdk_display_manager_set_default_display(manager, before);
    return result;
}

// Opens the compositor's display beside the X11 one GTK was started on: GDK tries only the
// backends GDK_BACKEND names, which start-up set to x11.
GdkDisplay* open_wayland(const char* name) {
    std::string backend = std::getenv("GDK_BACKEND") ? std::getenv("GDK_BACKEND") : "";
    ::setenv("GDK_BACKEND", "wayland", 1);
    gdk_set_allowed_backends("wayland");
    GdkDisplay* display = gdk_display_open(name);
    gdk_set_allowed_backends("x11");
    if (backend.empty())
        ::unsetenv("GDK_BACKEND");
    else
        ::setenv("GDK_BACKEND", backend.c_str(), 1);
    return display && GDK_IS_WAYLAND_DISPLAY(display) ? display : nullptr;
}

// GTK asks for a window's new size in its layout phase and holds the window's painting until GDK
// reports a size back in a configure event. GDK reports one for its own Wayland surfaces, but not
// for a layer surface whose size it already holds, so such a window would never paint again: after
// each layout its size is reported back. Where GTK waited for nothing, the report changes nothing.
void report_size(GdkFrameClock*, gpointer data) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(data));
    if (!gdk)
        return;
    GdkEvent* event = gdk_event_new(GDK_CONFIGURE);
    event->configure.window = GDK_WINDOW(g_object_ref(gdk));
    event->configure.send_event = TRUE;
    event->configure.width = gdk_window_get_width(gdk);
    event->configure.height = gdk_window_get_height(gdk);
    gdk_event_put(event);
    gdk_event_free(event);
}

// The compositor has handled every request sent before the sync that ends here, the place's commit
// among them; its events sent before that are already in GDK's queue, so the mark goes after them.
void on_place_synced(void* data, wl_callback* callback, std::uint32_t) {
    wl_callback_destroy(callback);
    auto* mark = static_cast<GdkEvent*>(data);
    gdk_event_put(mark);
    gdk_event_free(mark);
}

constexpr wl_callback_listener place_synced{on_place_synced};

// Each realization makes a new native window with a frame clock of its own.
void follow_layouts(GtkWidget* window, gpointer) {
    if (GdkWindow* gdk = gtk_widget_get_window(window))
        g_signal_connect_after(gdk_window_get_frame_clock(gdk), "layout", G_CALLBACK(report_size), window);
}

}  // namespace

std::unique_ptr<LayerShell> LayerShell::open() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
        return nullptr;
    GdkDisplay* display = open_wayland(name);
    if (!display) {
        append_log("desktop: the Wayland display does not answer; the island stays on XWayland");
        return nullptr;
    }
    if (!as_default(display, [] { return gtk_layer_is_supported(); })) {
        append_log("desktop: the compositor offers no layer surfaces; the island stays on XWayland");
        gdk_display_close(display);
        return nullptr;
    }
    append_log("desktop: the island and the pet are layer surfaces of the compositor");
    return std::unique_ptr<LayerShell>(
        new LayerShell(display, gdk_display_get_default(), wayland_desktop() == WaylandDesktop::sway));
}

LayerShell::~LayerShell() = default;

void LayerShell::adopt(GtkWindow* window) {
    gtk_window_set_screen(window, gdk_display_get_default_screen(m_display));
    // libgtk-layer-shell reaches the compositor through GDK's default display also when the
    // surface is made and taken away: the compositor's display is the default while it does.
    constexpr std::array signals{"realize", "map", "unmap"};
    auto make_default = +[](GtkWidget*, gpointer display) {
        gdk_display_manager_set_default_display(gdk_display_manager_get(), GDK_DISPLAY(display));
    };
    for (const char* signal : signals)
        g_signal_connect(window, signal, G_CALLBACK(make_default), m_display);
    gtk_layer_init_for_window(window);
    for (const char* signal : signals)
        g_signal_connect(window, signal, G_CALLBACK(make_default), m_x11);
    g_signal_connect(window, "realize", G_CALLBACK(follow_layouts), nullptr);
    gtk_layer_set_namespace(window, "pimu");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    // Floats over what is there: no room kept for it, and it is not pushed below a panel's room.
    gtk_layer_set_exclusive_zone(window, -1);
    set_keyboard(window, false);
}

void LayerShell::place(GtkWindow* window, int x, int y) {
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(m_display, x, y);
    GdkRectangle g{};
    if (monitor) {
        gdk_monitor_get_geometry(monitor, &g);
        gtk_layer_set_monitor(window, monitor);
    }
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, x - g.x);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, y - g.y);
}

bool LayerShell::send_place(GtkWindow* window, guint32 mark) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_WAYLAND_WINDOW(gdk) || !gtk_widget_get_mapped(GTK_WIDGET(window)))
        return false;
    wl_surface* surface = gdk_wayland_window_get_wl_surface(gdk);
    if (!surface)
        return false;
    // The margins are the surface's pending state: a commit of its own applies them (GTK attaches
    // and commits its buffers together, so nothing else is pending here).
    wl_surface_commit(surface);
    GdkEvent* event = gdk_event_new(GDK_PROPERTY_NOTIFY);
    event->property.window = GDK_WINDOW(g_object_ref(gdk));
    event->property.send_event = TRUE;
    event->property.time = mark;
    wl_callback* sync = wl_display_sync(gdk_wayland_display_get_wl_display(gdk_window_get_display(gdk)));
    wl_callback_add_listener(sync, &place_synced, event);
    return true;
}

void LayerShell::send_below(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_WAYLAND_WINDOW(gdk) || !gtk_widget_get_mapped(GTK_WIDGET(window)))
        return;
    wl_surface* surface = gdk_wayland_window_get_wl_surface(gdk);
    if (!surface)
        return;
    // Two commits of their own, so the compositor takes both moves in turn (GTK attaches and
    // commits its buffers together, so nothing else is pending here); for the moment between
    // them the window is in the top layer, which looks the same unless a window is full screen.
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_TOP);
    wl_surface_commit(surface);
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    wl_surface_commit(surface);
}

void LayerShell::set_input(GtkWidget* window, const cairo_region_t* region) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk)
        return;
    gdk_window_input_shape_combine_region(gdk, region, 0, 0);
    gtk_widget_queue_draw(window);
}

void LayerShell::set_keyboard(GtkWindow* window, bool take) {
    gtk_layer_set_keyboard_mode(window,
                                take ? GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

void LayerShell::give_back_keyboard(GtkWindow* window) {
    set_keyboard(window, false);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_WAYLAND_WINDOW(gdk))
        return;
    // The change is part of the surface's state: a commit of its own applies it without waiting for
    // a frame (GTK attaches and commits its buffers together, so nothing else is pending here).
    if (wl_surface* surface = gdk_wayland_window_get_wl_surface(gdk))
        wl_surface_commit(surface);
    gdk_display_sync(gdk_window_get_display(gdk));
}

}  // namespace pimu::platform::gtk
