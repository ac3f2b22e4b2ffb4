// The tools that act on the window in front as the user's hands would: typing text, pressing a
// key or a shortcut, and turning the mouse wheel. Typing refuses outright while a password box
// has the focus, whatever the model asks.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/screen_reader.hpp"
#include "agent/tools.hpp"
#include "platform/accessibility.hpp"
#include "platform/input.hpp"

namespace pimu::agent::mac {

inline constexpr std::string_view kNoTypingPlace =
    "No text box has the focus, and this desktop lets Pimu type only into one: click a text box first (click_on).";

// "Typed it."; "A password box has the focus: Pimu never types there." (even for an empty text),
// "Nothing to type.". Without `access` no focus is known and nothing is checked. Without `input`
// (a desktop that gives no keyboard) the focused element takes the text through its own editing.
// The agent's stop ends the typing between two keys; the answer then says how much went in.
[[nodiscard]] ToolResult type_text(platform::Accessibility* access, platform::Input* input, std::string_view text,
                                   const ax::Pointing& pointing = {});
// "Done."; "Which keys?" when no key is named.
[[nodiscard]] ToolResult press_keys(platform::Input& input, std::string_view keys);

}  // namespace pimu::agent::mac

namespace pimu::agent::ax {

// `amount` notches (3 when it was not an integer), 1 to 20, down unless the direction is "up".
[[nodiscard]] ToolResult scroll(platform::Input& input, std::string_view direction, std::int64_t amount);

}  // namespace pimu::agent::ax
