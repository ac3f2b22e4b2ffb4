#include "agent/permissions.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/accessibility.hpp"
#include "platform/input.hpp"
#include "platform/screen_capture.hpp"

namespace pimu::agent {

nlohmann::ordered_json mac_permissions(const App& app) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["supported"] = true;
    out["accessibility"] = app.state<platform::Accessibility>() != nullptr && app.state<platform::Input>() != nullptr;
    out["screenRecording"] = app.state<platform::ScreenCapture>() != nullptr;
    return out;
}

void mac_open_privacy(std::string_view kind) {
    // The pane's name, not the page's text, goes to the log.
    std::string_view pane = kind == "screen"       ? "screen recording"
                            : kind == "automation" ? "automation"
                                                   : "accessibility";
    append_log("agent: no " + std::string(pane) + " privacy settings to open on this system");
}

}  // namespace pimu::agent
