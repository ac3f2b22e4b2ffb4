// What the chat runners that call model APIs themselves take from the agent: whether tools may be
// offered, the tool list in the Messages API's form, a way to run one call without blocking their
// task, and the Messages endpoint (which a developer can redirect with NIMBAR_ANTHROPIC_BASE_URL).
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools.hpp"

namespace pimu {
class App;
}

namespace pimu::agent {

// agentEnabled is on (read afresh from the settings file) and start-up registered the handle.
[[nodiscard]] bool tools_enabled();
// One {"name", "description", "input_schema"} per row of the tool table, in table order.
[[nodiscard]] Json anthropic_tools();

// Runs the call through the executor on a thread of the blocking pool and hands its result to
// `done` there. Without a registered handle: "Pimu isn't ready yet." at once, in the caller's thread.
// A call that throws answers an error describing the failure; `done` is called exactly once.
void run_tool_blocking(std::string name, Json args, std::function<void(ToolResult)> done);
std::future<ToolResult> run_tool_blocking(std::string name, Json args);

// The same with the handle given (none: not ready) and the executor given, for tests.
using ExecuteFn = std::function<ToolResult(const App&, std::string_view, const Json&)>;
void run_tool_blocking_with(std::optional<App> app, ExecuteFn execute, std::string name, Json args,
                            std::function<void(ToolResult)> done);

inline constexpr const char* default_anthropic_endpoint = "https://api.anthropic.com/v1/messages";

// The endpoint for one value of NIMBAR_ANTHROPIC_BASE_URL (none: unset) and the log lines it
// calls for. A value that is not usable gives the default endpoint, the reason as a log line and
// the reason itself as `error`: tool access goes on with the default, while a chat turn fails with
// the reason, so a mistyped proxy address never sends the user's key somewhere unintended.
struct EndpointChoice {
    std::string url;
    std::vector<std::string> log;
    std::optional<std::string> error;
};
[[nodiscard]] EndpointChoice choose_anthropic_endpoint(const char* value);

// The choice for this process's NIMBAR_ANTHROPIC_BASE_URL, made (and logged) once.
[[nodiscard]] const EndpointChoice& anthropic_endpoint_choice();
// Its address: the default when the override is unusable.
[[nodiscard]] const std::string& anthropic_endpoint();

}  // namespace pimu::agent
