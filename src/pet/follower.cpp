#include "pet/follower.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "island/island.hpp"
#include "pages/events.hpp"
#include "pet/drag.hpp"
#include "platform/shell.hpp"

namespace pimu::desktop {

void Follower::wake() {
    m_changes_seen = m_desktop->rest.changes();
    m_last = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    // Where the pointer was before the pet parked says nothing about where it is now.
    m_sleep = m_desktop->timing.step;
    m_at_rest = false;
}

void Follower::tick() {
    // Read before the look: a change that comes during it ends the next rest at once.
    m_changes_seen = m_desktop->rest.changes();
    m_sleep = m_desktop->timing.step;
    m_at_rest = false;
    if (!has_window(m_app))
        return;
    auto p = pointer(m_app);
    if (!p)
        return;
    m_at_rest = p->at == m_seen;
    m_seen = p->at;
    Point grab;
    Origin origin;
    {
        std::lock_guard lock(m_desktop->mutex);
        grab = m_desktop->state.grab;
        origin = m_desktop->state.dragOrigin;
    }
    if (origin != Origin::None)
        follow_held(p->at, p->left_down, grab, origin);
    else
        follow_free(p->at);
}

void Follower::follow_held(Point pointer, bool left_down, Point grab, Origin origin) {
    Point at{pointer.x - grab.x, pointer.y - grab.y};
    if (left_down) {
        bool moved;
        {
            std::lock_guard lock(m_desktop->mutex);
            moved = at != m_desktop->state.position;
        }
        if (moved)
            move_to(m_app, *m_desktop, at);
        return;
    }
    {
        std::lock_guard lock(m_desktop->mutex);
        m_desktop->state.dragOrigin = Origin::None;
    }
    // A task of its own: the drop may wait for its settle flight while the follower goes on.
    m_app.runtime().spawn_blocking([app = m_app, d = m_desktop, at, from_desktop = origin == Origin::Desktop] {
        drop_at(app, d, at, from_desktop);
    });
}

void Follower::follow_free(Point pointer) {
    {
        std::lock_guard lock(m_desktop->mutex);
        if (!m_desktop->state.onDesktop)
            return;
    }
    auto window = window_position(m_app);
    if (!window)
        return;
    double scale = window_scale(m_app);
    Point local{(pointer.x - window->x) / scale, (pointer.y - window->y) / scale};
    bool outside = outside_hit_circle(local.x, local.y);
    auto wanted = outside ? PassThrough::On : PassThrough::Off;
    bool change;
    {
        std::lock_guard lock(m_desktop->mutex);
        change = m_desktop->state.lastPassThrough != wanted;
        if (change)
            m_desktop->state.lastPassThrough = wanted;
    }
    if (change)
        set_pass_through(m_app, outside, Keep::hit_circle);
    const auto& timing = m_desktop->timing;
    m_sleep = island::reach_sleep(distance_to_hit_circle(local.x, local.y), timing.pointer_speed, timing.step,
                                  timing.far_step);
    if (std::abs(local.x - m_last.x) >= 1 || std::abs(local.y - m_last.y) >= 1) {
        (void)events::emit_all(m_app.shell(), "desktop-cursor", nlohmann::ordered_json{{"x", local.x}, {"y", local.y}});
        m_last = local;
    }
}

void follow_pointer(App app, std::shared_ptr<Desktop> d, std::stop_token stop) {
    // Named so that its wake-ups can be told apart from the other threads' (bench/pet_desktop.sh).
    pthread_setname_np(pthread_self(), "pimu-follower");
    Follower follower(app, d);
    std::mutex pause_mutex;
    std::condition_variable_any pause;
    // A stop request ends a rest too.
    std::stop_callback end_rest(stop, [&d] { d->rest.end(); });
    while (d->gate.wait_open(stop)) {
        follower.wake();
        while (d->gate.is_open()) {
            std::unique_lock lock(pause_mutex);
            if (pause.wait_for(lock, stop, follower.next_sleep(), [] { return false; }))
                return;
            if (stop.stop_requested())
                return;
            lock.unlock();
            auto longest = d->timing.rest_step - follower.next_sleep();
            if (follower.pointer_at_rest() && longest.count() > 0)
                (void)wait_pointer_activity(app, longest, d->rest.begin(follower.changes_seen()));
            if (stop.stop_requested())
                return;
            // Closed during the rest (the pet fell asleep or went home): no look, it parks.
            if (!d->gate.is_open())
                break;
            follower.tick();
        }
    }
}

}  // namespace pimu::desktop
