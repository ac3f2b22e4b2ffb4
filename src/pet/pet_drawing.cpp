/*
 * Paints the pet with cairo from the state held in a PetEngine. box_geometry turns the box's size
 * into the body's radius and centre, and the other painters measure from these. paint_pet draws
 * the body with its outfit, eyes and slot, then the badge and particles on top; paint_glow and
 * apply_dance are separate calls for the caller to place around it. The helpers share one cairo
 * context and leave their colour, line settings and transformation in it, so the painters wrap
 * them in save and restore. body_look gathers the values paint_body depends on and has to change
 * along with it.
 */
#include "pet/pet_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "pet/pet_outfits.hpp"

namespace pimu::pet_paint {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double tau = 2 * pi;
// The exponent that makes the blob a superellipse: |x/rx|^2.7 + |y/ry|^2.7 = 1, since 20/27 times
// 2.7 is 2 and cos² + sin² is 1. Being under 1 it pushes the diagonals outwards: at 45 degrees
// 0.707 becomes about 0.774.
constexpr double super = 20.0 / 27.0;

double clamp(double v, double lo = 0, double hi = 1) {
    return v < lo ? lo : v > hi ? hi : v;
}
double sign(double v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}
// Floor rounds down, so a negative value wraps as well: -0.22 gives 0.78. The badge's lagging dots
// need this near time 0.
double frac(double v) {
    return v - std::floor(v);
}

// A colour as the page writes it: each channel rounded to a byte.
struct Colour {
    double r, g, b;
};
// Out-of-range channels are clamped first; 0.5 becomes 128/255, about 0.502.
Colour rgb(const Rgb& c) {
    auto byte = [](double v) { return std::round(clamp(v) * 255) / 255; };
    return {byte(c[0]), byte(c[1]), byte(c[2])};
}
constexpr Colour bytes(int r, int g, int b) {
    return {r / 255.0, g / 255.0, b / 255.0};
}

constexpr Colour white = bytes(255, 255, 255);
constexpr Colour black = bytes(0, 0, 0);
constexpr Colour eye_colour = bytes(26, 20, 18);
constexpr Colour mini_eye_colour = bytes(16, 19, 26);
constexpr Colour heart_colour = bytes(0xFF, 0x4D, 0x6D);
constexpr Colour star_colour = bytes(0xF7, 0xB3, 0x2B);
constexpr Colour sweat_colour = bytes(0x7C, 0xC7, 0xFF);
constexpr Colour z_colour = bytes(209, 219, 235);

void set_colour(cairo_t* cr, Colour c, double alpha = 1) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}
void stop(cairo_pattern_t* p, double at, Colour c, double alpha = 1) {
    cairo_pattern_add_color_stop_rgba(p, at, c.r, c.g, c.b, alpha);
}

// Fills the current path with a pattern, which the call gives up.
void fill_with(cairo_t* cr, cairo_pattern_t* p) {
    // The context takes its own reference to the pattern, so destroying ours after the fill frees
    // nothing still in use. A caller must not touch the pattern afterwards.
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
}

// Where the ray from the centre along (c, s) leaves a rounded rectangle.
std::array<double, 2> ray_to_rounded_rect(double c, double s, double a, double b, double r) {
    // A ray almost parallel to a side never reaches it; infinity lets the other side win the
    // minimum without a division by zero.
    const double tx = std::abs(c) > 1e-9 ? a / std::abs(c) : INFINITY;
    const double ty = std::abs(s) > 1e-9 ? b / std::abs(s) : INFINITY;
    double t = std::min(tx, ty);
    const double px = t * c;
    const double py = t * s;
    // The hit on the straight sides lies in a corner's square, so the ray really leaves through
    // the corner's arc. The larger root of the ray and circle equation is the way out. With a = b
    // = 1, r = 0.42 at 45 degrees, t drops from 1.414 to 0.82 + 0.42 = 1.24. The max keeps a
    // rounding error below zero out of the square root.
    if (std::abs(px) > a - r && std::abs(py) > b - r) {
        const double kx = sign(c) * (a - r);
        const double ky = sign(s) * (b - r);
        const double dc = c * kx + s * ky;
        const double disc = dc * dc - (kx * kx + ky * ky) + r * r;
        t = dc + std::sqrt(std::max(0.0, disc));
    }
    return {t * c, t * s};
}

// The blob's outline; with `morph` it turns into a rounded box. Kept as points so that it can be
// traced again for each fill, stroke and clip.
struct Body {
    std::vector<std::array<double, 2>> points;

