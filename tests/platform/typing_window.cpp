// A full-screen window of one known colour (rgb 32, 160, 96) with a text field that has the
// keyboard, for the tests that type, press keys, scroll and take pictures of the screen through a
// desktop's own routes. It writes to standard output, a line each:
//   "shown"            once it is first drawn
//   "ready"            once it is drawn full-screen with the field focused and the window active
//   "text <text>"      whenever the field's text changes
//   "enter <text>"     when Return is pressed in the field
//   "scroll up|down"   for each wheel step over the window
// Usage: pimu_typing_window. The window is titled "Typing".
#include <cstdio>

#include <gtk/gtk.h>

namespace {

struct Window {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    bool shown = false;
    bool ready = false;
};

void say(const char* what, const char* text = nullptr) {
    if (text)
        std::printf("%s %s\n", what, text);
    else
        std::printf("%s\n", what);
    std::fflush(stdout);
}

// Once the window is active, full-screen and drawn, with the field holding the focus.
void maybe_ready(Window* w) {
    if (w->ready || !gtk_window_is_active(GTK_WINDOW(w->window)) || !gtk_widget_has_focus(w->entry))
        return;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
        return;
    w->ready = true;
    say("ready");
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    cairo_set_source_rgb(cr, 32 / 255.0, 160 / 255.0, 96 / 255.0);
    cairo_paint(cr);
    auto* w = static_cast<Window*>(data);
    if (!w->shown) {
        w->shown = true;
        say("shown");
    }
    // After this frame: then the colour is on the screen.
    g_idle_add(
        [](gpointer d) -> gboolean {
            maybe_ready(static_cast<Window*>(d));
            return G_SOURCE_REMOVE;
        },
        data);
    return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    if (event->direction == GDK_SCROLL_UP)
        say("scroll up");
    else if (event->direction == GDK_SCROLL_DOWN)
        say("scroll down");
    else if (event->direction == GDK_SCROLL_SMOOTH && event->delta_y != 0)
        say(event->delta_y < 0 ? "scroll up" : "scroll down");
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Window w;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "Typing");
    gtk_widget_set_app_paintable(w.window, TRUE);
    gtk_widget_add_events(w.window, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(w.window, "draw", G_CALLBACK(on_draw), &w);
    g_signal_connect(w.window, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect_swapped(w.window, "notify::is-active", G_CALLBACK(maybe_ready), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         maybe_ready(static_cast<Window*>(d));
                         return FALSE;
                     }),
                     &w);

    w.entry = gtk_entry_new();
    gtk_widget_set_halign(w.entry, GTK_ALIGN_START);
    gtk_widget_set_valign(w.entry, GTK_ALIGN_START);
    g_signal_connect(w.entry, "changed",
                     G_CALLBACK(+[](GtkEditable* e, gpointer) { say("text", gtk_entry_get_text(GTK_ENTRY(e))); }),
                     nullptr);
    g_signal_connect(w.entry, "activate",
                     G_CALLBACK(+[](GtkEntry* e, gpointer) { say("enter", gtk_entry_get_text(e)); }), nullptr);
    g_signal_connect_swapped(w.entry, "notify::has-focus", G_CALLBACK(maybe_ready), &w);
    gtk_container_add(GTK_CONTAINER(w.window), w.entry);
    gtk_widget_grab_focus(w.entry);
    gtk_window_fullscreen(GTK_WINDOW(w.window));
    gtk_widget_show_all(w.window);
    gtk_main();
    return 0;
}
