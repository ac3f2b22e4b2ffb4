// The GTK shell itself: start-up, windows made and ended, the main loop and the one door onto it.
// The web view side lives in gtk_web_view.cpp, dropped files in gtk_drops.cpp and the windows side
// in gtk_windows.cpp (see gtk_shell_impl.hpp).
#include "platform/linux/gtk_shell.hpp"

#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/procs.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

namespace pimu::platform::gtk {

// --- the main loop ----------------------------------------------------------------------------------

bool GtkShell::Impl::run_on_main(const std::function<void()>& fn) {
    if (shell->is_main_thread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    {
        std::lock_guard lock(sync_mutex);
        if (loop_ended)
            return false;
        waiting.insert(done);
    }
    shell->post_main([this, done, &fn] {
        {
            std::lock_guard lock(sync_mutex);
            if (!waiting.contains(done))
                return;  // released: the caller is gone
        }
        fn();
        std::lock_guard lock(sync_mutex);
        waiting.erase(done);
        done->set_value(true);
    });
    return result.get();
}

void GtkShell::Impl::end_loop() {
    std::lock_guard lock(sync_mutex);
    loop_ended = true;
    for (const auto& done : waiting)
        done->set_value(false);
    waiting.clear();
}

GtkShell::Impl::~Impl() {
    if (xdpy)
        XCloseDisplay(xdpy);
}

Win* GtkShell::Impl::find(std::string_view label) {
    auto it = wins.find(label);
    return it == wins.end() ? nullptr : it->second.get();
}

void GtkShell::Impl::on_main(std::string_view label, std::function<void(Win&)> fn) {
    shell->post_main([this, label = std::string(label), fn = std::move(fn)] {
        if (auto* w = find(label))
            fn(*w);
    });
}

// --- GtkShell ---------------------------------------------------------------------------------------

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellOptions options) {
    // Windows are placed by position and made click-through with X11 input shapes, which a
    // Wayland session does not offer to clients: run on XWayland there. This variable and the next
    // are this process's own: the programs it starts get the user's.
    gdk_set_allowed_backends("x11");
    procs::set_own_variable("GDK_BACKEND", "x11");
    // Without a GPU the floating windows' pages are painted and composited through Mesa's software
    // renderer, which keeps a rasteriser thread per processor in each web process and wakes every
    // one of them for each frame, even a blink of the pet. Drawn on the threads that ask for it (the
    // compositor's, the painting workers'), a frame costs no more and those wake-ups go. The web
    // processes take the variable from here when they start; this process's own software GL draws
    // no frames. A GPU's driver ignores it; a value the user set is kept.
    procs::set_own_variable("LP_NUM_THREADS", "0", false);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open the display");
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return std::unexpected("no X11 display");

    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->xdpy = XOpenDisplay(gdk_display_get_name(display));
    if (!impl->xdpy)
        return std::unexpected("cannot open the display");
    impl->xroot = DefaultRootWindow(impl->xdpy);
    int opcode = 0, first_event = 0, first_error = 0;
    impl->paints_directly = !XQueryExtension(impl->xdpy, "GLX", &opcode, &first_event, &first_error);
    if (auto activity = x11::PointerActivity::open(gdk_display_get_name(display)))
        impl->pointer_activity = std::move(*activity);
    else
        append_log(fmt::format("desktop: the pointer is looked at by time only: {}", activity.error()));

    impl->layers = LayerShell::open();
    impl->make_web_context();
    impl->watch_drags();

    auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
    shell->m->shell = shell.get();
    return shell;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}

GtkShell::~GtkShell() {
    m->alive.reset();  // queued main-loop work no longer runs
    m->stop_watching_drags();
    for (auto& [label, w] : m->wins) {
        Impl::cancel_leave(*w);
        if (w->drag_recheck)
            g_source_remove(std::exchange(w->drag_recheck, 0));
        Impl::stop_bar(*w);
        Impl::end_cover(*w);
        gdk_window_remove_filter(nullptr, &Impl::on_top_level_event, w.get());
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        if (w->fit.holder)
            g_signal_handlers_disconnect_by_data(w->fit.holder, w.get());
        g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w->window), w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w.get());
        gtk_widget_destroy(w->window);
        if (w->offscreen)
            gtk_widget_destroy(w->offscreen);
    }
    m->wins.clear();
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
    if (!is_main_thread())
        return std::unexpected("windows are made on the main thread");
    if (m->find(spec.label))
        return std::unexpected("a window labelled " + spec.label + " already exists");

    auto w = std::make_unique<Win>();
    w->impl = m.get();
    w->spec = spec;
    m->make_window(*w);
    m->make_web_view(*w);
    m->watch_window(*w);

    webkit_web_view_load_uri(w->view, (std::string(origin) + spec.page).c_str());
    if (spec.visible)
        gtk_widget_show(w->window);
    m->wins.emplace(spec.label, std::move(w));
    return {};
}

void GtkShell::run() {
    gtk_main();
    m->end_loop();
}

void GtkShell::quit() {
    post_main([] {
        if (gtk_main_level() > 0)
            gtk_main_quit();
    });
}

void GtkShell::post_main(std::function<void()> fn) {
    struct Job {
        std::weak_ptr<int> alive;
        std::function<void()> fn;
    };
    auto run = [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        // Nothing may unwind into GLib: a failing task is logged and the loop goes on.
        try {
            if (job->alive.lock())
                job->fn();
        } catch (const std::exception& e) {
            append_log(fmt::format("shell: a main-loop task failed: {}", e.what()));
        } catch (...) {
            append_log("shell: a main-loop task failed");
        }
        return G_SOURCE_REMOVE;
    };
    auto destroy = [](gpointer data) { delete static_cast<Job*>(data); };
    g_idle_add_full(G_PRIORITY_DEFAULT, run, new Job{m->alive, std::move(fn)}, destroy);
}

bool GtkShell::is_main_thread() const {
    return std::this_thread::get_id() == m->main_id;
}

}  // namespace pimu::platform::gtk
