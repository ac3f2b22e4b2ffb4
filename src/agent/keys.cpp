/*
 * Turns a written shortcut into X key combinations in two steps: parse splits the text into
 * modifiers and one key, then combinations looks that key up in a fixed table or spells it out
 * character by character. The tables match lower-case names exactly, so parse lowers the text
 * first, and a KeyPress built by hand needs lower-case names too.
 */
#include "agent/keys.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace pimu::agent::keys {

namespace {

struct Name {
    std::string_view name, x;
};
constexpr Name kKeys[] = {
    {"return", "Return"},
    {"enter", "Return"},
    {"tab", "Tab"},
    {"space", "space"},
    {"delete", "BackSpace"},
    {"backspace", "BackSpace"},
    {"del", "BackSpace"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"home", "Home"},
    {"pageup", "Prior"},
    {"end", "End"},
    {"pagedown", "Next"},
    {"left", "Left"},
    {"right", "Right"},
    {"down", "Down"},
    {"up", "Up"},
};
constexpr Name kModifiers[] = {
    {"cmd", "super"}, {"command", "super"}, {"meta", "super"}, {"win", "super"},  {"windows", "super"},
    {"ctrl", "ctrl"}, {"control", "ctrl"},  {"alt", "alt"},    {"option", "alt"}, {"shift", "shift"},
};

std::optional<std::string_view> look_up(const auto& table, std::string_view name) {
    for (const auto& row : table)
        if (row.name == name)
            return row.x;
    return std::nullopt;
}

// The range check makes the cast to char lossless. The width of four is a minimum: U+1F600 becomes
// "U1F600".
std::string key_name(char32_t c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum ? std::string(1, static_cast<char>(c)) : fmt::format("U{:04X}", static_cast<std::uint32_t>(c));
}

}  // namespace

std::optional<std::string_view> modifier(std::string_view name) {
    return look_up(kModifiers, name);
}

std::optional<std::string_view> named_key(std::string_view name) {
    return look_up(kKeys, name);
}

std::optional<KeyPress> parse(std::string_view keys) {
    std::string lowered = text::lower(keys);
    std::vector<std::string> pieces;
    std::string_view rest = lowered;
    for (;;) {
        auto plus = rest.find('+');
        // With no plus left, substr takes the whole remainder, so the last piece is stored before
        // the loop ends.
        std::string_view piece = text::trim(rest.substr(0, plus));
        if (!piece.empty())
            pieces.emplace_back(piece);
        if (plus == std::string_view::npos)
            break;
        rest.remove_prefix(plus + 1);
    }
    if (pieces.empty())
        return std::nullopt;
    KeyPress press;
    // The key leaves the list first, so the loop below sees only the names before it.
    press.key = std::move(pieces.back());
    pieces.pop_back();
    for (const auto& name : pieces)
        if (auto x = modifier(name))
            press.modifiers.emplace_back(*x);
    return press;
}

std::vector<std::string> combinations(const KeyPress& press) {
    std::string held;
    // For "cmd+shift+t" this builds "super+shift+", and the result is "super+shift+t".
    for (const auto& m : press.modifiers)
        held += m + "+";
    if (auto x = named_key(press.key))
        return {held + std::string(*x)};
    std::vector<std::string> out;
    // The loop has no step of its own: text::next moves i past each character it decodes.
    for (std::size_t i = 0; i < press.key.size();)
        out.push_back(held + key_name(text::next(press.key, i)));
    return out;
}

}  // namespace pimu::agent::keys
