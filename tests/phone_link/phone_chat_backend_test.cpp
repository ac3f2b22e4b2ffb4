// The phone chat's backend: model references and labels, the failure kinds, and whole turns against
// a loopback server speaking the OpenAI-compatible streaming protocol.
#include "phone_link/phone_chat_backend.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "chat/claude.hpp"
#include "chat/openai_compat.hpp"
#include "support/chat_fixture.hpp"
#include "support/hook_client.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link::chat_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PhoneChatModels, ReferencesParseOnlyForTheSevenProviders) {
    // The text is split at its first slash, so the model may contain more of them: "ollama/
    // library/llama3 " gives ollama and library/llama3. Blanks around the model are trimmed, but
    // the provider must match exactly, including case. A model has 1 to 200 characters and no
    // control characters, 0x7f included.
    const std::pair<std::string, std::optional<ModelRef>> cases[] = {
        {"openai/gpt-x", ModelRef{"openai", "gpt-x"}},
        {"OpenAI/gpt-x", std::nullopt},
        {"ollama/ library/llama3 ", ModelRef{"ollama", "library/llama3"}},
        {"ollama/", std::nullopt},
        {"ollama/   ", std::nullopt},
        {" ollama/x", std::nullopt},
        {"custom/" + std::string(200, 'm'), ModelRef{"custom", std::string(200, 'm')}},
        {"custom/" + std::string(201, 'm'), std::nullopt},
        {"custom/a\x7f", std::nullopt},
        {"custom/tab\tinside", std::nullopt},
        {"gpt-x", std::nullopt},
        {"mistral/m", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_model_ref(text), want);
    }
    const std::pair<std::string, std::string> labels[] = {
        {"lmstudio/qwen", "LM Studio \xc2\xb7 qwen"},
        {"custom/x", "Custom server \xc2\xb7 x"},
        {"anthropic/claude", "Anthropic \xc2\xb7 claude"},
        {"openrouter/ a/b", "OpenRouter \xc2\xb7 a/b"},
    };
    for (const auto& [reference, label] : labels) {
        auto m = model_label(reference);
        ASSERT_TRUE(m) << reference;
        // The id stays exactly as given while the label uses the trimmed model: "openrouter/ a/b"
        // keeps its blank in the id and loses it in the label.
        EXPECT_EQ(m->id, reference);
        EXPECT_EQ(m->label, label);
    }
}

TEST(PhoneChatModels, FailuresAreClassifiedByTheirNumbersAndProvider) {
    struct Case {
        std::string provider, error;
        ErrorKind kind;
    };
    // The cases fix which sign wins. A 401 gives Auth even in a network error, and the words
    // "Network error" give Unreachable even with a 500 behind them. When the text settles nothing,
    // a local provider such as custom counts as Unreachable and a hosted one such as openrouter as
    // Provider.
    const Case cases[] = {
        {"openai", "OpenAI rejected the API key (401). Check it in Settings.", ErrorKind::Auth},
        {"ollama", "HTTP 403", ErrorKind::Auth},
        {"openai", "HTTP 503", ErrorKind::Provider},
        {"ollama", "HTTP 429", ErrorKind::Provider},
        {"ollama", "Cannot reach http://127.0.0.1:11434/. Is the server running?", ErrorKind::Unreachable},
        {"anthropic", "Network error: timed out after 401 ms", ErrorKind::Auth},  // the number comes first
        {"google", "Network error: 500 reasons", ErrorKind::Unreachable},
        {"google", "code 4000 and 40", ErrorKind::Provider},  // no three-digit number: by provider
        {"custom", "No response text.", ErrorKind::Unreachable},
        {"openrouter", "something odd", ErrorKind::Provider},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(classify_failure(c.provider, c.error), c.kind);
    }
}

