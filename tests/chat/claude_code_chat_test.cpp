// Claude Code through the chat commands: the runner tells the provider which conversation a turn
// belongs to, so the warm process answers only the conversation it has seen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/claude_code.hpp"
#include "support/chat_fixture.hpp"
#include "support/fake_cli.hpp"

using Json = nlohmann::json;

namespace {

class ClaudeCodeChat : public pimu::test::ChatFixture {
protected:
    void SetUp() override {
        ChatFixture::SetUp();
        agent_enabled = false;
        register_provider(pimu::chat::ProviderKind::ClaudeCode, pimu::claude_code::provider(warm));
        set_provider("claude-code");
        settings.set_chat_model("claude-code", "claude-test");
    }
    void TearDown() override {
        warm->stop_turn(app);
        ChatFixture::TearDown();
    }

    std::string ask(const std::string& query) {
        auto reply = invoke("chat_send", {{"query", query}});
        EXPECT_EQ(reply.kind, pimu::platform::Reply::Kind::Json) << reply.body;
        return reply.kind == pimu::platform::Reply::Kind::Json ? Json::parse(reply.body)["text"].get<std::string>()
                                                               : "";
    }
    // (process id, text) of every user message the processes were given.
    std::vector<std::pair<int, std::string>> written() {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& r : claude.records("stdin.jsonl")) {
            auto line = Json::parse(r["line"].get<std::string>());
            out.emplace_back(r["pid"].get<int>(), line["message"]["content"].get<std::string>());
        }
        return out;
    }

    pimu::test::FakeCli claude{home, "claude", "fake_claude.py"};
    std::shared_ptr<pimu::claude_code::WarmSlot> warm = std::make_shared<pimu::claude_code::WarmSlot>();
};

}  // namespace

TEST_F(ClaudeCodeChat, OpeningAnotherChatGivesItsWholeTranscriptToAFreshProcess) {
    ask("first question");
    ask("second question");
    auto saved = Json::parse(invoke("chats_list").body);
    ASSERT_EQ(saved.size(), 1u);
    const std::string first_chat = saved[0]["id"];

    ASSERT_EQ(invoke("chat_reset").kind, pimu::platform::Reply::Kind::Json);
    ask("new conversation");
    ASSERT_EQ(invoke("chat_open", {{"id", first_chat}}).kind, pimu::platform::Reply::Kind::Json);
    ask("back to the first");

    auto w = written();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].second, "first question");
    EXPECT_EQ(w[1], std::pair(w[0].first, std::string("second question")));  // same process, message only
    EXPECT_NE(w[2].first, w[1].first);
    EXPECT_EQ(w[2].second, "new conversation");
    // The process that answered "new conversation" has not seen the first chat.
    EXPECT_NE(w[3].first, w[2].first);
    EXPECT_NE(w[3].second.find("first question"), std::string::npos);
    EXPECT_NE(w[3].second.find("second question"), std::string::npos);
    EXPECT_TRUE(w[3].second.ends_with("back to the first"));
    EXPECT_EQ(w[3].second.find("new conversation"), std::string::npos);
}
