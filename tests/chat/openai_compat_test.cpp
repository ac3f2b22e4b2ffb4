// The hosted OpenAI-compatible services against a loopback chat-completions API: the rows and
// their token keys, the request bytes, attachments, tool exchanges, status texts and the stop.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "agent/screen_image.hpp"
#include "agent/tools.hpp"
#include "chat/chat.hpp"
#include "chat/openai_compat.hpp"
#include "support/api_fakes.hpp"
#include "support/chat_fixture.hpp"
#include "support/provider_ports.hpp"

using Json = nlohmann::ordered_json;
namespace chat = pimu::chat;
namespace oc = pimu::openai_compat;
namespace fs = std::filesystem;
using namespace pimu::test;

namespace {

// Fixture for turns that run against a scripted loopback server: it stores the keys, points the
// provider rows at the server, and gives each test one call that plays a whole turn. Conversation
// state lives in the fixture and not in the runner, so consecutive calls in one test continue the
// same conversation until it is reset.
class CloudTest : public ChatFixture {
protected:
    // The base setup runs first, then the secrets are added. Each value is derived from its own
    // name, for example "key-openai-api-key", so a request that used another provider's key would
    // show it in the authorization header.
    void SetUp() override {
        ChatFixture::SetUp();
        for (const char* name : {"openai-api-key", "google-api-key", "openrouter-api-key"})
            ports.secrets[name] = std::string("key-") + name;
    }

    // The three rows with their base addresses on the loopback server (same paths as the real ones).
    std::vector<oc::CloudProvider> rows(const ScriptedServer& server) {
        // Plain auto makes a copy, so rewriting the addresses below leaves the table that the
        // lookups use untouched.
        auto out = oc::cloud_providers();
        for (auto& row : out) {
            std::string path = row.base_url.substr(row.base_url.find('/', 8));
            row.base_url = server.url(path);
        }
        return out;
    }

    // Plays one turn with a runner built just for this call. The defaults suit a plain question;
    // tests override the context, the model or the timing only where the case depends on them.
    chat::TurnResult run(ScriptedServer& server, std::string provider, std::string question,
                         std::optional<chat::ChatContext> context = std::nullopt, std::string model = "m-1",
                         pimu::api_turn::Timing timing = {}) {
        oc::CloudChat runner(rows(server), ports.ports(), timing);
        return runner.run({app, conversation(), std::move(provider), std::move(question), std::move(context),
                           std::move(model), settings});
    }

    // Writes a file of exactly the given number of bytes and returns its path. The content is only
    // a repeated fill character, even for a .png or .pdf, so what the tests see depends on name
    // and size, not on a valid file format.
    fs::path file(const std::string& name, std::size_t size, char fill = 'x') {
        fs::path p = home.path() / "drop" / name;
        write_text(p, std::string(size, fill));
        return p;
    }

    // Holds the secrets, the tools switch and the tool answers that the runner reaches through
    // ports(), and records the tool calls for the tests to inspect.
    ProviderPorts ports;
};

// Takes Json and not a string so that a null content can be scripted as well, which one of the
// failure cases needs.
std::string ok_reply(Json content) {
    return openai_completion(openai_assistant(std::move(content)));
}

}  // namespace

TEST(CloudTableTest, RowsAndLookups) {
    const auto& rows = oc::cloud_providers();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "openai");
    // The exact sizes pin the filter lists, so adding or dropping a fragment in the table means
    // changing the number here too.
    EXPECT_EQ(rows[0].excluded_model_fragments.size(), 15u);
    EXPECT_EQ(rows[1].excluded_model_fragments.size(), 7u);
    EXPECT_TRUE(rows[2].excluded_model_fragments.empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(row.base_url.starts_with("https://"));
        const auto* ids = chat::cloud_provider_id(row.id);
        ASSERT_NE(ids, nullptr);  // the runner's table agrees on ids and default models
        EXPECT_EQ(ids->default_model, row.default_model);
        // Compares addresses: the lookup has to return the table's own entry, not a copy, and the
        // table must stay in one place between calls.
        EXPECT_EQ(oc::cloud_provider(row.id), &row);
    }
    // Ids match exactly. Neither a different case nor a trailing space is forgiven.
    EXPECT_EQ(oc::cloud_provider("OpenAI"), nullptr);
    EXPECT_EQ(oc::cloud_provider("openai "), nullptr);

    // Slashes at the seam collapse to one, however many either side brings: "/v1///" with
    // "//models" gives "/v1/models". A port in the base is kept.
    struct Case {
        std::string base, path, expected;
    } joins[] = {
        {"https://api.test/v1", "chat/completions", "https://api.test/v1/chat/completions"},
        {"https://api.test/v1///", "//models", "https://api.test/v1/models"},
        {"http://127.0.0.1:9/api/v1", "chat/completions", "http://127.0.0.1:9/api/v1/chat/completions"},
    };
    // The "?" stands in for a failed join, so that case shows up as a readable mismatch and the
    // remaining joins still run.
    for (const auto& j : joins)
        EXPECT_EQ(oc::join_base_url(j.base, j.path).value_or("?"), j.expected);
    EXPECT_FALSE(oc::join_base_url("not a url", "x"));
    EXPECT_FALSE(oc::join_base_url("", "x"));
}

