/*
 * Keeps the desktop pet's window, its shared state and its saved spot in step. State changes are
 * made under the Desktop's mutex, which is released before apply_state() takes it again; that
 * turns the state through decide() into a pass-through setting and an open or closed gate for the
 * follower. The geometry helpers are pure and work in physical pixels, except the hit-circle ones,
 * which use points inside the window. Queries answer empty or a scale of 1 when there is no window
 * to ask.
 */
#include "pet/desktop.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/shared.hpp"
#include "pages/events.hpp"
#include "platform/shell.hpp"
#include "platform/window_shape.hpp"

namespace pimu::desktop {

namespace {

platform::Windows* windows_of(const App& app) {
    return app.shell().windows();
}

// The window steps run only in mode "poll" and only while the window exists.
platform::Windows* pet_window(const App& app) {
    // Null stands for a shell without windows as well as for a missing pet window, so callers need
    // one test. The mode is not looked at here; apply_state() checks it itself.
    auto* w = windows_of(app);
    return w && w->has_window(window_label) ? w : nullptr;
}

void emit_visible(const App& app, bool visible) {
    (void)events::emit_to(app.shell(), window_label, "desktop-visible", visible);
}

std::string_view space_of(const Desktop& d) {
    return d.mode == Mode::Layer ? "layer" : "screen";
}

// Changes "desktopPudlet" under the settings lock, then writes a copy of the whole record once the
// lock is released. The pages never see this value, so no "settings-changed" goes out.
template <class Change>
void change_pref(const App& app, Change change) {
    auto shared = app.state<Shared>();
    if (!shared)
        return;
    SettingsSnapshot copy;
    {
        auto live = shared->lock_settings();
        change(live->desktopPudlet);
        copy = live.snapshot();
    }
    // A failed write is only logged: the live setting keeps its new value.
    if (auto saved = settings::save_settings_file(copy.settings, copy.generation); !saved)
        append_log("could not save settings: " + saved.error());
}

}  // namespace

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::Poll:
            return "poll";
        case Mode::Window:
            return "window";
        case Mode::Layer:
            return "layer";
        case Mode::Off:
            break;
    }
    return "off";
}

// --- geometry ------------------------------------------------------------------------------------

std::optional<Display> display_for_point(const std::vector<Display>& list, double x, double y) {
    // The far edges are excluded, so a point on a shared edge belongs to one display: with two
    // 1920-wide displays side by side, x = 1920 is on the second.
    for (const auto& d : list)
        if (d.x <= x && x < d.x + d.width && d.y <= y && y < d.y + d.height)
            return d;
    if (list.size() == 1)
        return list.front();
    // A point in a gap goes to the display whose work area has the nearest centre. Squared
    // distances order the same as real ones, so no root is taken; an empty list leaves the result
    // empty.
    std::optional<Display> nearest;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& d : list) {
        double dx = d.work_x + d.work_width / 2 - x, dy = d.work_y + d.work_height / 2 - y;
        if (double dist = dx * dx + dy * dy; dist < best) {
            best = dist;
            nearest = d;
        }
    }
    return nearest;
}

Point clamp_into(const Display& d, Point p) {
    double m = margin * d.scale, s = box * d.scale;
    auto pull = [&](double v, double low, double extent) {
        // The far limit is applied last and wins when the area is too small for box and margins:
        // with low 0, extent 100 and a box of 120, the result is -20 less the margin. std::clamp
        // does not allow such crossed limits.
        return std::min(std::max(v, low + m), low + extent - s - m);
    };
    return {pull(p.x, d.work_x, d.work_width), pull(p.y, d.work_y, d.work_height)};
}

// Bottom right of the work area, exactly at the far limits of clamp_into(), which therefore leaves
// this point where it is.
Point default_corner(const Display& d) {
    double in = (box + margin) * d.scale;
    return {d.work_x + d.work_width - in, d.work_y + d.work_height - in};
}

