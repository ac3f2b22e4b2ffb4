// Other programs' windows on KDE Plasma under Wayland, through scripts run inside KWin
// (platform/linux/kwin_script): every window of the workspace listed, brought to the front,
// minimised or asked to close, and the window in front moved and sized (window_layout).
//
// The accessibility bus stays first where it works: its applications are listed as before, and
// one that can be asked to activate itself still is. KWin adds the windows the bus does not list
// (apps without accessibility, Wayland-native ones that never joined it) and acts where the bus
// gives no way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/accessibility.hpp"
#include "platform/linux/app_windows.hpp"
#include "platform/window_placer.hpp"

namespace pimu::platform::kwin {

// A window as KWin's script describes it.
struct Window {
    std::string id;  // KWin's own id of it (a UUID)
    std::string caption;
    std::string resource_class;  // the Wayland app id, or the X class
    std::string resource_name;   // the X instance, or a Wayland client's program file
    std::string desktop_file;    // the desktop entry KWin ties it to, without ".desktop"
    std::int64_t pid = 0;
    bool listed = false;  // a window a task bar shows: normal or a dialog, not skipping the task bar
    bool active = false;
    bool x11 = false;  // an XWayland client
    Rect frame;
};

// The windows of a "list" answer (anything malformed left out).
[[nodiscard]] std::vector<Window> windows_in(const nlohmann::ordered_json& answer);

// KWin's window as the application tools see it: named by its app id (X class), answering to that,
// its desktop entry and, for an X client, its X instance.
[[nodiscard]] linux_desktop::OpenWindow open_window(const Window& window);

// The accessibility bus's windows first, each given the KWin id of the same window (same process
// and title, else the one window of its process on each side); then KWin's windows the bus does
// not list, without a process id (the bus's way of raising does not apply to them).
[[nodiscard]] std::vector<linux_desktop::OpenWindow> merged(std::vector<linux_desktop::OpenWindow> accessible,
                                                            std::vector<linux_desktop::OpenWindow> kwin);

// `accessible`: the accessibility bus's windows (platform/linux/app_windows), tried first.
[[nodiscard]] std::shared_ptr<linux_desktop::AppWindows> make_app_windows(
    std::shared_ptr<linux_desktop::AppWindows> accessible);
[[nodiscard]] std::shared_ptr<WindowPlacer> make_window_placer();

}  // namespace pimu::platform::kwin
