// The island window: which display it sits on, its two sizes and where it goes, the state the
// island commands and the watcher share, and the watcher itself, which follows the pointer while
// the island is open and parks while it is collapsed.
//
// Everything here goes through platform::Windows (reached as shell.windows()); a shell without
// windows, or without a window "island", makes every operation a no-op.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/windows.hpp"

namespace pimu::platform {
class Shell;
}

namespace pimu::island {

inline constexpr std::string_view window_label = "island";

// One display as the pages see it, in logical points.
struct MonitorInfo {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const MonitorInfo&) const = default;
};

[[nodiscard]] MonitorInfo monitor_info(const platform::Display& display);
// "at:x,y|name|WxH", every "|" of the name written as a blank.
[[nodiscard]] std::string display_id(const MonitorInfo& info);

// The index of the display that the `screen` setting names ("primary", "cursor" or a display id),
// falling back to the primary display, then the first. `pointer` is read only for "cursor".
[[nodiscard]] std::optional<std::size_t> choose_display(
    const platform::DisplayList& list, std::string_view setting,
    const std::function<std::optional<platform::PointerState>()>& pointer);

// The display that the setting names, asked of the window system; nothing when it cannot list its
// displays or has none.
[[nodiscard]] std::optional<platform::Display> pick_screen(platform::Windows& windows, std::string_view setting);

// The island's size in logical points.
struct Size {
    double width;
    double height;
    bool operator==(const Size&) const = default;
};
inline constexpr Size collapsed_size{240, 6};
inline constexpr Size open_size{720, 420};

struct Placement {
    platform::PixelSize size;
    platform::PixelPoint position;
};
// Top centre of the display, at the collapsed or the open size, in physical pixels.
[[nodiscard]] Placement placement_on(const platform::Display& display, bool collapsed);
// Top centre of the display at a size in points.
[[nodiscard]] Placement placement_on(const platform::Display& display, Size points);

// Sizes and places the window "island" on the display that `screen` names, raises it, and queues
// the pin to the top edge to the main loop. Answers the display, when it found one.
std::optional<platform::Display> place_window(platform::Shell& shell, std::string_view screen, bool collapsed);
std::optional<platform::Display> place_window(platform::Shell& shell, std::string_view screen, Size points);

// Main thread only: moves the island so that its top edge meets the top of its display, logging
// when it had to move it.
void pin_to_top_edge(platform::Windows& windows);

// A boolean that threads can wait on.
class Gate {
public:
    void set(bool open);
    [[nodiscard]] bool is_open() const;
    void wait_open();
    // Returns false when `stop` was requested before the gate opened.
    bool wait_open(std::stop_token stop);

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_open = false;
};

// The island's drawn area inside its window, in points from the window's top-left corner.
struct IslandRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const IslandRect&) const = default;
};

// Ends a pointer follower's rest (the island's watcher, the pet's follower) when something other
// than the pointer changes what lies under it: the window moved, or what it draws or how it takes
// the pointer changed. Every thread may call end(); only the follower begins a rest.
class Rest {
public:
    void end();
    // How many changes there were so far; read before a look, given to begin() after it.
    [[nodiscard]] std::uint64_t changes() const;
    // A token stopped by the first change after the `seen` one, at once when it already came.
    [[nodiscard]] std::stop_token begin(std::uint64_t seen);

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_changes = 0;
    std::stop_source m_source;
};

// Shared by the island commands (main thread) and the watcher thread for the life of the program.
struct IslandState {
    Gate gate;
    std::atomic<bool> collapsed{true};
    std::atomic<bool> click_through{false};
    // Where the desktop ignores an X window's input shape (GNOME's XWayland), the open window is
    // itself only as large as the island drawn in it, so that a click beside the island reaches
    // the window below; it follows the drawn rectangle. Set once at start-up.
    std::atomic<bool> fit_to_drawn{false};
    // The display the island was last placed on, and the size it was last fitted to (fit_to_drawn).
    std::mutex fit_mutex;
    std::optional<platform::Display> display;
    std::optional<Size> fitted;
    // Held while the window is told whether to ignore the pointer, so that a watcher tick that was
    // under way when the island collapsed cannot leave the collapsed island click-through.
    std::mutex pointer_mode;
    // Ended when the island's drawn area, its window's place or its gate changes.
    Rest rest;

    void set_rect(IslandRect rect);
    [[nodiscard]] IslandRect rect() const;

private:
    mutable std::mutex m_rect_mutex;
    IslandRect m_rect;
};