TEST_F(CloudTest, EachRowSendsItsTokenKeyToItsPath) {
    struct Case {
        std::string id, target, token_key;
    } cases[] = {
        {"openai", "/v1/chat/completions", "max_completion_tokens"},
        {"google", "/v1beta/openai/chat/completions", "max_tokens"},
        {"openrouter", "/api/v1/chat/completions", "max_tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Without the reset, the second row would also send the first row's question and answer,
        // and the exact body check below would fail.
        conversation()->reset();
        // The reply carries spaces in front and a newline behind; the answer and both stored
        // copies are expected trimmed.
        ScriptedServer server({json_reply(200, ok_reply("  Four.\n"))});
        auto answer = run(server, c.id, "2+2?");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "Four.");
        auto r = server.requests().at(0);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header("authorization"), "Bearer key-" + c.id + "-api-key");
        EXPECT_EQ(r.header("content-type"), "application/json");
        auto names = r.header_names();
        // Checks the order on the wire as well. A missing authorization header would give end(),
        // which is not less than anything here, so that fails too.
        EXPECT_LT(std::find(names.begin(), names.end(), "authorization"),
                  std::find(names.begin(), names.end(), "content-type"));
        // The body is compared as text, so key order counts: model, messages, then the row's own
        // token key. The prompt goes through dump() to get the same JSON quoting and escaping as
        // in the request. With tools off there must be no tools key at all.
        std::string expected = R"({"model":"m-1","messages":[{"role":"system","content":)" +
                               Json(chat::build_system_prompt(false)).dump() +
                               R"(},{"role":"user","content":"2+2?"}],")" + c.token_key + R"(":4096})";
        EXPECT_EQ(r.body, expected);
        auto state = conversation()->state();
        ASSERT_EQ(state.view.size(), 2u);
        EXPECT_EQ(state.view[1], (Json{{"role", "assistant"}, {"content", "Four."}}));
        EXPECT_EQ(state.turns[1]["content"], "Four.");
    }
}

