/*
 * Turns the computer's operations into short answers for the model. Brightness, lock, display
 * sleep and clipboard writing pass their outcome through done_or, which chooses between the
 * success text and the operation's error, while set_wifi words its own failures. system_status
 * gathers several readings into one text and asks for the power state on a second thread. The
 * functions keep no state between calls.
 */
#include "agent/tools_system.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "agent/ax.hpp"
#include "core/text.hpp"

namespace pimu::agent::mac {

namespace {

constexpr std::string_view kNoShortcuts = "Shortcuts aren't available on this system.";
constexpr std::size_t kClipboardCharacters = 4000;

// The success text is built before the outcome is known and is simply dropped when the operation
// failed.
ToolResult done_or(const platform::Done& done, std::string text) {
    if (!done)
        return ToolResult::fail(done.error());
    return ToolResult::ok(std::move(text));
}

// A battery at 80 percent with state "charging" and source "AC" gives "Battery: 80%; charging
// (AC)"; without one the source is still shown, as "Battery: no battery (AC)".
std::string battery_line(const platform::Power& power) {
    std::string battery = "no battery";
    if (power.battery)
        battery = fmt::format("{}%; {}", power.battery->percent, power.battery->state);
    return fmt::format("Battery: {} ({})", battery, power.source);
}

std::string in_front(const App& app) {
    auto front = ax::front_window_title(app);
    if (!front)
        return {};
    // An untitled window is named by its app alone, which avoids a dangling dash.
    if (!front->window.empty())
        return fmt::format("{} — {}", front->app, front->window);
    return front->app;
}

}  // namespace

ToolResult set_brightness(platform::Computer& computer, std::string_view direction, std::int64_t steps) {
    bool down = direction == "down";
    // Clamping happens in 64 bits before the cast, so a huge count can't wrap: 5000000000 becomes
    // 16, and -3 becomes 1.
    int n = static_cast<int>(std::clamp<std::int64_t>(steps, 1, 16));
    return done_or(computer.step_brightness(!down, n), fmt::format("Brightness {}.", down ? "down" : "up"));
}

ToolResult lock_screen(platform::Computer& computer) {
    return done_or(computer.lock_screen(), "Locked.");
}

ToolResult sleep_display(platform::Computer& computer) {
    return done_or(computer.sleep_display(), "Display is asleep.");
}

ToolResult set_wifi(platform::Computer& computer, bool on) {
    // Asked first so that missing hardware gets its own answer instead of looking like a failed
    // switch.
    if (!computer.wifi_device())
        return ToolResult::fail("No Wi-Fi on this computer.");
    if (!computer.set_wifi(on))
        return ToolResult::fail("Couldn't change Wi-Fi.");
    return ToolResult::ok(fmt::format("Wi-Fi is {}.", on ? "on" : "off"));
}

ToolResult system_status(const App& app, platform::Computer& computer) {
    // The two system-bus questions may each wait for a service that is slow to answer, so they
    // are asked at the same time; the rest is read in this process and takes well under a
    // millisecond, less than a thread of its own would take to start on a busy machine.
    auto power = std::async(std::launch::async, [&] { return battery_line(computer.power()); });
    // Until power.get() below, these calls overlap with computer.power() on the other thread, so a
    // Computer must allow that. The lambda borrows computer by reference; the future waits for its
    // thread when destroyed, so the borrow can't outlast this call.
    std::string wifi = computer.wifi_network();
    std::optional<bool> is_dark = computer.dark_mode();
    std::string front = in_front(app);
    std::string disk = computer.disk(), uptime = computer.uptime();
    // An unset value means the mode could not be told, and must be ruled out before it is
    // dereferenced.
    std::string appearance = !is_dark ? "unknown" : *is_dark ? "dark" : "light";
    return ToolResult::ok(fmt::format("{}\nWi-Fi: {}\nDisk: {}\nAppearance: {} mode\nIn front: {}\nUptime: {}",
                                      power.get(), wifi, disk, appearance, front, uptime));
}

ToolResult get_clipboard(platform::Computer& computer) {
    std::string text = text::trim_lossy(computer.clipboard_text());
    // Tested after trimming, so a clipboard holding only blanks also counts as having no text.
    if (text.empty())
        return ToolResult::ok("The clipboard has no text.");
    return ToolResult::ok(text::first_scalars(text, kClipboardCharacters));
}

ToolResult set_clipboard(platform::Computer& computer, std::string_view text) {
    return done_or(computer.set_clipboard(text), "Copied to the clipboard.");
}

ToolResult list_shortcuts() {
    return ToolResult::ok(std::string(kNoShortcuts));
}

ToolResult run_shortcut(std::string_view name) {
    if (text::trim(name).empty())
        return ToolResult::fail("Which shortcut?");
    return ToolResult::fail(std::string(kNoShortcuts));
}

}  // namespace pimu::agent::mac
