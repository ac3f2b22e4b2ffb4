// The compact bar a window draws itself while its page rests (see platform/compact_bar.hpp): the
// hand-over with the page, the bar's frames on the pets' own schedule, and the pointer over the
// bar passed on to the page while its view is hidden.
#include <algorithm>
#include <cmath>
#include <cstdint>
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
// How long a page that has drawn waits for its view to paint before the log hears of it; a page that
// took the bar back, for its view to paint the island where the bar has it, before the bar gives
// way to whatever the view paints.
constexpr gint64 view_wait_logged_us = 2'000'000;
// How far the view's island may reach beyond the bar's shape and still be taken for it: a frame or
// two of the spring's last settling.
constexpr double shape_slack = 3;
// How long the window waits for a page it has shown again to say it drew before it looks at the
// page's view itself. The page says so two animation frames after it was shown, well under a second
// on a busy machine; a view that holds its animation frames back may never let the second come.
constexpr guint page_silent_ms = 1500;

// The pages' clock, in milliseconds: the shape moves as the page's own tweens would have moved it,
// on the clock a test may run faster (GtkShellOptions::page_clock_rate), so that it has folded by
// the time the page, on its clock, folds the window to its strip.
double page_ms(const Win& w, gint64 monotonic_us) {
    return static_cast<double>(monotonic_us) / 1000 * w.impl->options.page_clock_rate;
}

// Room above the island pet's box for its particles, and the margin around what the bar draws for
// anti-aliased edges, in the page's points.
constexpr double pet_overhang = 40, edge_margin = 2;

// The whole pixels a box in the page's points touches, with the margin, in the window.
GdkRectangle outer_pixels(double left, double x0, double y0, double x1, double y1) {
    int x = static_cast<int>(std::floor(left + x0 - edge_margin)), y = static_cast<int>(std::floor(y0 - edge_margin));
    return {x, y, static_cast<int>(std::ceil(left + x1 + edge_margin)) - x,
            static_cast<int>(std::ceil(y1 + edge_margin)) - y};
}

// A pet's box (its body is 0.6 of it), reaching `above` higher.
GdkRectangle pet_box(const BarPet& p, double above, double left) {
    double box = p.size / 0.6;
    return outer_pixels(left, p.x - box / 2, p.y - box / 2 - above, p.x + box / 2, p.y + box / 2);
}

// Only the pets' boxes: what a frame changes while the shape stands still.
cairo_region_t* pet_boxes(const CompactBar& bar, double left) {
    cairo_region_t* boxes = cairo_region_create();
    auto add = [&](const BarPet& p, double above) {
        GdkRectangle box = pet_box(p, above, left);
        cairo_region_union_rectangle(boxes, &box);
    };
    if (bar.pet)
        add(*bar.pet, pet_overhang);
    for (const auto& m : bar.minis)
        add(m, 0);
    return boxes;
}

// Where the bar draws: the shape and each pet's box. A frame repaints at most this much of the window.
GdkRectangle bar_extent(const CompactBar& bar, double left) {
    GdkRectangle all = outer_pixels(left, bar.island.x, bar.island.y, bar.island.x + bar.island.width,
                                    bar.island.y + bar.island.height);
    cairo_region_t* boxes = pet_boxes(bar, left);
    if (!cairo_region_is_empty(boxes)) {
        GdkRectangle pets;
        cairo_region_get_extents(boxes, &pets);
        gdk_rectangle_union(&all, &pets, &all);
    }
    cairo_region_destroy(boxes);
    return all;
}

// Whether a paint's clip holds the whole of `r`: a clip cairo cannot list as rectangles is taken
// not to.
bool clip_holds(cairo_t* cr, const GdkRectangle& r) {
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    bool holds = false;
    if (list->status == CAIRO_STATUS_SUCCESS) {
        cairo_region_t* clip = cairo_region_create();
        for (int i = 0; i < list->num_rectangles; ++i) {
            const cairo_rectangle_t& c = list->rectangles[i];
            int x = static_cast<int>(std::ceil(c.x)), y = static_cast<int>(std::ceil(c.y));
            cairo_rectangle_int_t inside{x, y, static_cast<int>(std::floor(c.x + c.width)) - x,
                                         static_cast<int>(std::floor(c.y + c.height)) - y};
            if (inside.width > 0 && inside.height > 0)
                cairo_region_union_rectangle(clip, &inside);
        }
        holds = cairo_region_contains_rectangle(clip, &r) == CAIRO_REGION_OVERLAP_IN;
        cairo_region_destroy(clip);
    }
    cairo_rectangle_list_destroy(list);
    return holds;
}

