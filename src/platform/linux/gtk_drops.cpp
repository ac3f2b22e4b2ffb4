// Files dragged over and dropped on a window that takes them: its page hears of them as the events
// "pimu:drag-enter" {paths, position}, "pimu:drag-over" {position}, "pimu:drag-drop" {paths,
// position} and "pimu:drag-leave" (no payload), and the drop's receiver gets the paths.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk_shell_impl.hpp"

namespace pimu::platform::gtk {

namespace {

GdkAtom uri_list() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// The local files of a drag, as file-system bytes; addresses that are not local files are left out.
std::vector<std::string> paths_of(GtkSelectionData* selection) {
    std::vector<std::string> paths;
    char** uris = gtk_selection_data_get_uris(selection);
    for (char** u = uris; u && *u; ++u)
        if (GCharPtr path{g_filename_from_uri(*u, nullptr, nullptr)})
            paths.emplace_back(path.get());
    g_strfreev(uris);
    return paths;
}

}  // namespace

void GtkShell::Impl::accept_drops(Win& w) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), &w);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), &w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), &w);
}

void GtkShell::Impl::send_drag(Win& w, std::string_view type, const json::Json& payload) {
    dispatch(w, "pimu:drag-" + std::string(type), json::dump(payload));
}

json::Json GtkShell::Impl::position(Win& w, int x, int y) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    return json::Json{{"x", x * scale}, {"y", y * scale}};
}

void GtkShell::Impl::cancel_leave(Win& w) {
    if (w.pending_leave) {
        g_source_remove(w.pending_leave);
        w.pending_leave = 0;
    }
}

gboolean GtkShell::Impl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                        gpointer data) {
    auto* w = static_cast<Win*>(data);
    cancel_leave(*w);
    if (w->drag_entered) {
        w->impl->send_drag(*w, "over", {{"position", position(*w, x, y)}});
    } else if (!w->drag_fetching) {
        w->drag_fetching = true;
        gtk_drag_get_data(widget, context, uri_list(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;  // the web view's own drop handling stays out
}

void GtkShell::Impl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Win*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK reports a leave just before a drop, so a leave counts only when no drop follows at once.
    cancel_leave(*w);
    w->pending_leave = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Win*>(data);
            w->pending_leave = 0;
            if (w->drag_entered)
                w->impl->send_drag(*w, "leave", nullptr);
            w->drag_entered = w->drag_fetching = w->dropping = false;
            return G_SOURCE_REMOVE;
        },
        w);
}

gboolean GtkShell::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                      gpointer data) {
    auto* w = static_cast<Win*>(data);
    cancel_leave(*w);
    w->dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void GtkShell::Impl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto paths = paths_of(selection);
    if (w->dropping) {
        w->impl->send_drag(*w, "drop", {{"paths", paths}, {"position", position(*w, x, y)}});
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        w->drag_entered = w->drag_fetching = w->dropping = false;
        DropReceiver receiver;
        {
            std::lock_guard lock(w->impl->mutex);
            if (auto it = w->impl->drop_receivers.find(w->spec.label); it != w->impl->drop_receivers.end())
                receiver = it->second;
        }
        if (receiver && !paths.empty())
            receiver(paths);
        return;
    }
    w->drag_fetching = false;
    w->drag_entered = true;
    w->impl->send_drag(*w, "enter", {{"paths", paths}, {"position", position(*w, x, y)}});
}

void GtkShell::on_files_dropped(std::string_view label, DropReceiver receiver) {
    std::lock_guard lock(m->mutex);
    if (receiver)
        m->drop_receivers.insert_or_assign(std::string(label), std::move(receiver));
    else
        m->drop_receivers.erase(std::string(label));
}

}  // namespace pimu::platform::gtk
