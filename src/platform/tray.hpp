// The tray icon with its menu, and the few window and application operations that the tray and the
// settings window need. The Linux desktop builds the icon with libayatana-appindicator3
// (platform/linux/tray); tests use platform/headless.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform {

// One menu entry: an item with its id and label, or a separator (id and label empty).
struct TrayEntry {
    std::string id;
    std::string label;
    bool separator = false;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::optional<std::filesystem::path> icon;  // an image file; the desktop's generic icon without one
    std::vector<TrayEntry> entries;             // in menu order
};

// Told the id of the item the user chose, on the main loop.
using TrayClick = std::function<void(std::string id)>;

class Tray {
public:
    virtual ~Tray() = default;
    // Sets an item's text again (after a language change). Any thread.
    [[nodiscard]] virtual std::expected<void, std::string> set_label(std::string_view id, std::string text) = 0;
    // Whether the desktop shows the icon at all: something that shows StatusNotifier items (KDE's
    // panel, GNOME's AppIndicator extension, a bar's tray) is there now. Any thread; may wait
    // briefly for the desktop's answer.
    [[nodiscard]] virtual bool shown() = 0;
};

// Makes the icon and its menu; main thread. Fails only when an object cannot be created. A
// desktop that shows no tray icons is not a failure: the icon then exists without being seen.
using TrayFactory =
    std::function<std::expected<std::unique_ptr<Tray>, std::string>(const TraySpec& spec, TrayClick on_click)>;

// Window and application operations by window label. Any thread; the desktop carries them out
// on the main loop. Operations on a label without a window fail with a short reason.
class AppControl {
public:
    virtual ~AppControl() = default;
    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> show(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> focus(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_title(std::string_view label, std::string title) = 0;
    // Ends the application with this status; the shell's exit event runs the shutdown first.
    virtual void exit(int code) = 0;
};

}  // namespace pimu::platform
