// A window that changes when its button is pressed, for the tests that read other applications'
// windows: each press renames the button "Pressed <n>", retitles the window "Changing <n>" and adds
// a button "Added <n>" below it.
// Once the added button is drawn (laid out, on the screen) it writes "changed <n>" to standard
// output. Usage: pimu_changing_window [--maximized]. The window is titled "Changing"; its button
// starts as "Press" (maximized, the window has no title bar and the button fills it, so that a
// click anywhere on the window presses it). It writes "focused" each time it gets the keyboard.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>

namespace {

struct Window {
    GtkWidget* box = nullptr;
    int presses = 0;
};

gboolean on_first_draw(GtkWidget* added, cairo_t*, gpointer number) {
    std::printf("changed %d\n", GPOINTER_TO_INT(number));
    std::fflush(stdout);
    g_signal_handlers_disconnect_by_func(added, reinterpret_cast<gpointer>(&on_first_draw), number);
    return FALSE;
}

void on_clicked(GtkButton* button, gpointer data) {
    auto* w = static_cast<Window*>(data);
    ++w->presses;
    gtk_button_set_label(button, ("Pressed " + std::to_string(w->presses)).c_str());
    gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(button))),
                         ("Changing " + std::to_string(w->presses)).c_str());
    GtkWidget* added = gtk_button_new_with_label(("Added " + std::to_string(w->presses)).c_str());
    g_signal_connect(added, "draw", G_CALLBACK(on_first_draw), GINT_TO_POINTER(w->presses));
    gtk_box_pack_start(GTK_BOX(w->box), added, FALSE, FALSE, 0);
    gtk_widget_show(added);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
    std::printf("focused\n");
    std::fflush(stdout);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Window w;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Changing");
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 320);
    w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    const bool maximized = argc > 1 && std::string(argv[1]) == "--maximized";
    GtkWidget* press = gtk_button_new_with_label("Press");
    g_signal_connect(press, "clicked", G_CALLBACK(on_clicked), &w);
    gtk_box_pack_start(GTK_BOX(w.box), press, maximized, maximized, 0);
    gtk_container_add(GTK_CONTAINER(window), w.box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    if (maximized) {
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_maximize(GTK_WINDOW(window));
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
