// A figure's new outline, cut to once its view paints it. Without a compositor a figure's window is
// cut to the outline its page reports after each frame it draws, and the web process sends that
// frame to the view later, well after the page's animation frame on a busy machine. Cut at once,
// the window would take in pixels the view has not painted yet, black on the screen (and leave
// out some it has). So the window keeps its cut until its view paints a frame that draws every
// point of a reported outline; of several reported meanwhile, the newest so drawn is taken and
// those before it are dropped. The view is looked at only when it paints, and only along the
// rows of the outlines waiting. An outline the view never draws is cut to all the same after a few of
// its frames, or after a while without any (logged once), so that the figure never stays away.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/gtk_shell_impl.hpp"

namespace pimu::platform::gtk {

namespace {

// Frames the view may paint without any outline waiting before the newest is cut to as reported.
// Repaints of the same frame count too (the X server exposes what the cut grows by).
constexpr int outline_paint_frames = 3;

// At most so many outlines wait; an older one is dropped (its frame is long gone).
constexpr std::size_t outlines_kept = 8;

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

bool GtkShell::Impl::hold_outline(Win& w, std::vector<Frame>& rows) {
    // An outline of nothing cuts nothing the view has not painted; a window not yet shown whole,
    // or not cut at all, has nothing to keep.
    if (rows.empty() || w.layered || !w.first_paint.seen || !gtk_widget_get_mapped(w.window) || !cut_needed(w))
        return false;
    auto& wait = w.outline_wait;
    if (wait.outlines.empty())
        wait.since_us = g_get_monotonic_time();
    else if (wait.outlines.size() == outlines_kept)
        wait.outlines.pop_front();
    wait.outlines.push_back(std::move(rows));
    if (!wait.timer)
        wait.timer = g_timeout_add(std::max(1L, std::lround(w.impl->options.outline_paint_limit_s * 1000)),
                                   &Impl::on_outline_wait_over, &w);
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

void GtkShell::Impl::take_newest_outline(Win& w) {
    auto& wait = w.outline_wait;
    if (wait.outlines.empty())
        return;
    std::vector<Frame> newest = std::move(wait.outlines.back());
    drop_outline_wait(w);
    take_outline(w, std::move(newest));
}

void GtkShell::Impl::drop_outline_wait(Win& w) {
    auto& wait = w.outline_wait;
    wait.outlines.clear();
    wait.frames = 0;
    if (wait.timer) {
        g_source_remove(wait.timer);
        wait.timer = 0;
    }
}

// Runs after the view has painted, before GDK puts the paint on the screen: a cut changed here
// reaches the X server just ahead of the pixels it goes with.
gboolean GtkShell::Impl::on_view_drawn(GtkWidget* view, cairo_t*, gpointer data) {
    auto& w = *static_cast<Win*>(data);
    auto& wait = w.outline_wait;
    if (wait.outlines.empty() || wait.probing)
        return FALSE;
    wait.last_frame_us = g_get_monotonic_time();
    if (!cut_needed(w)) {
        take_newest_outline(w);
        return FALSE;
    }
    const int scale = std::max(1, gtk_widget_get_scale_factor(view));
    const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    std::size_t newest = wait.outlines.size();
    if (width > 0 && height > 0) {
        // The view is drawn again into the picture; the draw this sets off is not looked at.
        wait.probing = true;
        cairo_surface_t* pixels = view_pixels(view, width, height, scale);
        wait.probing = false;
        for (std::size_t i = wait.outlines.size(); i-- > 0;)
            if (draws(pixels, scale, wait.outlines[i])) {
                newest = i;
                break;
            }
        cairo_surface_destroy(pixels);
    }
    if (newest < wait.outlines.size()) {
        std::vector<Frame> painted = std::move(wait.outlines[newest]);
        wait.outlines.erase(wait.outlines.begin(), wait.outlines.begin() + std::ptrdiff_t(newest) + 1);
        wait.frames = 0;
        wait.since_us = wait.last_frame_us;
        if (wait.outlines.empty())
            drop_outline_wait(w);
        take_outline(w, std::move(painted));
    } else if (++wait.frames >= outline_paint_frames) {
        take_newest_outline(w);
    }
    return FALSE;
}

gboolean GtkShell::Impl::on_outline_wait_over(gpointer data) {
    auto& w = *static_cast<Win*>(data);
    auto& wait = w.outline_wait;
    wait.timer = 0;
    if (wait.outlines.empty())
        return G_SOURCE_REMOVE;
    const gint64 limit_us = std::lround(w.impl->options.outline_paint_limit_s * 1e6);
    const gint64 quiet_us = g_get_monotonic_time() - std::max(wait.since_us, wait.last_frame_us);
    if (quiet_us < limit_us) {
        // The view painted meanwhile: the wait runs from its last frame.
        wait.timer = g_timeout_add(std::max<guint>(1, guint((limit_us - quiet_us + 999) / 1000)),
                                   &Impl::on_outline_wait_over, &w);
        return G_SOURCE_REMOVE;
    }
    if (!wait.slow_logged) {
        wait.slow_logged = true;
        append_log(
            fmt::format("shell: {}'s view has painted nothing for {} ms since its page reported a new "
                        "outline; cut to it all the same",
                        w.spec.label, quiet_us / 1000));
    }
    take_newest_outline(w);
    return G_SOURCE_REMOVE;
}

}  // namespace pimu::platform::gtk
