// Synthetic input on the desktop, as if the user typed, pressed keys, turned the wheel or
// clicked. The Linux desktop sends it through XTest with the keyboard layout's own key codes
// (platform/linux/xdo_input), on wlroots through the virtual keyboard and sway's seat
// (platform/linux/wlr_input). Every call blocks until the events are sent.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform {

// Asked before each key of a text being typed: true ends the typing there, between two keys (the
// user stopped the agent). May be empty: the text is then typed whole.
using StopCheck = std::function<bool()>;

class Input {
public:
    virtual ~Input() = default;
    // Types the text (any characters, not only the layout's) into the focused window, one key per
    // character (code point), and answers how many characters went out: all of them unless `stop`
    // said so before one of them. A failure after some keys leaves those typed.
    [[nodiscard]] virtual std::expected<std::size_t, std::string> type_text(std::string_view text,
                                                                            const StopCheck& stop) = 0;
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