    // Samples the outline every 5 degrees, and for each angle moves the blob's point towards the
    // box's point on the same ray by the share `morph`. At angle 0 and morph 0.5 the x is halfway
    // between 1.14 R and R, so 1.07 R. The centre is the origin, so callers translate first.
    Body(double R, double morph) {
        const double rx = 1.14 * R;
        const double ry = 0.88 * R;
        points.reserve(72);
        for (int i = 0; i < 72; i++) {
            const double th = (i / 72.0) * tau;
            const double c = std::cos(th);
            const double s = std::sin(th);
            // pow of a negative number with a fractional exponent is NaN, so the size is raised
            // alone and the quadrant's sign put back.
            double x = rx * sign(c) * std::pow(std::abs(c), super);
            double y = ry * sign(s) * std::pow(std::abs(s), super);
            if (morph >= 0.005) {
                const auto [bx, by] = ray_to_rounded_rect(c, s, R, 0.94 * R, 0.42 * R);
                x += (bx - x) * morph;
                y += (by - y) * morph;
            }
            points.push_back({x, y});
        }
    }

    // Filling, stroking and clipping each consume the path, so it has to be traced again before
    // each of them. The first line_to has no current point and acts as a move_to.
    void trace(cairo_t* cr) const {
        cairo_new_path(cr);
        for (const auto& [x, y] : points) {
            cairo_line_to(cr, x, y);
        }
        cairo_close_path(cr);
    }

    // A clip can only shrink within a save, so the caller saves before this and restores to get
    // the full surface back.
    void clip(cairo_t* cr) const {
        trace(cr);
        cairo_clip(cr);
    }
};

// A rectangle with corner radii top-left, top-right, bottom-right, bottom-left, as the canvas's
// roundRect shrinks them to fit.
void round_rect(cairo_t* cr, double x, double y, double w, double h, std::array<double, 4> r) {
    double scale = 1;
    const double sums[4][2] = {{r[0] + r[1], w}, {r[1] + r[2], h}, {r[2] + r[3], w}, {r[3] + r[0], h}};
    for (const auto& [sum, side] : sums) {
        if (sum > side && sum > 0) {
            scale = std::min(scale, side / sum);
        }
    }
    for (auto& v : r) {
        v *= scale;
    }
    cairo_new_sub_path(cr);
    cairo_move_to(cr, x + r[0], y);
    cairo_arc(cr, x + w - r[1], y + r[1], r[1], -pi / 2, 0);
    cairo_arc(cr, x + w - r[2], y + h - r[2], r[2], 0, pi / 2);
    cairo_arc(cr, x + r[3], y + h - r[3], r[3], pi / 2, pi);
    cairo_arc(cr, x + r[0], y + r[0], r[0], pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// Without a radius the ends are half circles: a 10 by 4 bar gets 2. A given radius is capped at
// half of either side, so asking for 3 there also gives 2.
void rounded_bar(cairo_t* cr, double x, double y, double w, double h, std::optional<double> radius = {}) {
    const double r = std::max(0.0, std::min({radius.value_or(std::min(w, h) / 2), w / 2, h / 2}));
    cairo_new_path(cr);
    round_rect(cr, x, y, w, h, {r, r, r, r});
}

// Two mirrored curves run between the lower tip at 0.38 t and the notch at -0.38 t; y grows
// downwards.
void heart_path(cairo_t* cr, double t) {
    cairo_new_path(cr);
    cairo_move_to(cr, 0, 0.38 * t);
    cairo_curve_to(cr, -1.05 * t, -0.15 * t, -0.5 * t, -0.95 * t, 0, -0.38 * t);
    cairo_curve_to(cr, 0.5 * t, -0.95 * t, 1.05 * t, -0.15 * t, 0, 0.38 * t);
    cairo_close_path(cr);
}

// Ten corners 36 degrees apart alternate between the two radii. The first is an outer one and,
// with no turn, points straight up.
void star_path(cairo_t* cr, double outer, double inner, double turn = 0) {
    cairo_new_path(cr);
    for (int i = 0; i < 10; i++) {
        const double a = turn - pi / 2 + (i * pi) / 5;
        const double r = i % 2 ? inner : outer;
        cairo_line_to(cr, std::cos(a) * r, std::sin(a) * r);
    }
    cairo_close_path(cr);
}

// The tip is at -h/2 and the half circle of radius 0.31 h around 0.18 h ends at 0.49 h, so the
// drop is about h high. The curves meet that half circle at its two ends, where x is ±w/2.
void drop_path(cairo_t* cr, double h) {
    const double w = 0.62 * h;
    cairo_new_path(cr);
    cairo_move_to(cr, 0, -h / 2);
    cairo_curve_to(cr, w * 0.35, -h * 0.15, w / 2, h * 0.05, w / 2, h * 0.18);
    cairo_arc(cr, 0, h * 0.18, w / 2, 0, pi);
    cairo_curve_to(cr, -w / 2, h * 0.05, -w * 0.35, -h * 0.15, 0, -h / 2);
    cairo_close_path(cr);
}

void disc(cairo_t* cr, double x, double y, double r, Colour c, double alpha = 1) {
    set_colour(cr, c, alpha);
    cairo_new_path(cr);
    cairo_arc(cr, x, y, std::max(0.0, r), 0, tau);
    cairo_fill(cr);
}

// Text centred on (x, y) as the canvas sets it with textAlign "center" and textBaseline "middle".
void centred_text(cairo_t* cr, const char* text, double px, bool heavy, double x, double y) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           heavy ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, px);
    // Unhinted outlines placed where the numbers say, as the page's canvas sets small text.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text, &ext);
    cairo_new_path(cr);
    // The advance, not the inked width, centres the text across. Down the page the font's ascent
    // and descent count: with 15 and 5 the baseline lies 5 below y, and the line reaches 10 to
    // either side of it.
    cairo_move_to(cr, x - ext.x_advance / 2, y + (font.ascent - font.descent) / 2);
    cairo_text_path(cr, text);
    cairo_fill(cr);
}

