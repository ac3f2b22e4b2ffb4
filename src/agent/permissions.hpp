// The two permission commands of the settings page. Linux grants nothing per program: on X11 the
// screen tools may read, press and capture as they are; where the desktop offers them no way to
// (a Wayland session, where synthetic input and the screen's pixels reach only X clients, or no
// display) the permissions count as not available.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"

namespace pimu::agent {

// {"supported", "accessibility", "screenRecording"}: accessibility when the desktop gave the tools
// their accessibility reader and input, screen recording when it gave them screen capture.
[[nodiscard]] nlohmann::ordered_json mac_permissions(const App& app);
// There is no privacy settings page to open on this system: says so in the log and does nothing.
void mac_open_privacy(std::string_view kind);

}  // namespace pimu::agent
