// A window that offers one file to drag, as a file manager does: a drag from anywhere in it
// carries the file's address as text/uri-list. The end-to-end tests drag from it with xdotool.
// Usage: pimu_drag_source <file>. The window is titled "Drag source"; it writes "offered <uri>" to
// standard error each time a drop target asks for the data, and "target <xid> at <x>,<y>, action
// <n>" each time the window the drag would drop on, or the action it answered, changes (0x0: none;
// action 0: not taken yet, 2: copied).
#include <cstdio>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    const char* uris[] = {static_cast<const char*>(uri), nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris));
    std::fprintf(stderr, "offered %s\n", static_cast<const char*>(uri));
}

// Notes each change of the window the drag would drop on, so that a failed drop shows where the
// drag went.
gboolean note_target(gpointer data) {
    static unsigned long last = ~0UL;
    static int last_action = -1;
    auto* context = static_cast<GdkDragContext*>(data);
    GdkWindow* dest = gdk_drag_context_get_dest_window(context);
    unsigned long xid = dest ? GDK_WINDOW_XID(dest) : 0;
    int action = gdk_drag_context_get_selected_action(context);
    if (xid != last || action != last_action) {
        int x = 0, y = 0;
        GdkDevice* pointer = gdk_drag_context_get_device(context);
        gdk_device_get_position(pointer, nullptr, &x, &y);
        std::fprintf(stderr, "target 0x%lx at %d,%d, action %d\n", xid, x, y, action);
    }
    last = xid;
    last_action = action;
    return G_SOURCE_CONTINUE;
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
    std::fprintf(stderr, "drag begins\n");
    g_object_set_data_full(G_OBJECT(context), "watch",
                           GUINT_TO_POINTER(g_timeout_add_full(G_PRIORITY_DEFAULT, 20, note_target,
                                                               g_object_ref(context), g_object_unref)),
                           nullptr);
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
    g_source_remove(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(context), "watch")));
    std::fprintf(stderr, "drag ends\n");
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
    g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
    g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_free(uri);
    return 0;
}