// --- the body --------------------------------------------------------------------------------------

void glass_shading(cairo_t* cr, const Body& body, double R, double rx, double ry, double s) {
    if (s <= 0) {
        return;
    }
    cairo_save(cr);
    body.clip(cr);
    // Paints a rectangle larger than the body and lets the clip cut it to shape; without the clip
    // the gradients would spill into the box.
    auto cover = [&](cairo_pattern_t* p) {
        cairo_new_path(cr);
        cairo_rectangle(cr, -2 * rx, -2 * ry, 4 * rx, 4 * ry);
        fill_with(cr, p);
    };
    auto* g = cairo_pattern_create_linear(0, -ry, 0, 0.1 * ry);
    stop(g, 0, white, 0.46 * s);
    stop(g, 0.5, white, 0.12 * s);
    stop(g, 1, white, 0);
    cover(g);

    g = cairo_pattern_create_linear(0, ry, 0, 0.3 * ry);
    stop(g, 0, black, 0.18 * s);
    stop(g, 1, black, 0);
    cover(g);

    g = cairo_pattern_create_radial(0.12 * rx, 1.05 * ry, 0, 0.12 * rx, 1.05 * ry, 0.95 * R);
    stop(g, 0, white, 0.3 * s);
    stop(g, 0.45, white, 0.08 * s);
    stop(g, 1, white, 0);
    cover(g);

    cairo_save(cr);
    cairo_translate(cr, -0.34 * rx, -0.58 * ry);
    cairo_rotate(cr, -0.38);
    // Stretches the round highlight of radius 0.26 R into an ellipse of about 0.49 R by 0.16 R.
    // The scale covers the gradient too, so it still fades to nothing exactly at the ellipse's
    // edge.
    cairo_scale(cr, 1.9, 0.62);
    g = cairo_pattern_create_radial(0, 0, 0, 0, 0, 0.26 * R);
    stop(g, 0, white, 0.78 * s);
    stop(g, 0.55, white, 0.22 * s);
    stop(g, 1, white, 0);
    cairo_new_path(cr);
    cairo_arc(cr, 0, 0, 0.26 * R, 0, tau);
    fill_with(cr, g);
    cairo_restore(cr);

    g = cairo_pattern_create_linear(-rx, -ry, rx, ry);
    stop(g, 0, white, 0.95 * s);
    stop(g, 0.32, white, 0.12 * s);
    stop(g, 0.68, white, 0.06 * s);
    stop(g, 1, white, 0.55 * s);
    // The stroke runs along the clip's own edge, so only its inner half shows: a line of 0.11 R
    // leaves about 0.055 R. The minimum of 0.9 takes over when R is under about 8.2, so that a
    // small pet keeps its rim.
    body.trace(cr);
    cairo_set_source(cr, g);
    cairo_set_line_width(cr, std::max(0.9, 0.11 * R));
    cairo_stroke(cr);
    cairo_pattern_destroy(g);
    body.trace(cr);
    set_colour(cr, white, 0.28 * s);
    cairo_set_line_width(cr, std::max(0.5, 0.035 * R));
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Runs from the upper right to the lower left. The caller owns the pattern and has to destroy it
// or pass it to fill_with.
cairo_pattern_t* body_gradient(double rx, double ry, Colour from, Colour to) {
    auto* g = cairo_pattern_create_linear(0.7 * rx, -0.85 * ry, -0.8 * rx, 0.9 * ry);
    stop(g, 0, from);
    stop(g, 1, to);
    return g;
}

// What paint_body_fill needs from the pet, with the fading by morph already worked out by
// paint_body. Without body_color the body is white glass.
struct Fill {
    std::optional<Rgb> body_color;
    double glass;
    double pumpkin;  // the alpha of the pumpkin colours (0 when they do not apply)
    double tint;
    Rgb color;
};

// The body's fill: solid colour or white glass, pumpkin colours, the state's tint, vignette and
// highlight.
void paint_body_fill(cairo_t* cr, const Body& body, const BoxGeometry& geo, const Fill& f) {
    const auto [R, rx, ry, cx, cy] = geo;
    if (f.body_color) {
        set_colour(cr, rgb(*f.body_color));
        body.trace(cr);
        cairo_fill(cr);
        glass_shading(cr, body, R, rx, ry, f.glass);
        // A solid colour takes only the glass and is then done: the state's tint, the vignette and
        // the highlight are for the white body, or for a pumpkin painted over the colour.
        if (!(f.pumpkin > 0)) {
            return;
        }
    } else {
        body.trace(cr);
        fill_with(cr, body_gradient(rx, ry, bytes(237, 237, 239), bytes(196, 197, 202)));
    }
    if (f.pumpkin > 0) {
        cairo_save(cr);
        body.clip(cr);
        auto* g = body_gradient(rx, ry, bytes(0xFF, 0xA9, 0x4D), bytes(0xE8, 0x59, 0x0C));
        // The context holds the gradient from here on, so our reference can go before the paint.
        // Painting through a clip, not filling, lets one alpha fade the whole layer.
        cairo_set_source(cr, g);
        cairo_pattern_destroy(g);
        cairo_paint_with_alpha(cr, f.pumpkin);
        cairo_restore(cr);
    }
    if (f.tint > 0.01) {
        const Colour c = rgb(f.color);
        // Strongest at the bottom and gone at the top, so the body's own colour stays visible
        // above.
        auto* g = cairo_pattern_create_linear(0, ry, 0, -ry);
        stop(g, 0, c, 0.72 * f.tint);
        stop(g, 1, c, 0);
        body.trace(cr);
        fill_with(cr, g);
    }
    // The dark begins at 0.15 R + 0.6 * 1.1 R = 0.81 R from the centre. At the blob's side, 1.14 R
    // out, it has reached an alpha of 0.15.
    auto* g = cairo_pattern_create_radial(0, 0, 0.15 * R, 0, 0, 1.25 * R);
    stop(g, 0, black, 0);
    stop(g, 0.6, black, 0);
    stop(g, 1, black, 0.2);
    body.trace(cr);
    fill_with(cr, g);
    g = cairo_pattern_create_radial(0.34 * rx, -0.46 * ry, 0, 0.34 * rx, -0.46 * ry, 0.42 * R);
    stop(g, 0, white, 0.55);
    stop(g, 1, white, 0);
    body.trace(cr);
    fill_with(cr, g);
    // On the white body the glass goes over tint and vignette; a solid colour had its glass above,
    // and a second layer would double it.
    if (!f.body_color) {
        glass_shading(cr, body, R, rx, ry, f.glass);
    }
}

// --- eyes --------------------------------------------------------------------------------------------

void pill(cairo_t* cr, double W, double H) {
    rounded_bar(cr, -W / 2, -H / 2, W, H);
    cairo_fill(cr);
}

// The round caps reach half the line's width past each end of the arc. Width and cap stay set in
// the context until the caller restores it.
void arc_stroke(cairo_t* cr, double cx, double cy, double r, double a0, double a1, double width) {
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, a0, a1);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
}