TEST_F(CloudTest, FirstTurnAttachments) {
    std::string png_3m_b64_head = "eHh4";  // Base64 of "xxx"
    // Each case has its own check because the content changes shape: a plain string for documents
    // and text, an array of parts for a picture. A 5-byte text is inlined, while one of 200,001
    // bytes is only named.
    struct Case {
        std::string name;
        std::size_t size;
        std::function<void(const Json& content)> check;
    } cases[] = {
        {"paper.pdf", 1000, [](const Json& c) { EXPECT_EQ(c, "File: paper.pdf\n\nq"); }},
        {"shot.PNG", 3'000'000,
         [&](const Json& c) {
             // A failed ASSERT leaves only this lambda, which is enough to keep the indexing below
             // away from a value that is not an array.
             ASSERT_TRUE(c.is_array());
             ASSERT_EQ(c.size(), 2u);
             EXPECT_EQ(c[0]["type"], "image_url");
             // Binds to the string inside the JSON and so avoids copying about four million
             // characters.
             const std::string& url = c[0]["image_url"]["url"].get_ref<const std::string&>();
             EXPECT_TRUE(url.starts_with("data:image/png;base64," + png_3m_b64_head)) << url.substr(0, 40);
             // Base64 turns 3 bytes into 4 characters: 3,000,000 / 3 * 4 = 4,000,000, with no
             // padding since the size divides evenly.
             EXPECT_EQ(url.size(), std::string("data:image/png;base64,").size() + 4'000'000);
             EXPECT_EQ(c[1], (Json{{"type", "text"}, {"text", "File: shot.PNG\n\nq"}}));
         }},
        {"notes.txt", 5, [](const Json& c) { EXPECT_EQ(c, "File: notes.txt\nFile contents:\nxxxxx\n\nq"); }},
        {"long.txt", 200'001, [](const Json& c) { EXPECT_EQ(c, "File: long.txt\n\nq"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conversation()->reset();
        ScriptedServer server({json_reply(200, ok_reply("ok"))});
        ASSERT_TRUE(run(server, "openai", "q", chat::FileContext{c.name, file(c.name, c.size).string()}));
        // Index 0 is the system prompt, so the question sits at index 1.
        Json user = server.requests().at(0).json()["messages"][1];
        c.check(user["content"]);
        // The saved user text names the file, never its contents.
        EXPECT_EQ(conversation()->state().turns[0]["content"], "File: " + c.name + "\n\nq");
    }

    // A picture over the limit is not read: the turn says so before any request, and keeps nothing.
    conversation()->reset();
    {
        // A good reply is scripted on purpose: if the turn did send the request, it would succeed
        // and the checks below would fail.
        ScriptedServer refused({json_reply(200, ok_reply("ok"))});
        auto r = run(refused, "openai", "q", chat::FileContext{"huge.png", file("huge.png", 5'000'001).string()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "huge.png is larger than 5 MB: pictures that big can't be sent with a question.");
        EXPECT_TRUE(refused.requests().empty());
        EXPECT_TRUE(conversation()->state().turns.empty());
    }

    conversation()->reset();
    ScriptedServer server({json_reply(200, ok_reply("a")), json_reply(200, ok_reply("b"))});
    ASSERT_TRUE(run(server, "google", "q", chat::WindowContext{"Zed", "main.rs", std::nullopt}));
    // The same window is passed again, but only the first question carries the context line; the
    // second is sent bare. Its four messages are the system prompt, the first question, its answer
    // and the new question.
    ASSERT_TRUE(run(server, "google", "again", chat::WindowContext{"Zed", "main.rs", std::nullopt}));
    EXPECT_EQ(server.requests()[0].json()["messages"][1]["content"], "Context — App: Zed, Window: main.rs\n\nq");
    Json second = server.requests()[1].json()["messages"];
    EXPECT_EQ(second.size(), 4u);
    EXPECT_EQ(second[3]["content"], "again");
}

TEST_F(CloudTest, ToolCallsGoThroughTheExecutorAndBack) {
    ports.tools = true;
    Json assistant = openai_assistant(nullptr);
    // Three calls cover the ways a reply can vary: a string id with good arguments, a null id with
    // broken JSON, and a numeric id with valid JSON that is not an object.
    assistant["tool_calls"] = Json::array({openai_tool_call("call_1", "open_app", R"({"name":"Zed"})"),
                                           openai_tool_call(nullptr, "see_screen", "{not json"),
                                           openai_tool_call(7, "type_text", R"(["array"])")});
    ScriptedServer server(
        {json_reply(200, openai_completion(assistant, "tool_calls")), json_reply(200, ok_reply("Done."))});
    auto answer = run(server, "openrouter", "open zed");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Done.");

    auto calls = ports.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"open_app", Json{{"name", "Zed"}}}));
    // Arguments that don't parse, or parse to something other than an object, reach the executor
    // as an empty object. The call still runs, so every call id gets its result.
    EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"see_screen", Json::object()}));
    EXPECT_EQ(calls[2], (std::pair<std::string, Json>{"type_text", Json::object()}));

    Json first = server.requests()[0].json();
    // With tools on, the control prompt is appended to the base prompt after a single space.
    EXPECT_EQ(first["messages"][0]["content"],
              chat::build_system_prompt(false) + " " + std::string(chat::COMPUTER_CONTROL_PROMPT));
    ASSERT_EQ(first["tools"].size(), pimu::agent::tool_table().size());
    const auto& spec = pimu::agent::tool_table()[0];
    EXPECT_EQ(first["tools"][0], (Json{{"type", "function"},
                                       {"function",
                                        {{"name", std::string(spec.name)},
                                         {"description", std::string(spec.description)},
                                         {"parameters", spec.schema()}}}}));
    // Json here is the ordered variant, so the iteration gives the keys in the order they were
    // sent and the comparison below checks that order.
    auto keys = [](const Json& o) {
        std::vector<std::string> k;
        for (auto it = o.begin(); it != o.end(); ++it)
            k.push_back(it.key());
        return k;
    };
    EXPECT_EQ(keys(first), (std::vector<std::string>{"model", "messages", "max_tokens", "tools"}));

    Json messages = server.requests()[1].json()["messages"];
    // System prompt, question, the assistant message with its calls, then one result per call in
    // the order of the calls.
    ASSERT_EQ(messages.size(), 6u);
    // The assistant message goes back unchanged, null content and odd ids included. The results
    // below repeat each id in its original JSON type, so null stays null and 7 stays a number.
    EXPECT_EQ(messages[2], assistant);
    EXPECT_EQ(messages[3].dump(), R"({"role":"tool","tool_call_id":"call_1","content":"ran open_app"})");
    EXPECT_EQ(messages[4].dump(), R"({"role":"tool","tool_call_id":null,"content":"ran see_screen"})");
    EXPECT_EQ(messages[5].dump(), R"({"role":"tool","tool_call_id":7,"content":"ran type_text"})");
    // The tool exchange exists only in the requests of this turn; the view keeps just the question
    // and the final answer.
    EXPECT_EQ(conversation()->state().view.size(), 2u);
}

