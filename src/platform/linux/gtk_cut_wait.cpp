// A new cut, taken once the view paints it. Without a compositor a floating window is cut to what
// its page reports it draws, and the web process sends the frame that goes with it to the view
// later, well after the page's animation frame on a busy machine. Cut at once, the window would
// take in pixels the view has not painted yet, black on the screen, and leave out some it has: a
// figure's window would show black where its new outline reaches, and the folding island would
// show the middle of its open frame, black, cut down to the bar (with GL, where a view shows
// only the page's newest frame; a page painted directly keeps the pixels of its older frames, and
// only the cut takes them away). So the window keeps its cut until its view paints a frame that
// draws every point of a figure's reported outline, or, for the island, paints nothing beyond a
// smaller area where it shrank; of several reported meanwhile, the newest so painted is taken and
// those before it are dropped. The view is looked at only when it paints, and only at the points
// the cuts waiting need. A cut the view never paints is taken all the same after a few of its
// frames, or after a while without any (logged once), so that the page never stays away.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

namespace pimu::platform::gtk {

namespace {

// Frames the view may paint without any outline waiting before the newest is cut to as reported.
// Repaints of the same frame count too (the X server exposes what the cut grows by).
constexpr int outline_paint_frames = 3;

// At most so many cuts wait; an older one is dropped (its frame is long gone).
constexpr std::size_t cuts_kept = 8;

// How far the view's island may reach beyond a smaller area and still be taken for it: a frame or
// two of the spring's last settling.
constexpr double area_slack = 3;

// A point is drawn where the view's pixel at its centre is at least half opaque, as the pet's page
// counts it in the outline it reports.
constexpr std::uint32_t drawn_alpha = 128;

int whole(double v) {
    return static_cast<int>(std::lround(v));
}

}  // namespace

// The view's pixels, `scale` pixels a point, as a fresh picture. The whole view is drawn: a
// composited view drawn clipped to a part of itself, or moved, left out parts of the figure that it
// painted there.
cairo_surface_t* view_pixels(GtkWidget* view, int width, int height, int scale) {
    cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(pixels, scale, scale);
    cairo_t* cr = cairo_create(pixels);
    gtk_widget_draw(view, cr);
    cairo_destroy(cr);
    cairo_surface_flush(pixels);
    return pixels;
}

// Whether the picture of the view draws every point of the outline, looked at along its rows alone.
bool draws(cairo_surface_t* pixels, int scale, const std::vector<Frame>& outline) {
    const unsigned char* data = cairo_image_surface_get_data(pixels);
    if (!data)
        return false;
    const int stride = cairo_image_surface_get_stride(pixels);
    const int width = cairo_image_surface_get_width(pixels) / scale,
              height = cairo_image_surface_get_height(pixels) / scale;
    const int half = scale / 2;
    for (const auto& r : outline) {
        int left = whole(r.x), top = whole(r.y), right = left + whole(r.width), bottom = top + whole(r.height);
        if (left < 0 || top < 0 || right > width || bottom > height)
            return false;  // outside the view: never painted there
        for (int y = top; y < bottom; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y * scale + half) * stride);
            for (int x = left; x < right; ++x)
                if ((row[x * scale + half] >> 24) < drawn_alpha)
                    return false;
        }
    }
    return true;
}

namespace {

// The points just beyond `to` where it leaves out some of `from`: beside its top row where it is
// narrower, below its middle where it is lower. The island is centred, its top row flat.
std::vector<Frame> beyond(const Frame& from, const Frame& to) {
    std::vector<Frame> points;
    if (to.width < from.width - 2 * area_slack) {
        points.push_back({to.x - area_slack - 1, to.y, 1, 1});
        points.push_back({to.x + to.width + area_slack, to.y, 1, 1});
    }
    if (to.height < from.height - area_slack)
        points.push_back({to.x + std::floor(to.width / 2), to.y + to.height + area_slack, 1, 1});
    return points;
}

// Whether the picture of the view paints a cut waiting: every point of a figure's outline, or the
// island no larger than an area where it shrank from `cut`, the area the window is cut to (nothing
// just beyond it there).
bool paints(cairo_surface_t* pixels, int scale, const std::optional<DrawnArea>& cut, const WaitingCut& waiting) {
    if (const auto* rows = std::get_if<std::vector<Frame>>(&waiting))
        return draws(pixels, scale, *rows);
    const Frame& area = std::get<DrawnArea>(waiting).area;
    return !cut || std::ranges::none_of(beyond(cut->area, area),
                                        [&](const Frame& point) { return draws(pixels, scale, {point}); });
}

}  // namespace

