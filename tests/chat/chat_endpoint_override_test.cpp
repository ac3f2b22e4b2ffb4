// NIMBAR_ANTHROPIC_BASE_URL naming an address it may not name (plain http to another computer): a
// chat turn and the Anthropic model list fail with the reason and send the key nowhere, while tool
// access goes on with the API's own endpoint. The address is resolved once per process, so this
// file holds one test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tool_access.hpp"
#include "chat/claude.hpp"
#include "core/secrets.hpp"
#include "support/chat_fixture.hpp"
#include "support/env_scope.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

using Json = nlohmann::ordered_json;
namespace chat = pimu::chat;
using namespace pimu::test;
using pimu::platform::Reply;

namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

}  // namespace

class ChatEndpointOverrideTest : public ChatFixture {};

TEST_F(ChatEndpointOverrideTest, UnusableAddressFailsTurnsAndListsButNotToolAccess) {
    // A proxy on loopback stands in for the way out: a request for the API's own endpoint arrives
    // here instead of leaving the machine.
    LoopbackServer way_out(LoopbackServer::respond(502, ""));
    EnvScope env;
    env.set("NIMBAR_ANTHROPIC_BASE_URL", " http://example.com:8080/v1 ");
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        env.set(name, way_out.url(""));
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    ASSERT_TRUE(pimu::secrets::write_secret("anthropic-api-key", "sk-ant-stored"));
    register_provider(chat::ProviderKind::Anthropic, pimu::claude::provider());
    const std::string reason = "NIMBAR_ANTHROPIC_BASE_URL must use https:// (plain http only to this computer).";

    set_provider("anthropic");
    auto turn = invoke("chat_send", Json{{"query", "hi"}});
    EXPECT_EQ(turn.kind, Reply::Kind::Error);
    EXPECT_EQ(turn.body, reason);
    EXPECT_TRUE(conversation()->state().turns.empty());

    auto list = invoke("chat_models", Json{{"provider", "anthropic"}});
    EXPECT_EQ(list.kind, Reply::Kind::Error);
    EXPECT_EQ(list.body, reason);

    EXPECT_EQ(pimu::agent::anthropic_endpoint(), pimu::agent::default_anthropic_endpoint);
    EXPECT_TRUE(way_out.requests().empty()) << way_out.requests().front();
    EXPECT_EQ(count(read_text(home.data() / "pimu.log"), "chat: " + reason), 1u);
}
