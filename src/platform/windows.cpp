#include "platform/windows.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/floating_window.hpp"

namespace pimu::platform {

bool Windows::wait_pointer_activity(std::chrono::milliseconds limit, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    (void)never.wait_for(lock, stop, limit, [] { return false; });
    return false;
}

WindowSpec island_window_spec() {
    return WindowSpec{
        .label = "island",
        .page = "/index.html",
        .title = "Pimu",
        .width = 240,
        .height = 6,
        .resizable = false,
        .decorated = false,
        .closable = false,
        .visible = true,
        .transparent = true,
        .always_on_top = true,
        .all_workspaces = true,
        .skip_taskbar = true,
        .focus_on_show = false,
        .focusable = true,
        // The island's sounds play on events, not on clicks.
        .autoplay = true,
        .drop_files = true,
    };
}

WindowSpec settings_window_spec(std::string title) {
    return WindowSpec{
        .label = "settings",
        .page = "/settings.html",
        .title = std::move(title),
        .width = 900,
        .height = 640,
        .min_size = std::pair{480.0, 480.0},
        .resizable = true,
        .decorated = true,
        .closable = true,
        .visible = false,
        .transparent = true,
        .hide_on_close = true,
        .autoplay = true,
        .draw_while_hidden = true,
    };
}

WindowSpec floating_window_spec(std::string label, std::string page, double width, double height) {
    return WindowSpec{
        .label = std::move(label),
        .page = std::move(page),
        .title = "Pimu",
        .width = width,
        .height = height,
        .resizable = false,
        .decorated = false,
        .closable = false,
        .visible = false,
        .transparent = true,
        .always_on_top = true,
        .all_workspaces = true,
        .skip_taskbar = true,
        .focus_on_show = false,
        .focusable = false,
    };
}

WindowSpec pet_window_spec() {
    auto spec = floating_window_spec("pudlet", "/pudlet.html", 120, 120);
    spec.autoplay = true;
    // The pet with its outfit and what rises from it (its sleep, its emotes), round at the top.
    spec.drawn_area = DrawnArea{{14, 4, 92, 100}, 40, 30};
    return spec;
}

}  // namespace pimu::platform
