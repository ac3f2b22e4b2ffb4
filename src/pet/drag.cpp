/*
 * Starts and ends a hold on the pet. Both ways of starting one move the generation on, which stops
 * a running flight, then record the grab offset and where the hold came from. From there the
 * follower moves the window and, once the button is up, runs the drop on a task of its own. The
 * mutex is taken only to copy or set state, so no window call runs under it.
 */
#include "pet/drag.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"

#include "pages/events.hpp"
#include "pet/flights.hpp"
#include "platform/shell.hpp"

namespace pimu::desktop {

std::optional<Point> drag_begin(const App& app, const std::shared_ptr<Desktop>& d) {
    Point at;
    {
        std::lock_guard lock(d->mutex);
        if (!d->state.onDesktop || d->state.dragOrigin != Origin::None)
            return std::nullopt;
        at = d->state.position;
    }
    // The previous drop's settle flight may still be running, as onDesktop is set before it
    // starts; without this its next step would pull the window from the pointer.
    ++d->generation;
    if (d->mode != Mode::Poll)
        return at;
    auto pointer = pointer_position(app);
    auto window = window_position(app);
    if (!pointer || !window)
        return std::nullopt;
    // With the window at 800,500 and the pointer at 850,560 the grab is 50,60; the follower
    // subtracts it from each later pointer position, so the pet doesn't jump.
    const Point grab{pointer->x - window->x, pointer->y - window->y};
    {
        std::lock_guard lock(d->mutex);
        d->state.grab = grab;
        d->state.dragOrigin = Origin::Desktop;
    }
    apply_state(app, *d);
    append_log(fmt::format("desktop Pudlet: held at {},{} of his window", std::lround(grab.x), std::lround(grab.y)));
    return at;
}

bool pick_up(const App& app, const std::shared_ptr<Desktop>& d) {
    if (d->mode == Mode::Off || !has_window(app))
        return false;
    {
        std::lock_guard lock(d->mutex);
        if (d->state.shown)
            return false;
    }
    double size = pet_size(app);
    auto pointer = pointer_position(app);
    if (!pointer)
        return false;
    ++d->generation;
    {
        std::lock_guard lock(d->mutex);
        d->state.grab = {size / 2, size / 2};
        d->state.dragOrigin = Origin::Island;
    }
    show_at(app, *d, {pointer->x - size / 2, pointer->y - size / 2});
    return true;
}

void drop_at(const App& app, const std::shared_ptr<Desktop>& d, Point p, bool from_desktop) {
    double size = pet_size(app);
    auto anchor = island_anchor(app);
    bool home = anchor && in_drop_zone(*anchor, size, p);
    {
        std::lock_guard lock(d->mutex);
        d->state.dragOrigin = Origin::None;
        d->state.onDesktop = !home;
    }
    if (home) {
        if (from_desktop)
            apply_state(app, *d);  // it stays where it was dropped until the island flies it home
        else
            go_home(app, *d);
    } else {
        // It lands where it was let go: a pointer that moved and let go between two of the
        // follower's looks left the window where the earlier one put it.
        Point last;
        {
            std::lock_guard lock(d->mutex);
            last = d->state.position;
        }
        if (last != p)
            move_to(app, *d, p);
        Point target = p;
        auto list = displays(app);
        // With no displays the target stays p and is saved unclamped.
        if (!list.empty()) {
            // As the drop is looked up: with the first display's scale for every display.
            double half = box / 2 * list.front().scale;
            if (auto display = display_for_point(list, p.x + half, p.y + half))
                target = clamp_into(*display, p);
        }
        apply_state(app, *d);
        // The result is ignored: the target is saved even if a newer flight or hold stopped this
        // one.
        if (target != p)
            (void)fly(app, d, ease_out_back, target, settle_time).wait();
        save_spot(app, *d, target);
    }
    (void)events::emit_to(app.shell(), island::window_label, "desktop-pudlet-dropped",
                          nlohmann::ordered_json{{"from", from_desktop ? "desktop" : "island"}, {"home", home}});
}

}  // namespace pimu::desktop