// The anchor's x is the island's centre, so half a box to the left centres the pet under it: 960
// at scale 1 gives 900 for a box of 120.
Point home_point(const Anchor& a) {
    return {a.x - box / 2 * a.scale, a.y};
}

// The pet's centre decides, not its corner. For an anchor at (960, 0) and scale 1 the centre must
// lie in 600 to 1320 across and 0 to 320 down, far ends excluded.
bool in_drop_zone(const Anchor& a, double size, Point p) {
    double cx = p.x + size / 2, cy = p.y + size / 2;
    return a.x - 360 * a.scale <= cx && cx < a.x + 360 * a.scale && a.y <= cy && cy < a.y + 320 * a.scale;
}

// A point exactly on the radius counts as inside. From the centre at 60, (88, 60) gives 784 and is
// inside, (89, 60) gives 841 and is outside.
bool outside_hit_circle(double lx, double ly) {
    constexpr double radius_squared = 829.44;  // 28.8 points, 0.24 of the box
    return (lx - 60) * (lx - 60) + (ly - 60) * (ly - 60) > radius_squared;
}

// Zero anywhere inside the circle; (100, 60) gives 40 - 28.8 = 11.2.
double distance_to_hit_circle(double lx, double ly) {
    constexpr double radius = 28.8;
    return std::max(0.0, std::hypot(lx - 60, ly - 60) - radius);
}

std::vector<platform::Frame> hit_circle_rows() {
    // Every whole point whose centre lies inside the circle.
    std::vector<platform::Frame> rows;
    for (int y = 0; y < int(box); ++y) {
        int from = -1, to = -1;
        // A circle has no gaps within a row, so the first and last hit describe it. Row 60 runs
        // from 31 to 88 and becomes a frame 58 wide; rows that miss the circle add nothing.
        for (int x = 0; x < int(box); ++x)
            if (!outside_hit_circle(x + 0.5, y + 0.5))
                from = from < 0 ? x : from, to = x;
        if (from >= 0)
            rows.push_back({double(from), double(y), double(to - from + 1), 1});
    }
    return rows;
}

std::int32_t to_pixel(double v) {
    return static_cast<std::int32_t>(std::round(v));  // std::round takes halves away from zero
}

// The first match wins, so the order is the priority: hidden beats a drag, and a drag beats sleep,
// which keeps the gate open while a sleeping pet is carried. Each pair is the gate, then the
// pass-through.
Decision decide(const PetState& s) {
    if (!s.shown)
        return {false, true};
    if (s.dragOrigin == Origin::Island)
        return {true, true};  // the button is held over the island window: the pet must not take it
    if (s.dragOrigin == Origin::Desktop)
        return {true, false};
    if (!s.onDesktop)
        return {false, true};
    if (s.asleep)
        return {false, false};  // the sleeping pet takes the mouse on its whole window
    // Awake and at rest on the desktop, the pass-through has no fixed answer: apply_state() marks
    // the last one unknown and leaves the window's setting alone.
    return {true, std::nullopt};
}

// --- the desktop ---------------------------------------------------------------------------------

std::optional<Pointer> pointer(const App& app) {
    auto* w = windows_of(app);
    // X11 reports the pointer in root-window pixels, which are already physical pixels.
    auto p = w ? w->pointer() : std::nullopt;
    if (!p)
        return std::nullopt;
    return Pointer{{p->x, p->y}, p->primary_button_down};
}

std::optional<Point> pointer_position(const App& app) {
    auto p = pointer(app);
    if (!p)
        return std::nullopt;
    return p->at;
}

bool wait_pointer_activity(const App& app, std::chrono::milliseconds limit, std::stop_token stop) {
    auto* w = windows_of(app);
    // Without a windowing back end this is false at once, without waiting for `limit`, so a loop
    // around it needs its own pause.
    return w && w->wait_pointer_activity(limit, std::move(stop));
}

