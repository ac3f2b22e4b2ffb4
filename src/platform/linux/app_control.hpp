// The tray's and the settings window's window operations, and the application's exit, carried out
// by the GTK desktop shell.
#pragma once

#include <functional>
#include <memory>

#include "platform/tray.hpp"

namespace pimu::platform::gtk {

class GtkShell;

// `exit` ends the application with a status: start-up hands in the one that stops its main loop
// and runs the shutdown. The shell must outlive the control.
[[nodiscard]] std::shared_ptr<platform::AppControl> make_app_control(GtkShell& shell, std::function<void(int)> exit);

}  // namespace pimu::platform::gtk
