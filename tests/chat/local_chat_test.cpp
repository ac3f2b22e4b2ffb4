// Local model servers: address rules, the custom server's key, the dropped-file text, and the
// streamed turn against a loopback server speaking server-sent events (chunks split anywhere,
// thinking, "[DONE]", error lines, stalls, size caps, throttled "chat-delta" events, the stop),
// plus local_connect and local_set_key through the command table.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "chat/chat.hpp"
#include "chat/local_chat.hpp"
#include "core/secrets.hpp"
#include "support/api_fakes.hpp"
#include "support/chat_fixture.hpp"
#include "support/env_scope.hpp"

using Json = nlohmann::ordered_json;
namespace chat = pimu::chat;
namespace lc = pimu::local_chat;
namespace fs = std::filesystem;
using namespace pimu::test;

namespace {

class LocalTest : public ChatFixture {
protected:
    void SetUp() override {
        ChatFixture::SetUp();
        store = pimu::secrets::Store::open(home.path() / "secrets.json");
        secrets = {[this](std::string_view n) { return store->read_secret(n); },
                   [this](std::string_view n, std::string_view v) { return store->write_secret(n, v); }};
    }

    chat::TurnResult run(ScriptedServer& server, std::string provider = "ollama", std::string question = "q",
                         std::optional<chat::ChatContext> context = std::nullopt, lc::Timing timing = {}) {
        settings.ollama_url = server.url("/");
        settings.lmstudio_url = server.url("/v1");
        settings.custom_url = server.url("/api/");
        lc::LocalChat provider_(secrets, timing);
        return provider_.run(
            {app, conversation(), provider, std::move(question), std::move(context), "llama3.2", settings});
    }

    std::vector<std::string> deltas() {
        std::vector<std::string> out;
        for (const auto& e : shell.events())
            if (e.event == "chat-delta") {
                EXPECT_EQ(e.target, "island");
                out.push_back(Json::parse(e.payload_json).get<std::string>());
            }
        return out;
    }

    std::unique_ptr<pimu::secrets::Store> store;
    lc::SecretAccess secrets;
    std::size_t base_events = 0;
};

lc::Timing every_chunk() {
    return lc::Timing{.delta_every = std::chrono::milliseconds(0)};
}

}  // namespace

TEST(LocalAddressTest, Normalises) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"localhost:11434", "http://127.0.0.1:11434/"},
        {"  http://LOCALHOST:1234/v1/  ", "http://127.0.0.1:1234/"},
        {"http://[::1]:8080/api", "http://127.0.0.1:8080/"},
        {"0.0.0.0:11434", "http://127.0.0.1:11434/"},
        {"dev.localhost:5000", "http://127.0.0.1:5000/"},
        {"https://models.example.test/v1/", "https://models.example.test/"},
        {"https://models.example.test/api", "https://models.example.test/"},
        {"https://models.example.test/api/v1", "https://models.example.test/api"},
        {"https://models.example.test/v1/api", "https://models.example.test/"},
        {"https://models.example.test/v1/v1", "https://models.example.test/v1"},
        {"http://Box.LAN:80/llm/?x=1#frag", "http://box.lan/llm"},
        {"192.168.1.5:8000", "http://192.168.1.5:8000/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lc::normalize_server_url(c.input).value_or("error: " + lc::normalize_server_url(c.input).error()),
                  c.expected);
    }
    struct Bad {
        std::string input, error;
    } bad[] = {
        {"   ", "Enter the server address first."},
        {"ftp://files.test/", "The address must start with http:// or https://."},
        {"http://kiri:secret@models.test/", "Leave the user name and password out of the address."},
        {"http://kiri@models.test/", "Leave the user name and password out of the address."},
        {"http://", "Not a valid address: http://"},
        {" http://exa mple/ ", "Not a valid address: http://exa mple/"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.input);
        auto r = lc::normalize_server_url(b.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), b.error);
    }
}