std::optional<Anchor> island_anchor(const App& app) {
    auto* w = windows_of(app);
    if (!w)
        return std::nullopt;
    auto position = w->outer_position(island::window_label);
    auto size = w->inner_size(island::window_label);
    if (!position || !size)
        return std::nullopt;
    // Dividing by 2.0 keeps the half pixel of an odd width: x 800 and width 321 give 960.5.
    return Anchor{position->x + size->width / 2.0, double(position->y),
                  w->scale_factor(island::window_label).value_or(1.0)};
}

double pet_size(const App& app) {
    auto* w = pet_window(app);
    return box * (w ? w->scale_factor(window_label).value_or(1.0) : 1.0);
}

std::vector<Display> displays(const App& app) {
    std::vector<Display> out;
    auto* w = windows_of(app);
    auto list = w ? w->displays() : std::nullopt;
    if (!list)
        return out;
    for (const auto& d : list->displays) {
        Display one{double(d.x), double(d.y), double(d.width), double(d.height), 0, 0, 0, 0, d.scale};
        // A display that reports no work area counts as usable over its whole surface.
        auto area = d.work_area.value_or(platform::Display::Area{one.x, one.y, one.width, one.height});
        one.work_x = area.x;
        one.work_y = area.y;
        one.work_width = area.width;
        one.work_height = area.height;
        out.push_back(one);
    }
    return out;
}

bool has_window(const App& app) {
    return pet_window(app) != nullptr;
}

std::optional<Point> window_position(const App& app) {
    auto* w = pet_window(app);
    auto p = w ? w->outer_position(window_label) : std::nullopt;
    if (!p)
        return std::nullopt;
    return Point{double(p->x), double(p->y)};
}

double window_scale(const App& app) {
    auto* w = pet_window(app);
    return w ? w->scale_factor(window_label).value_or(1.0) : 1.0;
}

void set_pass_through(const App& app, bool pass, Keep keep) {
    auto* w = pet_window(app);
    if (!w)
        return;
    // The reach is set before pass-through is switched on, and is left as it was when it is
    // switched off. A back end that does not implement WindowShape gets just the plain switch.
    if (auto* shape = dynamic_cast<platform::WindowShape*>(w); shape && pass)
        shape->set_pointer_reach(window_label,
                                 keep == Keep::hit_circle ? hit_circle_rows() : std::vector<platform::Frame>{});
    w->set_ignore_pointer(window_label, pass);
}

OutlineUse follow_outline(const App& app, std::vector<platform::Frame> rows) {
    // Casting a null window gives null too, so a missing window also answers none.
    auto* shape = dynamic_cast<platform::WindowShape*>(pet_window(app));
    if (!shape)
        return OutlineUse::none;
    // Cutting is preferred to fitting; with neither, the rows are dropped and the caller learns it
    // from the answer.
    auto use = shape->cuts_to_drawn()               ? OutlineUse::cut
               : shape->fits_to_drawn(window_label) ? OutlineUse::fit
                                                    : OutlineUse::none;
    if (use != OutlineUse::none)
        shape->set_drawn_outline(window_label, std::move(rows));
    return use;
}

// --- the follower's rest ---------------------------------------------------------------------------

// --- the window and the state --------------------------------------------------------------------

void move_to(const App& app, Desktop& d, Point p) {
    {
        std::lock_guard lock(d.mutex);
        // The state keeps the unrounded point while the window gets whole pixels, so small steps
        // are not lost to rounding. It is recorded even when there is no window.
        d.state.position = p;
    }
    if (auto* w = pet_window(app))
        w->set_position(window_label, {to_pixel(p.x), to_pixel(p.y)});
    // The window moved under a pointer that may lie still: the follower looks again.
    d.rest.end();
}