// A tool message holds text only: the picture see_screen took follows as the user's message.
TEST_F(CloudTest, TheScreenPictureReachesTheModel) {
    ports.tools = true;
    // Replaces the default tool answer. Only see_screen leaves a picture in the app's slot; the
    // other tool fails, which shows that a failure text is passed to the model like any other
    // result.
    ports.answer = [this](const std::string& name, const Json&) {
        if (name != "see_screen")
            return pimu::agent::ToolResult::fail("No.");
        pimu::agent::screen_image(app)->fill("SlBFRw==");
        return pimu::agent::ToolResult::ok("Here is the screen.");
    };
    Json assistant = openai_assistant(nullptr);
    // The call that takes the picture comes first, so a picture added right after its own result
    // would split the two tool messages. The API wants the results directly behind the calls, so
    // it has to wait until both are in.
    assistant["tool_calls"] = Json::array(
        {openai_tool_call("call_1", "see_screen", "{}"), openai_tool_call("call_2", "open_app", R"({"name":"Zed"})")});
    ScriptedServer server(
        {json_reply(200, openai_completion(assistant, "tool_calls")), json_reply(200, ok_reply("A spreadsheet."))});
    auto answer = run(server, "openai", "what is on my screen");
    ASSERT_TRUE(answer) << answer.error();

    Json messages = server.requests().at(1).json()["messages"];
    ASSERT_EQ(messages.size(), 6u) << messages.dump();
    EXPECT_EQ(messages[3].dump(), R"({"role":"tool","tool_call_id":"call_1","content":"Here is the screen."})");
    EXPECT_EQ(messages[4].dump(), R"({"role":"tool","tool_call_id":"call_2","content":"No."})");
    EXPECT_EQ(
        messages[5].dump(),
        R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,SlBFRw=="}}]})");
    // The turn must have emptied the slot; a picture left there could slip into a later turn.
    EXPECT_FALSE(pimu::agent::screen_image(app)->take());
}

TEST_F(CloudTest, NinthReplyIsFinalAndToolCallsWithoutToolsAreIgnored) {
    ports.tools = true;
    ScriptedServer server;
    // Each of the nine replies has both text and a tool call, so the model never stops by itself
    // and the runner's own limit has to end the turn.
    for (int i = 0; i < 9; ++i) {
        Json m = openai_assistant("round " + std::to_string(i));
        m["tool_calls"] = Json::array({openai_tool_call("c", "see_screen", "{}")});
        server.add(json_reply(200, openai_completion(m, "tool_calls")));
    }
    auto answer = run(server, "openai", "loop");
    ASSERT_TRUE(answer) << answer.error();
    // Counting from zero, "round 8" is the ninth reply. Its text becomes the answer and its tool
    // call is not run, which leaves eight calls for nine replies.
    EXPECT_EQ(*answer, "round 8");
    EXPECT_EQ(ports.calls().size(), 8u);

    ports.tools = false;
    conversation()->reset();
    Json m = openai_assistant("Plain answer.");
    m["tool_calls"] = Json::array({openai_tool_call("c", "see_screen", "{}")});
    ScriptedServer off({json_reply(200, openai_completion(m, "tool_calls"))});
    EXPECT_EQ(run(off, "openai", "q").value_or("?"), "Plain answer.");
    // The recorded calls add up across turns, so a count still at 8 means the call in this reply
    // was not run.
    EXPECT_EQ(ports.calls().size(), 8u);
}

