// A window that offers one file to drag, as a file manager does: a drag from anywhere in it
// carries the file's address as text/uri-list. The end-to-end tests drag from it with xdotool.
// Usage: pimu_drag_source <file>. The window is titled "Drag source"; it writes "offered <uri>" to
// standard error each time a drop target asks for the data.
#include <cstdio>

#include <gtk/gtk.h>

namespace {

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    const char* uris[] = {static_cast<const char*>(uri), nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris));
    std::fprintf(stderr, "offered %s\n", static_cast<const char*>(uri));
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pimu_drag_source <file>\n");
        return 2;
    }
    GFile* file = g_file_new_for_commandline_arg(argv[1]);
    char* uri = g_file_get_uri(file);
    g_object_unref(file);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 160);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new(argv[1]));
    gtk_container_add(GTK_CONTAINER(window), area);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), uri);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_free(uri);
    return 0;
}