void show_at(const App& app, Desktop& d, Point p) {
    // Moved before it is shown, so that the pet does not flash up at its old place.
    move_to(app, d, p);
    {
        std::lock_guard lock(d.mutex);
        // This must precede apply_state(), since decide() closes the gate for a hidden pet.
        // onDesktop is not set here: without it or a drag, the pet stays closed to the mouse.
        d.state.shown = true;
    }
    if (auto* w = pet_window(app)) {
        w->show(window_label);
        w->set_always_on_top(window_label, true);
    }
    apply_state(app, d);
    emit_visible(app, true);
}

void go_home(const App& app, Desktop& d) {
    {
        std::lock_guard lock(d.mutex);
        d.state.shown = false;
        d.state.onDesktop = false;
        d.state.dragOrigin = Origin::None;
        d.state.asleep = false;
    }
    // Applied before hiding, so the window already lets the mouse through as it goes. The saved
    // preference is untouched; forget_spot() handles that.
    apply_state(app, d);
    if (auto* w = pet_window(app))
        w->hide(window_label);
    emit_visible(app, false);
}

void apply_state(const App& app, Desktop& d) {
    Decision decision;
    {
        std::lock_guard lock(d.mutex);
        decision = decide(d.state);
        if (!decision.pass_through)
            d.state.lastPassThrough = PassThrough::Unknown;
    }
    // The unknown mark above is set in every mode, but outside poll neither the window nor the
    // gate is touched.
    if (!pet_window(app) || d.mode != Mode::Poll)
        return;
    if (decision.pass_through) {
        {
            std::lock_guard lock(d.mutex);
            d.state.lastPassThrough = *decision.pass_through ? PassThrough::On : PassThrough::Off;
        }
        set_pass_through(app, *decision.pass_through);
    }
    // The gate changes after the pass-through, so it does not open on the previous setting.
    d.gate.set(decision.gate_open);
    // A resting follower sees the new state (it parks, or decides the pass-through afresh).
    d.rest.end();
}

void save_spot(const App& app, const Desktop& d, Point p) {
    std::string space(space_of(d));
    change_pref(app, [&](settings::DesktopPudletPref& pref) {
        pref.onDesktop = true;
        pref.spot = settings::DesktopSpot{p.x, p.y, space};
    });
}

void forget_spot(const App& app) {
    // Only the flag is cleared. The spot itself stays, and usable_spot() still returns it, as it
    // does not look at the flag.
    change_pref(app, [](settings::DesktopPudletPref& pref) { pref.onDesktop = false; });
}

std::optional<Point> usable_spot(const App& app, const Desktop& d) {
    auto shared = app.state<Shared>();
    if (!shared)
        return std::nullopt;
    auto live = shared->lock_settings();
    const auto& spot = live->desktopPudlet.spot;
    // Layer and screen coordinates are not interchangeable, so a spot saved in the other space
    // counts as none. The point is returned as saved, not clamped to a display.
    if (!spot || spot->space != space_of(d))
        return std::nullopt;
    return Point{spot->x, spot->y};
}

// --- start-up and the synchronous commands --------------------------------------------------------

std::shared_ptr<Desktop> make(const App& app, Mode mode, Timing timing) {
    auto d = std::make_shared<Desktop>(mode, timing);
    apply_state(app, *d);
    return d;
}

nlohmann::ordered_json info(const App& app, const Desktop& d) {
    // Mode off reports false even if the saved preference says the pet is out.
    bool on_desktop = false;
    if (d.mode != Mode::Off)
        if (auto shared = app.state<Shared>())
            on_desktop = shared->lock_settings()->desktopPudlet.onDesktop;
    return {{"mode", mode_name(d.mode)}, {"onDesktop", on_desktop}};
}

void set_asleep(const App& app, Desktop& d, bool asleep) {
    {
        std::lock_guard lock(d.mutex);
        // A repeated call ends here, without a second log line or another round of apply_state().
        if (d.state.asleep == asleep)
            return;
        d.state.asleep = asleep;
    }
    append_log(asleep ? "desktop Pudlet: asleep" : "desktop Pudlet: awake");
    apply_state(app, d);
}

}  // namespace pimu::desktop
