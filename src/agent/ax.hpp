// What the agent reads of the window in front, through the application's front-window reader
// (its platform::FrontWindowReader state). Without a reader nothing is in front and nothing is
// trusted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/app_handle.hpp"

namespace pimu::agent::ax {

struct FrontWindowTitle {
    std::string app;     // the application's name, empty when unreadable
    std::string window;  // its front window's title, empty when none
};

// Whether the desktop lets this process look at other applications at all.
[[nodiscard]] bool is_trusted(const App& app);
// None when no application is in front.
[[nodiscard]] std::optional<FrontWindowTitle> front_window_title(const App& app);
// The selected text cut to `limit` characters; none when nothing is selected.
[[nodiscard]] std::optional<std::string> selected_text(const App& app, std::size_t limit);

}  // namespace pimu::agent::ax
