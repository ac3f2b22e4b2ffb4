#include "island/island.hpp"

#include "core/i18n.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "pages/events.hpp"
#include "platform/shell.hpp"
#include "platform/window_shape.hpp"

namespace pimu::island {

namespace {

std::int32_t to_points(double physical, double scale) {
    // std::lround rounds halves away from zero.
    return static_cast<std::int32_t>(std::lround(physical / scale));
}

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::pair<std::int32_t, std::int32_t>> split_pair(std::string_view s, char separator, bool trimmed) {
    auto at = s.find(separator);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto a = s.substr(0, at), b = s.substr(at + 1);
    if (trimmed) {
        a = text::trim_ascii(a);
        b = text::trim_ascii(b);
    }
    auto first = parse_i32(a), second = parse_i32(b);
    if (!first || !second)
        return std::nullopt;
    return std::pair{*first, *second};
}

std::optional<std::size_t> from_display_id(const std::vector<MonitorInfo>& infos, std::string_view rest) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        auto bar = rest.find('|', start);
        fields.push_back(rest.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    auto position = split_pair(fields[0], ',', true);
    if (!position)
        return std::nullopt;
    auto [x, y] = *position;
    auto first_where = [&](auto&& pred) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < infos.size(); ++i)
            if (pred(infos[i]))
                return i;
        return std::nullopt;
    };
    auto at_position = [&](const MonitorInfo& m) { return m.x == x && m.y == y; };
    if (fields.size() < 2)
        return first_where(at_position);

    std::string_view name = fields[1];
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
    if (fields.size() >= 3)
        size = split_pair(fields[2], 'x', false);

    if (auto i = first_where([&](const MonitorInfo& m) { return at_position(m) && m.name == name; }))
        return i;
    if (size)
        if (auto i = first_where([&](const MonitorInfo& m) {
                return m.name == name && m.width == size->first && m.height == size->second;
            }))
            return i;
    std::size_t named = 0;
    std::optional<std::size_t> only;
    for (std::size_t i = 0; i < infos.size(); ++i)
        if (infos[i].name == name) {
            ++named;
            only = i;
        }
    if (named == 1)
        return only;
    return first_where(at_position);
}

std::string screen_or_primary(const std::function<std::string()>& screen_setting) {
    return screen_setting ? screen_setting() : std::string("primary");
}

}  // namespace

MonitorInfo monitor_info(const platform::Display& d) {
    double scale = d.scale > 0 ? d.scale : 1.0;
    return MonitorInfo{
        .name = d.name.value_or("Display"),
        .x = to_points(d.x, scale),
        .y = to_points(d.y, scale),
        .width = to_points(d.width, scale),
        .height = to_points(d.height, scale),
    };
}

std::string display_id(const MonitorInfo& info) {
    std::string name = info.name;
    std::replace(name.begin(), name.end(), '|', ' ');
    return fmt::format("at:{},{}|{}|{}x{}", info.x, info.y, name, info.width, info.height);
}

std::optional<std::size_t> choose_display(const platform::DisplayList& list, std::string_view setting,
                                          const std::function<std::optional<platform::PointerState>()>& pointer) {
    std::vector<MonitorInfo> infos;
    infos.reserve(list.displays.size());
    for (const auto& d : list.displays)
        infos.push_back(monitor_info(d));

    if (setting.size() >= 3 && setting.starts_with("at:")) {
        if (auto i = from_display_id(infos, setting.substr(3)))
            return i;
    } else if (setting == "cursor") {
        if (auto p = pointer ? pointer() : std::nullopt) {
            for (std::size_t i = 0; i < list.displays.size(); ++i) {
                const auto& d = list.displays[i];
                if (d.x <= p->x && p->x < double(d.x) + d.width && d.y <= p->y && p->y < double(d.y) + d.height)
                    return i;
            }
        }
    }
    if (list.primary && *list.primary < list.displays.size())
        return list.primary;
    if (!list.displays.empty())
        return 0;
    return std::nullopt;
}

