// A running application for chat tests: temporary HOME, the headless shell with an island window,
// the real runtime and command table, the conversation installed, settings and the front window
// under the test's control, and no provider registered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/chat.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "pages/commands.hpp"
#include "platform/front_window.hpp"
#include "platform/headless/front_window.hpp"
#include "platform/headless/shell.hpp"
#include "support/temp_home.hpp"

namespace pimu::test {

// Stands in for the live settings record under the "shared" key.
struct SharedStandIn {};

class ChatFixture : public ::testing::Test {
protected:
    void SetUp() override {
        shell.add_window("island");
        shell.run_in_background();
        chat::install(*states, {[this](const App&) {
                                    std::lock_guard lock(mutex);
                                    return settings;
                                },
                                [this] {
                                    std::lock_guard lock(mutex);
                                    return agent_enabled;
                                }});
        states->manage(providers);
        states->manage(std::make_shared<SharedStandIn>());
        commands::register_state<SharedStandIn>(*states, "shared");
        shell.set_invoke_handler(commands::invoke_handler(app));
        states->manage(front_window_reader);
        chat::STOP_REQUESTED = false;
    }

public:
    // Makes `provider` the application's provider of that kind.
    void register_provider(chat::ProviderKind kind, chat::Provider provider) {
        providers->set(kind, std::move(provider));
    }

protected:
    void set_provider(std::string id) {
        std::lock_guard lock(mutex);
        settings.chat_provider = std::move(id);
    }

    // Invokes a command as the island page would and waits for its answer.
    platform::Reply invoke(const std::string& command,
                           const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
        auto f = shell.invoke("island", command, args.dump());
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << command << " was not answered";
            return platform::Reply::error("no answer");
        }
        return f.get();
    }

    std::shared_ptr<chat::Chat> conversation() { return app.state<chat::Chat>(); }

    TempHome home;
    platform::headless::Shell shell;
    runtime::Runtime runtime;
    std::shared_ptr<States> states = std::make_shared<States>();
    App app{shell, runtime, states};
    std::shared_ptr<chat::Providers> providers = std::make_shared<chat::Providers>();
    std::mutex mutex;
    chat::ChatSettings settings;
    bool agent_enabled = true;
    std::shared_ptr<platform::headless::FrontWindowReader> front =
        std::make_shared<platform::headless::FrontWindowReader>();
    // The application's front-window reader, registered by SetUp: `front` unless the test hands
    // in another before.
    std::shared_ptr<platform::FrontWindowReader> front_window_reader = front;
};

// A provider that behaves as an API provider must: snapshot, answer, save.
inline chat::Provider answering_provider(std::vector<chat::TurnRequest>* seen = nullptr,
                                         std::mutex* seen_mutex = nullptr) {
    return {.run = [seen, seen_mutex](const chat::TurnRequest& r) -> chat::TurnResult {
        if (seen) {
            std::lock_guard lock(*seen_mutex);
            seen->push_back(r);
        }
        auto start = r.chat->switch_provider(r.provider_id);
        std::string user_text = chat::question_with_context(start.first_turn, r.context, r.question);
        std::string answer = "answer to " + r.question;
        chat::save_turn(*r.chat, start, nlohmann::ordered_json{{"role", "user"}, {"content", user_text}},
                        nlohmann::ordered_json{{"role", "assistant"}, {"content", answer}}, user_text, answer);
        return answer;
    }};
}

}  // namespace pimu::test
