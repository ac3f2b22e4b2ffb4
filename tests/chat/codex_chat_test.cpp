// Chat turns through a scripted `codex`: the command line, the input, the event forms, the error
// texts, stopping, the time limit and full pipes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/codex_chat.hpp"
#include "core/flags.hpp"
#include "support/chat_fixture.hpp"
#include "support/fake_cli.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pimu::test::FakeCli;

namespace {

Json piece(const std::string& text) {
    return {{"type", "item.completed"}, {"item", {{"id", "item_1"}, {"type", "agent_message"}, {"text", text}}}};
}

std::string error_of(const pimu::chat::TurnResult& r) {
    return r ? "(answered: " + *r + ")" : r.error();
}

bool gone(pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (::kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class CodexChat : public pimu::test::ChatFixture {
protected:
    void SetUp() override {
        ChatFixture::SetUp();
        agent_enabled = false;
        register_provider(pimu::chat::ProviderKind::Codex, pimu::codex_chat::provider(timing));
    }

    std::vector<std::string> deltas() const {
        std::vector<std::string> out;
        for (const auto& e : shell.events())
            if (e.event == "chat-delta")
                out.push_back(Json::parse(e.payload_json).get<std::string>());
        return out;
    }

    pimu::chat::TurnResult turn(const std::string& prompt = "Me: hi") {
        return pimu::codex_chat::run_codex_turn(app, "gpt-6.1-sol", prompt, timing);
    }

    pimu::codex_chat::Timing timing{.turn_limit = 20s, .poll = 100ms};
    FakeCli codex{home, "codex", "fake_codex.py"};
};

}  // namespace

TEST_F(CodexChat, AWholeTurnThroughChatSend) {
    set_provider("codex");
    settings.set_chat_model("codex", "  gpt-test  ");
    codex.scenario(Json::array({
        {{"out", {{"type", "thread.started"}, {"thread_id", "t"}}}},
        {{"out", "not json at all"}},
        {{"out", piece("First part.")}},
        {{"out", {{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "thinking"}}}}}},
        {{"out", {{"id", "0"}, {"msg", {{"type", "agent_message"}, {"message", "Second part."}}}}}},
        {{"out", {{"type", "turn.completed"}}}},
    }));
    auto reply = invoke("chat_send", {{"query", "What is up?"}});
    ASSERT_EQ(reply.kind, pimu::platform::Reply::Kind::Json) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["text"], "First part.\n\nSecond part.");
    EXPECT_EQ(deltas(), (std::vector<std::string>{"First part.", "First part.\n\nSecond part."}));

    auto starts = codex.records("starts.jsonl");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], Json::array({"exec", "--json", "--skip-git-repo-check", "--sandbox", "read-only",
                                              "--model", "gpt-test", "-"}));
    EXPECT_EQ(starts[0]["cwd"], home.path().string());
    EXPECT_EQ(codex.file("stdin.bin"),
              pimu::chat::build_system_prompt(true) + "\n\n" + pimu::chat::cli_transcript({}, "What is up?"));

    // The runner stored the exchange.
    auto turns = conversation()->state().turns;
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[1]["content"], "First part.\n\nSecond part.");
}

TEST_F(CodexChat, TurnsWithoutAnswerTextFailWithTheRightText) {
    const std::string plan = "This model isn't on your ChatGPT plan. Pick GPT-6 Luna in the model menu.\n\n";
    const std::string no_answer = "Codex gave no answer. Is it signed in? Run “codex login” in Terminal.";
    struct Case {
        const char* name;
        Json steps;
        std::string want;
    };
    const Case cases[] = {
        {"nothing at all", Json::array(), no_answer},
        {"model that does not exist",
         Json::array({{{"out", {{"type", "error"}, {"message", "The Model 'x' does not exist"}}}}}),
         plan + "The Model 'x' does not exist"},
        {"access without model", Json::array({{{"out", {{"type", "error"}, {"message", "no access today"}}}}}),
         "no access today"},
        {"later error replaces earlier",
         Json::array({{{"out", {{"type", "turn.failed"}, {"error", {{"message", "first"}}}}}},
                      {{"out", {{"type", "stream_error"}, {"message", "second"}}}}}),
         "second"},
        {"older form", Json::array({{{"out", {{"msg", {{"type", "error"}, {"message", "old form"}}}}}}}), "old form"},
        {"message item without text is tested as an error",
         Json::array({{{"out", {{"type", "error"}, {"item", {{"type", "agent_message"}}}, {"message", "bare"}}}}}),
         "bare"},
        {"error message that is not a text", Json::array({{{"out", {{"type", "error"}, {"message", 5}}}}}), no_answer},
        {"blank answer", Json::array({{{"out", piece("  \n")}}}), no_answer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codex.scenario(c.steps);
        auto result = turn();
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), c.want);
    }
}