void happy_eye(cairo_t* cr, double W, double H) {
    // With y downwards, the angles from 1.12 pi to 1.88 pi pass over the top, so the eye arches
    // upwards. The "closed" eye uses the lower half and sags instead.
    arc_stroke(cr, 0, 0.18 * H, 0.82 * W, 1.12 * pi, 1.88 * pi, 0.5 * W);
}

// The line makes about 2.2 turns while its radius grows from 0.06 W to about 0.86 W. The sign of
// `n` sets the direction of the spin, so eyes of opposite sign turn against each other.
void spiral_eye(cairo_t* cr, int n, double W, double time) {
    cairo_new_path(cr);
    const double spin = 9 * n * time;
    // The same steps as the page's loop, so the same points.
    for (double a = 0; a <= 4.4 * pi + 1e-9; a += 0.2) {
        const double r = 0.06 * W + 0.058 * W * a;
        cairo_line_to(cr, std::cos(a + spin) * r, std::sin(a + spin) * r);
    }
    cairo_set_line_width(cr, 0.22 * W);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

// Draws one eye around the origin in the colour already set; heart and star replace that colour.
// It may also rotate the context, so each call needs its own save and restore. A name not listed
// here falls through to the plain pill at the end.
void paint_eye(cairo_t* cr, std::string_view shape, int n, double W, double H, double open, double time) {
    if (shape == "wide") {
        // Here and in the other eyes that follow `open`, the height never drops under 0.3 of the
        // width, so a blink ends in a thin bar and the eye does not vanish.
        return pill(cr, 1.16 * W, std::max(1.12 * H * open, 0.3 * 1.16 * W));
    }
    if (shape == "dot") {
        cairo_new_path(cr);
        cairo_arc(cr, 0, 0, 0.45 * W, 0, tau);
        return cairo_fill(cr);
    }
    if (shape == "line") {
        cairo_rotate(cr, -0.2 * n);
        return pill(cr, 1.56 * W, 0.42 * W);
    }
    if (shape == "flat") {
        return pill(cr, 1.44 * W, 0.4 * W);
    }
    if (shape == "happy") {
        return happy_eye(cr, W, H);
    }
    if (shape == "closed") {
        return arc_stroke(cr, 0, -0.08 * H, 0.78 * W, 0.15 * pi, 0.85 * pi, 0.36 * W);
    }
    if (shape == "spiral") {
        return spiral_eye(cr, n, W, time);
    }
    if (shape == "heart") {
        set_colour(cr, heart_colour);
        heart_path(cr, 1.2 * W);
        return cairo_fill(cr);
    }
    if (shape == "star") {
        set_colour(cr, star_colour);
        star_path(cr, 1.05 * W, 0.46 * W, 1.5 * n * time);
        return cairo_fill(cr);
    }
    // A half-open eye: a shape with a flat top and round bottom corners, then a wider bar across
    // the top as the drooping lid.
    if (shape == "tired") {
        const double top = -0.02 * H;
        const double h = 0.38 * H;
        const double r = std::min(W / 2, h);
        cairo_new_path(cr);
        round_rect(cr, -W / 2, top, W, h, {0, 0, r, r});
        cairo_fill(cr);
        return pill(cr, 1.24 * W, 0.22 * W);
    }
    if (shape == "wink") {
        // Only the eye with a negative `n` stays open; the other one gets the happy arc.
        if (n < 0) {
            return pill(cr, W, std::max(H * open, 0.3 * W));
        }
        return happy_eye(cr, W, H);
    }
    if (shape == "cup") {
        const double h = std::max(H * open, 0.3 * W);
        const double r = std::min(W / 2, h / 2);
        cairo_new_path(cr);
        round_rect(cr, -W / 2, -h / 2, W, h, {0, 0, r, r});
        return cairo_fill(cr);
    }
    // With W = 10 and H = 10.8 an `open` of 1 gives a height of 10.8, and 0.1 gives 1.08, which is
    // raised to 3.
    pill(cr, W, std::max(H * open, 0.3 * W));
}

void paint_eyes(cairo_t* cr, const PetEngine& pet, double R, bool rigid, double time) {
    const std::string_view shape = eye_shape(pet);
    const Colour colour = pet.is_mini ? mini_eye_colour : eye_colour;
    const double big = pet.is_mini ? 1.9 : 1;
    // A mini pet's eyes are 1.9 times as large against its body: 0.475 R wide where the full pet
    // has 0.25 R, before `es` scales them.
    const double W = 0.25 * R * pet.es * big;
    const double H = 0.27 * R * pet.es * big;
    for (const auto& e : eye_places(R, pet.yaw, pet.pitch, pet.roll, pet.morph, rigid)) {
        // An empty place means that this eye is not drawn.
        if (!e) {
            continue;
        }
        cairo_save(cr);
        cairo_translate(cr, e->x, e->y);
        cairo_scale(cr, e->kx, e->ky);
        set_colour(cr, colour);
        paint_eye(cr, shape, e->n, W, H, pet.open, time);
        cairo_restore(cr);
    }
}

void paint_blush(cairo_t* cr, const Body& body, const PetEngine& pet, const BoxGeometry& geo) {
    // The tint alone brings half its strength as blush, and both fade as the body turns into the
    // box: blush 0.2, tint 0.8 and morph 0.5 give 0.4 * 0.5 = 0.2, painted at alpha 0.1.
    const double u = std::max(pet.blush, pet.tint * 0.5) * (1 - pet.morph);
    if (!(u > 0.01)) {
        return;
    }
    cairo_save(cr);
    body.clip(cr);
    set_colour(cr, bytes(255, 120, 150), 0.5 * u);
    for (const int n : {-1, 1}) {
        cairo_save(cr);
        cairo_new_path(cr);
        cairo_translate(cr, n * 0.55 * geo.rx + 0.8 * geo.rx * std::sin(pet.yaw), 0.2 * geo.ry);
        cairo_scale(cr, 0.17 * geo.R, 0.1 * geo.R);
        cairo_arc(cr, 0, 0, 1, 0, tau);
        // Restoring here undoes the translation and scale for the next cheek but keeps the path,
        // which is not part of cairo's saved state, so the ellipse is still there to fill.
        cairo_restore(cr);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

void paint_slot(cairo_t* cr, const Body& body, double R, double morph, double slot_h) {
    cairo_save(cr);
    body.clip(cr);
    // Follows the top of Body's outline, which rises from 0.88 R as a blob to 0.94 R as a box. If
    // the factors there change, these have to change as well, or the slot leaves the edge.
    const double rim = -R * (0.88 + 0.06 * morph);
    const double top = rim + 0.08 * R * morph;
    const double width = 1.8 * R * morph;
    const double height = slot_h * R * morph;
    set_colour(cr, white, 0.55 * morph);
    cairo_set_line_width(cr, 1);
    cairo_new_path(cr);
    cairo_move_to(cr, -0.9 * R * morph, rim + 1);
    cairo_line_to(cr, 0.9 * R * morph, rim + 1);
    cairo_stroke(cr);
    // A slot lower than this would be a smear, so only the light line at the rim shows; the line
    // along the slot's lower edge waits until there is more than 4 of height.
    if (height > 0.8) {
        auto* g = cairo_pattern_create_linear(0, top, 0, top + height);
        stop(g, 0, bytes(7, 8, 10));
        stop(g, 1, bytes(16, 19, 26));
        rounded_bar(cr, -width / 2, top, width, height, std::min(height / 2, 0.2 * R));
        fill_with(cr, g);
        if (height > 4) {
            set_colour(cr, white, 0.28 * morph);
            cairo_new_path(cr);
            cairo_move_to(cr, -width / 2 + 2, top + height - 0.5);
            cairo_line_to(cr, width / 2 - 2, top + height - 0.5);
            cairo_stroke(cr);
        }
    }
    cairo_restore(cr);
}

// --- badge and particles -------------------------------------------------------------------------------

void paint_badge(cairo_t* cr, const PetEngine& pet, const BoxGeometry& geo, double time) {
    const double R = geo.R;
    const Badge& badge = *pet.badge;
    const Colour colour = rgb(badge.color);
    cairo_save(cr);
    // The offset is scaled with the body's stretch, so the badge keeps to the upper left as the
    // body squashes, but it does not tilt or roll with it.
    cairo_translate(cr, geo.cx - 0.72 * R * pet.sx, geo.cy - 0.72 * R * pet.sy);
    const double s = pet.badge_s * (pet.is_mini ? 1.25 : 1);
    cairo_scale(cr, s, s);
    if (badge.kind == "dots") {
        if (pet.is_mini) {
            disc(cr, 0, 0, 0.2 * R, black);
            // The disc swings between 0.165 R and 0.275 R, so the black one below it shows as a
            // ring only while the pulse is small.
            disc(cr, 0, 0, 0.22 * R * (1 + 0.25 * std::sin(tau * frac(2.4 * time))), colour);
        } else {
            set_colour(cr, colour);
            rounded_bar(cr, -0.36 * R, -0.18 * R, 0.72 * R, 0.36 * R);
            cairo_fill(cr);
            for (int i = 0; i < 3; i++) {
                // Each dot runs 0.22 of a cycle behind the one to its left, which makes a wave.
                // The max cuts off the lower half of the sine: a dot swells to 1.4 times its size
                // and then rests for half a cycle.
                const double g = frac(2.4 * time - 0.22 * i);
                disc(cr, (i - 1) * 0.18 * R, 0, 0.055 * R * (1 + 0.4 * std::max(0.0, std::sin(tau * g))), white);
            }
        }
    } else if (badge.kind == "bang" || badge.kind == "question") {
        disc(cr, 0, 0, 0.3 * R, black);
        disc(cr, 0, 0, 0.23 * R, colour);
        if (!pet.is_mini) {
            set_colour(cr, white);
            centred_text(cr, badge.kind == "bang" ? "!" : "?", 0.32 * R, true, 0, 0.02 * R);
        }
    } else {
        disc(cr, 0, 0, 0.2 * R, black);
        disc(cr, 0, 0, 0.135 * R, colour);
    }
    cairo_restore(cr);
}

void paint_particles(cairo_t* cr, const PetEngine& pet, const BoxGeometry& geo) {
    const double R = geo.R;
    for (const auto& p : pet.particles) {
        // A particle whose age is not yet above zero is still waiting for its start.
        if (!(p.age > 0)) {
            continue;
        }
        const double q = p.age / p.life;
        // Fades in over the first fifth of its life and out over the rest: at q = 0.1 and at q =
        // 0.6 the alpha is 0.5. Past the end of its life it turns negative and the particle is
        // skipped.
        const double alpha = q < 0.2 ? q / 0.2 : 1 - (q - 0.2) / 0.8;
        if (alpha <= 0) {
            continue;
        }
        const double a = clamp(alpha);
        const double f = R * p.size * (1 + 0.4 * q);
        cairo_save(cr);
        // Positions and speeds are in units of 1.3 R from the body's centre, so the flight scales
        // with the pet. The path is worked out from the age alone, and nothing is moved here.
        cairo_translate(cr, geo.cx + (p.x + p.vx * p.age) * 1.3 * R, geo.cy + (p.y + p.vy * p.age) * 1.3 * R);
        if (p.type == "heart") {
            cairo_rotate(cr, 0.3 * std::sin(6 * p.age));
            set_colour(cr, heart_colour, a);
            heart_path(cr, f);
            cairo_fill(cr);
        } else if (p.type == "star") {
            set_colour(cr, star_colour, a);
            star_path(cr, f, 0.45 * f, p.rotation + 2 * p.age);
            cairo_fill(cr);
        } else if (p.type == "spark") {
            set_colour(cr, white, a);
            star_path(cr, 0.8 * f, 0.18 * f, p.rotation + 2 * p.age);
            cairo_fill(cr);
        } else if (p.type == "sweat") {
            set_colour(cr, sweat_colour, a);
            drop_path(cr, 1.6 * f);
            cairo_fill(cr);
        } else if (p.type == "z") {
            // A 20-pixel letter scaled to the particle's size, as the page sets it.
            cairo_scale(cr, (1.9 * f) / 20, (1.9 * f) / 20);
            set_colour(cr, z_colour, a);
            centred_text(cr, "z", 20, true, 0, 0);
        }
        cairo_restore(cr);
    }
}

// The glow's colour per state; white for the others.
Colour glow_colour(std::string_view state) {
    static constexpr std::array<std::pair<std::string_view, Colour>, 7> table{{
        {"working", bytes(0x3B, 0x9E, 0xFF)},
        {"thinking", bytes(0xA7, 0x8B, 0xFA)},
        {"searching", bytes(0x63, 0x66, 0xF1)},
        {"approval", bytes(0xF5, 0xA5, 0x24)},
        {"error", bytes(0xF4, 0x50, 0x5E)},
        {"finished", bytes(0x34, 0xD3, 0x99)},
        {"ratelimit", bytes(0xF5, 0x9E, 0x0B)},
    }};
    for (const auto& [name, colour] : table) {
        if (name == state) {
            return colour;
        }
    }
    return white;
}

}  // namespace

// Only the width sets the body's size. The overhang acts as a strip set aside at the top, with the
// body centred in what is left: for 100 by 120 with an overhang of 20 and no offsets, R is 30, cx
// 50 and cy 60 + 10 + 1.8 = 71.8.
BoxGeometry box_geometry(const PetEngine& pet, double w, double h) {
    const double R = 0.3 * w;
    return {R, 1.14 * R, 0.88 * R, w / 2 + pet.ox * R, h / 2 + pet.particle_overhang / 2 + pet.oy * R + 0.06 * R};
}

// Later rules win over earlier ones: the override or the state's row, then dancing, then chewing,
// then the open slot. The result may point into the pet's override string, so it must not be kept
// once the pet changes.
std::string_view eye_shape(const PetEngine& pet) {
    std::string_view shape = pet.eye_override ? std::string_view(*pet.eye_override) : pet.row->eye;
    if (!pet.is_mini && pet.dancing_level > 0.15 && (pet.state == "idle" || pet.state == "finished")) {
        shape = "happy";
    }
    if (pet.morph > 0.5) {
        if (pet.chewing()) {
            shape = "happy";
        }
        // Testing the target as well as the present height puts the cup eyes on as soon as the
        // slot starts to open, and keeps them until it has nearly closed.
        if (pet.slot_h_target > 0.05 || pet.slot_h > 0.1) {
            shape = "cup";
        }
    }
    return shape;
}

// Changes the context's transformation and leaves it changed, so the caller saves before and
// restores after drawing the pet.
void apply_dance(cairo_t* cr, const PetEngine& pet, double w, double h) {
    if (!(pet.dancing_level > 0.001)) {
        return;
    }
    const double time = pet.seconds();
    const double beat = (112.0 / 60) * time;
    const double a = std::abs(std::sin(pi * beat));
    // Close to 1 only around the landing. On the beat a = 0 and b = 1, so at full level the body
    // is 1.045 wide and 0.94 high; half a beat later a = 1 and b = 0, and it hangs 0.2 R up
    // without any squash.
    const double b = std::pow(1 - a, 6);
    const double L = pet.dancing_level;
    const BoxGeometry geo = box_geometry(pet, w, h);
    const double px = geo.cx;
    const double py = geo.cy + 0.88 * geo.R;
    // Moves the origin to the body's lower edge, so that rotation and squash pivot on the ground
    // and not on the centre; the last translate moves it back.
    cairo_translate(cr, px, py);
    cairo_translate(cr, 0.08 * geo.R * L * std::sin(pi * beat), -0.2 * geo.R * L * a);
    cairo_rotate(cr, 0.1 * L * std::sin(pi * beat));
    cairo_scale(cr, 1 + 0.045 * b * L, 1 - 0.06 * b * L);
    cairo_translate(cr, -px, -py);
}

// Paints from back to front: the outfit's rear part, the fill, blush, eyes, slot, then the
// outfit's front part. All of it shares one transformation, so the outfit squashes and tilts with
// the body.
void paint_body(cairo_t* cr, const PetEngine& pet, double w, double h) {
    const BoxGeometry geo = box_geometry(pet, w, h);
    const double time = pet.seconds();
    const bool wearing = !pet.is_mini && pet.outfit != "none";
    const bool rigid = rolls_rigidly(pet.outfit, pet.is_mini, pet.roll);
    // Without an outfit the visibility is 0, so no head geometry is built and both outfit parts
    // are skipped.
    const OutfitPose pose{pet.outfit_presence, wearing ? outfit_visibility(pet.morph, pet.outfit_presence) : 0};
    std::optional<HeadGeometry> head;
    if (pose.visibility >= 0.005) {
        head.emplace(geo.R, pet.yaw, pet.pitch, pet.phys_dx, pet.phys_dy);
        head->eyes = eye_places(geo.R, pet.yaw, pet.pitch, pet.roll, pet.morph, true);
    }

    cairo_save(cr);
    // The roll turns the whole picture around the body's centre. It is set before tilt and scale,
    // so the squash still acts along the body's own axes; paint_eyes gets the same flag for
    // placing the eyes.
    if (rigid) {
        cairo_translate(cr, geo.cx, geo.cy);
        cairo_rotate(cr, pet.roll);
        cairo_translate(cr, -geo.cx, -geo.cy);
    }
    cairo_translate(cr, geo.cx, geo.cy);
    cairo_rotate(cr, pet.tilt);
    cairo_scale(cr, pet.sx, pet.sy);

    if (head) {
        paint_outfit_part(cr, pet.outfit, "rear", *head, pose);
    }
    const Body body(geo.R, pet.morph >= 0.005 ? pet.morph : 0);
    // Full strength is reached at a presence of 0.4; a presence of 0.2 gives 0.5. Turning into the
    // box fades it out again.
    const double pumpkin =
        !pet.is_mini && pet.outfit == "pumpkin" ? std::min(1.0, 2.5 * pet.outfit_presence) * (1 - pet.morph) : 0;
    paint_body_fill(cr, body, geo, {pet.body_color, pet.glass, pumpkin, pet.tint * (1 - pet.morph), pet.col});
    paint_blush(cr, body, pet, geo);
    paint_eyes(cr, pet, geo.R, rigid, time);
    if (pet.morph > 0.05) {
        paint_slot(cr, body, geo.R, pet.morph, pet.slot_h);
    }
    if (head) {
        paint_outfit_part(cr, pet.outfit, "front", *head, pose);
    }
    cairo_restore(cr);
}

// Runs after paint_body has restored the context, so badge and particles stay upright when the
// body rolls or tilts. The badge is gone once the morph reaches 0.25.
void paint_trimmings(cairo_t* cr, const PetEngine& pet, double w, double h) {
    const BoxGeometry geo = box_geometry(pet, w, h);
    if (pet.badge && pet.badge_s > 0.01 && pet.morph < 0.25) {
        paint_badge(cr, pet, geo, pet.seconds());
    }
    paint_particles(cr, pet, geo);
}

void paint_pet(cairo_t* cr, const PetEngine& pet, double w, double h) {
    paint_body(cr, pet, w, h);
    paint_trimmings(cr, pet, w, h);
}

// The eye's name stands in for the state, override and dance level it was chosen from. A value
// that paint_body newly reads has to be added here, or two different pictures would have equal
// looks. The badge and the particles are left out because paint_body does not draw them.
BodyLook body_look(const PetEngine& pet, double w, double h) {
    const std::string_view eye = eye_shape(pet);
    // Only these eyes turn with the clock.
    const double time = eye == "spiral" || eye == "star" ? pet.seconds() : 0;
    // An outfit's lag settles towards nothing on a spring that never quite gets there: under a
    // billionth of the body's size it moves no point of the drawing.
    auto lag = [](double v) { return std::abs(v) < 1e-9 ? 0.0 : v; };
    BodyLook look{.body_color = pet.body_color, .outfit = pet.outfit, .eye = std::string(eye), .mini = pet.is_mini};
    look.numbers = {w,
                    h,
                    pet.particle_overhang,
                    pet.ox,
                    pet.oy,
                    pet.roll,
                    pet.tilt,
                    pet.sx,
                    pet.sy,
                    pet.yaw,
                    pet.pitch,
                    lag(pet.phys_dx),
                    lag(pet.phys_dy),
                    pet.morph,
                    pet.outfit_presence,
                    pet.glass,
                    pet.tint,
                    pet.blush,
                    pet.es,
                    pet.open,
                    pet.slot_h,
                    pet.col[0],
                    pet.col[1],
                    pet.col[2],
                    time};
    return look;
}

void paint_glow(cairo_t* cr, std::string_view state, double cx, double cy, double size) {
    const double opacity = state == "dizzy" ? 0 : state == "idle" || state == "sleeping" ? 0.15 : 0.65;
    if (opacity <= 0) {
        return;
    }
    // A circle of diameter 2.2 size whose radial gradient (circle, farthest corner) fades to nothing
    // at 70 % of the way to the square's corner.
    const double half = 1.1 * size;
    // For a size of 100 the circle's radius is 110 and the gradient ends at 0.7 * 1.414 * 110,
    // about 108.9, so the glow has faded out just before the circle's edge.
    const Colour c = glow_colour(state);
    auto* g = cairo_pattern_create_radial(cx, cy, 0, cx, cy, 0.7 * std::numbers::sqrt2 * half);
    stop(g, 0, c, opacity);
    stop(g, 1, c, 0);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, half, 0, tau);
    fill_with(cr, g);
    cairo_restore(cr);
}

}  // namespace pimu::pet_paint