std::string sse_piece(const std::string& text) {
    // The extra pair of braces makes choices an array with one object, as in
    // {"choices":[{"delta":{"content":"Hi"}}]}. The empty line at the end closes the event;
    // without it the reader would go on waiting for more of it.
    return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

// Builds backends whose providers all ask a loopback server, and runs one turn at a time through
// them. The app, its data folder and the desktop conversation come from ChatFixture, so a test can
// also look at what a phone's turn left behind there.
class PhoneChatBackendTest : public test::ChatFixture {
protected:
    // The backend with the local servers at `url`; with `keys`, every provider's key is stored.
    std::shared_ptr<ChatBackend> backend(const std::string& url, std::chrono::milliseconds every = 0ms,
                                         bool keys = false) {
        settings::Settings s;
        s.phoneChat = true;
        // Holds a repeated reference and an unknown provider on purpose, so the tests can show
        // that the first is listed once and the second is refused.
        s.phoneChatModels = {"custom/m", "bogus/x", "custom/m", "anthropic/some-model", "ollama/llama"};
        s.customUrl = url;
        s.ollamaUrl = url;
        // Answers alike for every secret name: either all providers have a key or none has.
        auto secret = [keys](std::string_view) { return keys ? std::optional<std::string>("sk-test") : std::nullopt; };
        // The settings are copied into the callback, which outlives this function. A change of
        // settings therefore takes a new backend.
        return phone_chat_backend(app.weak(), {[s] { return s; }, secret, local_chat::Timing{.delta_every = every}});
    }
    // What one turn gave: its final result and every partial text reported on the way, in order.
    struct Sent {
        std::expected<std::string, ErrorKind> result;
        std::vector<std::string> progress;
    };
    Sent send(ChatBackend& b, const std::string& model, const std::atomic<bool>& cancelled = false_flag) {
        Sent out{std::unexpected(ErrorKind::Internal), {}};
        // The call returns only when the turn is over, so the callback may write to the local
        // object by reference.
        out.result = b.send(
            model, "hello", [&](std::string so_far) { out.progress.push_back(std::move(so_far)); }, cancelled);
        return out;
    }
    // Static because a default argument cannot name an ordinary member, and because send takes the
    // flag by reference and needs it to last for the whole call.
    static inline const std::atomic<bool> false_flag{false};
    // The Anthropic and hosted-service providers, all asking `server`.
    void use_api_providers(const test::LoopbackServer& server, const api_turn::Ports& ports) {
        // The registered callback holds a shared pointer, which keeps the provider alive after
        // this function returns.
        auto anthropic = std::make_shared<claude::AnthropicChat>(server.url("/v1/messages"), ports);
        register_provider(pimu::chat::ProviderKind::Anthropic,
                          {.run = [anthropic](const pimu::chat::TurnRequest& r) { return anthropic->run(r); }});
        auto rows = openai_compat::cloud_providers();
        // Every hosted row is pointed at the loopback server, so no turn can reach a real service
        // whichever provider it names.
        for (auto& row : rows)
            row.base_url = server.url("/v1");
        auto cloud = std::make_shared<openai_compat::CloudChat>(rows, ports);
        register_provider(pimu::chat::ProviderKind::Cloud,
                          {.run = [cloud](const pimu::chat::TurnRequest& r) { return cloud->run(r); }});
    }
};

TEST_F(PhoneChatBackendTest, ModelsAreTheAllowedReferencesOnce) {
    auto b = backend("http://127.0.0.1:1");
    auto status = b->models();
    EXPECT_TRUE(status.enabled);
    std::vector<std::string> ids;
    for (const auto& m : status.models)
        ids.push_back(m.id);
    // The order of first mention is kept. The anthropic model is listed although no key is stored,
    // so a missing key shows only when a message is sent.
    EXPECT_EQ(ids, (std::vector<std::string>{"custom/m", "anthropic/some-model", "ollama/llama"}));
}

TEST_F(PhoneChatBackendTest, ALocalAnswerStreamsWithoutItsThinkingAndIsKeptApart) {
    // The thinking tags arrive in pieces of their own, so the filter has to remember between
    // pieces that it is inside them.
    test::LoopbackServer server(
        test::LoopbackServer::chunked({sse_piece("<think>"), sse_piece("plan"), sse_piece("</think>"), sse_piece("Hi"),
                                       sse_piece(" there"), "data: [DONE]\n\n"}));
    auto b = backend(server.url());
    auto sent = send(*b, "custom/m");
    ASSERT_TRUE(sent.result);
    EXPECT_EQ(*sent.result, "Hi there");
    ASSERT_FALSE(sent.progress.empty());
    EXPECT_EQ(sent.progress.back(), "Hi there");
    // Each report is the whole text so far, not just the new part, so each must be a beginning of
    // the final answer. None may show the hidden text, even for a moment.
    for (const auto& p : sent.progress) {
        EXPECT_EQ(p.find("plan"), std::string::npos) << p;
        EXPECT_TRUE(std::string("Hi there").starts_with(p)) << p;
    }
    auto request = server.requests().at(0);
    EXPECT_NE(request.find("POST /v1/chat/completions"), std::string::npos);
    EXPECT_NE(request.find(R"({"role":"user","content":"hello"})"), std::string::npos);
    EXPECT_TRUE(conversation()->state().view.empty());  // the island's conversation is not the phone's

    // The next turn carries the first; after a reset it does not.
    ASSERT_TRUE(send(*b, "custom/m").result);
    EXPECT_NE(server.requests().at(1).find(R"({"role":"assistant","content":"Hi there"})"), std::string::npos);
    // After the reset the request must carry no trace of the two earlier answers, which shows that
    // the history is sent from the backend's own memory.
    b->reset();
    ASSERT_TRUE(send(*b, "custom/m").result);
    EXPECT_EQ(server.requests().at(2).find("Hi there"), std::string::npos);
}

TEST_F(PhoneChatBackendTest, PartialAnswersAreSpacedByTheInterval) {
    std::vector<std::string> chunks;
    for (int i = 0; i < 6; ++i)
        chunks.push_back(sse_piece(std::to_string(i)));
    chunks.push_back("data: [DONE]\n\n");
    // Six pieces, 0 to 5, arrive well within the hour. The first is reported at once, the next
    // ones are held back, and the end brings the full 012345, which makes two reports.
    test::LoopbackServer server(test::LoopbackServer::chunked(chunks));
    // An interval longer than the test: the first piece and the end are the only reports.
    auto b = backend(server.url(), std::chrono::hours(1));
    auto sent = send(*b, "custom/m");
    ASSERT_TRUE(sent.result);
    ASSERT_EQ(sent.progress.size(), 2U);
    EXPECT_EQ(sent.progress.back(), "012345");
}

TEST_F(PhoneChatBackendTest, FailuresReachThePhoneAsKindsAndTheLogByName) {
    struct Case {
        std::string name;
        test::LoopbackServer::Handler handler;
        std::string model;
        ErrorKind kind;
        std::string log;  // "" when nothing is logged
    };
    // The local providers need no key, so they get as far as the server. A 404 and an answer
    // without text hold no sign of their own and fall back to the kind for a local provider,
    // Unreachable.
    const Case cases[] = {
        {"refused key", test::LoopbackServer::respond(401, ""), "custom/m", ErrorKind::Auth,
         "phone link: chat via custom failed (Auth)"},
        {"server error", test::LoopbackServer::respond(503, ""), "ollama/llama", ErrorKind::Provider,
         "phone link: chat via ollama failed (Provider)"},
        {"model missing", test::LoopbackServer::respond(404, "{}"), "custom/m", ErrorKind::Unreachable,
         "phone link: chat via custom failed (Unreachable)"},
        {"nothing but the end", test::LoopbackServer::chunked({"data: [DONE]\n\n"}), "custom/m", ErrorKind::Unreachable,
         "phone link: chat via custom failed (Unreachable)"},
        {"no key for the provider", test::LoopbackServer::respond(200, "{}"), "anthropic/some-model", ErrorKind::NoKey,
         ""},
        {"a model not to be used", test::LoopbackServer::respond(200, "{}"), "bogus/x", ErrorKind::Internal, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackServer server(c.handler);
        // The log grows from case to case, so only the lines added after this point belong to this
        // one.
        auto before = test::log_messages(home.data()).size();
        auto b = backend(server.url());
        auto sent = send(*b, c.model);
        ASSERT_FALSE(sent.result);
        EXPECT_EQ(sent.result.error(), c.kind);
        auto log = test::log_messages(home.data());
        // The smaller of the two counts keeps the start of the range within the log even if it has
        // become shorter.
        std::vector<std::string> added(log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())),
                                       log.end());
        std::vector<std::string> ours;
        for (const auto& line : added)
            if (line.starts_with("phone link:"))
                ours.push_back(line);
        EXPECT_EQ(ours, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
        // A missing key and a model that is not allowed are found before any connection is made,
        // and neither is logged.
        if (c.kind == ErrorKind::NoKey || c.kind == ErrorKind::Internal) {
            EXPECT_EQ(server.connections(), 0U);  // the provider was never asked
        }
    }

    // A server that is not there: its address holds no number that would make it the provider's.
    std::string closed;
    {
        // The server lives only in this block. Its address stays behind as one where nothing
        // listens any more, so the connection is refused.
        test::LoopbackServer gone(test::LoopbackServer::respond(200, "{}"));
        closed = gone.url();
    }
    auto b = backend(closed);
    auto sent = send(*b, "custom/m");
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error(), ErrorKind::Unreachable);
}