std::optional<platform::Display> pick_screen(platform::Windows& windows, std::string_view setting) {
    auto list = windows.displays();
    if (!list)
        return std::nullopt;
    auto index = choose_display(*list, setting, [&] { return windows.pointer(); });
    if (!index)
        return std::nullopt;
    return list->displays[*index];
}

Placement placement_on(const platform::Display& display, bool collapsed) {
    return placement_on(display, collapsed ? collapsed_size : open_size);
}

Placement placement_on(const platform::Display& display, Size points) {
    auto side = [&](double length) {
        return static_cast<std::uint32_t>(std::max<long>(1, std::lround(length * display.scale)));
    };
    platform::PixelSize size{side(points.width), side(points.height)};
    // Integer division truncates toward zero, as wanted for a display narrower than the island.
    auto offset = (std::int64_t{display.width} - std::int64_t{size.width}) / 2;
    return Placement{size, {static_cast<std::int32_t>(display.x + offset), display.y}};
}

std::optional<platform::Display> place_window(platform::Shell& shell, std::string_view screen, bool collapsed) {
    return place_window(shell, screen, collapsed ? collapsed_size : open_size);
}

std::optional<platform::Display> place_window(platform::Shell& shell, std::string_view screen, Size points) {
    auto* windows = shell.windows();
    if (!windows || !windows->has_window(window_label))
        return std::nullopt;
    auto display = pick_screen(*windows, screen);
    if (!display)
        return std::nullopt;
    auto placement = placement_on(*display, points);
    // The size is set on both sides of the move: a window manager may clamp a move of a window
    // that is still at its old size.
    windows->set_size(window_label, placement.size);
    windows->set_position(window_label, placement.position);
    windows->set_size(window_label, placement.size);
    windows->set_always_on_top(window_label, true);
    windows->raise(window_label);
    shell.post_main([windows] { pin_to_top_edge(*windows); });
    return display;
}

void pin_to_top_edge(platform::Windows& windows) {
    auto frame = windows.window_frame(window_label);
    auto screen = windows.screen_frame_of(window_label);
    if (!frame || !screen)
        return;
    // Here y counts downward, so the wanted origin is simply the top of the display.
    double wanted = screen->y;
    if (std::fabs(frame->y - wanted) <= 0.5)
        return;
    windows.move_frame(window_label, frame->x, wanted);
    auto after = windows.window_frame(window_label);
    double now = after ? after->y : frame->y;
    append_log(fmt::format("island: pinned to the top edge (y {:.0f} → {:.0f}, wanted {:.0f})", frame->y, now, wanted));
}

void Gate::set(bool open) {
    {
        std::lock_guard lock(m_mutex);
        m_open = open;
    }
    m_changed.notify_all();
}

bool Gate::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void Gate::wait_open() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_open; });
}

bool Gate::wait_open(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait(lock, stop, [&] { return m_open; });
}

void Rest::end() {
    std::lock_guard lock(m_mutex);
    ++m_changes;
    m_source.request_stop();
}

std::uint64_t Rest::changes() const {
    std::lock_guard lock(m_mutex);
    return m_changes;
}

std::stop_token Rest::begin(std::uint64_t seen) {
    std::lock_guard lock(m_mutex);
    if (seen != m_changes)
        m_source.request_stop();
    else if (m_source.stop_requested())
        m_source = std::stop_source();  // the changes it ended for were seen
    return m_source.get_token();
}

void IslandState::set_rect(IslandRect rect) {
    {
        std::lock_guard lock(m_rect_mutex);
        if (m_rect == rect)
            return;
        m_rect = rect;
    }
    // The drawn area changed under a pointer that may lie still: the watcher looks again.
    rest.end();
}

IslandRect IslandState::rect() const {
    std::lock_guard lock(m_rect_mutex);
    return m_rect;
}