// Waits for the view to paint `cut`: the wait's timer runs from the first one.
void GtkShell::Impl::wait_for_paint(Win& w, WaitingCut cut) {
    auto& wait = w.cut_wait;
    if (wait.cuts.empty())
        wait.since_us = g_get_monotonic_time();
    else if (wait.cuts.size() == cuts_kept)
        wait.cuts.pop_front();
    wait.cuts.push_back(std::move(cut));
    if (!wait.timer)
        wait.timer = g_timeout_add(std::max(1L, std::lround(w.impl->options.outline_paint_limit_s * 1000)),
                                   &Impl::on_cut_wait_over, &w);
}

bool GtkShell::Impl::hold_outline(Win& w, std::vector<Frame>& rows) {
    // An outline of nothing cuts nothing the view has not painted; a window not yet shown whole,
    // or not cut at all, has nothing to keep.
    if (rows.empty() || w.layered || !w.first_paint.seen || !gtk_widget_get_mapped(w.window) || !cut_needed(w))
        return false;
    if (!w.cut_wait.cuts.empty() && std::holds_alternative<DrawnArea>(w.cut_wait.cuts.back()))
        return false;
    wait_for_paint(w, std::move(rows));
    return true;
}

bool GtkShell::Impl::hold_area(Win& w, const DrawnArea& area) {
    // Only the view painted with GL shows the page's newest frame alone. Painted directly, it keeps
    // the pixels of the larger island beyond the smaller one, which only the cut takes away. While
    // the window draws its bar, the cut is the bar's.
    if (w.layered || w.impl->paints_directly || !cut_needed(w) || !gtk_widget_get_mapped(w.window) ||
        !gtk_widget_get_visible(GTK_WIDGET(w.view)) || w.bar.drawing || !w.spec.drawn_area)
        return false;
    // Larger on every side, it leaves out nothing the view paints now (the page reports growth
    // once it is drawn).
    auto& cuts = w.cut_wait.cuts;
    if (cuts.empty() ? beyond(w.spec.drawn_area->area, area.area).empty()
                     : !std::holds_alternative<DrawnArea>(cuts.back()))
        return false;
    wait_for_paint(w, area);
    // The view may have painted it already: looked at once now, the frame's word having come late.
    take_painted_cut(w, false);
    return true;
}

void GtkShell::Impl::take_outline(Win& w, std::vector<Frame> rows) {
    // An outline of nothing is a drawn area of nothing, not the whole window.
    w.spec.drawn_area = rows.empty() ? std::optional(DrawnArea{}) : std::nullopt;
    w.outline = std::move(rows);
    fit_to_drawn(w);
    if (floats_over_desktop(w.spec))
        cut_to_drawn(w);
}

void GtkShell::Impl::take_area(Win& w, const DrawnArea& area) {
    w.spec.drawn_area = area;
    w.outline.clear();
    follow_page_shape(w, area);
    fit_to_drawn(w);
    if (floats_over_desktop(w.spec))
        cut_to_drawn(w);
}

void GtkShell::Impl::take_cut(Win& w, WaitingCut cut) {
    if (auto* rows = std::get_if<std::vector<Frame>>(&cut))
        take_outline(w, std::move(*rows));
    else
        take_area(w, std::get<DrawnArea>(cut));
}

