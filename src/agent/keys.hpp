// The keys of press_keys: "cmd+shift+t", "alt+tab", "enter", "ctrl+a" read into modifiers and one
// key, and written as the X key combinations the desktop's input presses. Command, meta and win
// mean the Super key; a modifier of no known name is left out, not refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::agent::keys {

struct KeyPress {
    std::vector<std::string> modifiers;  // "super", "ctrl", "alt", "shift", in the order given
    std::string key;                     // lower-cased
    bool operator==(const KeyPress&) const = default;
};

// Lower-cased, split at every "+", pieces trimmed and empty ones dropped; the last piece is the
// key. None when no piece is left.
[[nodiscard]] std::optional<KeyPress> parse(std::string_view keys);

// The X modifier a name means ("cmd" → "super", "option" → "alt"); none for any other name.
[[nodiscard]] std::optional<std::string_view> modifier(std::string_view name);

// The X key of a named key ("enter" → "Return", "pageup" → "Prior"); none for other names.
[[nodiscard]] std::optional<std::string_view> named_key(std::string_view name);

// The combinations to press: one for a named key; otherwise one per character of the key's text
// (so "f5" types f and 5), each with the modifiers held. Characters other than ASCII letters and
// digits are written as Unicode key names ("U00E9").
[[nodiscard]] std::vector<std::string> combinations(const KeyPress& press);

}  // namespace pimu::agent::keys
