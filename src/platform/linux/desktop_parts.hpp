// The GTK desktop's parts that start-up joins to the application: the global shortcuts (the
// GlobalShortcuts portal on KDE, else grabs on the X server), the tray, the window and exit
// control, the drops of files on a window and the Secret Service.
#pragma once

#include "platform/desktop_parts.hpp"

namespace pimu::platform::gtk {

class GtkShell;

// Over `shell`, which must outlive them. Without the portal on KDE or an X server (a Wayland session
// without X11) there are no global shortcuts.
[[nodiscard]] DesktopParts desktop_parts(GtkShell& shell);

}  // namespace pimu::platform::gtk
