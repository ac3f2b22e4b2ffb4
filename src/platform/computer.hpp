// What the agent's tools need of the computer they act on: its applications and their windows,
// sound, appearance, brightness, lock, display sleep, Wi-Fi, power, the clipboard, and starting
// an opener or a browser. The tool texts and argument rules live with the tools (agent/); this
// interface is only the "how".
//
// The Linux desktop implements it with GIO's desktop entries, EWMH on X11, D-Bus (NetworkManager,
// UPower, logind) and a few helper programs run with a time limit (platform/linux/computer*);
// headless/computer.hpp is a recording stand-in for tests. The one in use is a managed state of
// the application. Every operation blocks: call them on a tool call's worker thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform {

// A failure is the system's short text, or one of the texts below.
using Done = std::expected<void, std::string>;

enum class AppFailure {
    NotInstalled,  // no installed application answers to the name
    NoWindow,      // the application has no open window
    Failed,        // it was found but the desktop refused (the text says why)
};
struct AppError {
    AppFailure kind = AppFailure::Failed;
    std::string text;
    bool operator==(const AppError&) const = default;
};

enum class Appearance { Dark, Light, Toggle };

struct Battery {
    int percent = 0;
    std::string state;  // "charging", "discharging", "charged", ...
};
struct Power {
    std::optional<Battery> battery;  // none: the computer has no battery
    std::string source;              // "AC Power" or "Battery Power"; empty when unknown
};

class Computer {
public:
    virtual ~Computer() = default;

    // ---- Applications (only installed desktop entries; never an arbitrary program) ----------
    // Raises a window of the application when it has one, else launches it. Answers the
    // application's own name.
    [[nodiscard]] virtual std::expected<std::string, AppError> open_app(std::string_view name) = 0;
    // Minimises, or asks to close (the application may ask to save), every window of it.
    [[nodiscard]] virtual std::expected<std::string, AppError> hide_app(std::string_view name) = 0;
    [[nodiscard]] virtual std::expected<std::string, AppError> quit_app(std::string_view name) = 0;
    // One line per window: "App — title" (or the application alone); a failure text otherwise.
    [[nodiscard]] virtual std::expected<std::string, std::string> list_open_apps() = 0;

    // ---- Sound, screen, power -------------------------------------------------------------
    [[nodiscard]] virtual Done set_muted(bool muted) = 0;
    [[nodiscard]] virtual Done set_volume(int percent) = 0;
    // The output volume as the sound server prints it (a number of percent).
    [[nodiscard]] virtual std::expected<std::string, std::string> volume() = 0;
    [[nodiscard]] virtual Done set_appearance(Appearance mode) = 0;
    // None when the desktop does not say.
    [[nodiscard]] virtual std::optional<bool> dark_mode() = 0;
    [[nodiscard]] virtual Done step_brightness(bool up, int steps) = 0;
    [[nodiscard]] virtual Done lock_screen() = 0;
    [[nodiscard]] virtual Done sleep_display() = 0;
    // The Wi-Fi device's name (wlan0, wlp2s0...), none when there is none.
    [[nodiscard]] virtual std::optional<std::string> wifi_device() = 0;
    [[nodiscard]] virtual Done set_wifi(bool on) = 0;
    // The network the Wi-Fi device is on, or a short text of why there is none.
    [[nodiscard]] virtual std::string wifi_network() = 0;
    [[nodiscard]] virtual Power power() = 0;
    // "{free} free of {size}" of the root file system, in the units of `df -h`; empty when unknown.
    [[nodiscard]] virtual std::string disk() = 0;
    // The uptime line, without the load figures.
    [[nodiscard]] virtual std::string uptime() = 0;

    // ---- Clipboard --------------------------------------------------------------------------
    // Its text, empty when it holds none.
    [[nodiscard]] virtual std::string clipboard_text() = 0;
    [[nodiscard]] virtual Done set_clipboard(std::string_view text) = 0;
    // Puts a PNG image on the clipboard, for pasting into any program that takes images.
    [[nodiscard]] virtual Done set_clipboard_png(std::string_view png) {
        (void)png;
        return std::unexpected(std::string("Copying images isn't available here."));
    }

    // ---- Openers ------------------------------------------------------------------------------
    // Starts `argv` (argv[0] looked up on PATH) detached and does not wait: the desktop's opener
    // or a browser. The failure is the system's text for a program that cannot start.
    [[nodiscard]] virtual Done start(const std::vector<std::string>& argv) = 0;
    // Whether a program of that name is on PATH (a browser named by the model).
    [[nodiscard]] virtual bool has_program(std::string_view name) = 0;
};

}  // namespace pimu::platform
