/*
 * Answers questions about windows, displays and the pointer from values set beforehand, and
 * applies changes to the same records. A change locks the mutex, looks the window up by label,
 * updates its record where there is a field for it, and appends a line of text to the call log. A
 * change to an unknown label does nothing and is not logged. Because update and log entry happen
 * under one lock, the log has the order in which the changes took effect.
 */
#include "platform/headless/windows.hpp"

#include <fmt/format.h>

namespace pimu::platform::headless {

void Windows::set_displays(std::optional<DisplayList> list) {
    std::lock_guard lock(m_mutex);
    m_displays = std::move(list);
}

void Windows::set_pointer(std::optional<PointerState> pointer) {
    std::lock_guard lock(m_mutex);
    m_pointer = pointer;
}

void Windows::add_window(std::string label, WindowRecord record) {
    std::lock_guard lock(m_mutex);
    // Adding a label that exists replaces its whole record, so fields set earlier are lost unless
    // the new record carries them.
    m_windows[std::move(label)] = record;
}

void Windows::remove_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
}

std::optional<WindowRecord> Windows::window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    // Returns a copy, so later changes to the window do not show in it.
    return it->second;
}

std::vector<WindowCall> Windows::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void Windows::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

// The caller must hold the mutex, which this cannot take itself because it is not recursive. The
// pointer leads into the map, so it must not be used after the lock is released: remove_window()
// could erase the entry.
WindowRecord* Windows::find(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}

// The caller must hold the mutex here as well.
void Windows::record(std::string op, std::string_view label, std::string value) {
    m_calls.push_back({std::move(op), std::string(label), std::move(value)});
}

std::optional<DisplayList> Windows::displays() {
    std::lock_guard lock(m_mutex);
    return m_displays;
}

std::optional<PointerState> Windows::pointer() {
    std::lock_guard lock(m_mutex);
    return m_pointer;
}

bool Windows::has_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    return find(label) != nullptr;
}

std::optional<PixelPoint> Windows::outer_position(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    // Empty either for an unknown window or for one whose position was not set; has_window() tells
    // the two apart.
    return w ? w->position : std::nullopt;
}

std::optional<PixelSize> Windows::inner_size(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w ? w->size : std::nullopt;
}

std::optional<double> Windows::scale_factor(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w ? w->scale : std::nullopt;
}

void Windows::set_size(std::string_view label, PixelSize size) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        w->size = size;
        // The text is what tests compare: a width of 480 and a height of 12 give "480x12".
        record("set_size", label, fmt::format("{}x{}", size.width, size.height));
    }
}

void Windows::set_position(std::string_view label, PixelPoint position) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        w->position = position;
        record("set_position", label, fmt::format("{},{}", position.x, position.y));
    }
}

void Windows::set_always_on_top(std::string_view label, bool on_top) {
    std::lock_guard lock(m_mutex);
    // The window record has no field for this, so the call log is the only trace of it.
    if (find(label))
        record("set_always_on_top", label, on_top ? "true" : "false");
}

void Windows::set_ignore_pointer(std::string_view label, bool ignore) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        w->ignores_pointer = ignore;
        record("set_ignore_pointer", label, ignore ? "true" : "false");
    }
}

void Windows::set_pointer_area(std::string_view label, std::optional<Frame> area) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        // An empty area is stored as such and logged as "none", which keeps it apart from an area
        // of zero size.
        w->pointer_area = area;
        record("set_pointer_area", label,
               area ? fmt::format("{},{} {}x{}", area->x, area->y, area->width, area->height) : "none");
    }
}

void Windows::set_drawn_area(std::string_view label, std::optional<DrawnArea> area) {
    std::lock_guard lock(m_mutex);
    // Only logged, with the top radius before the bottom one after the "r".
    if (find(label))
        record("set_drawn_area", label,
               area ? fmt::format("{},{} {}x{} r{}/{}", area->area.x, area->area.y, area->area.width, area->area.height,
                                  area->top_radius, area->bottom_radius)
                    : "none");
}

namespace {

// Joins the rows with single spaces: the text is empty at the first row, which gets no space, and
// non-empty from the second on. No rows give an empty string, not "none".
std::string rows_text(const std::vector<Frame>& rows) {
    std::string text;
    for (const auto& r : rows)
        text += fmt::format("{}{},{} {}x{}", text.empty() ? "" : " ", r.x, r.y, r.width, r.height);
    return text;
}

}  // namespace

void Windows::set_pointer_reach(std::string_view label, std::vector<Frame> rows) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        // The text must be made before the move on the next line, which gives the rows away.
        record("set_pointer_reach", label, rows_text(rows));
        w->pointer_reach = std::move(rows);
    }
}

void Windows::set_drawn_outline(std::string_view label, std::vector<Frame> rows) {
    std::lock_guard lock(m_mutex);
    if (find(label))
        record("set_drawn_outline", label, rows_text(rows));
}

bool Windows::cuts_to_drawn() {
    std::lock_guard lock(m_mutex);
    return m_cuts_to_drawn;
}

void Windows::set_cuts_to_drawn(bool cuts) {
    std::lock_guard lock(m_mutex);
    m_cuts_to_drawn = cuts;
}

bool Windows::fits_to_drawn(std::string_view label) {
    std::lock_guard lock(m_mutex);
    // Needs both the switch and an existing window, unlike cuts_to_drawn(), which holds for all
    // windows alike.
    return m_fits_to_drawn && find(label) != nullptr;
}

void Windows::set_fits_to_drawn(bool fits) {
    std::lock_guard lock(m_mutex);
    m_fits_to_drawn = fits;
}

bool Windows::hide_and_wait(std::string_view label, std::chrono::milliseconds) {
    // hide() takes the mutex itself, so locking here would deadlock. Hiding takes effect at once,
    // so the time limit is unused and the answer is true even for an unknown label.
    hide(label);
    return true;
}

void Windows::show(std::string_view label) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        w->visible = true;
        record("show", label, "");
    }
}

void Windows::hide(std::string_view label) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        w->visible = false;
        record("hide", label, "");
    }
}

void Windows::raise(std::string_view label) {
    std::lock_guard lock(m_mutex);
    // Stacking order is not modelled; the request is only logged.
    if (find(label))
        record("raise", label, "");
}

std::optional<Frame> Windows::window_frame(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w ? w->frame : std::nullopt;
}

std::optional<Frame> Windows::screen_frame_of(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w ? w->screen_frame : std::nullopt;
}

void Windows::move_frame(std::string_view label, double x, double y) {
    std::lock_guard lock(m_mutex);
    if (auto* w = find(label)) {
        // Without a frame there is nothing to move, but the request is still logged. With one,
        // only the origin changes: width and height stay, and so does the separate pixel position.
        if (w->frame) {
            w->frame->x = x;
            w->frame->y = y;
        }
        record("move_frame", label, fmt::format("{},{}", x, y));
    }
}

}  // namespace pimu::platform::headless
