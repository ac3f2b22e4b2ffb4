// GNOME's custom key bindings (the keyboard settings' "Custom Shortcuts"), read and written through
// GSettings: the media-keys plugin of GNOME's settings daemon listens for their keys and runs
// their commands, whichever window has the keyboard. This program's bindings live at paths of
// their own (".../custom-keybindings/pimu-<id>/"), so the user's are never touched.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/desktop_key_bindings.hpp"

namespace pimu::platform::gnome {

class GnomeKeyBindings final : public DesktopKeyBindings {
public:
    // Fails when GNOME's settings schemas for custom key bindings are not installed.
    [[nodiscard]] static std::expected<std::shared_ptr<GnomeKeyBindings>, std::string> open();

    std::expected<bool, std::string> added() override;
    std::expected<void, std::string> replace(const std::vector<DesktopKeyBinding>& bindings) override;
    std::expected<void, std::string> remove() override;
};

}  // namespace pimu::platform::gnome
