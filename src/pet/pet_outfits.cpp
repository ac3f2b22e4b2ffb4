// The outfits with cairo. Each piece is drawn the way the pages' canvas draws it, call for call, so
// the two pictures agree to the anti-aliasing: the same paths, gradients, line widths, caps and joins,
// set in the same order (the context's state carries over between the strokes of one piece as it
// does on a canvas).
#include "pet/pet_outfits.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>
#include <utility>

namespace pimu::pet_paint {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double tau = 2 * pi;
constexpr double exponent = 2.7;  // the superellipsoid's: between an ellipsoid (2) and a box

// A NaN fails both comparisons and comes back unchanged, so callers that must survive one need
// their own test.
double clamp01(double v) {
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

// The overshooting ease the entrances use.
double ease_back(double t) {
    // With u = t - 1 the curve is 1 + 2.7u³ + 1.7u². It gives 1 - 2.7 + 1.7 = 0 at the start and 1
    // at the end, and peaks at about 1.10 near t = 0.58 before settling back.
    return 1 + 2.7 * std::pow(t - 1, 3) + 1.7 * std::pow(t - 1, 2);
}
// The progress is clamped before easing because the cubic runs away outside 0 to 1: at t = -1 it
// would give -13.8. The result is not clamped, so callers must accept values up to about 1.10.
double back(double p) {
    return ease_back(clamp01(p));
}

double lerp(double a, double b, double t) {
    return a + (b - a) * t;
}

struct Rgba {
    double r;
    double g;
    double b;
    double a = 1;
};

// Splits 0xRRGGBB into the 0 to 1 channels cairo takes, fully opaque. 0xFBBF24 becomes 251/255,
// 191/255 and 36/255, about 0.98, 0.75 and 0.14.
constexpr Rgba hex(unsigned v) {
    return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, 1};
}
// The colour channels run from 0 to 255 but the alpha is already 0 to 1, as in a CSS rgba().
constexpr Rgba rgba(int r, int g, int b, double a) {
    return {r / 255.0, g / 255.0, b / 255.0, a};
}

void set_colour(cairo_t* cr, Rgba c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

struct Stop {
    double at;
    Rgba colour;
};

// A gradient from (x0, y0) to (x1, y1) set as the source; colours without an offset are spread evenly.
void set_linear(cairo_t* cr, double x0, double y0, double x1, double y1, std::initializer_list<Stop> stops) {
    cairo_pattern_t* g = cairo_pattern_create_linear(x0, y0, x1, y1);
    for (const Stop& s : stops) {
        cairo_pattern_add_color_stop_rgba(g, s.at, s.colour.r, s.colour.g, s.colour.b, s.colour.a);
    }
    cairo_set_source(cr, g);
    // The context holds its own reference to the pattern after cairo_set_source(), so this gives
    // up only ours; without it a pattern would leak on each call.
    cairo_pattern_destroy(g);
}

// Both ends share x = 0, so the colour depends on y alone and any shape between y0 and y1 shows
// the full change. The heights are read in the coordinates in force at this call, so set it after
// the piece's translate and rotate.
void set_vertical(cairo_t* cr, double y0, double y1, Rgba top, Rgba bottom) {
    set_linear(cr, 0, y0, 0, y1, {{0, top}, {1, bottom}});
}

void line_width(cairo_t* cr, double w) {
    cairo_set_line_width(cr, w);
}

// A canvas quadraticCurveTo: the same curve as a cubic from the current point.
void quad_to(cairo_t* cr, double cx, double cy, double x, double y) {
    double x0 = 0;
    double y0 = 0;
    // The path needs a current point, since the curve starts there. Raising the degree puts the
    // cubic's controls two thirds of the way from each end to (cx, cy): from (0, 0) by (3, 3) to
    // (6, 0) they are (2, 2) and (4, 2).
    cairo_get_current_point(cr, &x0, &y0);
    cairo_curve_to(cr, x0 + 2.0 / 3 * (cx - x0), y0 + 2.0 / 3 * (cy - y0), x + 2.0 / 3 * (cx - x),
                   y + 2.0 / 3 * (cy - y), x, y);
}

// A whole ellipse as a new sub-path (a canvas ellipse without rotation, from angle 0).
void ellipse(cairo_t* cr, double x, double y, double rx, double ry) {
    // The path is not part of the state that save and restore cover, so the ellipse outlives the
    // restore while the scale does not. A later stroke therefore has an even width. Both radii
    // must be non-zero, or the scale cannot be inverted and the context goes into an error state.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, tau);
    cairo_restore(cr);
}

// Starts a fresh path, so the first line_to acts as a move_to. Pass close = false for an arc that
// will be stroked, or a straight chord would be drawn between its ends.
void poly(cairo_t* cr, const std::vector<Projected>& pts, bool close = true) {
    cairo_new_path(cr);
    for (const Projected& p : pts) {
        cairo_line_to(cr, p.x, p.y);
    }
    if (close) {
        cairo_close_path(cr);
    }
}

// A lit ball: a radial gradient from a highlight up and to the left.
void ball(cairo_t* cr, double x, double y, double r, Rgba light, Rgba dark) {
    // The small circle's centre lies about 0.53r from the ball's and its radius is 0.1r, so it
    // stays inside the outer circle. The gradient then covers the whole disc with no uncovered
    // wedge.
    cairo_pattern_t* g = cairo_pattern_create_radial(x - 0.35 * r, y - 0.4 * r, 0.1 * r, x, y, r);
    cairo_pattern_add_color_stop_rgba(g, 0, light.r, light.g, light.b, light.a);
    cairo_pattern_add_color_stop_rgba(g, 1, dark.r, dark.g, dark.b, dark.a);
    cairo_set_source(cr, g);
    cairo_pattern_destroy(g);
    cairo_new_path(cr);
    cairo_arc(cr, x, y, r, 0, tau);
    cairo_fill(cr);
}

// Returns the picture's top first, since y grows downwards. No points give (infinity, -infinity),
// which is no use as a gradient's ends, so callers pass at least one.
std::pair<double, double> y_range(const std::vector<Projected>& pts) {
    double lo = INFINITY;
    double hi = -INFINITY;
    for (const Projected& p : pts) {
        lo = std::min(lo, p.y);
        hi = std::max(hi, p.y);
    }
    return {lo, hi};
}

// Keeps the order of `idx`, which callers rely on for left-to-right arcs. The indices are not
// checked against the size of `pts`.
std::vector<Projected> pick(const std::vector<Projected>& pts, const std::vector<std::size_t>& idx) {
    std::vector<Projected> out;
    out.reserve(idx.size());
    for (std::size_t i : idx) {
        out.push_back(pts[i]);
    }
    return out;
}

std::vector<Projected> joined(std::vector<Projected> a, const std::vector<Projected>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs of consecutive indices (0..n-1, not wrapping) that pass `keep`.
template <typename Keep>
std::vector<std::vector<std::size_t>> runs(std::size_t n, Keep keep) {
    std::vector<std::vector<std::size_t>> out;
    // `open` tells whether the last run in `out` may still grow. If 0, 1, 4, 5 and 6 pass out of
    // seven, the result is {0, 1} and {4, 5, 6}. Runs at the two ends stay apart, which is why the
    // crown's rings repeat their first point at the end.
    bool open = false;
    for (std::size_t i = 0; i < n; i++) {
        if (!keep(i)) {
            open = false;
            continue;
        }
        if (!open) {
            out.emplace_back();
        }
        out.back().push_back(i);
        open = true;
    }
    return out;
}

// A band between two rings over the given indices, as one closed polygon.
std::vector<Projected> band_polygon(const std::vector<Projected>& lower, const std::vector<Projected>& upper,
                                    const std::vector<std::size_t>& idx) {
    // Goes along the lower ring and back along the upper one, so the outline does not cross
    // itself: indices 3, 4, 5 give L3 L4 L5 U5 U4 U3. Both rings must have been sampled with the
    // same count, so that one index means one angle on both.
    std::vector<Projected> out = pick(lower, idx);
    for (auto i = idx.rbegin(); i != idx.rend(); ++i) {
        out.push_back(upper[*i]);
    }
    return out;
}

// Adds the meridian at angle t of a head scaled by `scale`, from height `from` to `to` in steps of
// `step` (the steps add up as the page's do), broken where it turns away from the viewer.
void meridian(cairo_t* cr, const HeadGeometry& g, double t, double from, double to, double step, double scale) {
    bool open = false;
    // The 1e-9 lets the last step through when the summed steps land a hair above `to`. The
    // pumpkin's ribs, for instance, take 23 steps of 0.08 from -0.92 to 0.92.
    for (double e = from; e <= to + 1e-9; e += step) {
        // radius() drops to 0 from height 1 on, so the height is held at 0.999 here. The beanie's
        // last step, at 1.05, then ends on a small circle of radius about 0.12 at height 1.035
        // instead of running to a single point.
        const double r = HeadGeometry::radius(std::min(e, 0.999), scale);
        const Projected p = g.project(r * std::sin(t), std::min(e, scale), r * std::cos(t));
        if (p.d < 0) {
            open = false;
            continue;
        }
        if (open) {
            cairo_line_to(cr, p.x, p.y);
        } else {
            // Adds to the current path without starting a new one, so a caller can gather several
            // meridians and stroke them together. The move_to after a hidden stretch keeps a line
            // from being drawn across the gap.
            cairo_move_to(cr, p.x, p.y);
        }
        open = true;
    }
}

// Hats and ears grow in from a little smaller and drop in from above.
void hat_entrance(cairo_t* cr, const HeadGeometry& g, double presence) {
    // At presence 0 the piece sits one ry too high at 85% size; at 1 the transform is the
    // identity. In between the ease passes 1, so the hat dips up to about 0.1ry below its place
    // and comes back.
    const double b = back(presence);
    const double s = 0.85 + 0.15 * b;
    cairo_translate(cr, 0, -(1 - b) * g.ry);
    // The scale is made around a point 0.6ry above the head's centre by moving there, scaling and
    // moving back. Scaling around the centre itself would also pull the hat down over the face.
    cairo_translate(cr, 0, -0.6 * g.ry);
    cairo_scale(cr, s, s);
    cairo_translate(cr, 0, 0.6 * g.ry);
}

// --- the crown ------------------------------------------------------------------------------------

struct CrownTip {
    int k;
    Projected tip;
    Projected jewel;
};

// `bottom` and `top` have the same length, and the same index means the same angle in both. The
// band polygons and the sheen depend on that.
struct CrownParts {
    std::vector<Projected> bottom;
    std::vector<Projected> top;
    std::vector<CrownTip> tips;
};

CrownParts crown_parts(const HeadGeometry& g) {
    CrownParts c;
    // 121 points with the end closed make 120 steps of 3 degrees, with the first and last point
    // both at the back of the head. A run that reaches either end thus meets the other without
    // wrapping.
    c.bottom = g.ring(0.46, 1.06, 121, true);
    const double r_top = HeadGeometry::radius(0.66, 1.06);
    // Eight points around: 1 at each tip, 0 between.
    auto profile = [](double t) {
        // f runs from 0 to 8 around the head and fr is the place within one spike, so fr = 0.5
        // gives 1 and fr = 0 gives 0. fr stays in [0, 1), so the base of the power is not negative
        // and cannot yield NaN.
        const double f = ((t + pi) / tau) * 8;
        const double fr = f - std::floor(f);
        return std::pow(1 - 2 * std::abs(fr - 0.5), 1.6);
    };
    for (const Projected& b : c.bottom) {
        const double q = profile(b.t);
        const double r = r_top * (1 - 0.08 * q);
        Projected p = g.project(r * std::sin(b.t), 0.66 + 0.42 * q, r * std::cos(b.t));
        // project() leaves t at 0, so the angle is copied over from the lower ring.
        p.t = b.t;
        c.top.push_back(p);
    }
    for (int k = 0; k < 8; k++) {
        const double t = -pi + ((k + 0.5) * tau) / 8;
        // These are the profile's values at its peak, 1 - 0.08 for the radius and 0.66 + 0.42 =
        // 1.08 for the height. Change them together with the loop above, or the balls leave their
        // spikes.
        const double r = r_top * 0.92;
        const double rj = HeadGeometry::radius(0.56, 1.06);
        c.tips.push_back({k, g.project(r * std::sin(t), 1.08, r * std::cos(t)),
                          g.project(rj * std::sin(t), 0.56, rj * std::cos(t))});
    }
    return c;
}

constexpr Rgba crown_ball_light = hex(0xFFF6CC);
constexpr Rgba crown_ball_dark = hex(0xE0A21A);

void crown_rear(cairo_t* cr, const HeadGeometry& g) {
    const CrownParts c = crown_parts(g);
    // The gradient spans the whole crown, front included, as in crown_front(), so the shading of
    // both halves runs over the same heights.
    const auto [y0, y1] = y_range(joined(c.bottom, c.top));
    set_vertical(cr, y0, y1, hex(0xC98A12), hex(0x8A5A06));
    // The limit is a little above 0, so the rear half reaches slightly past the turn of the head
    // and underlaps the front half, which starts at 0.
    for (const auto& run : runs(c.bottom.size(), [&](std::size_t i) { return c.bottom[i].d < 0.02; })) {
        poly(cr, band_polygon(c.bottom, c.top, run));
        cairo_fill(cr);
    }
    if (g.tiny) {
        return;
    }
    for (const CrownTip& t : c.tips) {
        // The rear takes balls with negative depth and crown_jewels() the rest. With both parts
        // painted, each ball appears once, on the right side of the head.
        if (t.tip.d < 0) {
            ball(cr, t.tip.x, t.tip.y, 0.055 * g.r, crown_ball_light, crown_ball_dark);
        }
    }
}

// The sheen: alternating light and dark bands around the front of the crown.
void crown_sheen(cairo_t* cr, const CrownParts& c) {
    for (int want : {1, 3}) {
        cairo_new_path(cr);
        for (std::size_t i = 0; i + 1 < c.bottom.size(); i++) {
            if (c.bottom[i].d < 0 || c.bottom[i + 1].d < 0) {
                continue;
            }
            // Cuts the circle into 32 slices, four to a spike; remainder 1 is light, 3 is dark,
            // and 0 and 2 stay plain. At t = 0.2 the slice is floor(17.02) = 17, remainder 1, so
            // light. A segment belongs to the slice of its left point.
            const int band = static_cast<int>(std::floor(((c.bottom[i].t + pi) / tau) * 32)) % 4;
            if (band != want) {
                continue;
            }
            cairo_move_to(cr, c.bottom[i].x, c.bottom[i].y);
            cairo_line_to(cr, c.bottom[i + 1].x, c.bottom[i + 1].y);
            cairo_line_to(cr, c.top[i + 1].x, c.top[i + 1].y);
            cairo_line_to(cr, c.top[i].x, c.top[i].y);
            cairo_close_path(cr);
        }
        set_colour(cr, want == 1 ? rgba(255, 255, 255, 0.35) : rgba(120, 70, 0, 0.25));
        cairo_fill(cr);
    }
}

void crown_jewels(cairo_t* cr, const HeadGeometry& g, const CrownParts& c) {
    constexpr std::array<Rgba, 4> jewels{hex(0xEF4444), hex(0x3B82F6), hex(0x22C55E), hex(0xA855F7)};
    const double r = g.r;
    for (const CrownTip& t : c.tips) {
        if (t.tip.d >= 0) {
            ball(cr, t.tip.x, t.tip.y, 0.055 * r, crown_ball_light, crown_ball_dark);
        }
        // A jewel close to the head's edge would be a sliver, so it is left out. This also keeps
        // jx above zero, which ellipse() needs.
        if (t.jewel.d <= 0.12) {
            continue;
        }
        // The width shrinks with depth while the height stays, which makes the stone look set on a
        // curved surface: at depth 0.5 it is half as wide.
        const double jx = 0.075 * r * t.jewel.d;
        const double jy = 0.075 * r;
        set_colour(cr, jewels[t.k % 4]);
        cairo_new_path(cr);
        ellipse(cr, t.jewel.x, t.jewel.y, jx, jy);
        cairo_fill(cr);
        set_colour(cr, rgba(255, 255, 255, 0.85));
        ellipse(cr, t.jewel.x - 0.35 * jx, t.jewel.y - 0.35 * jy, 0.3 * jx, 0.3 * jy);
        cairo_fill(cr);
    }
}

void crown_front(cairo_t* cr, const HeadGeometry& g) {
    const CrownParts c = crown_parts(g);
    const std::size_t n = c.bottom.size();
    auto in_front = [&](std::size_t i) { return c.bottom[i].d >= 0; };
    // A faint shadow on the head just under the band.
    const std::vector<Projected> shadow_low = g.ring(0.38, 1.0, 121, true);
    // The shadow ring is sampled like the crown's bottom ring, 121 points closed, so the same runs
    // index both. It is painted first so that the band covers its upper edge.
    set_colour(cr, rgba(80, 50, 0, 0.12));
    for (const auto& run : runs(n, in_front)) {
        poly(cr, band_polygon(shadow_low, c.bottom, run));
        cairo_fill(cr);
    }
    const auto [y0, y1] = y_range(joined(c.bottom, c.top));
    for (const auto& run : runs(n, in_front)) {
        // One point more on each side, so the band meets the rear half without a seam.
        std::vector<std::size_t> idx;
        // The test for 0 matters because the index is unsigned and 0 - 1 would wrap to a huge
        // number. A run from 30 to 90 becomes 29 to 91, and the upper end is held at n - 1.
        for (std::size_t i = run.front() == 0 ? 0 : run.front() - 1; i <= std::min(n - 1, run.back() + 1); i++) {
            idx.push_back(i);
        }
        poly(cr, band_polygon(c.bottom, c.top, idx));
        set_linear(cr, 0, y0, 0, y1, {{0, hex(0xFFE58A)}, {0.5, hex(0xFBBF24)}, {1, hex(0xD08A0B)}});
        cairo_fill(cr);
    }
    crown_sheen(cr, c);
    if (!g.tiny) {
        crown_jewels(cr, g, c);
    }
}

// --- the beanie -----------------------------------------------------------------------------------

// The knit's ribs: meridians on the cap, broken where they turn away.
void beanie_ribs(cairo_t* cr, const HeadGeometry& g) {
    line_width(cr, std::max(0.6, 0.04 * g.r));
    set_colour(cr, rgba(20, 60, 150, 0.16));
    cairo_new_path(cr);
    for (int k = 0; k < 13; k++) {
        meridian(cr, g, -pi + (tau * k) / 13, 0.58, 1.05, 0.047, 1.035);
    }
    cairo_stroke(cr);
}

// The visible indices are found on the lower ring and used on both, so the two must keep equal
// sampling. The cuff's scale of 1.076 is wider than the cap's 1.035, so its edge stands out from
// the knit.
void beanie_cuff(cairo_t* cr, const HeadGeometry& g) {
    const double r = g.r;
    const std::vector<Projected> low = g.ring(0.42, 1.076);
    const std::vector<Projected> high = g.ring(0.58, 1.076);
    const std::vector<std::size_t> idx = g.front_indices(low);
    const auto [y0, y1] = y_range(joined(pick(high, idx), pick(low, idx)));
    poly(cr, band_polygon(low, high, idx));
    set_vertical(cr, y0, y1, hex(0x3C7BEA), hex(0x2257C4));
    cairo_fill(cr);
    set_colour(cr, rgba(20, 50, 140, 0.22));
    // Below a radius of about 14 the scaled width would fall under 0.5, so the floor keeps the
    // lines from fading out on small pets.
    line_width(cr, std::max(0.5, 0.035 * r));
    cairo_new_path(cr);
    const double r_low = HeadGeometry::radius(0.42, 1.076);
    const double r_high = HeadGeometry::radius(0.58, 1.076);
    for (int k = 0; k < 29; k++) {
        const double t = -pi + (tau * k) / 29;
        const Projected a = g.project(r_low * std::sin(t), 0.42, r_low * std::cos(t));
        const Projected b = g.project(r_high * std::sin(t), 0.58, r_high * std::cos(t));
        // A rib is dropped when either end comes within 0.05 of the turn, where ribs would crowd
        // together at the cuff's edge.
        if (a.d <= 0.05 || b.d <= 0.05) {
            continue;
        }
        cairo_move_to(cr, a.x, a.y);
        cairo_line_to(cr, b.x, b.y);
    }
    cairo_stroke(cr);
}

void beanie(cairo_t* cr, const HeadGeometry& g) {
    const double r = g.r;
    const double cap_top = g.project(0, 1.035, 0).y;
    const double cap_bottom = y_range(g.front_arc(g.ring(0.58, 1.035))).second;
    cairo_save(cr);
    cairo_new_path(cr);
    // The cap is the head's scaled outline seen through a clip of everything above the brim line.
    // cairo_clip() also clears the path, so outline() starts afresh without a cairo_new_path().
    g.cap_region(cr, 0.58, 1.035);
    cairo_clip(cr);
    set_vertical(cr, cap_top, cap_bottom, hex(0x7DB6FF), hex(0x2F6FE0));
    g.outline(cr, 1.035);
    cairo_fill(cr);
    if (!g.tiny) {
        beanie_ribs(cr, g);
    }
    // Restoring lifts the clip; the cuff reaches below the cap's edge and the pompom is drawn
    // after it, so both must come later.
    cairo_restore(cr);
    beanie_cuff(cr, g);
    // The pompom lags behind turns and hops.
    const Projected top = g.project(0, 1.04, 0);
    ball(cr, top.x + g.phys_dx * 0.22 * r, top.y - 0.12 * r + g.phys_dy * 0.15 * r, 0.24 * r, hex(0xFFFFFF),
         hex(0xD5D9E2));
}

// --- the Santa hat --------------------------------------------------------------------------------

void santa_trim(cairo_t* cr, const HeadGeometry& g, const std::vector<Projected>& arc) {
    const double r = g.r;
    const auto [y0, y1] = y_range(arc);
    // The stroke is 0.3r wide and spreads 0.15r to each side of the arc, hence the wider gradient
    // range.
    auto trim = [&] { set_vertical(cr, y0 - 0.15 * r, y1 + 0.15 * r, hex(0xFFFFFF), hex(0xDADDE4)); };
    trim();
    line_width(cr, 0.3 * r);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    poly(cr, arc, false);
    cairo_stroke(cr);
    if (g.tiny) {
        return;
    }
    trim();
    cairo_new_path(cr);
    for (std::size_t i = 0; i < arc.size(); i += 6) {
        // Moving to the circle's own starting point first prevents a line from the previous tuft.
        // The circles go the same way round and are filled as one path, so where they overlap they
        // merge.
        cairo_move_to(cr, arc[i].x + 0.17 * r, arc[i].y);
        cairo_arc(cr, arc[i].x, arc[i].y, 0.17 * r, 0, tau);
    }
    cairo_fill(cr);
}

void santa_hat(cairo_t* cr, const HeadGeometry& g) {
    const double r = g.r;
    const double rx = g.rx;
    const double ry = g.ry;
    // front_arc() runs from the leftmost to the rightmost point, so front() is the hat's left
    // corner and back() its right one.
    const std::vector<Projected> arc = g.front_arc(g.ring(0.52, 1.05));
    const Projected l = arc.front();
    const Projected rt = arc.back();
    const Projected top = g.project(0, 1, 0);
    const double peak_x = top.x - 0.05 * rx;
    const double peak_y = top.y - 0.5 * ry;
    // The tip hangs 0.95rx to the right of the crown of the head at rest, and a lag of 1 takes it
    // to 1.30rx. The third curve and the pompom use the same point, so they follow it.
    const double tip_x = top.x + rx * (0.95 + 0.35 * g.phys_dx);
    const double tip_y = top.y + ry * (0.05 + 0.2 * g.phys_dy);
    cairo_new_path(cr);
    cairo_move_to(cr, l.x, l.y);
    cairo_curve_to(cr, l.x + 0.05 * rx, l.y - 0.55 * ry, peak_x - 0.5 * rx, peak_y, peak_x, peak_y);
    cairo_curve_to(cr, peak_x + 0.5 * rx, peak_y, tip_x - 0.1 * rx, tip_y - 0.5 * ry, tip_x, tip_y);
    cairo_curve_to(cr, tip_x - 0.25 * rx, tip_y - 0.25 * ry, rt.x + 0.05 * rx, rt.y - 0.45 * ry, rt.x, rt.y);
    // The arc is walked backwards, from the right corner where the last curve ended to the left
    // one where the outline began.
    for (auto p = arc.rbegin(); p != arc.rend(); ++p) {
        cairo_line_to(cr, p->x, p->y);
    }
    cairo_close_path(cr);
    set_linear(cr, peak_x - 0.6 * rx, peak_y, tip_x, tip_y + 0.3 * ry,
               {{0, hex(0xFF6B6B)}, {0.55, hex(0xE53935)}, {1, hex(0xB71C1C)}});
    cairo_fill(cr);
    // Two folds.
    set_colour(cr, rgba(110, 0, 0, 0.28));
    line_width(cr, std::max(0.6, 0.045 * r));
    // The round cap stays set for santa_trim(), which sets its own line join but no cap; the
    // rounded ends of the fur trim come from here.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_new_path(cr);
    cairo_move_to(cr, peak_x + 0.2 * rx, peak_y + 0.12 * ry);
    quad_to(cr, peak_x + 0.15 * rx, peak_y + 0.4 * ry, peak_x - 0.05 * rx, l.y - 0.25 * ry);
    cairo_move_to(cr, peak_x + 0.55 * rx, peak_y + 0.22 * ry);
    quad_to(cr, peak_x + 0.5 * rx, peak_y + 0.45 * ry, peak_x + 0.35 * rx, rt.y - 0.28 * ry);
    cairo_stroke(cr);
    santa_trim(cr, g, arc);
    ball(cr, tip_x, tip_y, 0.22 * r, hex(0xFFFFFF), hex(0xDADDE4));
}

// --- the party hat --------------------------------------------------------------------------------

void party_spots(cairo_t* cr, const HeadGeometry& g, const std::vector<Projected>& arc, double tip_x, double tip_y) {
    constexpr std::array<std::pair<double, double>, 7> spots{
        {{0.18, 0.25}, {0.2, 0.72}, {0.38, 0.5}, {0.52, 0.28}, {0.58, 0.7}, {0.74, 0.45}, {0.35, 0.1}}};
    set_colour(cr, rgba(255, 255, 255, 0.9));
    for (const auto& [u, v] : spots) {
        // u is the way from the brim to the tip and v the place along the arc, rounded to the
        // nearest point. With 61 points, v = 0.72 gives floor(43.2 + 0.5) = 43.
        const Projected& b = arc[static_cast<std::size_t>(std::floor(v * static_cast<double>(arc.size() - 1) + 0.5))];
        const double x = b.x + (tip_x - b.x) * u;
        const double y = b.y + (tip_y - b.y) * u;
        cairo_new_path(cr);
        // Spots shrink with the cone: at u = 0.74 the radius is 0.05r × 0.667, about 0.033r.
        cairo_arc(cr, x, y, 0.05 * g.r * (1 - 0.45 * u), 0, tau);
        cairo_fill(cr);
    }
}

void party_hat(cairo_t* cr, const HeadGeometry& g) {
    const double r = g.r;
    std::vector<Projected> base;
    for (int i = 0; i < 120; i++) {
        // The base is its own circle, shifted 0.16 to the right, and not a ring of the head. Its
        // end is not repeated, since front_indices() wraps around.
        const double t = -pi + (tau * i) / 120;
        base.push_back(g.project(0.16 + 0.42 * std::sin(t), 0.88, 0.42 * std::cos(t)));
    }
    const std::vector<Projected> arc = g.front_arc(base);
    const Projected c = g.project(0.16, 0.88, 0);
    // At rest the hat leans 0.24 radians to the left, which puts the tip about 0.38ry left of the
    // base's centre and 1.55ry above it. The lag changes the angle, so the cone keeps its length.
    const double lean = -0.24 + 0.12 * g.phys_dx;
    const double tip_x = c.x + std::sin(lean) * 1.6 * g.ry;
    const double tip_y = c.y - std::cos(lean) * 1.6 * g.ry;
    const Projected l = arc.front();
    const Projected rt = arc.back();
    cairo_new_path(cr);
    cairo_move_to(cr, l.x, l.y);
    cairo_line_to(cr, tip_x, tip_y);
    cairo_line_to(cr, rt.x, rt.y);
    for (auto p = arc.rbegin(); p != arc.rend(); ++p) {
        cairo_line_to(cr, p->x, p->y);
    }
    cairo_close_path(cr);
    set_linear(cr, l.x, l.y, rt.x, rt.y, {{0, hex(0xFF9BD0)}, {0.5, hex(0xF15BAE)}, {1, hex(0xC2187A)}});
    cairo_fill(cr);
    if (!g.tiny) {
        party_spots(cr, g, arc, tip_x, tip_y);
    }
    set_colour(cr, hex(0xFFD84D));
    line_width(cr, 0.07 * r);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    poly(cr, arc, false);
    cairo_stroke(cr);
    ball(cr, tip_x, tip_y, 0.16 * r, hex(0xFFE27A), hex(0xF2B705));
}

// --- the witch hat --------------------------------------------------------------------------------

// The brim: a wavy ring that dips at the sides.
std::vector<Projected> witch_brim(const HeadGeometry& g) {
    std::vector<Projected> pts;
    for (int i = 0; i < 120; i++) {
        const double t = -pi + (tau * i) / 120;
        const double s = std::sin(t);
        // The height falls from 0.7 in front and behind to 0.6 at the sides, where sin² is 1. The
        // radius below varies by 3.5% around 1.42, three waves to a turn.
        const double e = 0.7 - 0.1 * s * s;
        const double r = 1.42 * (1 + 0.035 * std::sin(3 * t + 0.6));
        Projected p = g.project(r * s, e, r * std::cos(t));
        p.t = t;
        pts.push_back(p);
    }
    return pts;
}

void witch_rear(cairo_t* cr, const HeadGeometry& g) {
    const std::vector<Projected> brim = witch_brim(g);
    const auto [y0, y1] = y_range(brim);
    // Fills the whole brim, near side included; witch_front() later paints the near side again in
    // lighter colours.
    poly(cr, brim);
    set_vertical(cr, y0, y1, hex(0x2A0A4F), hex(0x3B0F6B));
    cairo_fill(cr);
}

struct Cone {
    Projected a;
    Projected b;
    double mid_x;
    double mid_y;
    double tip_x;
    double tip_y;
};

void cone_path(cairo_t* cr, const HeadGeometry& g, const Cone& c) {
    const double rx = g.rx;
    const double ry = g.ry;
    cairo_new_path(cr);
    cairo_move_to(cr, c.a.x, c.a.y);
    cairo_curve_to(cr, c.a.x + 0.25 * rx, c.a.y - 0.7 * ry, c.tip_x - 0.45 * rx, c.tip_y + 0.35 * ry, c.tip_x, c.tip_y);
    cairo_curve_to(cr, c.tip_x - 0.3 * rx, c.tip_y + 0.45 * ry, c.b.x - 0.1 * rx, c.b.y - 0.55 * ry, c.b.x, c.b.y);
    // The base bulges downwards, by half the control point's offset, so 0.07ry at its middle.
    quad_to(cr, c.mid_x, c.mid_y + 0.14 * ry, c.a.x, c.a.y);
    cairo_close_path(cr);
}

// The cone, its tip bent to the right, with an orange band and a square buckle.
void witch_cone(cairo_t* cr, const HeadGeometry& g) {
    const double rx = g.rx;
    const double ry = g.ry;
    Cone c{g.project(-0.62, 0.74, 0), g.project(0.62, 0.74, 0), 0, 0, 0, 0};
    c.mid_x = (c.a.x + c.b.x) / 2;
    c.mid_y = (c.a.y + c.b.y) / 2;
    c.tip_x = c.mid_x + rx * (0.45 + 0.25 * g.phys_dx);
    c.tip_y = c.mid_y - 1.25 * ry;
    cone_path(cr, g, c);
    set_linear(cr, c.a.x, c.tip_y, c.b.x, c.b.y, {{0, hex(0x7C3AED)}, {0.5, hex(0x4C1D95)}, {1, hex(0x2E1065)}});
    cairo_fill(cr);
    cairo_save(cr);
    // The fill used up the path, so the same cone is built again as the clip for the band.
    cone_path(cr, g, c);
    cairo_clip(cr);
    set_colour(cr, hex(0xF97316));
    cairo_new_path(cr);
    // The band's shape runs one rx past both corners and one ry below them on purpose: the clip
    // trims it to the cone, and just its curved upper edge is seen.
    cairo_move_to(cr, c.a.x - rx, c.a.y - 0.22 * ry);
    quad_to(cr, c.mid_x, c.mid_y - 0.08 * ry, c.b.x + rx, c.b.y - 0.22 * ry);
    cairo_line_to(cr, c.b.x + rx, c.b.y + ry);
    cairo_line_to(cr, c.a.x - rx, c.a.y + ry);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_restore(cr);
    const double bx = c.mid_x + 0.06 * g.r * std::sin(g.yaw);
    const double by = c.mid_y - 0.06 * ry;
    const double s = 0.26 * g.r;
    set_colour(cr, hex(0xFCD34D));
    cairo_new_path(cr);
    cairo_rectangle(cr, bx - s / 2, by - s / 2, s, s);
    cairo_fill(cr);
    set_colour(cr, hex(0xC2410C));
    cairo_rectangle(cr, bx - s / 4, by - s / 4, s / 2, s / 2);
    cairo_fill(cr);
}

void witch_front(cairo_t* cr, const HeadGeometry& g) {
    const std::vector<Projected> arc = g.front_arc(witch_brim(g));
    const auto [y0, y1] = y_range(arc);
    // Closing the arc joins its ends with a chord, which bounds the fill. The light edge below is
    // stroked on the open arc so that the chord gets no line.
    poly(cr, arc);
    set_vertical(cr, y0, y1, hex(0x5B21B6), hex(0x3B0764));
    cairo_fill(cr);
    set_colour(cr, rgba(190, 150, 255, 0.35));
    line_width(cr, std::max(0.6, 0.04 * g.r));
    poly(cr, arc, false);
    cairo_stroke(cr);
    witch_cone(cr, g);
}

// --- glasses --------------------------------------------------------------------------------------

// A canvas roundRect with one radius on every corner, clockwise from the top left.
void round_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The corner radius must not exceed half the shorter side, or the arcs would overlap. Here it
    // is 0.2r against 0.23r, half the lens height.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 1.5 * pi);
    cairo_close_path(cr);
}

struct GlassesLook {
    bool round;
    double w;
    double h;
    Rgba frame;
};

void lens(cairo_t* cr, const HeadGeometry& g, const GlassesLook& look, const EyePlace& e) {
    const double r = g.r;
    const double w = look.w;
    const double h = look.h;
    cairo_save(cr);
    cairo_translate(cr, e.x, e.y);
    // The frame is stroked before the restore, so its line is squeezed along with the lens as the
    // head turns. ellipse() does the opposite and keeps an even line.
    cairo_scale(cr, e.kx, e.ky);
    cairo_new_path(cr);
    if (look.round) {
        cairo_arc(cr, 0, 0, w / 2, 0, tau);
    } else {
        round_rect(cr, -w / 2, -h / 2, w, h, 0.2 * r);
    }
    set_colour(cr, look.round ? rgba(190, 225, 255, 0.18) : rgba(17, 19, 23, 0.82));
    // Keeps the path for the frame's stroke, which follows the same outline.
    cairo_fill_preserve(cr);
    set_colour(cr, look.round ? look.frame : hex(0x0B0C0F));
    line_width(cr, std::max(0.6, (look.round ? 0.06 : 0.045) * r));
    cairo_stroke(cr);
    // The glint.
    set_colour(cr, rgba(255, 255, 255, 0.6));
    line_width(cr, std::max(0.5, 0.035 * r));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_new_path(cr);
    if (look.round) {
        cairo_arc(cr, 0, 0, w * 0.34, 1.1 * pi, 1.4 * pi);
    } else {
        cairo_move_to(cr, -0.22 * w, -0.12 * h);
        cairo_line_to(cr, -0.08 * w, -0.3 * h);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

void glasses(cairo_t* cr, const HeadGeometry& g, bool round) {
    const double r = g.r;
    // A hidden eye has no place, so there may be no lens, one or two. The order of the places is
    // kept, and the bridge below takes the first as the left lens.
    std::vector<EyePlace> lenses;
    for (const auto& e : g.eyes) {
        if (e) {
            lenses.push_back(*e);
        }
    }
    const GlassesLook look{round, (round ? 0.56 : 0.62) * r, (round ? 0.56 : 0.46) * r,
                           round ? hex(0x9A5A1A) : hex(0x111317)};
    // Temples run from each lens to the side of the head.
    set_colour(cr, look.frame);
    line_width(cr, std::max(0.6, 0.05 * r));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_new_path(cr);
    for (const EyePlace& e : lenses) {
        const Projected side = g.project(e.n * 0.98, 0.12, 0.05);
        if (side.d < -0.25) {
            continue;
        }
        cairo_move_to(cr, e.x + e.n * (look.w / 2) * e.kx, e.y - 0.1 * look.h);
        cairo_line_to(cr, side.x, side.y);
    }
    cairo_stroke(cr);
    // The bridge joins the inner edges, the right one of the first lens and the left one of the
    // second, so it needs both eyes in view.
    if (lenses.size() == 2) {
        const EyePlace& a = lenses[0];
        const EyePlace& b = lenses[1];
        set_colour(cr, round ? hex(0x8A4B12) : look.frame);
        line_width(cr, std::max(0.6, 0.06 * r));
        cairo_new_path(cr);
        const double ax = a.x + (look.w / 2) * a.kx;
        const double bx = b.x - (look.w / 2) * b.kx;
        cairo_move_to(cr, ax, a.y - 0.12 * look.h);
        quad_to(cr, (ax + bx) / 2, (a.y + b.y) / 2 - 0.35 * look.h, bx, b.y - 0.12 * look.h);
        cairo_stroke(cr);
    }
    // Lenses come last and cover the ends of the temples and the bridge.
    for (const EyePlace& e : lenses) {
        lens(cr, g, look, e);
    }
}

// --- the bow --------------------------------------------------------------------------------------

void bow(cairo_t* cr, const HeadGeometry& g, double presence) {
    const double r = g.r;
    const double rr = HeadGeometry::radius(0.86, 1.02);
    const Projected at = g.project(rr * std::sin(0.55), 0.86, rr * std::cos(0.55));
    if (at.d < -0.2) {
        return;
    }
    // At presence 0 the ease gives 0, and a scale of 0 would put the context into an error state
    // that stops later drawing too. The small floor avoids that.
    const double k = std::max(0.001, back(presence));
    cairo_save(cr);
    cairo_translate(cr, at.x, at.y);
    cairo_rotate(cr, 0.35 + 0.3 * g.yaw);
    // The width follows the cosine of the bow's own angle, 0.55 plus the yaw, but stops at 0.45,
    // so the bow is not squeezed to a line near the head's edge.
    cairo_scale(cr, std::max(0.45, std::cos(0.55 + g.yaw)) * k, k);
    set_vertical(cr, -0.25 * r, 0.25 * r, hex(0xFF8CC6), hex(0xDB2777));
    for (int n : {-1, 1}) {
        cairo_new_path(cr);
        cairo_move_to(cr, 0, 0);
        cairo_curve_to(cr, n * 0.2 * r, -0.34 * r, n * 0.5 * r, -0.26 * r, n * 0.44 * r, 0);
        cairo_curve_to(cr, n * 0.5 * r, 0.26 * r, n * 0.2 * r, 0.3 * r, 0, 0);
        cairo_fill(cr);
    }
    set_vertical(cr, -0.1 * r, 0.1 * r, hex(0xFFB3D9), hex(0xC2185B));
    cairo_new_path(cr);
    ellipse(cr, 0, 0, 0.1 * r, 0.12 * r);
    cairo_fill(cr);
    cairo_restore(cr);
}

// --- the scarf ------------------------------------------------------------------------------------

struct ScarfEnd {
    double ax;
    double ay;
    double bx;
    double by;
    double w;
};

// Leaves the path in the context for the caller, which needs it once to fill and once to clip. The
// lower edge is w / 1.1 wide, about 91% of the upper one.
void scarf_end_path(cairo_t* cr, const ScarfEnd& s) {
    cairo_new_path(cr);
    cairo_move_to(cr, s.ax - s.w / 2, s.ay);
    cairo_line_to(cr, s.ax + s.w / 2, s.ay);
    quad_to(cr, s.ax + s.w / 2, (s.ay + s.by) / 2, s.bx + s.w / 2.2, s.by);
    cairo_line_to(cr, s.bx - s.w / 2.2, s.by);
    quad_to(cr, s.ax - s.w / 2, (s.ay + s.by) / 2, s.ax - s.w / 2, s.ay);
    cairo_close_path(cr);
}

// The hanging end swings with the accessory lag.
void scarf_end(cairo_t* cr, const HeadGeometry& g) {
    const double r = g.r;
    const double rm = HeadGeometry::radius(-0.5, 1.05);
    const Projected a = g.project(rm * std::sin(-0.55), -0.5, rm * std::cos(-0.55));
    if (a.d <= 0) {
        return;
    }
    const double len = 0.78 * g.ry;
    const ScarfEnd s{a.x, a.y, a.x - 0.08 * r + 0.35 * r * g.phys_dx, a.y + len, 0.34 * r};
    scarf_end_path(cr, s);
    set_vertical(cr, s.ay, s.by, hex(0xEF4444), hex(0xB91C1C));
    cairo_fill(cr);
    cairo_save(cr);
    scarf_end_path(cr, s);
    cairo_clip(cr);
    set_colour(cr, rgba(255, 255, 255, 0.85));
    for (double f : {0.5, 0.7}) {
        cairo_new_path(cr);
        // The rectangle reaches at least half a width past both ends of the swinging piece; the
        // clip cuts the stripes to its slanted sides.
        cairo_rectangle(cr, std::min(s.ax, s.bx) - s.w, s.ay + len * f, std::abs(s.bx - s.ax) + 2 * s.w, 0.06 * r);
        cairo_fill(cr);
    }
    cairo_restore(cr);
    // The fringe.
    set_colour(cr, hex(0xDC2626));
    line_width(cr, std::max(0.5, 0.04 * r));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_new_path(cr);
    for (int i = 0; i < 4; i++) {
        // Puts the threads in the middle of four equal parts of the lower edge, at 1/8, 3/8, 5/8
        // and 7/8 of its width.
        const double x = s.bx - s.w / 2.2 + ((i + 0.5) * (s.w / 1.1)) / 4;
        cairo_move_to(cr, x, s.by);
        cairo_line_to(cr, x + 0.03 * r * g.phys_dx, s.by + 0.13 * r);
    }
    cairo_stroke(cr);
}

void scarf(cairo_t* cr, const HeadGeometry& g) {
    const std::vector<Projected> upper = g.ring(-0.34, 1.05);
    const std::vector<Projected> lower = g.ring(-0.66, 1.05);
    // The upper ring decides which indices are in view and the lower one follows, which holds
    // while both use the same sampling.
    const std::vector<std::size_t> idx = g.front_indices(upper);
    const auto [y0, y1] = y_range(joined(pick(upper, idx), pick(lower, idx)));
    poly(cr, band_polygon(lower, upper, idx));
    set_vertical(cr, y0, y1, hex(0xF87171), hex(0xB91C1C));
    cairo_fill(cr);
    // White stripes across the wrap.
    const double ru = HeadGeometry::radius(-0.34, 1.05);
    const double rl = HeadGeometry::radius(-0.66, 1.05);
    set_colour(cr, rgba(255, 255, 255, 0.85));
    for (double t : {-1.2, -0.6, 0.0, 0.6, 1.2}) {
        const std::vector<Projected> q{
            g.project(ru * std::sin(t - 0.05), -0.34, ru * std::cos(t - 0.05)),
            g.project(ru * std::sin(t + 0.05), -0.34, ru * std::cos(t + 0.05)),
            g.project(rl * std::sin(t + 0.05), -0.66, rl * std::cos(t + 0.05)),
            g.project(rl * std::sin(t - 0.05), -0.66, rl * std::cos(t - 0.05)),
        };
        // A stripe with one corner behind the head is dropped whole, since its outline would
        // otherwise fold over at the edge.
        if (std::any_of(q.begin(), q.end(), [](const Projected& p) { return p.d <= 0; })) {
            continue;
        }
        poly(cr, q);
        cairo_fill(cr);
    }
    scarf_end(cr, g);
}

// --- the pumpkin ----------------------------------------------------------------------------------

// The ribs: a dark groove with a light edge beside it down each of five meridians.
void pumpkin_ribs(cairo_t* cr, const HeadGeometry& g) {
    const double r = g.r;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (double t : {-1.15, -0.55, 0.0, 0.55, 1.15}) {
        // The depth at the equator sets how strong the rib is, so ribs fade out towards the sides
        // instead of vanishing at once. Seen from the front, t = 1.15 has depth 0.41 × 0.955 =
        // 0.39 and the groove an alpha of about 0.086.
        const double w = clamp01(g.project(std::sin(t), 0, std::cos(t)).d);
        if (w <= 0.01) {
            continue;
        }
        struct Line {
            double shift;
            Rgba colour;
            double width;
        };
        for (const Line& line :
             {Line{0, rgba(150, 50, 0, 0.22 * w), 0.07 * r}, Line{0.07, rgba(255, 220, 170, 0.18 * w), 0.035 * r}}) {
            set_colour(cr, line.colour);
            line_width(cr, std::max(0.5, line.width));
            cairo_new_path(cr);
            meridian(cr, g, t + line.shift, -0.92, 0.92, 0.08, 1);
            cairo_stroke(cr);
        }
    }
}

void pumpkin_stem(cairo_t* cr, const HeadGeometry& g, const Projected& top) {
    const double r = g.r;
    cairo_save(cr);
    cairo_translate(cr, top.x, top.y);
    // The turn is around the top of the head, where the origin was just moved, so the stem's foot
    // stays put while its end sways.
    cairo_rotate(cr, 0.15 + 0.2 * g.phys_dx);
    set_linear(cr, -0.08 * r, 0, 0.08 * r, 0, {{0, hex(0x65A30D)}, {1, hex(0x3F6212)}});
    cairo_new_path(cr);
    cairo_move_to(cr, -0.08 * r, 0.04 * r);
    quad_to(cr, -0.09 * r, -0.2 * r, -0.02 * r, -0.32 * r);
    cairo_line_to(cr, 0.07 * r, -0.3 * r);
    quad_to(cr, 0.02 * r, -0.18 * r, 0.08 * r, 0.04 * r);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_restore(cr);
}

// A leaf with its vein.
void pumpkin_leaf(cairo_t* cr, const HeadGeometry& g, const Projected& top) {
    const double r = g.r;
    cairo_save(cr);
    cairo_translate(cr, top.x + 0.06 * r, top.y - 0.06 * r);
    cairo_rotate(cr, -0.45);
    set_linear(cr, 0, -0.1 * r, 0.4 * r, 0.1 * r, {{0, hex(0x84CC16)}, {1, hex(0x4D7C0F)}});
    cairo_new_path(cr);
    cairo_move_to(cr, 0, 0);
    quad_to(cr, 0.18 * r, -0.17 * r, 0.4 * r, 0);
    quad_to(cr, 0.18 * r, 0.14 * r, 0, 0);
    cairo_fill(cr);
    set_colour(cr, rgba(45, 80, 10, 0.6));
    line_width(cr, std::max(0.4, 0.02 * r));
    cairo_new_path(cr);
    cairo_move_to(cr, 0.02 * r, 0);
    cairo_line_to(cr, 0.34 * r, 0);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// The curly tendril beside the stem.
void pumpkin_tendril(cairo_t* cr, const HeadGeometry& g, const Projected& top) {
    const double r = g.r;
    set_colour(cr, hex(0x65A30D));
    line_width(cr, std::max(0.5, 0.028 * r));
    cairo_new_path(cr);
    const double x0 = top.x - 0.06 * r;
    const double y0 = top.y - 0.1 * r;
    cairo_move_to(cr, x0, y0);
    // One and a half turns in 38 points, the radius growing from 0.03r to about 0.26r. The
    // stroke's round ends come from pumpkin_ribs(), which runs under the same `tiny` test.
    for (double a = 0; a <= 3 * pi; a += 0.25) {
        const double rr = 0.03 * r + 0.025 * r * a;
        cairo_line_to(cr, x0 - 0.1 * r - rr * std::cos(a) + 0.1 * r, y0 - 0.05 * r - rr * std::sin(a));
    }
    cairo_stroke(cr);
}

void pumpkin(cairo_t* cr, const HeadGeometry& g) {
    if (!g.tiny) {
        pumpkin_ribs(cr, g);
    }
    const Projected top = g.project(0, 0.97, 0);
    pumpkin_stem(cr, g, top);
    pumpkin_leaf(cr, g, top);
    if (!g.tiny) {
        pumpkin_tendril(cr, g, top);
    }
}

// --- bunny ears -----------------------------------------------------------------------------------

void bunny_ears(cairo_t* cr, const HeadGeometry& g) {
    const double r = g.r;
    for (int n : {-1, 1}) {
        const Projected base = g.project(0.45 * n, 0.92, 0);
        cairo_save(cr);
        cairo_translate(cr, base.x, base.y);
        cairo_rotate(cr, n * 0.14 + 0.25 * g.phys_dx);
        // The ears narrow as the head turns sideways but keep at least 35% of their width. The
        // absolute value keeps them from being mirrored when the head faces away.
        cairo_scale(cr, std::max(0.35, std::abs(std::cos(g.yaw))), 1);
        set_colour(cr, hex(0xF9F0F0));
        cairo_new_path(cr);
        ellipse(cr, 0, -0.4 * r, 0.17 * r, 0.425 * r);
        cairo_fill_preserve(cr);
        set_colour(cr, rgba(120, 100, 100, 0.18));
        line_width(cr, std::max(0.5, 0.025 * r));
        cairo_stroke(cr);
        set_colour(cr, rgba(252, 165, 165, 0.7));
        // The stroke before this cleared the path, so the inner ear starts a new one without a
        // cairo_new_path().
        ellipse(cr, 0, -0.42 * r, 0.08 * r, 0.3 * r);
        cairo_fill(cr);
        cairo_restore(cr);
    }
}

// --- which piece goes where -----------------------------------------------------------------------

bool is_hat(std::string_view o) {
    // "bunnyEars" is left out because it has no front piece; has_piece() and paint_piece() name it
    // separately. A new hat must be added here, or it gets neither a piece nor the entrance.
    return o == "beanie" || o == "santaHat" || o == "partyHat" || o == "crown" || o == "witchHat";
}
bool is_face(std::string_view o) {
    return o == "sunglasses" || o == "roundGlasses" || o == "bow" || o == "scarf" || o == "pumpkin";
}

// Whether `outfit` has a piece in `part`: face pieces go behind the body when it faces away; the
// crown and the witch hat have both halves; ears stand behind; other hats sit in front.
bool has_piece(std::string_view outfit, const HeadGeometry& g, bool rear) {
    if (is_face(outfit)) {
        // True for exactly one of the two parts, so a face piece is painted once, before or after
        // the body.
        return rear == g.facing_away();
    }
    if (outfit == "crown" || outfit == "witchHat") {
        return true;
    }
    if (outfit == "bunnyEars") {
        return rear;
    }
    return is_hat(outfit) && !rear;
}

void paint_piece(cairo_t* cr, std::string_view outfit, const HeadGeometry& g, double presence, bool rear) {
    // The save and restore keep the entrance's transform and the widths, caps and joins a piece
    // leaves behind from reaching the next drawing. Glasses and scarf slide up into place, the bow
    // scales itself in, and the pumpkin has no movement of its own.
    cairo_save(cr);
    if (is_hat(outfit) || outfit == "bunnyEars") {
        hat_entrance(cr, g, presence);
    } else if (outfit == "sunglasses" || outfit == "roundGlasses") {
        cairo_translate(cr, 0, (1 - presence) * 0.25 * g.ry);
    } else if (outfit == "scarf") {
        cairo_translate(cr, 0, (1 - presence) * 0.3 * g.ry);
    }
    if (outfit == "crown") {
        rear ? crown_rear(cr, g) : crown_front(cr, g);
    } else if (outfit == "witchHat") {
        rear ? witch_rear(cr, g) : witch_front(cr, g);
    } else if (outfit == "beanie") {
        beanie(cr, g);
    } else if (outfit == "santaHat") {
        santa_hat(cr, g);
    } else if (outfit == "partyHat") {
        party_hat(cr, g);
    } else if (outfit == "sunglasses" || outfit == "roundGlasses") {
        glasses(cr, g, outfit == "roundGlasses");
    } else if (outfit == "bow") {
        bow(cr, g, presence);
    } else if (outfit == "scarf") {
        scarf(cr, g);
    } else if (outfit == "pumpkin") {
        pumpkin(cr, g);
    } else if (outfit == "bunnyEars") {
        bunny_ears(cr, g);
    }
    cairo_restore(cr);
}

// --- the season -----------------------------------------------------------------------------------

// Days since 1970-01-01 of a Gregorian date.
long days_from_civil(int y, int m, int d) {
    // Years are counted from March, which puts a leap day at the very end and makes the month
    // lengths fit one formula. 2000-03-01 gives era 5 and day 0 within it, so 5 × 146097 - 719468
    // = 11017.
    y -= m <= 2 ? 1 : 0;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Easter Sunday of a Gregorian year (the anonymous Gregorian computus), as {month 1-12, day}.
std::pair<int, int> easter_sunday(int year) {
    // For 2024, a = 10, h = 4, l = 5 and m = 0, so the sum is 123; 123 / 31 = 3 and 123 % 31 + 1 =
    // 31, which is 31 March.
    const int a = year % 19;
    const int b = year / 100;
    const int c = year % 100;
    const int d = b / 4;
    const int e = b % 4;
    const int f = (b + 8) / 25;
    const int g = (b - f + 1) / 3;
    const int h = (19 * a + b - d - g + 15) % 30;
    const int i = c / 4;
    const int k = c % 4;
    const int l = (32 + 2 * e + 2 * i - h - k) % 7;
    const int m = (a + 11 * h + 22 * l) / 451;
    return {(h + l - 7 * m + 114) / 31, ((h + l - 7 * m + 114) % 31) + 1};
}

constexpr std::array<std::string_view, 2> special_outfits{"auto", "none"};

}  // namespace

EyePlaces eye_places(double r, double yaw, double pitch, double roll, double morph, bool rigid) {
    const double rx = 1.14 * r;
    const double ry = 0.88 * r;
    EyePlaces places;
    for (int side = 0; side < 2; side++) {
        const int n = side == 0 ? -1 : 1;
        const double h = 0.37 * n + yaw;
        double f = -0.12 + pitch + (rigid ? 0 : roll);
        // Wraps the angle into -pi to pi after whole turns: a roll of one full turn gives 6.16,
        // which comes back to -0.12.
        f -= tau * std::floor((f + pi) / tau);
        // An eye on the far side or right at the edge gets no place, so its entry stays empty and
        // readers must test it.
        if (std::cos(h) * std::cos(f) <= 0.04) {
            continue;
        }
        // The foreshortening stops at 0.18, and a full morph takes it 70% of the way to 1. With
        // cos h = 0.6 and morph 0.5, kx is 0.6 + 0.4 × 0.35 = 0.74.
        places[side] = EyePlace{n,
                                h,
                                f,
                                std::sin(h) * std::cos(f) * rx,
                                -std::sin(f) * ry + 0.14 * ry * morph,
                                lerp(std::max(0.18, std::cos(h)), 1, 0.7 * morph),
                                lerp(std::max(0.18, std::cos(f)), 1, 0.7 * morph)};
    }
    return places;
}

// The sines and cosines are taken once here and project() reads those, so a new pose needs a new
// object. Roll is not a parameter; a caller that rolls the head has to turn the context.
HeadGeometry::HeadGeometry(double r, double yaw, double pitch, double phys_dx, double phys_dy)
    : r(r),
      rx(1.14 * r),
      ry(0.88 * r),
      yaw(yaw),
      pitch(pitch),
      phys_dx(phys_dx),
      phys_dy(phys_dy),
      tiny(r < 16),
      cos_yaw_(std::cos(yaw)),
      sin_yaw_(std::sin(yaw)),
      // The head is seen a little from above; pitch tips it further.
      cos_tip_(std::cos(-0.3 + 0.4 * pitch)),
      sin_tip_(std::sin(-0.3 + 0.4 * pitch)) {}

// Takes x to the right, y up and z out of the face, turns by yaw, then tips. There is no
// perspective. The y is negated for cairo, and d is positive towards the viewer. With yaw and
// pitch 0, the top (0, 1, 0) has d = 0.30, so it is in view.
Projected HeadGeometry::project(double x, double y, double z) const {
    const double x1 = x * cos_yaw_ + z * sin_yaw_;
    const double z1 = -x * sin_yaw_ + z * cos_yaw_;
    const double y1 = y * cos_tip_ + z1 * sin_tip_;
    const double d = -y * sin_tip_ + z1 * cos_tip_;
    return {x1 * rx, -y1 * ry, d, 0};
}

// The scale widens the ring but does not move its height, so rings of several scales at one height
// stack outwards. radius(0.58, 1.035) is 0.908 × 1.035, about 0.94. Heights at or beyond the poles
// give 0.
double HeadGeometry::radius(double e, double scale) {
    const double m = std::abs(e);
    return m >= 1 ? 0 : std::pow(1 - std::pow(m, exponent), 1 / exponent) * scale;
}

std::vector<Projected> HeadGeometry::ring(double e, double scale, int count, bool closed_end) const {
    const double rr = radius(e, scale);
    // With a closed end the last point falls at +pi, on top of the first; otherwise the ring stops
    // one step short and the reader has to wrap.
    const int n = closed_end ? count - 1 : count;
    std::vector<Projected> pts;
    pts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++) {
        const double t = -pi + (tau * i) / n;
        Projected p = project(rr * std::sin(t), e, rr * std::cos(t));
        p.t = t;
        pts.push_back(p);
    }
    return pts;
}

// Splits the ring at its leftmost and rightmost points and returns the half with the greater mean
// depth, from left to right. With eight points, left at 6 and right at 2, the halves are 6 7 0 1 2
// and 6 5 4 3 2. The ring must not be empty.
std::vector<std::size_t> HeadGeometry::front_indices(const std::vector<Projected>& pts) const {
    const std::size_t n = pts.size();
    std::size_t left = 0;
    std::size_t right = 0;
    for (std::size_t i = 1; i < n; i++) {
        if (pts[i].x < pts[left].x) {
            left = i;
        }
        if (pts[i].x > pts[right].x) {
            right = i;
        }
    }
    auto walk = [n](std::size_t from, std::size_t to) {
        std::vector<std::size_t> out{from};
        for (std::size_t i = from; i != to;) {
            i = (i + 1) % n;
            out.push_back(i);
        }
        return out;
    };
    auto mean_depth = [&](const std::vector<std::size_t>& idx) {
        double sum = 0;
        for (std::size_t i : idx) {
            sum += pts[i].d;
        }
        return sum / static_cast<double>(idx.size());
    };
    std::vector<std::size_t> a = walk(left, right);
    std::vector<std::size_t> b = walk(right, left);
    std::reverse(b.begin(), b.end());
    return mean_depth(a) >= mean_depth(b) ? a : b;
}

std::vector<Projected> HeadGeometry::front_arc(const std::vector<Projected>& pts) const {
    return pick(pts, front_indices(pts));
}

// Adds the region to the current path, so the caller clears it first. The sides at 2rx and the top
// at 3ry lie well beyond the outlines used with it, so only the arc cuts anything.
void HeadGeometry::cap_region(cairo_t* cr, double e, double scale) const {
    const std::vector<Projected> arc = front_arc(ring(e, scale));
    const Projected& first = arc.front();
    const Projected& last = arc.back();
    cairo_move_to(cr, first.x, first.y);
    for (const Projected& p : arc) {
        cairo_line_to(cr, p.x, p.y);
    }
    cairo_line_to(cr, 2 * rx, last.y);
    cairo_line_to(cr, 2 * rx, -3 * ry);
    cairo_line_to(cr, -2 * rx, -3 * ry);
    cairo_line_to(cr, -2 * rx, first.y);
    cairo_close_path(cr);
}

void HeadGeometry::outline(cairo_t* cr, double scale) const {
    const double a = rx * scale;
    const double b = ry * scale;
    // The power is taken of the absolute value and the sign put back, since a negative base with a
    // fractional exponent gives NaN. The exponent 2 / 2.7 makes the points satisfy the same curve
    // as radius().
    auto sign = [](double v) { return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0; };
    cairo_new_sub_path(cr);
    for (int i = 0; i < 96; i++) {
        const double t = (i / 96.0) * tau;
        const double c = std::cos(t);
        const double s = std::sin(t);
        cairo_line_to(cr, a * sign(c) * std::pow(std::abs(c), 2 / exponent),
                      b * sign(s) * std::pow(std::abs(s), 2 / exponent));
    }
    cairo_close_path(cr);
}

bool HeadGeometry::facing_away() const {
    return project(0, 0, 1).d < 0;
}

double outfit_visibility(double morph, double presence) {
    // The outfit fades out as morph goes from 0.3 to 0.5 and is fully in from presence 0.4. At
    // morph 0.4 and presence 0.2 it is 0.5 × 0.5 = 0.25.
    return (1 - clamp01((morph - 0.3) / 0.2)) * std::min(1.0, 2.5 * presence);
}

bool rolls_rigidly(std::string_view outfit, bool is_mini, double roll) {
    return !is_mini && outfit != "none" && roll != 0;
}

void paint_outfit_part(cairo_t* cr, std::string_view outfit, std::string_view part, const HeadGeometry& head,
                       const OutfitPose& pose) {
    const bool rear = part == "rear";
    // Written as a negated comparison so that a NaN visibility also paints nothing.
    if (!(pose.visibility >= 0.005) || !has_piece(outfit, head, rear)) {
        return;
    }
    // An outfit this close to opaque is painted directly, which spares the cost of a group.
    if (pose.visibility >= 0.999) {
        paint_piece(cr, outfit, head, pose.presence, rear);
        return;
    }
    // A fading outfit is painted apart and laid over the pet at once, so its overlapping pieces
    // fade as one.
    cairo_push_group(cr);
    paint_piece(cr, outfit, head, pose.presence, rear);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, pose.visibility);
}

std::string_view valid_outfit(std::string_view chosen) {
    // Returns the table's own view and not the caller's, whose text may be gone before the result
    // is used.
    for (std::string_view id : special_outfits) {
        if (chosen == id) {
            return id;
        }
    }
    for (std::string_view id : outfit_ids) {
        if (chosen == id) {
            return id;
        }
    }
    return "auto";
}

std::string_view season_outfit(int year, int month, int day) {
    if ((month == 12 && day == 31) || (month == 1 && day <= 2)) {
        return "partyHat";
    }
    if (month == 12 && day <= 26) {
        return "santaHat";
    }
    if (month == 10 || (month == 11 && day == 1)) {
        return "witchHat";
    }
    const auto [easter_month, easter_day] = easter_sunday(year);
    // Counting in days makes the window work across a month's end: for Easter on 31 March 2024 it
    // runs from 29 March to 1 April.
    const long from_easter = days_from_civil(year, month, day) - days_from_civil(year, easter_month, easter_day);
    if (from_easter >= -2 && from_easter <= 1) {
        return "bunnyEars";
    }
    if ((month == 6 && day >= 21) || month == 7 || month == 8) {
        return "sunglasses";
    }
    return "none";
}

std::string_view effective_outfit(std::string_view chosen, std::chrono::system_clock::time_point now) {
    const std::string_view valid = valid_outfit(chosen);
    if (valid != "auto") {
        return valid;
    }
    // The clock matters just for "auto". The date is the local one, so the season changes at the
    // user's midnight; tm_year counts from 1900 and tm_mon from 0, hence the additions.
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    return season_outfit(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace pimu::pet_paint
