// The loopback stand-ins of the model APIs, checked once against the services' official client
// libraries (tools/api-sdks): what those libraries accept from the stand-ins, our providers must
// be able to take from the real services.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/procs.hpp"
#include "support/api_fakes.hpp"
#include "support/tree_paths.hpp"

using Json = nlohmann::ordered_json;
using namespace pimu::test;
namespace fs = std::filesystem;

namespace {

const fs::path sdks = fs::path(pimu::test::source_dir()) / "tools" / "api-sdks" / "node_modules";
const fs::path script = fs::path(pimu::test::source_dir()) / "tests" / "sdk" / "check_fakes.mjs";

Json ask(const std::string& mode, const std::string& base) {
    auto result =
        pimu::procs::run_with_timeout({"node", {script.string(), mode, base}}, std::chrono::seconds(60), 1 << 20);
    const auto* done = std::get_if<pimu::procs::Finished>(&result);
    if (!done) {
        ADD_FAILURE() << "node did not finish";
        return Json();
    }
    EXPECT_TRUE(done->status.success()) << done->out << done->err;
    return Json::parse(done->out, nullptr, false);
}

class ApiFakesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(sdks / "openai") || !fs::exists(sdks / "@anthropic-ai" / "sdk"))
            GTEST_SKIP() << "the client libraries are not installed (scripts/install-deps)";
    }
};

}  // namespace

TEST_F(ApiFakesTest, AnthropicClientReadsTheMessagesStandIn) {
    Json content = Json::array({anthropic_text("Hello"), anthropic_tool_use("toolu_1", "see_screen", Json::object())});
    ScriptedServer server({json_reply(200, anthropic_message(content, "tool_use")),
                           json_reply(401, anthropic_error("authentication_error", "invalid x-api-key"))});
    Json ok = ask("anthropic", server.url(""));
    EXPECT_EQ(ok, (Json{{"type", "message"}, {"stop_reason", "tool_use"}, {"content", content}}));
    Json error = ask("anthropic-error", server.url(""));
    EXPECT_EQ(error, (Json{{"status", 401}, {"name", "AuthenticationError"}, {"message", "invalid x-api-key"}}));
    // The library posts where our provider posts.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].method, "POST");
}

TEST_F(ApiFakesTest, OpenAIClientReadsTheCompletionsStandIn) {
    Json with_tools = openai_assistant(nullptr);
    with_tools["tool_calls"] = Json::array({openai_tool_call("call_1", "open_app", R"({"name":"Zed"})")});
    ScriptedServer server({json_reply(200, openai_completion(openai_assistant("Four."))),
                           json_reply(200, openai_completion(with_tools, "tool_calls")),
                           json_reply(429, openai_error("Rate limit reached", "requests"))});
    Json plain = ask("openai", server.url("/v1"));
    EXPECT_EQ(plain["object"], "chat.completion");
    EXPECT_EQ(plain["message"]["content"], "Four.");
    Json tools = ask("openai-tools", server.url("/v1"));
    EXPECT_EQ(tools["finish_reason"], "tool_calls");
    EXPECT_EQ(tools["message"]["tool_calls"], with_tools["tool_calls"]);
    Json error = ask("openai-error", server.url("/v1"));
    EXPECT_EQ(error, (Json{{"status", 429}, {"name", "RateLimitError"}, {"message", "Rate limit reached"}}));
    EXPECT_EQ(server.requests().at(0).target, "/v1/chat/completions");
}

TEST_F(ApiFakesTest, OpenAIClientReadsTheEventStreamStandIn) {
    std::string body = sse_stream({"<think>x</think>", "Grüße", " 🙂"});
    ScriptedServer server({event_stream(split_at(body, {3, 40, 41, 200}), std::chrono::milliseconds(2))});
    Json streamed = ask("stream", server.url("/v1"));
    EXPECT_EQ(streamed, (Json{{"chunks", 5}, {"text", "<think>x</think>Grüße 🙂"}}));
    EXPECT_EQ(server.requests().at(0).json()["stream"], true);
}
