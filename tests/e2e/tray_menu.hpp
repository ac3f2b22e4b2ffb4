// The program's tray menu as the end-to-end tests reach it: over the session bus, as a tray host
// reads its items (com.canonical.dbusmenu) and sends a click on one.
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "e2e/page_layout.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

namespace pimu::test {

// The bus name of the connection that answers for the menu object, and the id of an item.
struct TrayItem {
    std::string bus_name;
    std::string id;
};
inline constexpr const char* tray_menu_path = "/org/ayatana/NotificationItem/nimbar/Menu";

// The item labelled `label`, when the menu is on the bus.
inline std::optional<TrayItem> tray_item(const std::string& label) {
    auto names = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
    std::regex unique(R"re("(:\d+\.\d+)")re");
    for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
        std::string name = (*it)[1];
        auto layout =
            run_tool({"timeout", "5", "gdbus", "call", "--session", "--dest", name, "--object-path", tray_menu_path,
                      "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"});
        std::smatch m;
        if (std::regex_search(layout, m, std::regex(R"(\((\d+), \{'label': <')" + label + "'>")))
            return TrayItem{name, m[1]};
    }
    return std::nullopt;
}

// Clicks the item as a tray host does.
inline void click_tray_item(const TrayItem& item) {
    run_tool({"gdbus", "call", "--session", "--dest", item.bus_name, "--object-path", tray_menu_path, "--method",
              "com.canonical.dbusmenu.Event", "--", item.id, "clicked", "<0>", "0"});
}

// Opens the settings window with the tray's Settings… item; its window id once it shows at its
// size (its frame in `frame`), or empty.
inline std::string open_settings_window(std::optional<Frame>& frame) {
    using namespace std::chrono_literals;
    std::optional<TrayItem> item;
    if (!wait_until([&] { return (item = tray_item("Settings…")).has_value(); }, 60s))
        return {};
    click_tray_item(*item);
    auto window = visible_window("^Settings", 60s);
    if (window.empty())
        return {};
    bool sized = wait_until(
        [&] {
            frame = frame_of(window);
            return frame && frame->width == settings_width && frame->height == settings_height;
        },
        30s);
    return sized ? window : std::string();
}

}  // namespace pimu::test
