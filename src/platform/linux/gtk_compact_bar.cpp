// The compact bar a window draws itself while its page rests (see platform/compact_bar.hpp): the
// hand-over with the page, the bar's frames on the pets' own schedule, and the pointer over the
// bar passed on to the page while its view is hidden.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

namespace pimu::platform::gtk {

namespace {

// The bar's frame intervals, as the page's frame loop keeps them: every frame while something
// moves quickly, a small pet's blink at half that rate, the slow idle life at ten a second.
constexpr guint lively_ms = 16;
constexpr guint blink_ms = 33;
constexpr guint idle_ms = 100;
// The longest step a frame takes after a pause, as the page's idle frames do; the shape's steps,
// as the page's other frames.
constexpr double max_step_s = 0.15;
constexpr double max_shape_step_s = 0.05;

double now_ms() {
    return static_cast<double>(g_get_monotonic_time()) / 1000;
}

// Where the bar draws, in the page's points: the shape and each pet's box (its body is 0.6 of it;
// the island pet's box reaches `overhang` higher for its particles), widened by a pixel or two for
// anti-aliased edges. A frame repaints only this much of the window.
GdkRectangle bar_extent(const CompactBar& bar, double left) {
    constexpr double overhang = 40, margin = 2;
    double x0 = bar.island.x, y0 = bar.island.y, x1 = bar.island.x + bar.island.width,
           y1 = bar.island.y + bar.island.height;
    auto add = [&](const BarPet& p, double above) {
        double box = p.size / 0.6;
        x0 = std::min(x0, p.x - box / 2), x1 = std::max(x1, p.x + box / 2);
        y0 = std::min(y0, p.y - box / 2 - above), y1 = std::max(y1, p.y + box / 2);
    };
    if (bar.pet)
        add(*bar.pet, overhang);
    for (const auto& m : bar.minis)
        add(m, 0);
    int x = static_cast<int>(std::floor(left + x0 - margin)), y = static_cast<int>(std::floor(y0 - margin));
    return {x, y, static_cast<int>(std::ceil(left + x1 + margin)) - x, static_cast<int>(std::ceil(y1 + margin)) - y};
}

void show_view(Win& w, bool shown) {
    auto* view = GTK_WIDGET(w.view);
    if (gtk_widget_get_visible(view) != static_cast<gboolean>(shown))
        gtk_widget_set_visible(view, shown);
}

}  // namespace

void GtkShell::Impl::watch_bar(Win& w) {
    // Connected after the transparent window's clearing (at the first hand-over), so the bar lies
    // over the cleared window and under the page.
    g_signal_connect(w.window, "draw", G_CALLBACK(&Impl::on_bar_draw), &w);
    gtk_widget_add_events(w.window, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(w.window, "button-press-event", G_CALLBACK(&Impl::on_bar_press), &w);
    g_signal_connect(w.window, "enter-notify-event", G_CALLBACK(&Impl::on_bar_enter), &w);
    if (w.spec.drop_files) {
        // Files are dropped on the page's view: a drag that comes over the bar while the view is
        // hidden shows it, and the drag's next moves reach the view.
        gtk_drag_dest_set(w.window, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
        g_signal_connect(w.window, "drag-motion", G_CALLBACK(&Impl::on_bar_drag), &w);
    }
}

double GtkShell::Impl::page_left(Win& w) {
    return (gtk_widget_get_allocated_width(w.window) - w.bar.layout.page_width) / 2;
}

// The bar's shape and pets where they are now, and the window's cut following the shape while it
// moves (where the window is cut, it shows only what it is cut to).
void GtkShell::Impl::place_bar_shape(Win& w) {
    w.bar.painter->set_shape(w.bar.shape.frame(), w.bar.shape.radius());
    if (cut_needed(w))
        cut_to_drawn(w);
}

// Repaints where the bar drew last and where it draws now.
void GtkShell::Impl::repaint_bar(Win& w) {
    GdkRectangle now = bar_extent(shaped(w.bar.layout, w.bar.shape.frame(), w.bar.shape.radius()), page_left(w));
    GdkRectangle both = now;
    if (w.bar.painted.width > 0)
        gdk_rectangle_union(&w.bar.painted, &now, &both);
    w.bar.painted = now;
    gtk_widget_queue_draw_area(w.window, both.x, both.y, both.width, both.height);
}

gboolean GtkShell::Impl::on_bar_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (!w.bar.drawing || !w.bar.painter)
        return FALSE;
    cairo_save(cr);
    cairo_translate(cr, page_left(w), 0);
    w.bar.painter->paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void GtkShell::Impl::schedule_bar_frame(Win& w, BarMotion motion) {
    if (w.bar.timer) {
        g_source_remove(w.bar.timer);
        w.bar.timer = 0;
    }
    if (!w.bar.drawing)
        return;
    // A bar at rest still follows the pointer now and then: the pet looks towards it.
    guint ms = motion == BarMotion::lively ? lively_ms : motion == BarMotion::blink ? blink_ms : idle_ms;
    w.bar.timer = g_timeout_add(ms, &Impl::on_bar_frame, &w);
}

gboolean GtkShell::Impl::on_bar_frame(gpointer data) {
    auto& w = *static_cast<Win*>(data);
    w.bar.timer = 0;
    if (!w.bar.drawing || !w.bar.painter)
        return G_SOURCE_REMOVE;
    gint64 now = g_get_monotonic_time();
    double dt = std::clamp((now - w.bar.last_step_us) / 1e6, 0.0, max_step_s);
    w.bar.last_step_us = now;
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
        // The answer is the child window under the pointer (none outside this window); the
        // position is given wherever the pointer is on the screen.
        int x = 0, y = 0;
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
            gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
            w.bar.pointer_x = x - page_left(w);
            w.bar.pointer_y = y;
            w.bar.painter->set_pointer(w.bar.pointer_x, w.bar.pointer_y);
        }
    }
    BarMotion motion = w.bar.painter->step(dt);
    if (w.bar.shape.moving()) {
        w.bar.shape.step(std::min(dt, max_shape_step_s), now / 1000.0);
        place_bar_shape(w);
        motion = BarMotion::lively;
    }
    repaint_bar(w);
    schedule_bar_frame(w, motion);
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::stop_bar(Win& w) {
    w.bar.drawing = false;
    if (w.bar.timer) {
        g_source_remove(w.bar.timer);
        w.bar.timer = 0;
    }
}

// While the page's view is hidden the window itself takes the pointer over the bar (the window's
// input shape keeps it to the island), and the page hears of it as it would have from its view.
gboolean GtkShell::Impl::on_bar_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (gtk_widget_get_visible(GTK_WIDGET(w.view)) || event->type != GDK_BUTTON_PRESS)
        return FALSE;
    json::Json payload{{"kind", "press"},
                       {"button", static_cast<int>(event->button) - 1},
                       {"x", event->x - page_left(w)},
                       {"y", event->y}};
    w.impl->dispatch(w, "bar-pointer", payload.dump());
    return TRUE;
}

gboolean GtkShell::Impl::on_bar_enter(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (gtk_widget_get_visible(GTK_WIDGET(w.view)))
        return FALSE;
    json::Json payload{{"kind", "enter"}, {"x", event->x - page_left(w)}, {"y", event->y}};
    w.impl->dispatch(w, "bar-pointer", payload.dump());
    return FALSE;
}

gboolean GtkShell::Impl::on_bar_drag(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (gtk_widget_get_visible(GTK_WIDGET(w.view)))
        return FALSE;
    show_view(w, true);
    json::Json payload{{"kind", "drag"}, {"x", x - page_left(w)}};
    w.impl->dispatch(w, "bar-pointer", payload.dump());
    // This move is the view's as well: the folded strip is a few pixels high, and the drag's next
    // move may already be outside it.
    return on_drag_motion(GTK_WIDGET(w.view), context, x, y, time, data);
}

// --- GtkShell: the hand-over ------------------------------------------------------------------------

bool GtkShell::draws_bars(std::string_view label) {
    return m->options.bar_painter && m->native(label).has_value();
}

void GtkShell::hand_bar_over(std::string_view label, CompactBar bar, unsigned turn) {
    m->on_main(label, [impl = m.get(), bar = std::move(bar), turn](Win& w) mutable {
        if (!impl->options.bar_painter || !floats_over_desktop(w.spec) || turn < w.bar.turn)
            return;
        w.bar.turn = turn;
        if (!w.bar.painter) {
            w.bar.painter = impl->options.bar_painter();
            Impl::watch_bar(w);
        }
        if (!w.bar.drawing)
            w.bar.shape = BarShape{};
        else if (bar.motion.kind != ShapeMotion::Kind::jump)
            append_log(fmt::format("shell: {} moves its bar's shape itself", w.spec.label));
        w.bar.shape.follow(bar, now_ms());
        w.bar.layout = bar;
        w.bar.painter->set_bar(bar);
        w.bar.painter->set_pointer(w.bar.pointer_x, w.bar.pointer_y);
        Impl::place_bar_shape(w);
        if (!w.bar.drawing) {
            w.bar.drawing = true;
            w.bar.painted = {};
            w.bar.last_step_us = g_get_monotonic_time();
            append_log(fmt::format("shell: {} draws its compact bar, its page hidden", w.spec.label));
        }
        // The bar and the hidden view go to the screen in the same paint of the window: the frame
        // before it is the page's, the frame after it the window's own, and both show the same bar.
        gtk_widget_queue_draw(w.window);
        show_view(w, false);
        BarMotion motion = w.bar.painter->step(0);
        Impl::schedule_bar_frame(w, w.bar.shape.moving() ? BarMotion::lively : motion);
    });
}

CompactBarHost::TakenBack GtkShell::take_bar_back(std::string_view label, unsigned turn) {
    auto* w = m->find(label);
    if (!w || turn < w->bar.turn)
        return {};
    w->bar.turn = turn;
    if (!w->bar.drawing || !w->bar.painter)
        return {};
    // The page goes on from here; until it shows, the window's cut follows what the page reports.
    w->bar.shape.stop();
    return {w->bar.painter->pet_pose(), w->bar.shape.size()};
}

void GtkShell::show_page(std::string_view label, unsigned turn) {
    m->on_main(label, [turn](Win& w) {
        if (turn < w.bar.turn)
            return;
        w.bar.turn = turn;
        // The bar stays under the page until the page has drawn over it (page_drew).
        show_view(w, true);
    });
}

void GtkShell::page_drew(std::string_view label, unsigned turn) {
    m->on_main(label, [turn](Win& w) {
        if (turn != w.bar.turn || !gtk_widget_get_visible(GTK_WIDGET(w.view)))
            return;
        Impl::stop_bar(w);
        gtk_widget_queue_draw(w.window);
        append_log(fmt::format("shell: {} shows its page again", w.spec.label));
    });
}

bool GtkShell::draws_bar_now(std::string_view label) {
    auto* w = m->find(label);
    return w && w->bar.drawing;
}

bool GtkShell::page_shown(std::string_view label) {
    auto* w = m->find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->view));
}

}  // namespace pimu::platform::gtk