void GtkShell::Impl::take_newest_cut(Win& w) {
    auto& wait = w.cut_wait;
    if (wait.cuts.empty())
        return;
    WaitingCut newest = std::move(wait.cuts.back());
    drop_cut_wait(w);
    take_cut(w, std::move(newest));
}

void GtkShell::Impl::settle_area_wait(Win& w) {
    auto& wait = w.cut_wait;
    if (!wait.cuts.empty())
        if (const auto* area = std::get_if<DrawnArea>(&wait.cuts.back()))
            w.spec.drawn_area = *area;
    drop_cut_wait(w);
}

void GtkShell::Impl::drop_cut_wait(Win& w) {
    auto& wait = w.cut_wait;
    wait.cuts.clear();
    wait.frames = 0;
    if (wait.timer) {
        g_source_remove(wait.timer);
        wait.timer = 0;
    }
}

// Takes the newest cut waiting that the view paints now, dropping those before it; `frame`: the
// view has just painted a frame, which counts towards the cuts it never paints.
void GtkShell::Impl::take_painted_cut(Win& w, bool frame) {
    auto& wait = w.cut_wait;
    auto* view = GTK_WIDGET(w.view);
    const int scale = std::max(1, gtk_widget_get_scale_factor(view));
    const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    std::size_t newest = wait.cuts.size();
    if (width > 0 && height > 0) {
        // The view is drawn again into the picture; the draw this sets off is not looked at.
        wait.probing = true;
        cairo_surface_t* pixels = view_pixels(view, width, height, scale);
        wait.probing = false;
        for (std::size_t i = wait.cuts.size(); i-- > 0;)
            if (paints(pixels, scale, w.spec.drawn_area, wait.cuts[i])) {
                newest = i;
                break;
            }
        cairo_surface_destroy(pixels);
    }
    if (newest < wait.cuts.size()) {
        WaitingCut painted = std::move(wait.cuts[newest]);
        wait.cuts.erase(wait.cuts.begin(), wait.cuts.begin() + std::ptrdiff_t(newest) + 1);
        wait.frames = 0;
        wait.since_us = g_get_monotonic_time();
        if (wait.cuts.empty())
            drop_cut_wait(w);
        take_cut(w, std::move(painted));
    } else if (frame && ++wait.frames >= outline_paint_frames) {
        take_newest_cut(w);
    }
}

// Runs after the view has painted, before GDK puts the paint on the screen: a cut changed here
// reaches the X server just ahead of the pixels it goes with.
gboolean GtkShell::Impl::on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    auto& wait = w.cut_wait;
    if (wait.cuts.empty() || wait.probing)
        return FALSE;
    wait.last_frame_us = g_get_monotonic_time();
    if (!cut_needed(w))
        take_newest_cut(w);
    else
        take_painted_cut(w, true);
    return FALSE;
}

gboolean GtkShell::Impl::on_cut_wait_over(gpointer data) {
    auto& w = *static_cast<Win*>(data);
    auto& wait = w.cut_wait;
    wait.timer = 0;
    if (wait.cuts.empty())
        return G_SOURCE_REMOVE;
    const gint64 limit_us = std::lround(w.impl->options.outline_paint_limit_s * 1e6);
    const gint64 quiet_us = g_get_monotonic_time() - std::max(wait.since_us, wait.last_frame_us);
    if (quiet_us < limit_us) {
        // The view painted meanwhile: the wait runs from its last frame.
        wait.timer =
            g_timeout_add(std::max<guint>(1, guint((limit_us - quiet_us + 999) / 1000)), &Impl::on_cut_wait_over, &w);
        return G_SOURCE_REMOVE;
    }
    if (!wait.slow_logged) {
        wait.slow_logged = true;
        append_log(fmt::format(
            "shell: {}'s view has painted nothing for {} ms since its page reported a new "
            "{}; cut to it all the same",
            w.spec.label, quiet_us / 1000, std::holds_alternative<DrawnArea>(wait.cuts.back()) ? "area" : "outline"));
    }
    take_newest_cut(w);
    return G_SOURCE_REMOVE;
}

}  // namespace pimu::platform::gtk
