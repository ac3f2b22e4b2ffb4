// A small form for the screen tools' tests on Wayland desktops: a window titled "Form" filled with
// one known colour (rgb 0, 160, 80), a text entry named "Name" and a button "Send". Pressing Enter
// in the entry prints "activated <text>", the button prints "sent <text>", each on its own line of
// standard output. It is a GApplication (org.pimu.WaylandForm): asked to activate, it presents its
// window. With "cover" it is instead a plain window titled "Cover" under the program name
// pimu_wayland_cover, filled with rgb(160, 0, 80), to put in front of the form. With "changes" the
// form also prints "text <text>" each time the entry's text changes.
// Usage: pimu_wayland_form [cover | changes].
#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>

namespace {

GtkWidget* g_entry = nullptr;
bool g_changes = false;

void say(const char* what) {
    std::printf("%s %s\n", what, gtk_entry_get_text(GTK_ENTRY(g_entry)));
    std::fflush(stdout);
}

void show_form(GtkApplication* app) {
    if (GList* windows = gtk_application_get_windows(app)) {
        gtk_window_present(GTK_WINDOW(windows->data));
        return;
    }
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Form");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    g_entry = gtk_entry_new();
    atk_object_set_name(gtk_widget_get_accessible(g_entry), "Name");
    g_signal_connect(g_entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer) { say("activated"); }), nullptr);
    if (g_changes)
        g_signal_connect(g_entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer) { say("text"); }), nullptr);
    GtkWidget* send = gtk_button_new_with_label("Send");
    g_signal_connect(send, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { say("sent"); }), nullptr);
    gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), send, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
}

void add_colour(const char* rule) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "cover") == 0) {
        g_set_prgname("pimu_wayland_cover");
        gtk_init(&argc, &argv);
        add_colour("window { background: rgb(160, 0, 80); }");
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Cover");
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        gtk_widget_show_all(window);
        gtk_main();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "changes") == 0) {
        g_changes = true;
        argc = 1;  // GApplication would take the word for a file to open
    }
    GtkApplication* app = gtk_application_new("org.pimu.WaylandForm", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(
        app, "startup",
        G_CALLBACK(+[](GApplication*, gpointer) { add_colour("window { background: rgb(0, 160, 80); }"); }), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) { show_form(GTK_APPLICATION(a)); }),
                     nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
