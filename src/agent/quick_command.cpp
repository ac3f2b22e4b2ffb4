// agent_quick: one quick intent run through the program's tool call executor.
#include <chrono>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/executor.hpp"
#include "agent/quick.hpp"
#include "core/log.hpp"
#include "core/procs.hpp"
#include "core/settings.hpp"

namespace pimu::agent::quick {

namespace {

// Spotify's desktop client on Linux is the program "spotify" (Debian package, Flatpak export or
// snap), so being on PATH is being installed.
bool spotify_on_path() {
    return procs::find_program("spotify").has_value();
}

// What the island shows for the call's outcome; null lets the model try another way.
Json outcome(const Intent& intent, const ToolResult& result) {
    if (!result.error)
        return intent.reply.empty() ? result.text : intent.reply;
    const std::string& t = result.text;
    if (t.starts_with("The user said no"))
        return "Okay, I won't.";
    if (t.starts_with("No app called") || t.starts_with("Which ") || t.starts_with("There is no tool"))
        return nullptr;
    return t;
}

}  // namespace

commands::Result agent_quick(commands::Call& call) {
    auto intent = run_intent(call.text("text"), spotify_on_path);
    if (!intent)
        return commands::Output::null();
    STOP_REQUESTED.store(false);
    if (!settings::load_settings().agentEnabled)
        return commands::Output::null();
    // The command already runs on the blocking pool, the worker the tools need.
    auto start = std::chrono::steady_clock::now();
    ToolResult result;
    try {
        result = execute_tool_call(call.app(), intent->tool, intent->arguments);
    } catch (const std::exception&) {
        return commands::Output::null();  // a call that broke off: the model may still answer
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    append_log(fmt::format("agent: quick command in {:.1f} s, {}", took.count(), result.error ? "not done" : "done"));
    return commands::Output::json(outcome(*intent, result));
}

}  // namespace pimu::agent::quick