Size fitted_size(const IslandRect& rect) {
    double half = std::max(open_size.width / 2 - rect.x, rect.x + rect.width - open_size.width / 2);
    return {std::clamp(std::ceil(2 * half), 1.0, open_size.width),
            std::clamp(std::ceil(rect.y + rect.height), 1.0, open_size.height)};
}

bool pointer_inside(const IslandRect& r, double lx, double ly, bool button_down, double window_width,
                    double window_height) {
    bool inside = r.width > 0 && r.x - hit_margin <= lx && lx <= r.x + r.width + hit_margin && r.y - hit_margin <= ly &&
                  ly <= r.y + r.height + hit_margin;
    // A press or drag that reaches anywhere in the window keeps the window taking pointer events.
    if (button_down && 0 <= lx && lx <= window_width && 0 <= ly && ly <= window_height)
        inside = true;
    return inside;
}

Watcher::Watcher(platform::Shell& shell, IslandState& state, std::function<std::string()> screen_setting, Timing timing)
    : m_shell(shell), m_state(state), m_screen_setting(std::move(screen_setting)), m_timing(timing) {}

void Watcher::wake() {
    m_ticks = 0;
    m_next_check = m_timing.display_check_every;
    m_sleep = m_timing.tick;
    m_still = false;
    m_last_x = m_last_y = std::numeric_limits<double>::lowest();
}

bool Watcher::begin_tick(unsigned spanned) {
    m_ticks += std::max(1u, spanned);
    return m_state.gate.is_open();
}

std::chrono::milliseconds Watcher::next_sleep() const {
    return m_sleep;
}

std::chrono::milliseconds Watcher::rest_limit() const {
    if (!m_still)
        return std::chrono::milliseconds(0);
    // A pointer moved without raw input events (set through XTEST by a remote desktop server) is
    // seen no later than a pointer far from the island is; the displays are looked at on the
    // ticks' grid whether or not the pointer moves.
    auto longest = m_timing.far_tick;
    if (m_timing.display_check_every && m_next_check > m_ticks)
        longest = std::min(longest, m_timing.tick * static_cast<std::int64_t>(m_next_check - m_ticks));
    return std::max(std::chrono::milliseconds(0), longest - m_sleep);
}

void Watcher::rested(std::chrono::milliseconds spent) {
    m_ticks += static_cast<std::uint64_t>(spent / std::max(m_timing.tick, std::chrono::milliseconds(1)));
}

std::chrono::milliseconds reach_sleep(double distance, double speed, std::chrono::milliseconds tick,
                                      std::chrono::milliseconds far_tick) {
    if (!(speed > 0) || !(distance > 0))
        return tick;
    auto reach = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(1000 * distance / speed, 3.6e6)));
    return std::clamp(reach, tick, std::max(tick, far_tick));
}

namespace {

// Points from (lx, ly) to the island's hit area; 0 inside it.
double distance_to_hit_area(const IslandRect& r, double lx, double ly) {
    double dx = std::max({r.x - hit_margin - lx, 0.0, lx - (r.x + r.width + hit_margin)});
    double dy = std::max({r.y - hit_margin - ly, 0.0, ly - (r.y + r.height + hit_margin)});
    return std::hypot(dx, dy);
}

}  // namespace

void Watcher::check_display() {
    auto* windows = m_shell.windows();
    if (!windows)
        return;
    auto display = pick_screen(*windows, screen_or_primary(m_screen_setting));
    if (!display)
        return;
    DisplayKey key{display->x, display->y, display->width, display->height, display->scale};
    if (m_last_key && *m_last_key != key) {
        append_log("display layout changed — repositioning");
        (void)events::emit_to(m_shell, window_label, "screen-changed", events::Json());
    }
    m_last_key = key;
}

