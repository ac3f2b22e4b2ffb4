/*
 * Puts up a real GTK window that offers a list of URIs, and moves the pointer over given points so
 * that a drag can be played out on the display. GTK is touched only through jobs run on the
 * shell's main thread, while the waiting and the pointer tool stay on the calling thread.
 */
#include "support/desktop/drag_source.hpp"

#include "support/program.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

#include <gtk/gtk.h>

namespace pimu::test {

namespace {

void offer(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
    const auto& uris = *static_cast<const std::vector<std::string>*>(data);
    std::vector<gchar*> list;
    for (const auto& uri : uris)
        list.push_back(const_cast<gchar*>(uri.c_str()));
    // GTK expects a list ended by a null pointer, and copies the strings, so the borrowed pointers
    // need to last only for this call.
    list.push_back(nullptr);
    gtk_selection_data_set_uris(selection, list.data());
}

}  // namespace

DragSourceWindow::DragSourceWindow(platform::gtk::GtkShell& shell, std::vector<std::string> uris) : m_shell(shell) {
    GtkWidget* source = nullptr;
    platform::run_main_sync(shell, [&] {
        source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(source), FALSE);
        // With the size below this asks for x 100 to 300 and y 600 to 800, so a press at 200,700
        // would land on the source.
        gtk_window_move(GTK_WINDOW(source), 100, 600);
        gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
        auto* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(source), box);
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        // The handler needs the URIs after the constructor has returned; this heap copy belongs to
        // the signal connection, whose destroy notifier deletes it.
        auto* offered = new std::vector<std::string>(std::move(uris));
        g_signal_connect_data(
            box, "drag-data-get", G_CALLBACK(offer), offered,
            [](gpointer data, GClosure*) { delete static_cast<std::vector<std::string>*>(data); }, GConnectFlags(0));
        gtk_widget_show_all(source);
    });
    m_window = source;
    // The window manager is asked only once the window is mapped; if that never comes, `m_placed`
    // is false.
    m_placed = wait_until([&] {
                   bool mapped = false;
                   platform::run_main_sync(shell, [&] { mapped = gtk_widget_get_mapped(source); });
                   return mapped;
               }) &&
               window_manager_round_trip();
}

DragSourceWindow::~DragSourceWindow() {
    platform::run_main_sync(m_shell, [window = m_window] { gtk_widget_destroy(static_cast<GtkWidget*>(window)); });
}

void drag_through(platform::gtk::GtkShell& shell, std::initializer_list<std::pair<int, int>> points) {
    for (auto [x, y] : points) {
        run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        // Waits until the X server has handled what GTK sent so far, then the empty job waits for
        // the main thread once more before the next move.
        platform::run_main_sync(shell, [] { gdk_display_sync(gdk_display_get_default()); });
        platform::run_main_sync(shell, [] {});
    }
}

}  // namespace pimu::test
