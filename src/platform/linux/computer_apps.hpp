// The application half of the Linux computer: installed desktop entries found by name or id
// (GIO), and their windows found by WM_CLASS and driven through the window manager (EWMH).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/computer.hpp"

namespace pimu::platform::linux_desktop {

class AppWindows;

// Raises the application's window (the most recent) when it has one, else launches its entry.
[[nodiscard]] std::expected<std::string, AppError> open_installed_app(std::string_view name);
// Minimises, or asks to close, every window of the application (an entry's windows, or windows
// whose WM_CLASS is the name).
[[nodiscard]] std::expected<std::string, AppError> hide_app_windows(std::string_view name);
[[nodiscard]] std::expected<std::string, AppError> close_app_windows(std::string_view name);
// "App — title" per managed window.
[[nodiscard]] std::expected<std::string, std::string> window_list();

// The same through a Wayland desktop's windows. Opening raises a window when the desktop lets it,
// else launches the entry: a running single-instance application then shows its window itself.
[[nodiscard]] std::expected<std::string, AppError> open_installed_app(AppWindows& windows, std::string_view name);
[[nodiscard]] std::expected<std::string, AppError> hide_app_windows(AppWindows& windows, std::string_view name);
[[nodiscard]] std::expected<std::string, AppError> close_app_windows(AppWindows& windows, std::string_view name);
[[nodiscard]] std::expected<std::string, std::string> window_list(AppWindows& windows);

}  // namespace pimu::platform::linux_desktop
