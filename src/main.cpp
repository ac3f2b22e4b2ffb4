#include <cstdio>
#include <cstdlib>

#include "data_dir.hpp"
#include "lib/app.hpp"

#ifdef PIMU_HAVE_DESKTOP
#include "platform/front_window.hpp"
#include "platform/linux/app_control.hpp"
#include "platform/linux/front_window.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/shortcuts_x11.hpp"
#include "platform/linux/tray.hpp"
#endif

namespace {

// The GTK desktop shell with its tray, global shortcuts, window control, file drops and front-window
// reader when a display answers; otherwise nothing, and Pimu runs headless.
std::optional<pimu::app::Desktop> make_desktop() {
#ifdef PIMU_HAVE_DESKTOP
    namespace platform = pimu::platform;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return std::nullopt;
    auto made = platform::gtk::GtkShell::create({.web_data_dir = pimu::data_dir() / "webkit"});
    if (!made) {
        std::fprintf(stderr, "Pimu: no desktop shell: %s\n", made.error().c_str());
        return std::nullopt;
    }
    std::shared_ptr<platform::gtk::GtkShell> shell(std::move(*made));
    platform::set_front_window_reader(platform::x11::make_front_window_reader());

    pimu::app::Desktop desktop;
    desktop.shell = shell;
    auto& parts = desktop.parts;
    // Without an X server of its own (a Wayland session without X11) no shortcut is registered.
    if (auto keys = platform::x11::X11Shortcuts::open())
        parts.global_shortcuts = std::move(*keys);
    platform::gtk::GtkShell* raw = shell.get();  // the shell outlives the application's states
    parts.tray = platform::gtk_tray::factory([raw](std::function<void()> fn) { raw->post_main(std::move(fn)); });
    parts.app_control = [raw](std::function<void(int)> exit) {
        return platform::gtk::make_app_control(*raw, std::move(exit));
    };
    parts.file_drops = [raw](std::string_view label, std::function<void(const std::vector<std::string>&)> receiver) {
        raw->on_files_dropped(label, std::move(receiver));
    };
    return desktop;
#else
    return std::nullopt;
#endif
}

}  // namespace

int main(int argc, char** argv) { return pimu::app::main(argc, argv, {}, make_desktop); }
