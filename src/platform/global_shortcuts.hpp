// System-wide key combinations as the desktop offers them. The Linux desktop grabs them on the X
// server (platform/linux/shortcuts_x11), or on KDE hands them to its GlobalShortcuts portal
// (platform/linux/portal_shortcuts); tests use platform/headless. When the desktop has no such
// facility (a Wayland session without X11, no display at all), start-up registers none and the
// shortcuts report "unsupported".
//
// Every method may be called from any thread. Registration blocks until the desktop has answered
// (the portal's answers come a moment later; the log tells them).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pimu::platform {

// Modifier bits of a combination. Command and Meta are Super here; CommandOrControl is Control.
enum Modifier : std::uint8_t {
    mod_shift = 1,
    mod_control = 2,
    mod_alt = 4,
    mod_super = 8,
};

// One combination: its modifiers and its key, named by X keysym (the lower-case keysym for a letter).
// Only keysyms up to 0xffff are used, so modifiers and key fit one 32-bit hot-key id.
struct Hotkey {
    std::uint8_t modifiers = 0;
    std::uint32_t key = 0;

    [[nodiscard]] std::uint32_t id() const { return (std::uint32_t(modifiers) << 16) | (key & 0xffff); }
    bool operator==(const Hotkey&) const = default;
};

enum class KeyState { Pressed, Released };

// Told about every press and release of a registered combination. Called on the facility's own
// thread; the receiver moves the work to the main loop.
using HotkeyHandler = std::function<void(Hotkey, KeyState)>;

// The keys a desktop itself gave each named action, as it describes them ("Ctrl+Alt+Space"), by
// action; an action the user gave no keys there has an empty description. Called on the
// facility's own thread with the whole set, each time the desktop reports it.
using TriggersHandler = std::function<void(std::map<std::string, std::string>)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;

    virtual void set_handler(HotkeyHandler handler) = 0;
    // Fails with a short English reason (another program holds the combination, the desktop did not
    // answer, no key produces the keysym).
    [[nodiscard]] virtual std::expected<void, std::string> register_hotkey(Hotkey hotkey) = 0;
    // The same for the combination of a named action, for a desktop that lists a program's
    // shortcuts by name (the GlobalShortcuts portal).
    [[nodiscard]] virtual std::expected<void, std::string> register_action(Hotkey hotkey, std::string_view action) {
        (void)action;
        return register_hotkey(hotkey);
    }
    // Whether the desktop's GlobalShortcuts portal holds the shortcuts: the desktop may ask the user
    // to confirm them or to pick the keys in its own settings.
    [[nodiscard]] virtual bool through_portal() const { return false; }
    // Where the desktop picks the keys (the portal), told what it picked; others never call it.
    virtual void set_triggers_handler(TriggersHandler handler) { (void)handler; }
    [[nodiscard]] virtual std::expected<void, std::string> unregister_hotkey(Hotkey hotkey) = 0;
    // Removes every combination this program registered.
    [[nodiscard]] virtual std::expected<void, std::string> unregister_all() = 0;
    [[nodiscard]] virtual bool is_registered(Hotkey hotkey) = 0;
};

}  // namespace pimu::platform
