// What the network chat providers take from the program, under a test's control: stored keys,
// whether tools are offered, and a tool executor that records each call and answers from a script.
// Tool calls still travel through the agent's real blocking-pool hand-off.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_access.hpp"
#include "chat/api_turn.hpp"

namespace pimu::test {

class ProviderPorts {
public:
    using Json = nlohmann::ordered_json;
    using Answer = std::function<agent::ToolResult(const std::string& name, const Json& args)>;

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::string> secrets;
        bool tools = false;
        Answer answer;
        std::vector<std::pair<std::string, Json>> calls;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();

public:
    std::map<std::string, std::string>& secrets = m_state->secrets;
    bool& tools = m_state->tools;
    // Answers a call; by default "ran <name>".
    Answer& answer = m_state->answer;

    // The ports share this object's state, so a tool call still running when the test ends is safe.
    api_turn::Ports ports() {
        auto state = m_state;
        return {
            .read_secret = [state](const App&, std::string_view name) -> std::optional<std::string> {
                std::lock_guard lock(state->mutex);
                auto it = state->secrets.find(std::string(name));
                if (it == state->secrets.end() || it->second.empty())
                    return std::nullopt;
                return it->second;
            },
            .tools_enabled = [state](const App&) { return state->tools; },
            .run_tool =
                [state](const App& app, std::string name, Json args) {
                    auto promise = std::make_shared<std::promise<agent::ToolResult>>();
                    auto future = promise->get_future();
                    agent::run_tool_blocking_with(
                        app,
                        [state](const App&, std::string_view n, const Json& a) {
                            Answer answer;
                            {
                                std::lock_guard lock(state->mutex);
                                state->calls.emplace_back(std::string(n), a);
                                answer = state->answer;
                            }
                            return answer ? answer(std::string(n), a) : agent::ToolResult::ok("ran " + std::string(n));
                        },
                        std::move(name), std::move(args),
                        [promise](agent::ToolResult r) { promise->set_value(std::move(r)); });
                    return future;
                },
        };
    }

    std::vector<std::pair<std::string, Json>> calls() {
        std::lock_guard lock(m_state->mutex);
        return m_state->calls;
    }
};

}  // namespace pimu::test
