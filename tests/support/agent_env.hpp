// A small application for the agent's tests: a temporary HOME, the in-memory shell running its
// main loop on a thread of its own with the island and overlay windows, and a runtime.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"
#include "support/temp_home.hpp"

namespace pimu::test {

struct AgentEnv {
    AgentEnv();
    ~AgentEnv();

    // The payloads of the events with this name sent so far to `target`, in order.
    [[nodiscard]] std::vector<std::string> payloads(const std::string& event,
                                                    const std::string& target = "island") const;
    // Waits until at least `count` events with this name were sent; false after the time-out.
    bool wait_count(const std::string& event, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for the n-th (1-based) "agent-approval" card and answers its request id.
    std::string card_id(std::size_t n) const;
    // Every event name sent to `target`, in order.
    [[nodiscard]] std::vector<std::string> names(const std::string& target = "island") const;
    // Runs one tool call as a provider runs it: through the blocking pool and the executor's checks.
    [[nodiscard]] std::future<agent::ToolResult> call_tool(std::string name, agent::Json args);

    TempHome home;
    platform::headless::Shell shell;
    runtime::Runtime runtime;
    App app;
};

}  // namespace pimu::test
