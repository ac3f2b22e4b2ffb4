// The API providers as the program installs them: the Anthropic endpoint taken from
// NIMBAR_ANTHROPIC_BASE_URL (resolved once per process, so this file holds the one test that
// resolves it), keys from the secret store, local servers from the settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/claude.hpp"
#include "chat/local_chat.hpp"
#include "chat/openai_compat.hpp"
#include "core/secrets.hpp"
#include "support/api_fakes.hpp"
#include "support/chat_fixture.hpp"
#include "support/env_scope.hpp"

using Json = nlohmann::ordered_json;
namespace chat = pimu::chat;
using namespace pimu::test;

class ChatProvidersTest : public ChatFixture {};

TEST_F(ChatProvidersTest, InstalledProvidersAnswerChatSend) {
    ScriptedServer server({json_reply(200, anthropic_message(Json::array({anthropic_text("from Claude")}))),
                           event_stream({sse_piece("from "), sse_piece("Ollama")})});
    EnvScope env;
    env.set("NIMBAR_ANTHROPIC_BASE_URL", " " + server.url("") + " ");
    ASSERT_TRUE(pimu::secrets::app_store(app).write_secret("anthropic-api-key", "sk-ant-stored"));
    register_provider(chat::ProviderKind::Anthropic, pimu::claude::provider());
    register_provider(chat::ProviderKind::Cloud, pimu::openai_compat::provider());
    register_provider(chat::ProviderKind::Local, pimu::local_chat::provider());
    ASSERT_TRUE(pimu::claude::messages_url());
    EXPECT_EQ(*pimu::claude::messages_url(), server.url("/v1/messages"));

    set_provider("anthropic");
    auto reply = invoke("chat_send", Json{{"query", "hi"}});
    ASSERT_TRUE((reply.kind != pimu::platform::Reply::Kind::Error)) << reply.body;
    EXPECT_EQ(reply.body, R"({"text":"from Claude"})");
    EXPECT_EQ(server.requests().at(0).target, "/v1/messages");
    EXPECT_EQ(server.requests().at(0).header("x-api-key"), "sk-ant-stored");

    {
        std::lock_guard lock(mutex);
        settings.ollama_url = "localhost:" + std::to_string(server.port()) + "/v1";
        settings.set_chat_model("ollama", "llama3.2");
    }
    set_provider("ollama");
    reply = invoke("chat_send", Json{{"query", "and you?"}});
    ASSERT_TRUE((reply.kind != pimu::platform::Reply::Kind::Error)) << reply.body;
    EXPECT_EQ(reply.body, R"({"text":"from Ollama"})");
    EXPECT_EQ(server.requests().at(1).target, "/v1/chat/completions");
    EXPECT_EQ(shell.wait_for_event("chat-delta", std::chrono::seconds(1))->payload_json.front(), '"');

    // The hosted services are there too; without a key they ask for one and send nothing.
    set_provider("openrouter");
    reply = invoke("chat_send", Json{{"query", "x"}});
    EXPECT_FALSE((reply.kind != pimu::platform::Reply::Kind::Error));
    EXPECT_EQ(reply.body, "OpenRouter API key missing. Add it in Settings.");
    EXPECT_EQ(server.requests().size(), 2u);

    // The conversation moved between providers and kept every turn.
    EXPECT_EQ(conversation()->state().turns.size(), 4u);
}
