/*
 * Runs an application around the in-memory shell and lets a test watch it through the events that
 * shell records. The queries filter a fresh copy or view of the event list on each call, so they
 * keep no position between calls. Tool calls are started here and answered through a future, while
 * approval cards they raise are found by waiting for their event and reading its payload.
 */
#include "support/agent_env.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/executor.hpp"
#include "agent/tool_access.hpp"

namespace pimu::test {

AgentEnv::AgentEnv() : app(shell, runtime, std::make_shared<States>()) {
    shell.add_window("island");
    shell.add_window("agent-overlay");
    shell.run_in_background();
}

AgentEnv::~AgentEnv() {
    // The runtime stops first, while the shell's main loop still runs; the members themselves are
    // destroyed after this body, `app` before the two it was built from.
    runtime.shutdown();
    shell.quit();
}

std::vector<std::string> AgentEnv::payloads(const std::string& event, const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
        if (e.event == event && e.target == target)
            out.push_back(e.payload_json);
    return out;
}

std::vector<std::string> AgentEnv::names(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
        if (e.target == target)
            out.push_back(e.event);
    return out;
}

bool AgentEnv::wait_count(const std::string& event, std::size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Counted afresh each round and over all targets, unlike payloads(), which keeps to one.
        std::size_t n = 0;
        for (const auto& e : shell.events())
            if (e.event == event)
                ++n;
        // Tested before the deadline, so even a zero time-out counts once.
        if (n >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Wakes at the next recorded event, or polls again shortly.
        (void)shell.wait_for_event(event, std::chrono::milliseconds(20), shell.events().size());
    }
}

std::string AgentEnv::card_id(std::size_t n) const {
    if (!wait_count("agent-approval", n))
        return "<no card>";
    auto cards = payloads("agent-approval");
    // Cards are numbered from 1: n = 2 reads index 1.
    return nlohmann::ordered_json::parse(cards.at(n - 1))["requestId"].get<std::string>();
}

std::future<agent::ToolResult> AgentEnv::call_tool(std::string name, agent::Json args) {
    // Shared, because the callback may run after this function has returned and must keep the
    // promise alive until then.
    auto done = std::make_shared<std::promise<agent::ToolResult>>();
    auto answer = done->get_future();
    agent::run_tool_blocking_with(app, agent::execute_tool_call, std::move(name), std::move(args),
                                  [done](agent::ToolResult r) { done->set_value(std::move(r)); });
    return answer;
}

}  // namespace pimu::test
