// The tray icon and menu on the Linux desktop: a StatusNotifierItem with libayatana-appindicator3,
// its menu a GTK menu exported over D-Bus. Desktops without a tray host (no StatusNotifier watcher,
// or no session bus) simply do not show it; that is not a failure.
//
// Main thread only (GTK must be initialised), except set_label, which may come from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/tray.hpp"

namespace pimu::platform::gtk_tray {

// The factory start-up hands to tray::build. `post_main` queues work on the GTK main loop.
[[nodiscard]] TrayFactory factory(std::function<void(std::function<void()>)> post_main);

// Makes the icon and menu now (main thread).
[[nodiscard]] std::expected<std::unique_ptr<Tray>, std::string> create(
    const TraySpec& spec, TrayClick on_click, std::function<void(std::function<void()>)> post_main);

// Chooses a menu item as a click would (main thread); for tests of the desktop layer.
bool activate_item(Tray& tray, std::string_view id);
// The item's current text (main thread); for tests.
[[nodiscard]] std::string item_label(Tray& tray, std::string_view id);

}  // namespace pimu::platform::gtk_tray
