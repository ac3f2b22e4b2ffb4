// Global key combinations on sway that work whichever window has the keyboard. The X11 grab
// (XWayland) sees a combination only while an X window has the focus; sway's own key bindings see
// it everywhere. For the combinations given, registering also binds them in the running sway
// through its IPC (`bindsym`, never its configuration file), running the command given (the
// program's `--shortcut` line), and unregistering removes that binding. A combination the user's
// own configuration binds is left to the user. Every other combination goes to the inner facility
// alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace pimu::platform::sway {

struct Binding {
    Hotkey hotkey;
    std::string command;  // a shell command line, as sway's `exec` runs it
};

// sway's name of a combination: "Ctrl+Mod1+Escape".
[[nodiscard]] std::string combination_name(Hotkey hotkey);
// Whether a sway configuration's text binds the combination already (`bindsym`, modifiers in any
// order and under any of sway's names).
[[nodiscard]] bool config_binds(std::string_view config, Hotkey hotkey);

// `inner` may be empty (no X server): the given combinations then work through sway alone.
[[nodiscard]] std::shared_ptr<GlobalShortcuts> with_bindings(std::shared_ptr<GlobalShortcuts> inner,
                                                             std::vector<Binding> bindings);

}  // namespace pimu::platform::sway
