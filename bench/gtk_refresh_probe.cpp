// A window set up the way the shell sets up the pet's (120 × 120, transparent, no decorations,
// above all, on every workspace, never focused, a web view painted without GL compositing) showing
// one page, so that what WebKit's refresh clock does for a page can be counted without the rest of
// the program. bench/refresh_probe.sh runs it and counts the wake-ups of every thread.
// Usage: gtk_refresh_probe <page.html | http://...> [script to run at document start]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

namespace {

gboolean clear(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

gchar* contents(const char* path) {
    gchar* text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr))
        std::fprintf(stderr, "cannot read %s\n", path);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gtk_refresh_probe <page.html | url> [script]\n");
        return 2;
    }
    auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(win);
    gtk_window_set_title(window, "Probe");
    gtk_window_set_default_size(window, 120, 120);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_accept_focus(window, FALSE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
        gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    g_signal_connect(win, "draw", G_CALLBACK(clear), nullptr);

    auto* content = webkit_user_content_manager_new();
    if (argc > 2) {
        if (gchar* source = contents(argv[2])) {
            auto* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
            g_free(source);
        }
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &transparent);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show_all(win);

    std::string_view page = argv[1];
    if (page.starts_with("http://") || page.starts_with("https://")) {
        webkit_web_view_load_uri(view, argv[1]);
    } else if (gchar* html = contents(argv[1])) {
        webkit_web_view_load_html(view, html, "http://localhost/");
        g_free(html);
    } else {
        return 1;
    }
    gtk_main();
}
