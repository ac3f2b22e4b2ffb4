// What the desktop tells about the window in front: the application and its window title. (The
// selected text is the focused element's, read through accessibility: the desktop's PRIMARY
// selection is whatever was last selected anywhere, a token in a terminal as well.) The Linux desktop reads them from
// X11 (platform/linux/front_window) and hands its reader in with its parts; without a desktop the headless one answers
// (nothing in front). The reader in use is a managed state of the application. Callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace pimu::platform {

struct FrontWindow {
    std::string app_name;  // empty when it cannot be read
    std::string title;     // empty when the window has none
};

class FrontWindowReader {
public:
    virtual ~FrontWindowReader() = default;
    // Whether this process may look at other applications' windows at all.
    [[nodiscard]] virtual bool trusted() = 0;
    // None when no application is in front.
    [[nodiscard]] virtual std::optional<FrontWindow> front_window() = 0;
};

}  // namespace pimu::platform