TEST_F(CloudTest, FailureTexts) {
    // 6 + 300 + 7 = 313 characters, longer than the 200 that an error text quotes, so the cut is
    // visible: "<html>" and 194 letters remain.
    std::string page = "<html>" + std::string(300, 'e') + "</html>";
    // The cases cover refused keys, missing credits, unknown models, rate limits and server
    // errors, then replies with status 200 that still fail: null content, an error object or a
    // body that isn't JSON. Google's errors come wrapped in an array, the others as a bare object,
    // and both must yield the message.
    struct Case {
        std::string provider;
        ScriptedServer::Step step;
        std::string expected;
        // Set where the text ends in a detail from the parser or the network layer; only the fixed
        // beginning is compared there.
        bool prefix = false;
    } cases[] = {
        {"openai", json_reply(401, openai_error("Incorrect API key provided", "invalid_request_error")),
         "OpenAI rejected the API key (401). Check it in Settings."},
        {"google", json_reply(403, R"([{"error":{"code":403,"message":"denied"}}])"),
         "Google AI rejected the API key (403). Check it in Settings."},
        {"openrouter", json_reply(402, R"({"error":{"message":"Insufficient credits","code":402}})"),
         "OpenRouter: not enough credits (402). Insufficient credits"},
        {"openai", json_reply(404, openai_error("The model `m-1` does not exist", "invalid_request_error")),
         "OpenAI: model not found (404). Pick another one above the chat box. The model `m-1` does not exist"},
        {"google", json_reply(429, R"([{"error":{"code":429,"message":"Resource exhausted"}}])"),
         "Google AI rate limit reached (429): Resource exhausted"},
        {"openai", json_reply(500, page, "text/html"), "OpenAI 500: " + page.substr(0, 200)},
        {"openai", json_reply(503, page + std::string(70'000, ' '), "text/html"), "OpenAI 503: " + page.substr(0, 200)},
        {"openai", json_reply(200, ok_reply(nullptr)), "No response text."},
        {"openrouter", json_reply(200, R"({"error":{"message":"Provider returned error","code":502}})"),
         "OpenRouter: Provider returned error"},
        {"openai", json_reply(200, "not json"), "Bad API response: ", true},
        {"openai", LoopbackServer::announce(8'388'609), "The server's answer is too large."},
        {"openai", LoopbackServer::stall(), "Network error: ", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScriptedServer server({c.step});
        // The one-second request limit lets the stalled case end quickly instead of waiting for
        // the default.
        auto answer = run(server, c.provider, "q", std::nullopt, "m-1",
                          pimu::api_turn::Timing{.request = std::chrono::seconds(1)});
        ASSERT_FALSE(answer);
        if (c.prefix)
            EXPECT_TRUE(answer.error().starts_with(c.expected)) << answer.error();
        else
            EXPECT_EQ(answer.error(), c.expected);
        // A failed turn stores nothing, not even the question. That is also why this loop needs no
        // reset between cases.
        EXPECT_TRUE(conversation()->state().turns.empty());
    }

    // Has no scripted reply, since both turns below must fail on the missing model or key before
    // anything is sent.
    ScriptedServer none;
    EXPECT_EQ(run(none, "openai", "q", std::nullopt, "").error(), "Pick a OpenAI model above the chat box.");
    ports.secrets.erase("google-api-key");
    EXPECT_EQ(run(none, "google", "q").error(), "Google AI API key missing. Add it in Settings.");
    EXPECT_TRUE(none.requests().empty());

    // The space in the host makes the address unusable. The row is written out here and run
    // directly, because the fixture's helper would replace its base address with the loopback one.
    oc::CloudChat broken({{"openai",
                           "OpenAI",
                           "https://exa mple.test/v1",
                           "openai-api-key",
                           "models",
                           "gpt-4o",
                           {},
                           "max_completion_tokens"}},
                         ports.ports());
    auto bad = broken.run({app, conversation(), "openai", "q", std::nullopt, "m", settings});
    ASSERT_FALSE(bad);
    // Asks only for some error text, so the wording can change; what counts is that a bad address
    // comes back as a failed turn.
    EXPECT_FALSE(bad.error().empty());
}

TEST_F(CloudTest, TheChatsStopDoesNotReachTheTurn) {
    // The flag goes up while the turn is waiting for its reply. The turn must still return the
    // whole answer and save both messages.
    ScriptedServer server({json_reply_after([] { chat::STOP_REQUESTED = true; }, 200, ok_reply("Whole answer."))});
    auto answer = run(server, "openai", "q");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Whole answer.");
    ASSERT_EQ(conversation()->state().turns.size(), 2u);
    EXPECT_EQ(conversation()->state().turns[1]["content"], "Whole answer.");
    // The flag is global and outlives the test, so it is lowered again for whatever runs next in
    // the process.
    chat::STOP_REQUESTED = false;
}
