// Keys pressed through a wlroots compositor's virtual-keyboard protocol, with the seat's own keymap.
//
// GTK 3 on Wayland matches its key bindings (Enter activating a field, ctrl+a, BackSpace) against
// the key codes of the keymap it saw first and does not look again when a keyboard uploads
// another one: a keyboard that brings a keymap of its own (as wtype does) types text, but its
// Enter and BackSpace land on codes GTK holds for other keys and do nothing. So the virtual
// keyboard here uploads the keymap the seat's keyboard already has and presses the codes it gives
// each key. Only characters the layout has no key for go out through a small keymap made for
// them, and the seat's keymap is put back right after them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace pimu::platform::wlr {

// One key press: the modifiers' key symbols held around the key's.
struct Stroke {
    std::vector<std::uint32_t> held;
    std::uint32_t key = 0;
};

// Presses the strokes in order on a virtual keyboard of the session's first seat, and returns
// once the compositor has taken them, with how many went out: all of them, unless `stop` (asked
// before each stroke, when given) ended the run between two. Fails, saying why, when there is no
// compositor offering the virtual keyboard.
[[nodiscard]] std::expected<std::size_t, std::string> press_strokes(const std::vector<Stroke>& strokes,
                                                                    const std::function<bool()>& stop = {});

}  // namespace pimu::platform::wlr