TEST_F(PhoneChatBackendTest, ACancelledAnswerStopsAtItsNextPieceAndIsNotKept) {
    std::atomic<bool> cancelled{false};
    test::LoopbackServer server(test::LoopbackServer::trickle(1ms));
    auto b = backend(server.url());
    // Calls the backend directly because the callback itself has to set the flag that the same
    // call is watching.
    auto result = b->send(
        "custom/m", "hello", [&](std::string) { cancelled = true; },  // the phone goes away at the first partial answer
        cancelled);
    // The text received before the cancel does not count as an answer: the call ends with an
    // error.
    EXPECT_FALSE(result);
    EXPECT_TRUE(conversation()->state().view.empty());
    for (const auto& line : test::log_messages(home.data()))
        EXPECT_FALSE(line.starts_with("phone link: chat via")) << line;
}

// A phone's turn acts on a desk nobody may be watching: with the agent on, the model is still
// offered none of its tools (nor told it has them), and a tool call it makes anyway runs nothing.
TEST_F(PhoneChatBackendTest, PhoneTurnsRunWithoutTheAgentsTools) {
    struct Case {
        std::string name, model, reply;
    };
    // Both replies ask for the same tool, each in its provider's own form. Anthropic gives the
    // input as an object, while the hosted services give the arguments as a string holding JSON.
    const Case cases[] = {
        {"Anthropic", "anthropic/m",
         R"({"content":[{"type":"tool_use","id":"t1","name":"screenshot","input":{}}],"stop_reason":"tool_use"})"},
        {"hosted service", "openrouter/m",
         R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"t1","type":"function","function":{"name":"screenshot","arguments":"{}"}}]}}]})"},
    };
    std::atomic<int> tool_runs{0};
    // The agent is reported as on, so only the fact that the turn comes from a phone can keep its
    // tools out.
    api_turn::Ports ports{
        .read_secret = [](const App&, std::string_view) -> std::optional<std::string> { return "sk-test"; },
        .tools_enabled = [](const App&) { return true; },
        .run_tool =
            [&](const App&, std::string, api_turn::Json) {
                // Counts the call and returns a future that is already fulfilled, so an unwanted
                // tool run shows up in the count instead of leaving the turn waiting.
                ++tool_runs;
                std::promise<agent::ToolResult> done;
                done.set_value(agent::ToolResult{});
                return done.get_future();
            }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackServer server(test::LoopbackServer::respond(200, c.reply));
        // Registered again for each case, since each has its own server with its own address.
        use_api_providers(server, ports);
        auto b = backend(server.url(), 0ms, true);
        (void)send(*b, c.model);
        // A tool call that was answered would bring a second request carrying its result, so a
        // single request shows that the turn stopped at the reply.
        ASSERT_EQ(server.requests().size(), 1U) << "a tool call was answered";
        auto request = server.requests()[0];
        // The body starts after the empty line that ends the headers, four characters past the
        // match.
        auto body = nlohmann::ordered_json::parse(request.substr(request.find("\r\n\r\n") + 4));
        // No tools at all passes, as the default is an empty array. A tool without a name at its
        // top level reads as "" and fails, so a function nested the way hosted services expect is
        // caught as well.
        for (const auto& tool : body.value("tools", nlohmann::ordered_json::array()))
            EXPECT_EQ(tool.value("name", ""), "web_search") << tool.dump();
        EXPECT_EQ(request.find("You can control the user"), std::string::npos);
    }
    EXPECT_EQ(tool_runs.load(), 0);
}

