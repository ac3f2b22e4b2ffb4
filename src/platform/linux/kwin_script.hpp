// Running a short script inside KWin (KDE Plasma's compositor) through its scripting service on the
// session bus (org.kde.KWin /Scripting), the one way KWin lets another program see and act on the
// workspace's windows under Wayland.
//
// The script's code is ours and fixed; what a call is about (a window's id, a frame) never enters
// its text. The script asks for its task over the bus (a method of an object we serve on a private
// connection, answered only to KWin), runs `act(task)` on the parsed JSON and calls back with what
// it returned, or with the error it threw. The only value written into the text is our own bus name,
// as a JSON string escaped to ASCII. The script is unloaded and its file removed after every call,
// answered or not. Every call blocks: worker threads only.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimu::platform::kwin {

// How long a script may take to answer: KWin answers at once, but a busy machine may be slow.
inline constexpr std::chrono::seconds kScriptLimit{10};

// The whole text KWin is given: `act_body` is the body of a JavaScript function `act(task)` whose
// return value is the answer; `bus_name` is where the script reaches us.
[[nodiscard]] std::string script_text(std::string_view act_body, std::string_view bus_name);

// Loads the script into KWin, runs it with `task`, and returns what `act` returned. The error says
// why there is none: KWin missing from the session bus, the script's own error, or no answer in
// `limit`.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> run_script(
    std::string_view act_body, const nlohmann::ordered_json& task, std::chrono::milliseconds limit = kScriptLimit);

// Whether KWin's scripting service is on the session bus.
[[nodiscard]] bool reachable();

}  // namespace pimu::platform::kwin
