// What the desktop tells about the window in front: the application, its window title, and the
// text the user has selected. The Linux desktop reads them from X11 (platform/linux/front_window);
// without a desktop nothing is in front. Callable from any thread.
#pragma once

#include <memory>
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
    // The user's current text selection, none when there is none.
    [[nodiscard]] virtual std::optional<std::string> selected_text() = 0;
};

// The reader in use; the headless one (nothing in front) until the desktop installs its own.
[[nodiscard]] std::shared_ptr<FrontWindowReader> front_window_reader();
void set_front_window_reader(std::shared_ptr<FrontWindowReader> reader);

}  // namespace pimu::platform
