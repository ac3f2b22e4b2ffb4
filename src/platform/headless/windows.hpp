// The in-memory windows, displays and pointer: tests set what the "window system" reports and read
// back every change the core asked for, in order.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_shape.hpp"
#include "platform/windows.hpp"

namespace pimu::platform::headless {

// One logged change, with its arguments already turned into text. Questions such as has_window()
// or outer_position() are not logged, so the list holds changes only.
struct WindowCall {
    std::string op;  // "set_size", "set_position", "set_always_on_top", "set_ignore_pointer", "show", ...
    std::string label;
    // Empty for show, hide and raise, which have no argument, and "none" where an optional area
    // was taken away.
    std::string value;  // "480x12", "792,0", "true", "" ...

    // Compares all three fields, so a whole list of calls can be checked against an expected one
    // with ==.
    bool operator==(const WindowCall&) const = default;
};

// What one window reports and what was last set on it. The optional fields start empty, and the
// getters pass that on, so a window can exist without a known position, size or scale.
struct WindowRecord {
    // Written by set_position(); move_frame() changes the frame below instead, and neither updates
    // the other.
    std::optional<PixelPoint> position;
    std::optional<PixelSize> size;
    std::optional<double> scale;
    std::optional<Frame> frame;         // logical points
    // Comes only from the record given to add_window(); moving the window does not recompute it,
    // even if it lands on another display.
    std::optional<Frame> screen_frame;  // logical points
    // Windows start hidden unless the record says otherwise; show() and hide() switch this.
    bool visible = false;
    bool ignores_pointer = false;
    std::optional<Frame> pointer_area;  // where pointer events reach the window; none: nowhere
    // Kept apart from the ignore flag: setting either one leaves the other as it was.
    std::vector<Frame> pointer_reach;   // where they still reach it while it lets them through
};

// Implements both the window and the window-shape interfaces on the same records, so calls through
// either one end up in one common log.
class Windows final : public platform::Windows, public platform::WindowShape {
public:
    void set_displays(std::optional<DisplayList> list);
    void set_pointer(std::optional<PointerState> pointer);
    void add_window(std::string label, WindowRecord record = {});
    void remove_window(const std::string& label);
    [[nodiscard]] std::optional<WindowRecord> window(const std::string& label) const;

    [[nodiscard]] std::vector<WindowCall> calls() const;
    void clear_calls();

    std::optional<DisplayList> displays() override;
    std::optional<PointerState> pointer() override;
    bool has_window(std::string_view label) override;
    std::optional<PixelPoint> outer_position(std::string_view label) override;
    std::optional<PixelSize> inner_size(std::string_view label) override;
    std::optional<double> scale_factor(std::string_view label) override;
    void set_size(std::string_view label, PixelSize size) override;
    void set_position(std::string_view label, PixelPoint position) override;
    void set_always_on_top(std::string_view label, bool on_top) override;
    void set_ignore_pointer(std::string_view label, bool ignore) override;
    void set_pointer_area(std::string_view label, std::optional<Frame> area) override;
    void set_pointer_reach(std::string_view label, std::vector<Frame> rows) override;
    void set_drawn_area(std::string_view label, std::optional<DrawnArea> area) override;
    void set_drawn_outline(std::string_view label, std::vector<Frame> rows) override;
    bool cuts_to_drawn() override;
    void set_cuts_to_drawn(bool cuts);
    bool fits_to_drawn(std::string_view label) override;
    void set_fits_to_drawn(bool fits);
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    bool hide_and_wait(std::string_view label, std::chrono::milliseconds limit) override;
    void raise(std::string_view label) override;
    std::optional<Frame> window_frame(std::string_view label) override;
    std::optional<Frame> screen_frame_of(std::string_view label) override;
    void move_frame(std::string_view label, double x, double y) override;

private:
    WindowRecord* find(std::string_view label);
    void record(std::string op, std::string_view label, std::string value);

    // Mutable so that the const readers window() and calls() can lock it.
    mutable std::mutex m_mutex;
    std::optional<DisplayList> m_displays;
    std::optional<PointerState> m_pointer;
    // The transparent comparison lets a string_view be looked up without building a string first.
    std::map<std::string, WindowRecord, std::less<>> m_windows;
    // Grows with each logged change until clear_calls(), which leaves the windows themselves
    // alone.
    std::vector<WindowCall> m_calls;
    bool m_cuts_to_drawn = false;
    bool m_fits_to_drawn = false;
};

}  // namespace pimu::platform::headless