void show_view(Win& w, bool shown) {
    auto* view = GTK_WIDGET(w.view);
    if (gtk_widget_get_visible(view) == static_cast<gboolean>(shown))
        return;
    gtk_widget_set_visible(view, shown);
    // Hidden, the view lost the window's focus; shown again, it is where the window's keys go.
    if (shown && !gtk_window_get_focus(GTK_WINDOW(w.window)))
        gtk_widget_grab_focus(view);
}

}  // namespace

void GtkShell::Impl::watch_bar(Win& w) {
    // After the window's own drawing, the page's view with it: the bar lies over the cleared window
    // and over whatever the view paints until the bar gives way to it (an older frame of the page
    // shown again, smaller than the bar, would show its pets beside the bar's).
    g_signal_connect_after(w.window, "draw", G_CALLBACK(&Impl::on_bar_draw), &w);
    g_signal_connect(w.view, "draw", G_CALLBACK(&Impl::on_view_under_bar), &w);
    gtk_widget_add_events(w.window, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(w.window, "button-press-event", G_CALLBACK(&Impl::on_bar_press), &w);
    g_signal_connect(w.window, "enter-notify-event", G_CALLBACK(&Impl::on_bar_enter), &w);
    if (w.spec.drop_files) {
        // Files are dropped on the page's view: a drag that comes over the bar while the view is
        // hidden shows it, and the drag's next moves reach the view. A drag the view was taken
        // from under (the bar handed over as the island folded) may be let go before it moves
        // again: the window takes that drop for the view, and hears that drag leave.
        gtk_drag_dest_set(w.window, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
        g_signal_connect(w.window, "drag-motion", G_CALLBACK(&Impl::on_bar_drag), &w);
        g_signal_connect(w.window, "drag-drop", G_CALLBACK(&Impl::on_bar_drop), &w);
        g_signal_connect(w.window, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), &w);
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

GdkRectangle GtkShell::Impl::bar_in_window(Win& w) {
    CompactBar bar = shaped(w.bar.layout, w.bar.shape.frame(), w.bar.shape.radius());
    GdkRectangle extent = bar_extent(bar, page_left(w)), inside{};
    GdkRectangle window{0, 0, gtk_widget_get_allocated_width(w.window), gtk_widget_get_allocated_height(w.window)};
    gdk_rectangle_intersect(&extent, &window, &inside);
    return inside;
}

// Repaints where the window holds the bar's last paint and where the bar draws now; while the shape
// stands where it stood, only the pets.
void GtkShell::Impl::repaint_bar(Win& w) {
    CompactBar bar = shaped(w.bar.layout, w.bar.shape.frame(), w.bar.shape.radius());
    GdkRectangle now = bar_in_window(w);
    GdkRectangle both = now;
    if (w.bar.painted.width > 0)
        gdk_rectangle_union(&w.bar.painted, &now, &both);
    bool same = gdk_rectangle_equal(&w.bar.painted, &now);
    if (same && !w.bar.shape.moving()) {
        cairo_region_t* boxes = pet_boxes(bar, page_left(w));
        gtk_widget_queue_draw_region(w.window, boxes);
        cairo_region_destroy(boxes);
        return;
    }
    gtk_widget_queue_draw_area(w.window, both.x, both.y, both.width, both.height);
}

gboolean GtkShell::Impl::on_bar_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (!w.bar.drawing || !w.bar.painter)
        return FALSE;
    // Where the view painted with GL, what is drawn over it now is blended over its pixels rather
    // than left out of the window's paint.
    if (GdkWindow* gdk = gtk_widget_get_window(w.window))
        gdk_window_mark_paint_from_clip(gdk, cr);
    cairo_save(cr);
    cairo_translate(cr, page_left(w), 0);
    w.bar.painter->paint(cr);
    cairo_restore(cr);
    // What the window holds of the bar from now on: what this paint drew, and what an earlier paint
    // left outside this one's clip. The window's width, and with it the page's place in it, may
    // change between a frame and its paint (the island folding to its strip): the next frame clears
    // from where the bar was drawn, not from where it was to be.
    GdkRectangle window{0, 0, gtk_widget_get_allocated_width(w.window), gtk_widget_get_allocated_height(w.window)};
    GdkRectangle drawn = bar_in_window(w), earlier{};
    if (gdk_rectangle_intersect(&w.bar.painted, &window, &earlier) && !clip_holds(cr, earlier))
        gdk_rectangle_union(&drawn, &earlier, &drawn);
    w.bar.painted = drawn;
    return FALSE;
}

void GtkShell::Impl::schedule_bar_frame(Win& w, BarMotion motion) {
    if (w.bar.timer) {
        g_source_remove(w.bar.timer);
        w.bar.timer = 0;
    }
    if (!w.bar.drawing)
        return;
    // The page has drawn and its view is yet to paint it: the bar looks for it at every frame.
    if (w.bar.page_drew)
        motion = BarMotion::lively;
    // Nothing on the bar moves or looks towards the pointer (the folded strip): no frame until the
    // page hands a new bar over.
    if (motion == BarMotion::still && !w.bar.painter->follows_pointer())
        return;
    // A bar at rest still follows the pointer now and then: the pet looks towards it.
    guint ms = motion == BarMotion::lively ? lively_ms : motion == BarMotion::blink ? blink_ms : idle_ms;
    w.bar.timer = g_timeout_add(ms, &Impl::on_bar_frame, &w);
}

gboolean GtkShell::Impl::on_bar_frame(gpointer data) {
    auto& w = *static_cast<Win*>(data);
    w.bar.timer = 0;
    if (!w.bar.drawing || !w.bar.painter || give_way_to_page(w))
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
        double page_dt = dt * w.impl->options.page_clock_rate;
        w.bar.shape.step(std::min(page_dt, max_shape_step_s), page_ms(w, now));
        place_bar_shape(w);
        motion = BarMotion::lively;
    }
    // A bar that was still at the last frame and is still now looks as it did: nothing to repaint.
    if (motion != BarMotion::still || w.bar.motion != BarMotion::still)
        repaint_bar(w);
    w.bar.motion = motion;
    schedule_bar_frame(w, motion);
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::stop_bar(Win& w) {
    w.bar.drawing = false;
    w.bar.taken = false;
    w.bar.page_drew = false;
    stop_page_silent(w);
    if (w.bar.timer) {
        g_source_remove(w.bar.timer);
        w.bar.timer = 0;
    }
}

void GtkShell::Impl::stop_page_silent(Win& w) {
    if (w.bar.page_silent) {
        g_source_remove(w.bar.page_silent);
        w.bar.page_silent = 0;
    }
}

// A page shown again that never says it drew would leave the window drawing its bar for good, over
// a view that the window does not look at: the island, grown to open, shows its folded bar and
// nothing else. The window takes the page's silence for its word and looks at the view itself: the
// bar gives way once the view paints, and stays, the log saying why, while it paints nothing.
gboolean GtkShell::Impl::on_page_silent(gpointer data) {
    auto& w = *static_cast<Win*>(data);
    w.bar.page_silent = 0;
    if (!w.bar.drawing || w.bar.page_drew || !gtk_widget_get_visible(GTK_WIDGET(w.view)))
        return G_SOURCE_REMOVE;
    append_log(
        fmt::format("shell: {}'s page has not said it drew {} ms after it was shown; the window looks at its "
                    "view itself",
                    w.spec.label, page_silent_ms));
    w.bar.page_drew = true;
    w.bar.page_drew_us = g_get_monotonic_time();
    w.bar.wait_logged = false;
    if (!give_way_to_page(w))
        schedule_bar_frame(w, BarMotion::lively);
    return G_SOURCE_REMOVE;
}

// Whether the page's view paints anything now. Shown again, the view paints nothing until the web
// process has sent its first frame, which comes well after the page's own animation frames on a
// busy machine (seconds with software GL): the window would show its cleared black there.
bool GtkShell::Impl::view_paints(Win& w) {
    auto* view = GTK_WIDGET(w.view);
    int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    if (width <= 0 || height <= 0)
        return false;
    w.bar.probing = true;
    cairo_surface_t* probe = view_pixels(view, width, height, 1);
    w.bar.probing = false;
    const unsigned char* data = cairo_image_surface_get_data(probe);
    int stride = cairo_image_surface_get_stride(probe);
    bool painted = false;
    for (int y = 0; y < height && !painted && data; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
        painted = std::any_of(row, row + width, [](std::uint32_t pixel) { return (pixel >> 24) != 0; });
    }
    cairo_surface_destroy(probe);
    return painted;
}

// Then the view may paint older frames of the page for a while: the last it painted before it was
// hidden, and those the page drew before the web process took up its frames again, the island
// larger or smaller than the window's bar has it since. The view paints the bar's shape once it
// paints the shape's top row from side to side (but for the rounded corners) and its middle column
// from top to bottom, and nothing a little beyond its sides and its bottom.
bool GtkShell::Impl::view_paints_bar_shape(Win& w) {
    auto* view = GTK_WIDGET(w.view);
    int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    Frame f = w.bar.shape.frame();
    if (f.width < 2 || f.height < 2)
        return view_paints(w);
    if (width <= 0 || height <= 0)
        return false;
    double inset = std::max(1.0, std::ceil(w.bar.shape.radius()));
    std::vector<Frame> lines{{f.x + inset, f.y, std::max(1.0, f.width - 2 * inset), 1},
                             {f.x + std::floor(f.width / 2), f.y, 1, f.height - 1}};
    const Frame beyond[] = {{f.x - shape_slack - 1, f.y, 1, 1},
                            {f.x + f.width + shape_slack, f.y, 1, 1},
                            {f.x + std::floor(f.width / 2), f.y + f.height + shape_slack, 1, 1}};
    w.bar.probing = true;
    cairo_surface_t* probe = view_pixels(view, width, height, 1);
    w.bar.probing = false;
    bool painted = draws(probe, 1, lines);
    for (const Frame& point : beyond)
        painted = painted && !draws(probe, 1, {point});
    cairo_surface_destroy(probe);
    return painted;
}

// While the bar lies over the page's view, the view paints inside the bar's shape alone (the bar
// covers it there): its older frames never show beside the bar. Looking at the view is left whole.
gboolean GtkShell::Impl::on_view_under_bar(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    if (!w.bar.drawing || !w.bar.taken || w.bar.probing)
        return FALSE;
    Frame f = w.bar.shape.frame();
    double r = std::ceil(w.bar.shape.radius());
    cairo_rectangle(cr, f.x + r, f.y, std::max(0.0, f.width - 2 * r), f.height);
    cairo_rectangle(cr, f.x, f.y, f.width, std::max(0.0, f.height - r));
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr);
    return FALSE;
}

// Once the page has drawn and its view paints it, the window's bar goes: the window's next paint is
// the page's alone, and the window's cut goes from the bar's shape to what the page draws. Until
// then the bar stays, so that the island never shows empty.
bool GtkShell::Impl::give_way_to_page(Win& w) {
    if (!w.bar.page_drew)
        return false;
    bool waited = g_get_monotonic_time() - w.bar.page_drew_us > view_wait_logged_us;
    if (w.bar.drawing && w.bar.taken && !waited && !view_paints_bar_shape(w)) {
        // Told once a hand-over: the view paints, an older frame of the page.
        if (!w.bar.other_logged && view_paints(w)) {
            w.bar.other_logged = true;
            append_log(
                fmt::format("shell: {}'s view paints another island than the bar's; the bar stays", w.spec.label));
        }
        return false;
    }
    if (w.bar.drawing && !view_paints(w)) {
        // Told once: a view that stays blank keeps the island hidden under its bar.
        if (waited && !w.bar.wait_logged) {
            w.bar.wait_logged = true;
            append_log(fmt::format("shell: {}'s page has drawn, its view has painted nothing for 2 s", w.spec.label));
        }
        return false;
    }
    if (w.bar.drawing && w.bar.taken && waited)
        append_log(fmt::format("shell: {}'s view has not painted the island where the bar is for 2 s; shown as it is",
                               w.spec.label));
    stop_bar(w);
    if (cut_needed(w))
        cut_to_drawn(w);
    gtk_widget_queue_draw(w.window);
    append_log(fmt::format("shell: {} shows its page again", w.spec.label));
    return true;
}

void GtkShell::Impl::follow_page_shape(Win& w, const DrawnArea& area) {
    if (!w.bar.drawing || !w.bar.taken || !w.bar.painter)
        return;
    CompactBar bar = w.bar.layout;
    bar.island = area.area;
    bar.radius = area.bottom_radius;
    bar.motion = ShapeMotion{};
    w.bar.shape.follow(bar, page_ms(w, g_get_monotonic_time()));
    place_bar_shape(w);
    repaint_bar(w);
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

gboolean GtkShell::Impl::on_bar_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    show_view(w, true);
    return on_drag_drop(GTK_WIDGET(w.view), context, x, y, time, data);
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
        w.bar.page_drew = false;
        w.bar.taken = false;
        Impl::stop_page_silent(w);
        // The page's last area, still waiting for its view to paint it, is the bar's now.
        Impl::settle_area_wait(w);
        if (!w.bar.drawing)
            w.bar.shape = BarShape{};
        else if (bar.motion.kind != ShapeMotion::Kind::jump)
            append_log(fmt::format("shell: {} moves its bar's shape itself", w.spec.label));
        w.bar.shape.follow(bar, page_ms(w, g_get_monotonic_time()));
        w.bar.layout = bar;
        w.bar.painter->set_bar(bar);
        w.bar.painter->set_pointer(w.bar.pointer_x, w.bar.pointer_y);
        Impl::place_bar_shape(w);
        w.bar.motion = BarMotion::lively;  // the next frame repaints what this bar changed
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
    // The page goes on from here, and the bar's shape with each frame the page draws from now on
    // (follow_page_shape): the island moves from the moment the page moves it, however late its
    // view paints it.
    w->bar.shape.stop();
    w->bar.taken = true;
    w->bar.other_logged = false;
    return {w->bar.painter->pet_pose(), w->bar.shape.size()};
}

void GtkShell::show_page(std::string_view label, unsigned turn) {
    m->on_main(label, [turn](Win& w) {
        if (turn < w.bar.turn)
            return;
        w.bar.turn = turn;
        w.bar.page_drew = false;
        // The bar stays over the page until the page has drawn (page_drew), or has not said so for
        // too long (on_page_silent), and its view paints the island where the bar is.
        show_view(w, true);
        Impl::stop_page_silent(w);
        if (w.bar.drawing)
            w.bar.page_silent = g_timeout_add(page_silent_ms, &Impl::on_page_silent, &w);
    });
}

void GtkShell::page_drew(std::string_view label, unsigned turn) {
    m->on_main(label, [turn](Win& w) {
        if (turn != w.bar.turn || !gtk_widget_get_visible(GTK_WIDGET(w.view))) {
            if (w.bar.drawing)
                append_log(fmt::format("shell: {}'s page drew for turn {}, the window is at turn {}{}: passed over",
                                       w.spec.label, turn, w.bar.turn,
                                       gtk_widget_get_visible(GTK_WIDGET(w.view)) ? "" : " with its page hidden"));
            return;
        }
        // The bar may have given way already, the page's word coming after the window looked at its
        // view itself (on_page_silent).
        if (!w.bar.drawing)
            return;
        Impl::stop_page_silent(w);
        if (!w.bar.page_drew) {
            w.bar.page_drew_us = g_get_monotonic_time();
            w.bar.wait_logged = false;
        }
        w.bar.page_drew = true;
        if (!Impl::give_way_to_page(w))
            Impl::schedule_bar_frame(w, BarMotion::lively);
    });
}

bool GtkShell::renew_page(std::string_view label, unsigned turn, std::uint64_t received, std::string carried) {
    auto* w = m->find(label);
    if (!w || !w->page_ready || !w->bar.drawing || w->bar.taken || turn != w->bar.turn ||
        gtk_widget_get_visible(GTK_WIDGET(w->view)) || received != w->dispatched)
        return false;
    w->carried = std::move(carried);
    // Events from now on wait for the new page; the old one ends once its word is answered.
    w->page_ready = false;
    append_log(fmt::format("web: the page of {} starts afresh in a new web process", w->spec.label));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Win*>(data);
            webkit_web_view_terminate_web_process(w->view);
            webkit_web_view_load_uri(w->view, (std::string(origin) + w->spec.page).c_str());
            return G_SOURCE_REMOVE;
        },
        w);
    return true;
}

std::string GtkShell::carried_over(std::string_view label) {
    auto* w = m->find(label);
    if (!w || w->carried.empty())
        return {};
    append_log(fmt::format("web: the page of {} goes on from the page before", w->spec.label));
    return std::exchange(w->carried, {});
}

bool GtkShell::draws_bar_now(std::string_view label) {
    auto* w = m->find(label);
    return w && w->bar.drawing;
}

bool GtkShell::bar_frame_due(std::string_view label) {
    auto* w = m->find(label);
    return w && w->bar.timer != 0;
}

bool GtkShell::page_shown(std::string_view label) {
    auto* w = m->find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->view));
}

}  // namespace pimu::platform::gtk
