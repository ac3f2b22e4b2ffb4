#include "agent/overlay.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "pages/events.hpp"
#include "platform/shell.hpp"

namespace pimu::agent::overlay {

namespace {
using Json = nlohmann::ordered_json;
constexpr std::string_view kWindow = "agent-overlay";

// The overlay's events go through the main loop, behind the window work queued there, so the page
// hears them in the order they happened ({"on": true} is sent there after the window is shown).
void post_event(const App& app, std::string_view event, Json payload) {
    platform::Shell* shell = &app.shell();
    shell->post_main(
        [shell, event, payload = std::move(payload)] { (void)events::emit_to(*shell, kWindow, event, payload); });
}

Json session_payload(bool on) {
    Json p = Json::object();
    p["on"] = on;
    return p;
}

Json number_or_null(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

constexpr double kBarWidth = 300, kBarTop = 44, kBarHeight = 38;
// The first showing places the overlay on the display holding this point, the main one.
constexpr double kFirstPlace = 10;
}  // namespace

platform::Frame status_bar(double width) {
    return {(width - kBarWidth) * 0.5, kBarTop, kBarWidth, kBarHeight};
}

Session::Session(AppSource app, std::shared_ptr<Desktop> desktop, Timing timing)
    : m_app(std::move(app)), m_desktop(std::move(desktop)), m_timing(timing) {}

Session::~Session() {
    std::list<Timer> timers;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        timers.swap(m_timers);
    }
    m_wake.notify_all();
    for (auto& t : timers) {
        // A timer's work holds an application, and with it this session: when that copy is the
        // last, the session ends on the timer's own thread, which cannot join itself.
        if (t.thread.get_id() == std::this_thread::get_id())
            t.thread.detach();
        else
            t.thread.join();
    }
}

void Session::set_desktop(std::shared_ptr<Desktop> desktop) {
    std::lock_guard lock(m_mutex);
    m_desktop = std::move(desktop);
}

void Session::set_timing(Timing timing) {
    std::lock_guard lock(m_mutex);
    m_timing = timing;
}

std::shared_ptr<Desktop> Session::desktop() const {
    std::lock_guard lock(m_mutex);
    return m_desktop;
}

void Session::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return;
    // Timers that have finished leave the list first; their threads end at once.
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, delay, fn = std::move(fn), done] {
        bool closing;
        {
            std::unique_lock lock(m_mutex);
            closing = m_wake.wait_for(lock, delay, [&] { return m_closing; });
        }
        if (!closing)
            fn();
        done->store(true);
    });
    m_timers.push_back({std::move(thread), std::move(done)});
}

void Session::set_stop_key(bool on) {
    auto d = desktop();
    if (!d)
        return;
    bool registered = d->stop_key_registered();
    if (on && !registered)
        d->register_stop_key();
    else if (!on && registered)
        d->unregister_stop_key();
}

void Session::begin_session() {
    auto app = m_app();
    if (!app)
        return;
    m_calls.fetch_add(1);
    if (m_active.exchange(true))
        return;
    app->shell().post_main([this, app = *app] { ensure_overlay(app); });
    set_stop_key(true);
}

void Session::ensure_overlay(const App& app) {
    auto d = desktop();
    if (!d || !d->ensure_window())
        return;
    if (frame().width == 0)
        move_to_display(*d, kFirstPlace, kFirstPlace);
    d->show();
    // A session that ended before this ran leaves the window as click-through as it was built.
    if (m_active.load())
        d->set_pointer_area(status_bar(frame().width));
    (void)events::emit_to(app.shell(), kWindow, "agent-session", session_payload(true));
}

platform::Frame Session::frame() const {
    std::lock_guard lock(m_frame_mutex);
    return m_frame;
}

void Session::move_to_display(Desktop& d, double x, double y) {
    auto bounds = d.display_at(x, y);
    if (!bounds)
        return;
    {
        std::lock_guard lock(m_frame_mutex);
        const auto& f = m_frame;
        if (f.x == bounds->x && f.y == bounds->y && f.width == bounds->width && f.height == bounds->height)
            return;
        m_frame = *bounds;
    }
    d.place(*bounds);
    // The status bar stays centred on the display the overlay now covers.
    if (m_active.load())
        d.set_pointer_area(status_bar(bounds->width));
}

void Session::set_status(std::string_view text) {
    if (auto app = m_app())
        post_event(*app, "agent-status", Json(std::string(text)));
}

void Session::schedule_end() {
    if (!m_app())
        return;
    std::uint64_t seen = m_calls.load();
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        delay = m_timing.end_delay;
    }
    after(delay, [this, seen] {
        if (m_calls.load() == seen)
            end_session();
    });
}

void Session::end_session() {
    if (!m_active.exchange(false))
        return;
    auto app = m_app();
    if (app)
        post_event(*app, "agent-session", session_payload(false));
    if (auto d = desktop())
        d->set_pointer_area(std::nullopt);
    set_stop_key(false);
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        delay = m_timing.hide_delay;
    }
    after(delay, [this, app] {
        if (m_active.load())
            return;
        auto d = desktop();
        if (d && app)
            app->shell().post_main([d] { d->hide(); });
        else if (d)
            d->hide();
    });
}

void Session::point_at(std::string_view label, const platform::Rect& target) {
    begin_session();
    auto app = m_app();
    if (!app)
        return;
    // On the main loop, behind the overlay's first showing, so the window exists when it moves
    // and the page hears the session begin before the pointer.
    app->shell().post_main([this, app = *app, label = std::string(label), target] {
        if (auto d = desktop(); d && d->has_window())
            move_to_display(*d, target.x + target.w * 0.5, target.y + target.h * 0.5);
        auto origin = frame();
        Json p = Json::object();
        p["x"] = number_or_null(target.x - origin.x);
        p["y"] = number_or_null(target.y - origin.y);
        p["w"] = number_or_null(target.w);
        p["h"] = number_or_null(target.h);
        p["label"] = label;
        (void)events::emit_to(app.shell(), kWindow, "agent-pointer", p);
    });
    std::chrono::milliseconds wait;
    {
        std::lock_guard lock(m_mutex);
        wait = m_timing.point_wait;
    }
    std::this_thread::sleep_for(wait);
}

void Session::clicking() {
    if (auto app = m_app())
        post_event(*app, "agent-click", Json());
}

void Session::hide_for_capture(bool hide) {
    auto app = m_app();
    auto d = desktop();
    if (!app || !d)
        return;
    if (!hide) {
        if (m_active.load())
            app->shell().post_main([d] { d->show(); });
        return;
    }
    Timing timing;
    {
        std::lock_guard lock(m_mutex);
        timing = m_timing;
    }
    if (!d->has_window())
        return;
    d->hide_and_wait(timing.gone_limit);
    std::this_thread::sleep_for(timing.capture_wait);
}

}  // namespace pimu::agent::overlay