// The Anthropic and hosted-service turns answer only at their end: a phone that cancels while the
// provider is still silent must not wait for it, nor leave its connection open. Each case's server
// takes the question, then says nothing more (the local one after its first piece).
TEST_F(PhoneChatBackendTest, ACancelledAnswerEndsWhileTheProviderIsStillSilent) {
    struct Case {
        std::string name, model;
        test::LoopbackServer::Handler handler;
        bool streams_first;
    };
    const Case cases[] = {
        {"Anthropic", "anthropic/m", test::LoopbackServer::stall(), false},
        {"hosted service", "openrouter/m", test::LoopbackServer::stall(), false},
        {"local server before its answer", "custom/m", test::LoopbackServer::stall(), false},
        {"local server partway", "custom/m", test::LoopbackServer::chunked({sse_piece("Hal")}, false), true},
    };
    api_turn::Ports ports{
        .read_secret = [](const App&, std::string_view) -> std::optional<std::string> { return "sk-test"; },
        .tools_enabled = [](const App&) { return false; },
        .run_tool = {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server, so that a failed case still ends: the server closes first,
        // then the call is waited for.
        std::atomic<bool> cancelled{false};
        // The callback runs on the thread of the async call while the test reads the list, so both
        // take this lock.
        std::mutex seen_mutex;
        std::vector<std::string> seen;
        // A future from std::async waits in its destructor until the call has ended. Members of
        // this scope are destroyed in reverse order, so the server is gone by then.
        std::future<std::expected<std::string, ErrorKind>> sent;
        test::LoopbackServer server(c.handler);
        use_api_providers(server, ports);
        auto b = backend(server.url(), 0ms, true);
        auto before = test::log_messages(home.data()).size();

        sent = std::async(std::launch::async, [&] {
            return b->send(
                c.model, "hello",
                [&](std::string so_far) {
                    std::lock_guard lock(seen_mutex);
                    seen.push_back(std::move(so_far));
                },
                cancelled);
        });
        // The cancel must come at the intended moment: after the server has the question and, in
        // the partway case, after the first piece has been reported. Sooner, the call could end
        // without having waited on the provider at all.
        ASSERT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(seen_mutex);
                return server.requests().size() == 1 && (!c.streams_first || !seen.empty());
            },
            60s));
        cancelled = true;
        // Waiting with a limit turns a call that ignores the cancel into a failed check; get on
        // its own would block without end.
        ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
        auto result = sent.get();
        ASSERT_FALSE(result);
        // The connection is given up, nothing is kept, and a cancel is no failure to log.
        EXPECT_TRUE(server.wait_for_peer_closes(1, 60s));
        std::error_code ec;
        // If the folder does not exist, is_empty returns false and sets the error code, and that
        // too means no chat was saved.
        EXPECT_TRUE(fs::is_empty(home.data() / "chats", ec) || ec) << "a chat was saved";
        auto log = test::log_messages(home.data());
        for (auto it = log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())); it != log.end(); ++it)
            EXPECT_FALSE(it->starts_with("phone link: chat via")) << *it;
    }
}

}  // namespace
}  // namespace pimu::phone_link::chat_backend
