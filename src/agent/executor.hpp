// The tool call executor: every tool call a model makes passes here. In a fixed order it finds the
// tool, honours the user's stop, asks for a missing desktop permission, honours the Mac-control
// setting (agentEnabled), refuses what the safety guard refuses, asks for approval by the tool's
// level, reports step lines to the island, runs the call inside an overlay session and answers
// one text for the model, marked as success or error.
//
// Blocks the calling thread (approval and permission waits); never call it on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools.hpp"

namespace pimu {
class App;
}

namespace pimu::agent {

class Approvals;
namespace overlay {
class Session;
}

// Runs a call once every check has passed: the chat's tool runner in the program, which answers
// the memory and web tools itself and hands the rest to the dispatcher.
using ToolRunner = std::function<ToolResult(const App& app, std::string_view name, const Json& args)>;

// The desktop permissions some tools need (Accessibility; Screen Recording for see_screen). On X11
// neither needs a grant, so both answer granted and each tool says for itself when it cannot work.
struct Permissions {
    std::function<bool()> accessibility = [] { return true; };
    std::function<bool()> screen = [] { return true; };
    // Opens the system's page for the kind ("accessibility", "screen"); X11 has none.
    std::function<void(std::string_view kind)> open_pane = [](std::string_view) {};
};

struct ExecutorTiming {
    std::chrono::milliseconds permission_poll{1000};
    int permission_checks = 120;
};

class Executor {
public:
    struct Parts {
        Approvals* approvals;
        overlay::Session* session;  // none: the calls run without an overlay session
        ToolRunner runner;
        Permissions permissions;
        std::function<bool()> agent_enabled;  // the agentEnabled setting, read afresh
        ExecutorTiming timing;
    };
    explicit Executor(Parts parts) : m_parts(std::move(parts)) {}

    ToolResult execute(const App& app, std::string_view name, const Json& args) const;

private:
    std::optional<ToolResult> permission_flow(const App& app, std::string_view name, std::string_view kind) const;
    Parts m_parts;
};

// The stand-in runner: the tools the chat answers itself are "not built yet"; the others go to
// the dispatcher.
ToolResult default_tool_runner(const App& app, std::string_view name, const Json& args);

// What start-up hands the program's executor, as a managed state: the chat's tool runner and the
// desktop's permissions. An application without it runs the stand-in runner.
struct ExecutorSetup {
    ToolRunner runner = default_tool_runner;
    Permissions permissions;
};

// The program's executor: its approvals, the application's overlay session and ExecutorSetup, and
// the settings file.
ToolResult execute_tool_call(const App& app, std::string_view name, const Json& args);

// "agent-step" with the text to the island.
void emit_step(const App& app, std::string_view text);
// The member as trimmed text when `args` is an object and the member a string; else "".
[[nodiscard]] std::string json_str_arg(const Json& args, std::string_view key);
// The first n characters and "…" when the text is longer than n characters.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t n);
// "Bing", "YouTube", ... and "Google" for anything else.
[[nodiscard]] std::string_view search_engine_name(std::string_view site);
// What the approval card shows for a call: every argument the tool acts on, whole.
[[nodiscard]] std::string card_text(std::string_view name, const Json& args);
// The step lines' label: the card's first line, cut to step_label_chars characters.
inline constexpr std::size_t step_label_chars = 80;
[[nodiscard]] std::string step_label(std::string_view card);
// The tools that run outside an overlay session.
[[nodiscard]] bool runs_without_session(std::string_view name);
// "accessibility", "screen", or "" for the tools that need no permission.
[[nodiscard]] std::string_view permission_kind(std::string_view name);

}  // namespace pimu::agent
