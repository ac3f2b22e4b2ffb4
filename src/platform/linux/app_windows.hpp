// Other programs' windows as a Wayland desktop lets them be found and raised: the desktop's own
// interface where it has one (sway's IPC, KWin's scripting), else the accessibility bus's list of applications,
// which can list windows but raises only those of applications that activate themselves. On X11
// the computer asks the window manager (EWMH) itself (platform/linux/computer_apps).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/computer.hpp"

namespace pimu::platform {
class Accessibility;
}

namespace pimu::platform::linux_desktop {

struct OpenWindow {
    std::string app;    // the name the list shows
    std::string title;  // empty when the window has none
    // The names it goes by, lower-cased: its Wayland app id, X class and instance, process name.
    std::vector<std::string> names;
    std::string id;        // the desktop's own handle of it; empty when it has none
    std::int64_t pid = 0;  // the process showing it; 0 when unknown
};

class AppWindows {
public:
    virtual ~AppWindows() = default;
    // Every window, in the desktop's order.
    [[nodiscard]] virtual std::expected<std::vector<OpenWindow>, std::string> windows() = 0;
    // Brings it to the front, minimises (hides) it, or asks it to close. A desktop that gives no
    // way answers with a text saying so.
    [[nodiscard]] virtual Done raise(const OpenWindow& window) = 0;
    [[nodiscard]] virtual Done hide(const OpenWindow& window) = 0;
    [[nodiscard]] virtual Done close(const OpenWindow& window) = 0;
};

// The windows the applications on the accessibility bus show. A GApplication's are raised by asking
// it to activate itself (platform/linux/app_activation); none are hidden or closed.
[[nodiscard]] std::shared_ptr<AppWindows> accessible_windows(std::shared_ptr<Accessibility> access);

}  // namespace pimu::platform::linux_desktop
