// The tray icon and its menu, and the settings window's two operations that the menu and the
// commands share. Most items are only passed on to the island page as a "tray" event.
//
// The desktop's parts are managed states: platform::AppControl (windows and exit) and, once the
// tray is built, tray::MenuLabels holding the platform::Tray.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "core/i18n_key.hpp"
#include "platform/tray.hpp"

namespace pimu::tray {

struct Item {
    std::string_view id;
    std::string_view label;  // English; translated (i18n) when the menu is built or re-labelled
};

// The six items in the order of their definition.
inline constexpr std::array<Item, 6> items{{
    {"open", i18n::mark_key("Open Nimbar")},
    {"recap", i18n::mark_key("Weekly recap")},
    {"wardrobe", i18n::mark_key("Wardrobe…")},
    {"settings", i18n::mark_key("Settings…")},
    {"pause", i18n::mark_key("Pause")},
    {"quit", i18n::mark_key("Quit")},
}};

inline constexpr std::string_view icon_id = "nimbar";
inline constexpr std::string_view tooltip = "Pimu";
inline constexpr std::string_view settings_title = i18n::mark_key("Settings — Nimbar");
// Room kept above the settings window for the window manager's title bar (logical points).
inline constexpr double title_bar_points = 40;

// The managed state that lets apply_language() set every item's text again.
struct MenuLabels {
    std::vector<std::pair<std::string, std::string>> entries;  // (English label, item id), definition order
    std::shared_ptr<platform::Tray> tray;
    // What icon_shown() last found (-1: not asked yet), so that the log says each change once.
    std::atomic<int> last_shown{-1};
};

// The menu as shown: open, recap, separator, wardrobe, settings, pause, separator, quit.
[[nodiscard]] platform::TraySpec menu_spec(std::optional<std::filesystem::path> icon);

// Builds the icon and menu with `factory` (main thread) and registers tray::MenuLabels. Its error
// ends the setup step.
[[nodiscard]] std::expected<void, std::string> build(const App& app, const platform::TrayFactory& factory,
                                                     std::optional<std::filesystem::path> icon = std::nullopt);

// Whether the desktop shows the tray icon now. Where it does not, the island offers the menu's
// items itself. Any thread.
[[nodiscard]] bool icon_shown(const App& app);

// The menu handler (main loop).
void on_menu_event(const App& app, std::string_view id);

// Shows and focuses the window "settings"; logs "settings window missing" when there is none.
void show_settings_window(const App& app);

// Re-labels the menu items and the settings window's title in the current language.
void apply_language(const App& app);

}  // namespace pimu::tray
