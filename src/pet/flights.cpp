/*
 * Moves the pet window along an easing curve on a detached thread and builds the trips out to the
 * desktop and back on top of that. Each flight takes a new generation number and gives up once the
 * number has changed. Both trips clear the live flags, tell the pet's page and block until the
 * flight ends; the trip out marks the pet as on the desktop only after an unbroken flight.
 */
#include "pet/flights.hpp"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "pages/events.hpp"
#include "platform/shell.hpp"

namespace pimu::desktop {

namespace {

void emit_flight(const App& app, std::string_view which) {
    (void)events::emit_to(app.shell(), window_label, "desktop-flight", which);
}

// Clears the live flags a flight starts from: not on the desktop, awake, not held.
void reset_flags(Desktop& d) {
    std::lock_guard lock(d.mutex);
    // With onDesktop false and no drag origin, the follower neither moves the window nor changes
    // its pass-through during the flight.
    d.state.onDesktop = false;
    d.state.asleep = false;
    d.state.dragOrigin = Origin::None;
}

bool wait(std::future<bool> flight) {
    try {
        return flight.get();
    } catch (const std::future_error&) {
        return false;  // the thread ended without answering
    }
}

// Where a fly-out goes: the saved spot pulled into its display's work area, or the default corner
// of the display under the island.
std::optional<Point> fly_out_target(const App& app, const Desktop& d, bool anywhere) {
    auto list = displays(app);
    if (auto spot = usable_spot(app, d)) {
        for (const auto& display : list) {
            double half = box / 2 * display.scale;
            double cx = spot->x + half, cy = spot->y + half;
            // Right and bottom edges are excluded, so a centre at x 1920 between displays 0 to
            // 1920 and 1920 to 3840 belongs to the second alone.
            if (display.x <= cx && cx < display.x + display.width && display.y <= cy && cy < display.y + display.height)
                return clamp_into(display, *spot);
        }
        // With `anywhere` set, a spot on no display falls through to the default corner instead.
        if (!anywhere)
            return std::nullopt;
    }
    auto anchor = island_anchor(app);
    if (!anchor)
        return std::nullopt;
    auto display = display_for_point(list, anchor->x, anchor->y + 1);
    if (!display)
        return std::nullopt;
    return default_corner(*display);
}

// Logs the landing once the window system has the window there: the flight's last steps may still
// be on their way to it. A new flight or a drag ends the wait.
void log_landing(const App& app, const std::shared_ptr<Desktop>& d, Point target) {
    // The generation is read on the calling thread, so a drag that begins before the task runs
    // still ends the wait.
    app.runtime().spawn_blocking([app, d, target, mine = d->generation.load()] {
        constexpr int looks = 300;  // a few seconds, within what shutdown waits for
        std::optional<Point> at;
        for (int i = 0; i < looks && d->generation.load() == mine; ++i) {
            at = window_position(app);
            double scale = window_scale(app);
            // Less than one point off on each axis counts as landed: at scale 2, under 2 pixels.
            if (at && std::abs(at->x - target.x) < scale && std::abs(at->y - target.y) < scale) {
                append_log(
                    fmt::format("desktop Pudlet: landed at {},{}", std::lround(target.x), std::lround(target.y)));
                return;
            }
            std::this_thread::sleep_for(d->timing.step);
        }
        if (d->generation.load() == mine && at)
            append_log(fmt::format("desktop Pudlet: flew to {},{} but his window stands at {},{}",
                                   std::lround(target.x), std::lround(target.y), std::lround(at->x),
                                   std::lround(at->y)));
    });
}

}  // namespace

// Slow at both ends: 0.25 gives 0.0625 and 0.75 gives 0.9375; the halves meet at 0.5.
double ease_in_out_cubic(double t) {
    return t < 0.5 ? 4 * t * t * t : 1 - std::pow(2 - 2 * t, 3) / 2;
}

// Runs from 0 to 1, peaking about 6% past the target near t = 0.62.
double ease_out_back(double t) {
    return 1 + 2.3 * std::pow(t - 1, 3) + 1.3 * std::pow(t - 1, 2);
}

// 450 ms gives 28 steps and 250 ms gives 15; a zero duration still gets one, which goes straight
// to the target.
int step_count(std::chrono::milliseconds duration) {
    return std::max<int>(1, static_cast<int>(duration.count() / 16));
}

std::future<bool> fly(const App& app, const std::shared_ptr<Desktop>& d, Ease ease, Point target,
                      std::chrono::milliseconds duration) {
    // Taking the number also stops any older flight at its next check.
    std::uint64_t mine = ++d->generation;
    Point start;
    {
        std::lock_guard lock(d->mutex);
        start = d->state.position;
    }
    std::promise<bool> done;
    auto result = done.get_future();
    // The thread holds its own copies of the app and the shared pointer, so it can outlive the
    // caller.
    std::thread([app, d, ease, target, start, mine, steps = step_count(duration), done = std::move(done)]() mutable {
        for (int i = 1; i <= steps; ++i) {
            if (d->generation.load() != mine) {
                done.set_value(false);
                return;
            }
            // Counting from 1 makes the last step ease(1) = 1, which is the target.
            double e = ease(double(i) / steps);
            move_to(app, *d, {start.x + (target.x - start.x) * e, start.y + (target.y - start.y) * e});
            std::this_thread::sleep_for(d->timing.step);
        }
        // A change during the last pause still counts as stopped.
        done.set_value(d->generation.load() == mine);
    }).detach();
    return result;
}

bool fly_home(const App& app, const std::shared_ptr<Desktop>& d, bool forget) {
    bool shown;
    {
        std::lock_guard lock(d->mutex);
        shown = d->state.shown;
    }
    if (!shown) {
        if (forget)
            forget_spot(app);
        return true;
    }
    reset_flags(*d);
    apply_state(app, *d);
    emit_flight(app, "home");
    bool home = true;
    if (auto anchor = island_anchor(app)) {
        home = wait(fly(app, d, ease_in_out_cubic, home_point(*anchor), flight_time));
        // A stopped flight leaves the window to whatever took over; `forget` applies either way.
        if (home)
            go_home(app, *d);
    } else {
        go_home(app, *d);
    }
    if (forget)
        forget_spot(app);
    return home;
}

bool fly_out(const App& app, const std::shared_ptr<Desktop>& d, bool anywhere) {
    if (d->mode == Mode::Off || !has_window(app))
        return false;
    auto target = fly_out_target(app, *d, anywhere);
    if (!target) {
        append_log("desktop Pudlet: his spot is on a display that is gone — he stays home");
        forget_spot(app);
        return false;
    }
    auto anchor = island_anchor(app);
    if (!anchor)
        return false;
    reset_flags(*d);
    // The flight starts from the recorded position, so the pet must first be placed under the
    // island.
    show_at(app, *d, home_point(*anchor));
    emit_flight(app, "out");
    if (!wait(fly(app, d, ease_in_out_cubic, *target, flight_time)))
        return false;
    {
        std::lock_guard lock(d->mutex);
        // Set before apply_state, which works from the state.
        d->state.onDesktop = true;
    }
    apply_state(app, *d);
    save_spot(app, *d, *target);
    log_landing(app, d, *target);
    return true;
}

}  // namespace pimu::desktop
