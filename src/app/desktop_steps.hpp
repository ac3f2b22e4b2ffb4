// The start-up and setup steps that join the desktop's parts to the application: the single
// instance, the global shortcuts, the window and exit service, the tray and the island's file drops.
// Each takes what the desktop handed in through Options::desktop and falls back to the headless
// form when a part is missing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace pimu::app {

// Start-up: later launches go to on_second_instance on the main loop, the window and exit service
// is registered, the agent's stop combination is routed, the global-shortcut facility (when
// the desktop has one) is installed, and the window activator and front-window reader are
// registered. A launch-at-login entry that is there is pointed at this program (`save_settings`
// switches the entry on and off when the `autostart` setting changes).
std::expected<void, std::string> install_plugins(Context& ctx);
std::expected<void, std::string> manage_shortcut_registry(Context& ctx);

// Setup: the tray icon and menu; its error ends the setup step.
std::expected<void, std::string> build_tray(Context& ctx);
// Setup: files dropped on the island are recorded for ingest_file.
std::expected<void, std::string> install_drop_handler(Context& ctx);
// Setup: the global shortcuts of the settings start-up loaded.
std::expected<void, std::string> apply_shortcuts(Context& ctx);

// The window and exit service over the shell's own windows: used when the desktop brings none.
[[nodiscard]] std::shared_ptr<platform::AppControl> shell_control(platform::Shell& shell,
                                                                  std::function<void(int)> exit);

// The tray's image: the program's icon as a PNG file in `dir`, written when it is missing or
// differs. Nothing when it cannot be written; the tray then shows the desktop's generic icon.
[[nodiscard]] std::optional<std::filesystem::path> tray_icon_file(const std::filesystem::path& dir);

}  // namespace pimu::app
