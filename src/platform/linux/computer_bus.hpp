// The Linux computer's questions to the system D-Bus: the Wi-Fi device and radio
// (NetworkManager), power (UPower), the session lock and the backlight (logind). Each call opens its own
// connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), with a time limit per call.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/computer.hpp"

namespace pimu::platform::linux_desktop {

struct BusTiming {
    std::chrono::milliseconds call{5000};
};

// The interface name of NetworkManager's first Wi-Fi device; none without one (or without
// NetworkManager).
[[nodiscard]] std::optional<std::string> nm_wifi_device(BusTiming timing);
[[nodiscard]] Done nm_set_wireless(bool on, BusTiming timing);
// The network the Wi-Fi device is on: its SSID, "not connected", "off", "no Wi-Fi device", or
// "unknown" when NetworkManager does not answer.
[[nodiscard]] std::string nm_wifi_network(BusTiming timing);
// UPower's display device and whether the computer runs on battery; none when UPower does not
// answer.
[[nodiscard]] std::optional<Power> upower_power(BusTiming timing);
// Locks this login session: $XDG_SESSION_ID, else the session logind finds for this process.
[[nodiscard]] Done logind_lock(BusTiming timing);
// Sets the backlight `device` (its name under /sys/class/backlight) to `value` through this login
// session, which logind allows the session's user without a helper program or any privilege.
[[nodiscard]] Done logind_set_brightness(std::string_view device, std::uint32_t value, BusTiming timing);

}  // namespace pimu::platform::linux_desktop
