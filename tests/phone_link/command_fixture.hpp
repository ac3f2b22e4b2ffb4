// The phone link's settings-window commands through the command table on the headless shell: the
// settings file and the secret store in a temporary HOME, phones subscribed to the link's real hub.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/shared.hpp"
#include "island/island.hpp"
#include "phone_link/link.hpp"
#include "phone_link/link_commands.hpp"
#include "support/agent_env.hpp"

namespace pimu::phone_link {

// A subscribed phone as the hub sees it: a real outbound queue, read without waiting.
struct SubscribedPhone {
    SubscribedPhone(hub::Hub& hub, boost::asio::io_context& io, hub::Grant grant = {})
        : queue(std::make_shared<server::Queue>(io.get_executor())) {
        sub = hub.subscribe(0, server::Sender(queue), grant);
    }
    // Every line sent so far, without line ends, joined.
    std::string lines() {
        std::string out;
        while (auto item = queue->try_pop())
            if (auto* text = std::get_if<server::SharedText>(&*item))
                for (char c : **text)
                    if (c != '\n')
                        out += c;
        return out;
    }
    // The closing error it was sent ("code:message"), or "".
    std::string closed_with() {
        std::string out;
        while (auto item = queue->try_pop())
            if (auto* e = std::get_if<server::ClosingError>(&*item))
                out = e->code + ":" + e->message;
        return out;
    }
    std::shared_ptr<server::Queue> queue;
    hub::Subscription sub;
};

class LinkCommandsTest : public ::testing::Test {
protected:
    LinkCommandsTest() {
        env.shell.add_window("settings");
        shared = std::make_shared<Shared>(settings::default_settings(), std::make_shared<IslandState>());
        env.app.states().manage(shared);
        commands::register_state<Shared>(env.app.states(), "shared");
        link = manage_link(env.app, shared);
        env.shell.set_invoke_handler(commands::invoke_handler(env.app));
    }
    platform::Reply call(const std::string& window, const std::string& command,
                         const json::Json& args = json::Json::object()) {
        using namespace std::chrono_literals;
        auto f = env.shell.invoke(window, command, args.dump());
        if (f.wait_for(20s) != std::future_status::ready)
            return platform::Reply::error("<no answer>");
        return f.get();
    }
    std::unique_ptr<SubscribedPhone> phone(hub::Grant grant = {}) {
        return std::make_unique<SubscribedPhone>(*link->hub(), env.runtime.io(), grant);
    }
    // settings.json as saved, null while it was never written.
    [[nodiscard]] json::Json saved() const {
        auto text = pimu::test::read_text(env.home.data() / "settings.json");
        return text.empty() ? json::Json() : json::Json::parse(text);
    }
    [[nodiscard]] std::string log() const { return pimu::test::read_text(env.home.data() / "pimu.log"); }
    // "settings-changed" goes to every window at once ("*").
    [[nodiscard]] std::size_t settings_events() const { return env.payloads("settings-changed", "*").size(); }

    pimu::test::AgentEnv env;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<PhoneLink> link;
};

}  // namespace pimu::phone_link
