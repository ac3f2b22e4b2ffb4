#include "agent/overlay.hpp"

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
}  // namespace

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
    platform::Shell* shell = &app->shell();
    shell->post_main([shell, d = desktop()] {
        if (!d || !d->ensure_window())
            return;
        d->show();
        (void)events::emit_to(*shell, kWindow, "agent-session", session_payload(true));
    });
    set_stop_key(true);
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
    // The overlay covers the display whose top-left corner is the screen's origin: the desktop
    // has one overlay display, so the target's own coordinates are the page's.
    Json p = Json::object();
    p["x"] = target.x;
    p["y"] = target.y;
    p["w"] = target.w;
    p["h"] = target.h;
    p["label"] = std::string(label);
    post_event(*app, "agent-pointer", std::move(p));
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
    app->shell().post_main([d] { d->hide(); });
    std::chrono::milliseconds wait;
    {
        std::lock_guard lock(m_mutex);
        wait = m_timing.capture_wait;
    }
    std::this_thread::sleep_for(wait);
}

}  // namespace pimu::agent::overlay
