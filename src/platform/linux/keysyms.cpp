/*
 * Translates characters, combos such as "ctrl+shift+t" and the current keyboard mapping into X11
 * keysym numbers. Characters and combos need no display, while reading the layout opens a
 * connection of its own and closes it before returning.
 */
#include "platform/linux/keysyms.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>

namespace pimu::platform::keysyms {

namespace {

std::uint32_t modifier(std::string_view name) {
    if (name == "ctrl")
        return XK_Control_L;
    if (name == "shift")
        return XK_Shift_L;
    if (name == "alt")
        return XK_Alt_L;
    if (name == "super")
        return XK_Super_L;
    return NoSymbol;
}

}  // namespace

std::uint32_t of_char(char32_t c) {
    if (c == '\n' || c == '\r')
        return XK_Return;
    if (c == '\t')
        return XK_Tab;
    // Latin-1 keysyms equal their code points, so U+00E9 stays 0xE9; others get the Unicode flag,
    // so U+20AC becomes 0x010020AC.
    if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c < 0x100))
        return c;
    return 0x01000000 | c;
}

std::optional<std::vector<std::uint32_t>> of_combo(std::string_view combo) {
    std::vector<std::uint32_t> keys;
    // `<=` gives "ctrl+" a final empty name, which is no keysym, so the combo is rejected instead
    // of shrinking to ctrl alone.
    for (std::size_t start = 0; start <= combo.size();) {
        auto end = combo.find('+', start);
        if (end == std::string_view::npos)
            end = combo.size();
        std::string name(combo.substr(start, end - start));
        start = end + 1;
        bool last = end == combo.size();
        std::uint32_t key = last ? static_cast<std::uint32_t>(XStringToKeysym(name.c_str())) : modifier(name);
        if (key == NoSymbol)
            return std::nullopt;
        keys.push_back(key);
    }
    return keys;
}

std::optional<std::set<std::uint32_t>> of_layout() {
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return std::nullopt;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    std::optional<std::set<std::uint32_t>> keys;
    if (map) {
        keys.emplace();
        // The map holds `per` entries for each keycode: codes 8 to 255 with 7 each make 1736.
        // Unused slots are NoSymbol, and the set merges repeats.
        for (int i = 0; i < (max_code - min_code + 1) * per; ++i)
            if (map[i] != NoSymbol)
                keys->insert(static_cast<std::uint32_t>(map[i]));
        XFree(map);
    }
    XCloseDisplay(d);
    return keys;
}

}  // namespace pimu::platform::keysyms
