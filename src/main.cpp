#include <cstdio>
#include <cstdlib>

#include "data_dir.hpp"
#include "lib/app.hpp"

#ifdef PIMU_HAVE_DESKTOP
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/window_activator.hpp"
#endif

namespace {

// The GTK desktop shell when a display answers; otherwise nothing, and Pimu runs headless.
std::shared_ptr<pimu::platform::Shell> desktop_shell() {
#ifdef PIMU_HAVE_DESKTOP
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return nullptr;
    auto made = pimu::platform::gtk::GtkShell::create({.web_data_dir = pimu::data_dir() / "webkit"});
    if (!made) {
        std::fprintf(stderr, "Pimu: no desktop shell: %s\n", made.error().c_str());
        return nullptr;
    }
    pimu::platform::set_window_activator(pimu::platform::x11::make_window_activator());
    return std::shared_ptr<pimu::platform::Shell>(std::move(*made));
#else
    return nullptr;
#endif
}

}  // namespace

int main(int argc, char** argv) { return pimu::app::main(argc, argv, {}, desktop_shell); }
