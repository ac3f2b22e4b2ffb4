// Synthetic input on the desktop, as if the user typed, pressed keys, turned the wheel or
// clicked. The Linux desktop sends it through XTest with the keyboard layout's own key codes
// (platform/linux/xdo_input), on wlroots through the virtual keyboard and sway's seat
// (platform/linux/wlr_input). Every call blocks until the events are sent.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform {

class Input {
public:
    virtual ~Input() = default;
    // Types the text (any characters, not only the layout's) into the focused window.
    [[nodiscard]] virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
    // Presses each combination in turn: key names joined with "+", modifiers first
    // ("ctrl+shift+t", "super+Return", "U00E9").
    [[nodiscard]] virtual std::expected<void, std::string> press(const std::vector<std::string>& combos) = 0;
    // One wheel click per notch where the pointer is; a pointer over the bare desktop is brought
    // to the middle of the active window first. Fails when there is no window to scroll.
    [[nodiscard]] virtual std::expected<void, std::string> scroll(int notches, bool up) = 0;
    // A left-button press and release at that point of the screen.
    [[nodiscard]] virtual std::expected<void, std::string> click(double x, double y) = 0;
};

}  // namespace pimu::platform
