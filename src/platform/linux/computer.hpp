// The computer the agent's tools act on, on a Linux desktop: applications from the installed
// desktop entries (GIO) and their windows through the window manager (EWMH on X11, the desktop's own on Wayland); sound
// through the PulseAudio/PipeWire server (pactl); the colour scheme (GSettings); brightness and lock (logind), Wi-Fi
// (NetworkManager) and power (UPower, else /sys/class/power_supply) over the system D-Bus; display sleep (DPMS through
// xset); the clipboard (xclip). Every helper program runs with a time limit and an argument vector.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/computer.hpp"

namespace pimu::platform::linux_desktop {

struct ComputerTiming {
    // A helper program (pactl, xclip...) gets this long before its group is ended.
    std::chrono::seconds helper{10};
    // One D-Bus call.
    std::chrono::milliseconds bus_call{5000};
};

// The backlight's next value after `steps` steps up or down, within 1..max.
[[nodiscard]] std::uint32_t brightness_after(std::uint32_t value, std::uint32_t max, bool up, int steps);

class AppWindows;

// `backlights` is where the kernel lists the displays' backlights. `windows`: a Wayland desktop's
// windows, for the application tools; none: the X window manager's (EWMH).
[[nodiscard]] std::shared_ptr<Computer> make_computer(ComputerTiming timing = {},
                                                      std::filesystem::path backlights = "/sys/class/backlight",
                                                      std::shared_ptr<AppWindows> windows = nullptr);

}  // namespace pimu::platform::linux_desktop