void Watcher::run_tick() {
    // Read before the look: a change that comes during it ends the next rest at once.
    m_changes_seen = m_state.rest.changes();
    m_still = false;
    // The gate may have closed while this tick slept: the island is collapsed, nothing to follow.
    if (!m_state.gate.is_open())
        return;
    if (m_timing.display_check_every && m_ticks >= m_next_check) {
        check_display();
        while (m_next_check <= m_ticks)
            m_next_check += m_timing.display_check_every;
    }

    auto* windows = m_shell.windows();
    if (!windows || !windows->has_window(window_label))
        return;
    auto origin = windows->outer_position(window_label);
    if (!origin)
        return;
    double scale = windows->scale_factor(window_label).value_or(1.0);
    if (!(scale > 0))
        scale = 1.0;
    auto pointer = windows->pointer();
    if (!pointer)
        return;
    double width = open_size.width, height = open_size.height;
    if (auto inner = windows->inner_size(window_label)) {
        width = inner->width / scale;
        height = inner->height / scale;
    }

    // In the page's points: the page is laid out centred in its window.
    double lx = (pointer->x - origin->x) / scale - (width - open_size.width) / 2;
    double ly = (pointer->y - origin->y) / scale;
    auto rect = m_state.rect();
    m_sleep = pointer->primary_button_down ? m_timing.tick
                                           : reach_sleep(distance_to_hit_area(rect, lx, ly), m_timing.pointer_speed,
                                                         m_timing.tick, m_timing.far_tick);
    bool moved = std::fabs(lx - m_last_x) >= 1 || std::fabs(ly - m_last_y) >= 1;
    // The drawn area also changes under a pointer at rest: the page reports the island's new size
    // only once it has grown under the pointer, and a click there must reach it.
    if (!moved && rect == m_last_rect) {
        m_still = !pointer->primary_button_down;
        return;
    }
    m_last_rect = rect;

    bool inside = pointer_inside(rect, lx, ly, pointer->primary_button_down, width, height);
    {
        // A window fitted to the island takes the pointer only over it anyway.
        std::lock_guard lock(m_state.pointer_mode);
        if (!m_state.collapsed.load() && !m_state.fit_to_drawn.load() && m_state.click_through.load() == inside) {
            m_state.click_through.store(!inside);
            windows->set_ignore_pointer(window_label, !inside);
        }
    }
    if (!moved)
        return;
    (void)events::emit_all(m_shell, "cursor", events::Json{{"x", lx}, {"y", ly}});
    m_last_x = lx;
    m_last_y = ly;
    m_last_button = pointer->primary_button_down;
}

void watch(platform::Shell& shell, IslandState& state, std::function<std::string()> screen_setting, Timing timing,
           std::stop_token stop) {
    Watcher watcher(shell, state, std::move(screen_setting), timing);
    std::mutex sleep_mutex;
    std::condition_variable_any sleeper;
    // A stop request ends a rest too.
    std::stop_callback end_rest(stop, [&state] { state.rest.end(); });
    while (!stop.stop_requested()) {
        if (!state.gate.wait_open(stop))
            return;
        watcher.wake();
        unsigned spanned = 1;
        while (watcher.begin_tick(spanned)) {
            // Sleeps the tick, waking early only to stop.
            auto sleep = watcher.next_sleep();
            spanned = static_cast<unsigned>(sleep / std::max(timing.tick, std::chrono::milliseconds(1)));
            std::unique_lock lock(sleep_mutex);
            (void)sleeper.wait_for(lock, stop, sleep, [] { return false; });
            if (stop.stop_requested())
                return;
            lock.unlock();
            // A pointer lying still over the island sees nothing change until it moves, a button
            // is pressed or the island changes: no look at it meanwhile.
            if (auto rest = watcher.rest_limit(); rest.count() > 0) {
                if (auto* windows = shell.windows()) {
                    auto began = std::chrono::steady_clock::now();
                    (void)windows->wait_pointer_activity(rest, state.rest.begin(watcher.changes_seen()));
                    watcher.rested(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began));
                }
                if (stop.stop_requested())
                    return;
            }
            watcher.run_tick();
        }
    }
}