TEST_F(CodexChat, StopEndsTheToolAndItsChildrenAndKeepsTheTextSoFar) {
    struct Case {
        const char* name;
        bool with_text;
    };
    for (const auto& c : {Case{"with text", true}, Case{"without text", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(codex.dir() / "starts.jsonl");
        fs::remove(codex.dir() / "grandchild");
        Json steps = Json::array();
        if (c.with_text) {
            steps.push_back({{"out", {{"type", "error"}, {"message", "not the answer"}}}});
            steps.push_back({{"out", piece("Partial answer")}});
        }
        steps.push_back({{"grandchild", "grandchild"}});
        steps.push_back({{"sleep", 120}});
        codex.scenario(steps);
        shell.clear_events();
        auto running = std::async(std::launch::async, [&] { return turn(); });
        if (c.with_text) {
            ASSERT_TRUE(shell.wait_for_event("chat-delta", 20s));
        }
        while (codex.file("grandchild").empty())
            std::this_thread::sleep_for(10ms);
        pimu::chat::STOP_REQUESTED = true;
        ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
        auto result = running.get();
        if (c.with_text) {
            EXPECT_EQ(result.value_or("(failed)"), "Partial answer");
        } else
            EXPECT_EQ(error_of(result), "Codex gave no answer. Is it signed in? Run “codex login” in Terminal.");
        EXPECT_TRUE(gone(codex.records("starts.jsonl")[0]["pid"].get<int>()));
        EXPECT_TRUE(gone(std::stoi(codex.file("grandchild"))));
        pimu::chat::STOP_REQUESTED = false;
    }
}

TEST_F(CodexChat, ATurnStartClearsAStopLeftFromBefore) {
    pimu::chat::STOP_REQUESTED = true;
    codex.scenario(Json::array({{{"sleep", 0.3}}, {{"out", piece("fine")}}}));
    EXPECT_EQ(turn().value_or("(failed)"), "fine");
}

TEST_F(CodexChat, ASilentToolIsKilledAtTheTimeLimit) {
    codex.scenario(Json::array({{{"sleep", 120}}}));
    // A limit that fires before a busy machine has started the script's interpreter shows nothing
    // of the kill, so the limit doubles until the script was running when it fired.
    std::vector<Json> starts;
    for (timing.turn_limit = 3s; starts.empty() && timing.turn_limit <= 48s; timing.turn_limit *= 2) {
        fs::remove(codex.dir() / "starts.jsonl");
        auto result = turn();
        EXPECT_EQ(error_of(result), "Codex gave no answer. Is it signed in? Run “codex login” in Terminal.");
        starts = codex.records("starts.jsonl");
    }
    ASSERT_EQ(starts.size(), 1u) << "the script did not get as far as starting within 48 s";
    EXPECT_TRUE(gone(starts[0]["pid"].get<int>()));
}

TEST_F(CodexChat, ALongConversationAndMuchOutputBeforeReadingItDoNotHang) {
    // The tool writes more than a pipe holds before it reads its input, which is larger than a
    // pipe holds too: only reading while writing lets both sides go on.
    const std::string prompt(1'000'000, 'p');
    codex.scenario(Json::array({{{"flood", 1'000'000}}, {{"read_input", true}}, {{"out", piece("read it all")}}}));
    EXPECT_EQ(turn(prompt).value_or("(failed)"), "read it all");
    EXPECT_EQ(codex.file("stdin.bin").size(), pimu::chat::build_system_prompt(true).size() + 2 + prompt.size());
}

TEST_F(CodexChat, ALineThatIsNotUtf8EndsTheReadingButNotTheTool) {
    // The rest of the output is still read, so the tool finishes its work instead of dying on a
    // closed pipe.
    // The script writes "raw" text as Latin-1: here the bytes ff fe, which are no UTF-8.
    codex.scenario(Json::array({{{"out", piece("before")}},
                                {{"raw", "\u00ff\u00fe\n"}},
                                {{"out", piece("after")}},
                                {{"flood", 300'000}},
                                {{"mark", "finished"}}}));
    EXPECT_EQ(turn().value_or("(failed)"), "before");
    EXPECT_TRUE(fs::exists(codex.dir() / "finished"));
}

TEST_F(CodexChat, WithoutCodexTheTurnSaysHowToInstallIt) {
    fs::remove(codex.program());
    EXPECT_EQ(error_of(turn()),
              "Codex isn't installed. Install it (npm i -g @openai/codex), run “codex login”, then try again.");
}
