// The desktop's own key bindings, for a desktop that sends keys only to the window that has the
// keyboard (GNOME on Wayland): each binding runs a command, and the desktop itself listens for
// its keys. Only the bindings this program added are ever read, changed or removed; they are
// written only when the user asks for them.
//
// Every method may be called from any thread and blocks until the desktop's settings are written.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace pimu::platform {

struct DesktopKeyBinding {
    std::string id;       // unique among this program's bindings (an action id)
    std::string name;     // what the desktop's keyboard settings show
    std::string keys;     // as the desktop writes them ("<Control><Alt>space")
    std::string command;  // the command line the desktop runs
};

class DesktopKeyBindings {
public:
    virtual ~DesktopKeyBindings() = default;

    // Whether any binding of this program is in the desktop's settings.
    [[nodiscard]] virtual std::expected<bool, std::string> added() = 0;
    // Makes this program's bindings exactly `bindings`, leaving the user's own as they are.
    [[nodiscard]] virtual std::expected<void, std::string> replace(const std::vector<DesktopKeyBinding>& bindings) = 0;
    // Removes every binding of this program.
    [[nodiscard]] virtual std::expected<void, std::string> remove() = 0;
};

}  // namespace pimu::platform