namespace {

// The open window's size: the open size, or where it follows the drawn island, the island as drawn
// now (while nothing is drawn yet, the strip it grows from).
Size open_window_size(IslandState& state) {
    if (!state.fit_to_drawn.load())
        return open_size;
    auto rect = state.rect();
    return rect.width > 0 && rect.height > 0 ? fitted_size(rect) : collapsed_size;
}

// Resizes the open window to the drawn island, kept at the top centre of the display it was placed on.
void fit_window(platform::Shell& shell, IslandState& state, IslandRect rect) {
    auto* windows = shell.windows();
    if (!windows || !windows->has_window(window_label))
        return;
    std::lock_guard lock(state.fit_mutex);
    auto size = fitted_size(rect);
    if (!state.display || state.fitted == size)
        return;
    state.fitted = size;
    auto placement = placement_on(*state.display, size);
    windows->set_size(window_label, placement.size);
    windows->set_position(window_label, placement.position);
    windows->set_size(window_label, placement.size);
    state.rest.end();
}

void place_and_remember(platform::Shell& shell, IslandState& state, std::string_view screen, bool collapsed) {
    Size size = collapsed ? collapsed_size : open_window_size(state);
    auto display = place_window(shell, screen, size);
    {
        std::lock_guard lock(state.fit_mutex);
        state.display = display;
        state.fitted = collapsed ? std::nullopt : std::optional(size);
    }
    // The window moved under a pointer that may lie still: the watcher looks again.
    state.rest.end();
}

}  // namespace

void set_collapsed(platform::Shell& shell, IslandState& state, std::string_view screen, bool collapsed) {
    state.collapsed.store(collapsed);
    place_and_remember(shell, state, screen, collapsed);
    {
        std::lock_guard lock(state.pointer_mode);
        if (auto* windows = shell.windows(); windows && windows->has_window(window_label))
            windows->set_ignore_pointer(window_label, false);
        state.click_through.store(false);
    }
    state.gate.set(!collapsed);
}

void reposition(platform::Shell& shell, IslandState& state, std::string_view screen) {
    place_and_remember(shell, state, screen, state.collapsed.load());
}

void set_island_rect(platform::Shell& shell, IslandState& state, IslandRect rect, std::optional<double> radius) {
    state.set_rect(rect);
    auto* shape = dynamic_cast<platform::WindowShape*>(shell.windows());
    if (!shape)
        return;
    // The window follows the island's drawn shape (its top edge flat against the screen's).
    shape->set_drawn_area(
        window_label,
        platform::DrawnArea{{rect.x, rect.y, rect.width, rect.height}, 0, std::max(0.0, radius.value_or(0))});
    // While the window lets the pointer through, the island's hit area still takes it: a click that
    // comes with the pointer lands before the watcher's next look.
    std::vector<platform::Frame> reach;
    if (rect.width > 0)
        reach.push_back(
            {rect.x - hit_margin, rect.y - hit_margin, rect.width + 2 * hit_margin, rect.height + 2 * hit_margin});
    shape->set_pointer_reach(window_label, std::move(reach));
    if (state.fit_to_drawn.load() && !state.collapsed.load() && rect.width > 0 && rect.height > 0)
        fit_window(shell, state, rect);
}

nlohmann::ordered_json list_monitors(platform::Shell& shell) {
    auto answer = nlohmann::ordered_json::array();
    auto* windows = shell.windows();
    auto list = windows ? windows->displays() : std::nullopt;
    if (!list)
        return answer;
    for (const auto& d : list->displays) {
        auto info = monitor_info(d);
        auto w = std::to_string(info.width), h = std::to_string(info.height);
        auto x = std::to_string(info.x), y = std::to_string(info.y);
        // Placeholders are filled in order: the name goes in last, so that braces inside it are
        // never read as placeholders.
        std::string label = i18n::translate("{name} — {width}×{height} at {x},{y}",
                                            {{"width", w}, {"height", h}, {"x", x}, {"y", y}, {"name", info.name}});
        answer.push_back({{"id", display_id(info)}, {"label", label}});
    }
    return answer;
}

nlohmann::ordered_json notch_info(platform::Shell&) {
    return nullptr;
}

}  // namespace pimu::island
