// What a desktop shell tells of the windows it made layer surfaces of a Wayland compositor (the
// island and the pet where the compositor offers wlr-layer-shell): such a window stays above every
// other, takes the pointer only where its page draws, and its page hears the pointer itself, since
// the pointer over it is not one the program can ask for. The shell implements it beside
// platform::Windows; callers find it with a dynamic_cast, as for WindowShape.
#pragma once

#include <string_view>

namespace pimu::platform {

class DesktopLayer {
public:
    virtual ~DesktopLayer() = default;
    [[nodiscard]] virtual bool on_desktop_layer(std::string_view label) = 0;
    // The window no longer needs the keyboard (its page took it for someone to type): a layer
    // surface gives it back to the desktop. Other windows keep it until the user goes elsewhere.
    virtual void release_keyboard(std::string_view label) = 0;
};

}  // namespace pimu::platform