// The window's size, in points, that holds `rect` (page points, the page centred in its window):
// the island is centred, so the window is as wide as the island's widest reach from the centre.
// Never less than one point either way, nor more than the open size.
[[nodiscard]] Size fitted_size(const IslandRect& rect);

// The pointer counts as inside when it is over the drawn area widened by this many points.
inline constexpr double hit_margin = 14;
[[nodiscard]] bool pointer_inside(const IslandRect& rect, double lx, double ly, bool button_down, double window_width,
                                  double window_height);

struct Timing {
    std::chrono::milliseconds tick{16};
    unsigned display_check_every = 30;  // ticks
    // While the pointer is far from the island the watcher sleeps for as long as the pointer needs,
    // at `pointer_speed` points a second, to reach the hit area, up to `far_tick`.
    std::chrono::milliseconds far_tick{200};
    double pointer_speed = 4000;
};

// How long a pointer watcher may sleep while the pointer is `distance` points from what it watches:
// the time the pointer needs at `speed` points a second to get there, at least `tick` and at most
// `far_tick`. Polling a pointer that cannot arrive before the next look is work nobody sees.
[[nodiscard]] std::chrono::milliseconds reach_sleep(double distance, double speed, std::chrono::milliseconds tick,
                                                    std::chrono::milliseconds far_tick);

// The watcher's decisions, one tick at a time; `watch` drives it with the clock and the gate.
class Watcher {
public:
    // `screen_setting` copies the `screen` setting under the settings lock.
    Watcher(platform::Shell& shell, IslandState& state, std::function<std::string()> screen_setting,
            Timing timing = {});

    // After the gate opened again: the tick count restarts and the pointer counts as moved.
    void wake();
    // Counts one tick (`spanned` ticks' time when the last sleep was longer); false when the gate
    // is closed now and the watcher should park.
    bool begin_tick(unsigned spanned = 1);
    // The work of the tick that begin_tick counted (after the sleep).
    void run_tick();
    // How long to sleep before the next tick: one tick, or longer while the pointer is far away.
    [[nodiscard]] std::chrono::milliseconds next_sleep() const;
    // How long the watcher may rest after that sleep, waiting for the pointer to move or the
    // island to change (the state's rest): while the pointer lay still at the last tick, with no
    // button down and the drawn area as it was, until `far_tick` has passed or the next look at
    // the displays is due; else no time at all.
    [[nodiscard]] std::chrono::milliseconds rest_limit() const;
    // The state's rest changes as the last tick began (Rest::changes).
    [[nodiscard]] std::uint64_t changes_seen() const { return m_changes_seen; }
    // Counts the ticks a rest spanned.
    void rested(std::chrono::milliseconds spent);

private:
    void check_display();

    struct DisplayKey {
        std::int32_t x, y;
        std::uint32_t width, height;
        double scale;
        bool operator==(const DisplayKey&) const = default;
    };

    platform::Shell& m_shell;
    IslandState& m_state;
    std::function<std::string()> m_screen_setting;
    Timing m_timing;
    std::uint64_t m_ticks = 0;
    std::uint64_t m_next_check = 0;
    std::chrono::milliseconds m_sleep{16};
    double m_last_x = std::numeric_limits<double>::lowest();
    double m_last_y = std::numeric_limits<double>::lowest();
    IslandRect m_last_rect;
    bool m_last_button = false;
    bool m_still = false;  // the last tick saw the pointer and the island as before
    std::uint64_t m_changes_seen = 0;
    std::optional<DisplayKey> m_last_key;
};

// The island watcher thread's body. Runs until `stop` is requested (the program never asks).
void watch(platform::Shell& shell, IslandState& state, std::function<std::string()> screen_setting, Timing timing = {},
           std::stop_token stop = {});

// Bodies of the island commands; each answers null. `screen` is the `screen` setting, copied by
// the caller under the settings lock.
void set_collapsed(platform::Shell& shell, IslandState& state, std::string_view screen, bool collapsed);
void reposition(platform::Shell& shell, IslandState& state, std::string_view screen);
// Stores the rectangle and gives the window the island's drawn shape. This desktop has no glass
// backdrop.
void set_island_rect(platform::Shell& shell, IslandState& state, IslandRect rect, std::optional<double> radius);

// [{"id", "label"}] for every display, in the system's order; [] when they cannot be listed.
// Every display as {id, label}, the label translated into the user's language.
[[nodiscard]] nlohmann::ordered_json list_monitors(platform::Shell& shell);

// This desktop's displays have no camera housing: always null.
[[nodiscard]] nlohmann::ordered_json notch_info(platform::Shell& shell);

}  // namespace pimu::island