TEST(LocalTextTest, ThinkTagsAndStreamLines) {
    EXPECT_EQ(lc::strip_think_tags(" <think>plan</think>Hi <think>more</think> there "), "Hi  there");
    EXPECT_EQ(lc::strip_think_tags("a<think>open"), "a<think>open");
    EXPECT_EQ(lc::visible_text("a<think>open"), "a");
    EXPECT_EQ(lc::visible_text("<think>x</think> b <think>y"), "b");
    EXPECT_EQ(lc::visible_text("</think>stray"), "</think>stray");

    using K = lc::StreamLine::Kind;
    struct Case {
        std::string line;
        K kind;
        std::string text;
    } cases[] = {
        {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", K::Piece, "Hi"},
        {R"(data:{"choices":[{"delta":{"content":""}}]})", K::Piece, ""},
        {R"(data: {"error":{"message":"model crashed"}})", K::Error, "model crashed"},
        {"data: [DONE]", K::Nothing, ""},
        {"data:", K::Nothing, ""},
        {": keep-alive", K::Nothing, ""},
        {"event: message", K::Nothing, ""},
        {R"({"choices":[{"delta":{"content":"no prefix"}}]})", K::Nothing, ""},
        {"data: {broken", K::Nothing, ""},
        {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", K::Nothing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = lc::parse_stream_line(c.line);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.text, c.text);
    }
    EXPECT_TRUE(lc::is_chat_model("llama3.2:latest"));
    for (const char* id : {"nomic-embed-text", "BGE-M3", "all-minilm:l6", "jina-clip-v2", "bge-reranker"})
        EXPECT_FALSE(lc::is_chat_model(id)) << id;
}

TEST_F(LocalTest, KeysGoOnlyWhereTheyMayBeSent) {
    struct Case {
        std::string url;
        bool stored;
    } cases[] = {
        {"http://192.168.1.5:8000", false}, {"https://192.168.1.5:8000", true}, {"http://localhost:8000", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = lc::set_key(c.url, "  sk-local  ", secrets);
        EXPECT_EQ(r.has_value(), c.stored);
        if (!c.stored) {
            EXPECT_EQ(r.error(), "A key is only sent over https, or to a server on this computer.");
        }
    }
    // The last one stored wins, trimmed, under the normalised address.
    EXPECT_EQ(store->read_secret("openai-compatible-key").value_or(""),
              R"({"url":"http://127.0.0.1:8000","key":"sk-local"})");
    EXPECT_EQ(lc::key_for_server("http://127.0.0.1:8000/", secrets).value_or(""), "sk-local");
    EXPECT_FALSE(lc::key_for_server("http://127.0.0.1:8001/", secrets));

    ASSERT_TRUE(store->write_secret("openai-compatible-key", R"(["https://models.test","sk-array"])"));
    EXPECT_EQ(lc::key_for_server("https://models.test/", secrets).value_or(""), "sk-array");
    ASSERT_TRUE(store->write_secret("openai-compatible-key", R"({"url":"http://box.lan","key":"sk-plain"})"));
    EXPECT_FALSE(lc::key_for_server("http://box.lan/", secrets));  // never over plain http to another computer
    ASSERT_TRUE(store->write_secret("openai-compatible-key", R"({"url":"https://models.test","key":""})"));
    EXPECT_FALSE(lc::key_for_server("https://models.test/", secrets));
    ASSERT_TRUE(store->write_secret("openai-compatible-key", "sk-bare"));
    EXPECT_FALSE(lc::key_for_server("https://models.test/", secrets));
}

TEST_F(LocalTest, StreamsTheAnswerAndSendsTheDocumentedRequest) {
    std::string body = sse_stream({"<think>", "plan", "</think>", "Hi", " there"});
    ScriptedServer server({event_stream(split_at(body, {}), std::chrono::milliseconds(0))});
    auto answer = run(server, "ollama", "hello", std::nullopt, every_chunk());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Hi there");

    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer ollama");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"model":"llama3.2","messages":[{"role":"system","content":)" +
                          Json(chat::build_system_prompt(false)).dump() +
                          R"(},{"role":"user","content":"hello"}],"stream":true,"max_tokens":4096})");
    auto state = conversation()->state();
    ASSERT_EQ(state.view.size(), 2u);
    EXPECT_EQ(state.view[1], (Json{{"role", "assistant"}, {"content", "Hi there"}}));
    ASSERT_FALSE(deltas().empty());
    EXPECT_EQ(deltas().back(), "Hi there");
}

TEST_F(LocalTest, ThinkingStaysHiddenWhileItIsOpen) {
    std::vector<std::string> chunks = {sse_piece("<think>"), sse_piece("plan"),   sse_piece("</think>"),
                                       sse_piece("Hi"),      sse_piece(" there"), "data: [DONE]\n\n"};
    // Each chunk is written once the previous event has arrived, so each is seen on its own.
    ScriptedServer server({event_stream_with(
        chunks,
        [this](std::size_t i) {
            if (i > 0)
                shell.wait_for_event("chat-delta", std::chrono::seconds(5), i - 1 + base_events);
        },
        false)});
    base_events = shell.events().size();
    auto answer = run(server, "ollama", "q", std::nullopt, every_chunk());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(deltas(), (std::vector<std::string>{"", "", "", "Hi", "Hi there", "Hi there", "Hi there"}));
}

TEST_F(LocalTest, ChunksSplitAnywhereGiveTheSameAnswer) {
    std::string body = sse_stream({"Grüße ", "aus ", "Köln — ", "日本語 ", "🙂"});
    body.insert(0, ": comment from the server\r\n\r\n");
    const std::string expected = "Grüße aus Köln — 日本語 🙂";
    for (std::size_t a = 1; a < body.size(); a += 7) {
        std::size_t b = std::min(body.size() - 1, a + 1 + (a * 13) % 50);
        if (b <= a)
            continue;
        SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
        conversation()->reset();
        ScriptedServer server({event_stream(split_at(body, {a, b}), std::chrono::milliseconds(1))});
        auto answer = run(server);
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(*answer, expected);
    }
    // Byte by byte.
    conversation()->reset();
    ScriptedServer server({event_stream(split_every(body, 1))});
    EXPECT_EQ(run(server).value_or("?"), expected);
}

TEST_F(LocalTest, StreamEndings) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::string expected;  // the answer, or "!" + the error
    } cases[] = {
        {"done does not end", {sse_piece("a"), "data: [DONE]\n\n", sse_piece("b")}, "ab"},
        {"error line mid-stream",
         {sse_piece("a"), "data: {\"error\":{\"message\":\"out of memory\"}}\n\n", sse_piece("b")},
         "!out of memory"},
        {"error as unterminated last bytes", {sse_piece("a"), "data: {\"error\":{\"message\":\"late\"}}"}, "a"},
        {"piece as unterminated last bytes",
         {sse_piece("a"), R"(data: {"choices":[{"delta":{"content":"z"}}]})"},
         "az"},
        {"plain JSON", {R"({"choices":[{"message":{"role":"assistant","content":"Hi"}}]})"}, "!No response text."},
        {"only thinking", {sse_piece("<think>hm</think>  ")}, "!No response text."},
        {"unclosed thinking is kept", {sse_piece("<think>hm")}, "<think>hm"},
        {"CRLF lines", {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n"}, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conversation()->reset();
        ScriptedServer server({event_stream(c.chunks)});
        auto answer = run(server);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.expected.substr(1));
            EXPECT_TRUE(conversation()->state().turns.empty());
        } else {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(*answer, c.expected);
        }
    }
}

TEST_F(LocalTest, StatusAndTransportFailures) {
    struct Case {
        std::string name;
        ScriptedServer::Step step;
        std::string expected;
    } cases[] = {
        {"404", json_reply(404, R"({"error":{"message":"model \"llama3.2\" not found, try pulling it first"}})"),
         "llama3.2 isn't installed. Pick another model above the chat box."},
        {"500 empty", json_reply(500, ""), "HTTP 500"},
        {"500 message", json_reply(500, R"({"error":{"message":"llama runner process has terminated"}})"),
         "llama runner process has terminated"},
        {"400 text", json_reply(400, "bad request\n", "text/plain"), "bad request"},
        {"500 text over 64 KiB", json_reply(500, "out of memory: " + std::string(70'000, '!'), "text/plain"),
         "out of memory: " + std::string(185, '!')},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.step});
        auto answer = run(server);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.expected);
    }

    // A stream that stalls past the limit, and a server that is not there.
    ScriptedServer stalled({event_stream({sse_piece("partial")}, std::chrono::milliseconds(0), true)});
    auto answer = run(stalled, "ollama", "q", std::nullopt, lc::Timing{.request = std::chrono::seconds(1)});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Cannot reach " + stalled.url("") + ". Is the server running?");
    EXPECT_TRUE(conversation()->state().turns.empty());

    std::string gone_url;
    {
        ScriptedServer gone;
        gone_url = gone.url("");
    }
    settings.ollama_url = gone_url;
    lc::LocalChat provider(secrets);
    auto refused = provider.run({app, conversation(), "ollama", "q", std::nullopt, "llama3.2", settings});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot reach " + gone_url + ". Is the server running?");

    settings.ollama_url = "  ";
    EXPECT_EQ(provider.run({app, conversation(), "ollama", "q", std::nullopt, "m", settings}).error(),
              "Connect Ollama in Settings → Local models first.");
    settings.lmstudio_url = "ftp://x";
    EXPECT_EQ(provider.run({app, conversation(), "lmstudio", "q", std::nullopt, "m", settings}).error(),
              "The address must start with http:// or https://.");
    settings.lmstudio_url = "localhost:1234";
    EXPECT_EQ(provider.run({app, conversation(), "lmstudio", "q", std::nullopt, "", settings}).error(),
              "Pick a model above the chat box first.");
}

TEST_F(LocalTest, SizeCaps) {
    // A line without a line feed may grow to 1 MiB; the answer to 4 MiB.
    std::string long_line = "data: " + std::string(lc::max_line_bytes + 1 - 6, 'x');
    ScriptedServer line({event_stream(split_every(long_line, 65536), std::chrono::milliseconds(0), true)});
    EXPECT_EQ(run(line).error(), "The server's answer is too large.");

    auto stream_of = [](std::size_t bytes) {
        std::string piece(1000, 'y');
        std::vector<std::string> pieces(bytes / 1000, piece);
        if (bytes % 1000)
            pieces.push_back(std::string(bytes % 1000, 'y'));
        return split_every(sse_stream(pieces), 256 * 1024);
    };
    ScriptedServer exact({event_stream(stream_of(lc::max_answer_bytes))});
    auto answer = run(exact);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->size(), lc::max_answer_bytes);

    conversation()->reset();
    ScriptedServer over({event_stream(stream_of(lc::max_answer_bytes + 1))});
    EXPECT_EQ(run(over).error(), "The server's answer is too large.");
    EXPECT_TRUE(conversation()->state().turns.empty());
}

TEST_F(LocalTest, DeltasAreThrottled) {
    EXPECT_EQ(lc::Timing{}.delta_every, std::chrono::milliseconds(66));
    std::vector<std::string> chunks;
    for (int i = 0; i < 50; ++i)
        chunks.push_back(sse_piece(std::to_string(i % 10)));
    ScriptedServer server({event_stream(chunks, std::chrono::milliseconds(1))});
    // With an interval longer than the stream only the first chunk's event and the last are sent.
    auto answer = run(server, "ollama", "q", std::nullopt, lc::Timing{.delta_every = std::chrono::hours(1)});
    ASSERT_TRUE(answer);
    auto sent = deltas();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], *answer);
    EXPECT_TRUE(answer->starts_with(sent[0]));
}

TEST_F(LocalTest, TheStreamReadsNoStopFlag) {
    // A stop set half way: the stream runs on to the body's end and the whole turn is saved.
    ScriptedServer server({event_stream_with(
        {sse_piece("Hello"), sse_piece(" world")},
        [](std::size_t i) {
            if (i == 1)
                chat::STOP_REQUESTED = true;
        },
        false)});
    auto turn = std::async(std::launch::async, [&] { return run(server); });
    ASSERT_EQ(turn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = turn.get();
    chat::STOP_REQUESTED = false;
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Hello world");
    ASSERT_EQ(conversation()->state().turns.size(), 2u);
    EXPECT_EQ(conversation()->state().turns[1]["content"], "Hello world");
}

TEST_F(LocalTest, CustomServerSendsItsKeyAndDroppedTextFiles) {
    ScriptedServer server({event_stream({sse_piece("ok")})});
    ASSERT_TRUE(lc::set_key(server.url("/"), "sk-custom", secrets));
    std::string text(200'000, 'z');
    fs::path p = home.path() / "drop" / "big.log";
    write_text(p, text);
    auto answer = run(server, "custom", "what is this?", chat::FileContext{"big.log", p.string()});
    ASSERT_TRUE(answer) << answer.error();
    auto r = server.requests().at(0);
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-custom");
    EXPECT_EQ(r.json()["messages"][1]["content"],
              "File: big.log\nFile contents:\n" + std::string(24'000, 'z') + "\n[truncated]\n\nwhat is this?");
    EXPECT_EQ(conversation()->state().turns[0]["content"], "File: big.log\n\nwhat is this?");
}

TEST_F(LocalTest, DroppedFileText) {
    auto with = [&](const std::string& name, const std::string& bytes) {
        fs::path p = home.path() / "drop" / name;
        write_text(p, bytes);
        return lc::question_with_file_text(true, chat::FileContext{name, p.string()}, "q");
    };
    EXPECT_EQ(with("a.png", "text really"), "File: a.png\n\nq");
    EXPECT_EQ(with("a.PDF", "%PDF"), "File: a.PDF\n\nq");
    EXPECT_EQ(with("a.txt", ""), "File: a.txt\n\nq");
    EXPECT_EQ(with("a.txt", "ok\xFFno"), "File: a.txt\n\nq");
    EXPECT_EQ(with("a.txt", "short"), "File: a.txt\nFile contents:\nshort\n\nq");
    // A character cut by the 96,000-byte read is dropped, not taken as invalid text.
    std::string euros = "a";
    for (int i = 0; i < 32'001; ++i)
        euros += "€";  // three bytes each: the 96,000-byte read ends inside one
    std::string kept = "a";
    for (int i = 0; i < 23'999; ++i)
        kept += "€";
    EXPECT_EQ(with("e.txt", euros), "File: e.txt\nFile contents:\n" + kept + "\n[truncated]\n\nq");
    EXPECT_EQ(lc::question_with_file_text(false, chat::FileContext{"x", "/nope"}, "q"), "q");
    EXPECT_EQ(lc::question_with_file_text(true, chat::FileContext{"gone.txt", "/nope/gone.txt"}, "q"),
              "File: gone.txt\n\nq");
    EXPECT_EQ(lc::question_with_file_text(true, chat::WindowContext{"Zed", "t", std::nullopt}, "q"),
              "Context — App: Zed, Window: t\n\nq");
}

TEST_F(LocalTest, LocalConnectAndSetKeyCommands) {
    std::string models = R"({"object":"list","data":[{"id":"llama3.2:latest","object":"model","created":1,)"
                         R"("owned_by":"library"},{"id":"nomic-embed-text:latest","object":"model"},)"
                         R"({"id":"BGE-M3"},{"id":7},"junk",{"id":"qwen3:8b"}]})";
    ScriptedServer server({json_reply(200, models), json_reply(401, "{}"), json_reply(200, R"({"models":[]})")});
    EnvScope env;
    env.set("OLLAMA_HOST", "localhost:" + std::to_string(server.port()));
    auto reply = invoke("local_connect", Json{{"provider", "ollama"}, {"url", "  "}});
    ASSERT_TRUE((reply.kind != pimu::platform::Reply::Kind::Error)) << reply.body;
    EXPECT_EQ(reply.body,
              R"({"url":")" + server.url("") + R"(","models":["llama3.2:latest","qwen3:8b"],"loopback":true})");
    EXPECT_EQ(server.requests().at(0).target, "/v1/models");
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer ollama");

    auto refused = invoke("local_connect", Json{{"provider", "lmstudio"}, {"url", server.url("/v1")}});
    EXPECT_FALSE((refused.kind != pimu::platform::Reply::Kind::Error));
    EXPECT_EQ(refused.body, "The server refused the key. Check it, then connect again.");
    auto odd = invoke("local_connect", Json{{"provider", "custom"}, {"url", server.url("/")}});
    EXPECT_EQ(odd.body, "Cannot reach " + server.url("") + ". Is the server running?");
    auto blank = invoke("local_connect", Json{{"provider", "custom"}, {"url", ""}});
    EXPECT_EQ(blank.body, "Enter the server address first.");

    auto set = invoke("local_set_key", Json{{"url", "http://192.168.1.5"}, {"key", "k"}});
    EXPECT_FALSE((set.kind != pimu::platform::Reply::Kind::Error));
    EXPECT_EQ(set.body, "A key is only sent over https, or to a server on this computer.");
}
