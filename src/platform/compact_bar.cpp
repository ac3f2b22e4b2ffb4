/*
 * Moves a black shape's width, height and radius frame by frame to the sizes a bar asks for, and
 * shifts the bar's pets along with it. A call to follow() sets the three targets and picks a jump,
 * a timed curve or a spring; step() then advances each dimension until it lands and goes idle.
 * Both need times from one clock, since the curve measures its progress from the start follow()
 * recorded.
 */
#include "platform/compact_bar.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pimu::platform {

namespace {

// The interface's standard curve, cubic-bezier(0.45, 0, 0.2, 1), as the page computes it: the
// curve's parameter found by twelve halvings on x, then y read at it.
double standard_curve(double x) {
    if (x <= 0)
        return 0;
    if (x >= 1)
        return 1;
    // The curve's ends are fixed at 0 and 1, so only the inner control points are passed; x rises
    // steadily with u, which is what lets the halving work.
    auto at = [](double u, double p1, double p2) {
        return 3 * (1 - u) * (1 - u) * u * p1 + 3 * (1 - u) * u * u * p2 + u * u * u;
    };
    double lo = 0, hi = 1;
    for (int i = 0; i < 12; ++i) {
        double mid = (lo + hi) / 2;
        (at(mid, 0.45, 0.2) < x ? lo : hi) = mid;
    }
    return at((lo + hi) / 2, 0, 1);
}

}  // namespace

CompactBar shaped(const CompactBar& bar, const Frame& island, double radius) {
    CompactBar moved = bar;
    moved.island = island;
    moved.radius = radius;
    if (moved.pet)
        moved.pet->x += island.x - bar.island.x;
    // When the shape goes from x 260, width 200 to x 210, width 300, the pet moves by -50 and the
    // minis by +50.
    double right = island.x + island.width - (bar.island.x + bar.island.width);
    double middle = (island.height - bar.island.height) / 2;
    for (auto& m : moved.minis) {
        m.x += right;
        m.y += middle;
    }
    return moved;
}

void BarShape::Value::jump(double v) {
    value = target = v;
    velocity = 0;
    mode = Mode::idle;
}

void BarShape::Value::start(double to, const ShapeMotion& how, double now_ms) {
    target = to;
    if (how.kind == ShapeMotion::Kind::spring) {
        // A spring keeps the speed the shape has.
        omega = 2 * std::numbers::pi / how.period;
        zeta = how.damping;
        mode = Mode::spring;
    } else {
        from = value;
        start_ms = now_ms;
        duration_ms = how.duration_ms;
        velocity = 0;
        mode = Mode::curve;
    }
}

void BarShape::Value::step(double dt, double now_ms) {
    if (mode == Mode::spring) {
        if (!(dt > 0))
            return;
        // 240 steps a second, as the page's spring takes them.
        int n = std::max(1, static_cast<int>(std::ceil(dt * 240)));
        double h = dt / n;
        for (int i = 0; i < n; ++i) {
            // The position uses the speed just updated; the other order would feed energy into the
            // swing.
            double a = omega * omega * (target - value) - 2 * zeta * omega * velocity;
            velocity += a * h;
            value += velocity * h;
        }
        // Both must be small: a spring crossing its target is close to it but still fast.
        if (std::fabs(target - value) < 0.01 && std::fabs(velocity) < 0.05)
            jump(target);
    } else if (mode == Mode::curve) {
        // A duration of zero counts as finished, which also avoids the division.
        double t = duration_ms > 0 ? std::clamp((now_ms - start_ms) / duration_ms, 0.0, 1.0) : 1;
        value = from + (target - from) * standard_curve(t);
        if (t >= 1)
            jump(target);
    }
}

void BarShape::follow(const CompactBar& bar, double now_ms) {
    m_page_width = bar.page_width;
    m_top = bar.island.y;
    const double to[] = {bar.island.width, bar.island.height, bar.radius};
    Value* values[] = {&m_width, &m_height, &m_radius};
    // Targets are compared, not present values, so a shape still on its way to this bar counts as
    // the same.
    bool same = true;
    for (int i = 0; i < 3; ++i)
        same = same && std::fabs(values[i]->target - to[i]) < 0.01;
    // A shape stopped on its way lands too: it no longer goes where it went.
    if (!m_placed || (bar.motion.kind == ShapeMotion::Kind::jump && (!same || !moving()))) {
        for (int i = 0; i < 3; ++i)
            values[i]->jump(to[i]);
        m_placed = true;
        return;
    }
    if (bar.motion.kind == ShapeMotion::Kind::jump)
        return;
    for (int i = 0; i < 3; ++i)
        values[i]->start(to[i], bar.motion, now_ms);
}

void BarShape::step(double dt, double now_ms) {
    for (Value* v : {&m_width, &m_height, &m_radius})
        v->step(dt, now_ms);
}

void BarShape::stop() {
    // Target and speed stay, so size() still reports the speed a spring had.
    for (Value* v : {&m_width, &m_height, &m_radius})
        v->mode = Value::Mode::idle;
}

bool BarShape::moving() const {
    return m_width.mode != Value::Mode::idle || m_height.mode != Value::Mode::idle ||
           m_radius.mode != Value::Mode::idle;
}

// Whole points, centred in the page, as the page lays the shape out.
Frame BarShape::frame() const {
    // An overshooting spring can take the height below zero.
    double w = std::round(m_width.value), h = std::max(0.0, std::round(m_height.value));
    // Page width 720 and w 201 give 259.5, floored to 259.
    return {std::floor((m_page_width - w) / 2), m_top, w, h};
}

double BarShape::radius() const {
    return std::max(0.0, m_radius.value);
}

ShapeSize BarShape::size() const {
    return {m_width.value, m_height.value, m_radius.value, m_width.velocity, m_height.velocity, m_radius.velocity};
}

}  // namespace pimu::platform
