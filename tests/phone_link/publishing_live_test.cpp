// The island's publishing and the phone's decisions end to end, headless: the publishing commands
// through the command table from the island window, the real listener on loopback TLS with a Node
// phone speaking the line protocol, and the hook socket server with a waiting hook client. Each test
// runs in a network namespace of its own.
#include "phone_link/publishing.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "core/hook_paths.hpp"
#include "core/runtime.hpp"
#include "island/pipe.hpp"
#include "island/recap.hpp"
#include "phone_link/link.hpp"
#include "phone_link/node_phone.hpp"
#include "phone_link/phone_decisions.hpp"
#include "phone_link/secret_map.hpp"
#include "platform/headless/shell.hpp"
#include "support/hook_client.hpp"
#include "support/loopback_net.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;
// Bounds the waits below, which return as soon as their condition holds, so its length is felt
// only when something fails.
constexpr auto k_limit = 60s;

// Builds a whole desktop around a headless shell for each test, with the link created but not
// started. A test calls connect() to start it and attach a phone, ask() to leave a hook client
// waiting, and publish() to act as the island.
class PublishingLive : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, but TearDown still runs, so
    // it has to cope with members that were never set.
    void SetUp() override {
        if (!test::enter_loopback_only_network())
            GTEST_SKIP() << "no network namespace of our own here";
        if (!test::on_path("node"))
            GTEST_SKIP() << "node is the phone";
        shell.add_window("island");
        shell.add_window("settings");
        shell.run_in_background();
        shell.set_invoke_handler(commands::invoke_handler(app));
        hook_server =
            boost::asio::co_spawn(rt.io(), pipe::serve_socket(app, pipe::Timing{.ack_wait = 60s, .decision_wait = 60s}),
                                  boost::asio::use_future);
        // The server starts on another thread, so a hook client may connect only after the socket
        // has been seen to accept.
        ASSERT_TRUE(test::wait_until([&] { return test::can_connect(hook_paths::socket_path().string()); }, k_limit));
        recap = std::make_shared<recap::Store>(home.data() / "recap.json", [] { return std::int64_t{1'780'000'000}; });
        // The store is shared with the app through its states, so the tests read the very
        // decisions that the commands record.
        app.states().manage(recap);

        // As start-up wires it: the hub calls the desktop back, the commands read the page's records.
        auto hub = std::make_shared<hub::Hub>(app_callbacks(app.weak()));
        publishing::add_record_readers(app.states());
        server::SettingsView all{[] { return true; }, [] { return true; },  [] { return true; },
                                 [] { return true; }, [] { return false; }, [] { return std::vector<std::string>{}; }};
        // The link gets the same secret map that connect() later reads the token from. It stays
        // off here because one test needs to publish before it starts.
        link = std::make_shared<PhoneLink>(rt.io(), secrets.store(), hub, all);
        app.states().manage(link);
        commands::register_state<PhoneLink>(app.states(), "link");
    }
    void TearDown() override {
        // The order matters: the phone leaves first, then the link stops while the runtime that it
        // works on still runs, and the shell quits last. The link is null if SetUp ended early.
        phone.reset();
        if (link)
            link->stop();
        rt.shutdown();
        shell.quit();
    }

    platform::Reply call(const std::string& window, const std::string& command, const Json& args) {
        auto f = shell.invoke(window, command, args.dump());
        // A command that never answers becomes an error reply, so the caller's comparison fails
        // with a readable text.
        if (f.wait_for(k_limit) != std::future_status::ready)
            return platform::Reply::error("<no answer>");
        return f.get();
    }
    void publish(const std::string& command, const Json& args) {
        auto r = call("island", command, args);
        // A command without a result answers "null", while a refusal carries its message in the
        // body. A failed assertion leaves only this helper, and the test goes on.
        ASSERT_EQ(r.body, "null") << command;
    }

    // Starts the link and connects a phone with these capabilities; its welcome and snapshot are read.
    void connect(const std::string& caps) {
        ASSERT_TRUE(link->start());
        // The port is known only once the link has started. The phone is also given the
        // fingerprint to expect from the link.
        phone = std::make_unique<NodePhone>(link->status(true).port, link->fingerprint().value());
        ASSERT_EQ(phone->next(), "#connected");
        phone->send(R"({"type":"hello","token":")" + secrets.values["phone-link-token"] + R"(","v":1,"caps":)" + caps +
                    "}");
        // The welcome is the last line read here. The first "sessions" line is still to come, and
        // a test either reads it or lets next_of() skip it.
        ASSERT_TRUE(phone->next().find("\"welcome\"") != std::string::npos);
    }
    // The phone's next line of this type, skipping others.
    Json next_of(const std::string& type) {
        // Skipped lines are gone for good, so a test must ask for types in the order in which they
        // arrive.
        for (;;) {
            std::string line = phone->next();
            // An empty line or one starting with "#" ends the search with a null value. Indexing
            // that null by a key gives null again, so a comparison in the test fails instead of
            // the loop running on.
            if (line.empty() || line.starts_with("#"))
                return Json();
            Json v = json::parse(line).value();
            if (v["type"] == type)
                return v;
        }
    }

    // A hook client whose permission request waits; the island has seen and acknowledged it.
    struct Waiting {
        std::future<std::string> written;
        std::string id;
    };
    Waiting ask() {
        // Counted before the request is sent, so that the wait below cannot match a "hook" event
        // from an earlier call.
        auto from = shell.events().size();
        Waiting w;
        std::string call = R"({"hook_event_name":"PermissionRequest","session_id":"s1"})"
                           "\n";
        // The exchange blocks until the hook is answered, so it needs a thread of its own. The
        // future of std::async waits in its destructor, so a test that gives up early still stays
        // until the exchange ends.
        w.written = std::async(std::launch::async, [p = hook_paths::socket_path().string(), call] {
            return test::exchange(p, call, true, k_limit);
        });
        auto ev = shell.wait_for_event("hook", k_limit, from);
        if (!ev) {
            ADD_FAILURE() << "no hook event";
            // The id stays empty here, which is why callers check it before going on.
            return w;
        }
        w.id = json::parse(ev->payload_json).value().value("request_id", "");
        (void)pipe::approval_ack(app, w.id);
        return w;
    }
    // Returns the raw JSON text of each payload, so a plain id comes back with its quotes.
    std::vector<std::string> payloads(const std::string& event) {
        std::vector<std::string> out;
        for (const auto& e : shell.events())
            if (e.event == event && e.target == "island")
                out.push_back(e.payload_json);
        return out;
    }

    // Members are built in this order and destroyed in reverse: the temporary home is there before
    // the shell and the runtime and outlives them, and the app comes after both because it is
    // built from them.
    test::TempHome home;
    platform::headless::Shell shell;
    runtime::Runtime rt{2, 1};
    App app{shell, rt, std::make_shared<States>()};
    test::SecretMap secrets;
    std::future<void> hook_server;
    std::shared_ptr<recap::Store> recap;
    std::shared_ptr<PhoneLink> link;
    std::unique_ptr<NodePhone> phone;
};

TEST_F(PublishingLive, OnlyTheIslandPublishesAndNothingIsKeptWhileTheLinkIsOff) {
    const std::string island_only = "only the island may publish to the phone";
    struct Case {
        std::string command;
        Json args;
    };
    // The arguments are well formed on purpose: a malformed one would fail before the window is
    // checked and prove nothing about who may publish.
    const Case cases[] = {
        {"phone_link_publish",
         {{"sessions", Json::parse(R"([{"pillId":"p1","agent":"Claude"}])")},
          {"approval",
           Json::parse(R"({"requestId":"9","sessionId":"s","pillId":"p1","tool":"Bash","command":"ls"})")}}},
        {"phone_link_publish_question",
         {{"question",
           Json::parse(
               R"({"requestId":"8","sessionId":"s","pillId":"p1","questions":[{"question":"Q","options":[{"label":"A"}]}]})")}}},
        {"phone_link_publish_prefs", {{"outfit", "crown"}}},
        {"phone_link_publish_usage", {{"usage", Json::parse(R"({"claude":{"fiveHour":{"usedPct":1,"resetsAt":2}}})")}}},
        {"phone_link_publish_services", {{"services", Json::parse(R"([{"id":"integration_github"}])")}}},
        {"phone_link_send_diff", {{"conn", 0}, {"diff", Json::parse(R"({"lines":[["+","a"]]})")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call("settings", c.command, c.args).body, island_only);
        EXPECT_EQ(call("island", c.command, c.args).body, "null");  // the link is off: dropped
    }
    // A malformed record fails before the window is looked at.
    auto bad = call("settings", "phone_link_publish",
                    {{"sessions", Json::array()}, {"approval", Json::parse(R"({"requestId":"1"})")}});
    EXPECT_EQ(bad.body, "invalid args `approval` for command `phone_link_publish`: missing field `sessionId`");

    // What was published while off never reaches a phone that connects later.
    connect(R"(["details","answers","prefs","diffs","usage"])");
    // next() takes the very next line, unlike next_of(), so any leftover from the time before
    // would show up here. The session "p1" is missing from the snapshot, and the "beanie" line
    // follows with no "crown" before it.
    EXPECT_EQ(phone->next(), R"({"type":"sessions","sessions":[]})");
    publish("phone_link_publish_prefs", {{"outfit", "beanie"}});
    EXPECT_EQ(phone->next(), R"({"type":"prefs","outfit":"beanie"})");
}

TEST_F(PublishingLive, APhoneAllowsWhatTheIslandPublishedAndTheToolGoesOn) {
    connect(R"(["details","answers","diffs"])");
    ASSERT_EQ(next_of("sessions")["sessions"], Json::array());
    auto waiting = ask();
    ASSERT_FALSE(waiting.id.empty());

    Json session = Json::parse(R"({"pillId":"p1","agent":"Claude Code","state":"approval","steps":["Bash ls"]})");
    // The request id ties this card to the hook client waiting in ask(); with another id, the
    // phone's decision would not reach that client.
    Json approval = {
        {"requestId", waiting.id}, {"sessionId", "s1"}, {"pillId", "p1"}, {"tool", "Bash"}, {"command", "ls -la"}};
    publish("phone_link_publish", {{"sessions", Json::array({session})}, {"approval", approval}});
    publish("phone_link_publish", {{"sessions", Json::array({session})}, {"approval", approval}});  // unchanged
    Json sessions = next_of("sessions");
    EXPECT_EQ(sessions["sessions"][0]["steps"], Json::array({"Bash ls"}));
    Json shown = next_of("approval");
    EXPECT_EQ(shown["command"], "ls -la");
    // The fingerprint is computed from the pill, session, tool, command and request id. The phone
    // sends only this back, never the request id, so its decision names exactly the card it was
    // shown.
    EXPECT_EQ(shown["fingerprint"], hub::fingerprint("p1", "s1", "Bash", "ls -la", waiting.id));

    phone->send(R"({"type":"decision","fingerprint":")" + shown["fingerprint"].get<std::string>() +
                R"(","decision":"allow"})");
    EXPECT_EQ(next_of("approvalResolved")["fingerprint"], shown["fingerprint"]);
    ASSERT_EQ(waiting.written.wait_for(k_limit), std::future_status::ready);
    EXPECT_EQ(waiting.written.get(), "allow\n");
    // The event comes from another thread and may arrive after the hook's answer, hence the wait.
    // The comparison after it also proves that the island was told once.
    ASSERT_TRUE(test::wait_until([&] { return !payloads("phone-link-decided").empty(); }, k_limit));
    EXPECT_EQ(payloads("phone-link-decided"), std::vector<std::string>{"\"" + waiting.id + "\""});
    // The log line first, then the hook's answer; the recap has the decision.
    auto log = test::log_messages(home.data());
    auto ours = std::find(log.begin(), log.end(), "phone link: decision id=" + waiting.id + " allow");
    ASSERT_NE(ours, log.end());
    // The search starts at the link's own line, so finding the second message proves the order.
    // Whole messages are compared, so the first, which merely ends in the same words, cannot
    // match.
    EXPECT_NE(std::find(ours, log.end(), "decision id=" + waiting.id + " allow"), log.end());
    // Other threads write to the store, so its lock is held while the decisions are read.
    auto lock = recap->lock();
    ASSERT_EQ(recap->decisions.size(), 1U);
    EXPECT_EQ(recap->decisions[0].decision, "allow");
}

// The island publishes Pimu's own approvals like a hook request's: a phone's word goes to the
// waiting agent, never to the hook socket, and it counts as no coding agent's decision.
TEST_F(PublishingLive, APhoneDecidesOneOfPimusOwnApprovals) {
    connect(R"(["details"])");
    ASSERT_EQ(next_of("sessions")["sessions"], Json::array());
    auto from = shell.events().size();
    // The call blocks until someone decides, so it runs on its own thread while the test plays the
    // island and the phone.
    auto allowed = std::async(std::launch::async, [&] {
        return agent::request_tool_approval(app, "screenshot", "the whole screen", false, agent::Always::not_offered);
    });
    auto card = shell.wait_for_event("agent-approval", k_limit, from);
    ASSERT_TRUE(card);
    std::string id = json::parse(card->payload_json).value()["requestId"].get<std::string>();
    // The prefix marks an approval of Pimu's own, as opposed to the id of a hook request.
    ASSERT_TRUE(id.starts_with("pimu-"));

    // No coding agent's session stands behind this card, so the session id is empty, and the card
    // is published without any session beside it.
    Json approval = {{"requestId", id},
                     {"sessionId", ""},
                     {"pillId", "agent"},
                     {"tool", "screenshot"},
                     {"command", "the whole screen"}};
    publish("phone_link_publish", {{"sessions", Json::array()}, {"approval", approval}});
    Json shown = next_of("approval");
    ASSERT_TRUE(shown.is_object());
    phone->send(R"({"type":"decision","fingerprint":")" + shown["fingerprint"].get<std::string>() +
                R"(","decision":"allow"})");
    ASSERT_EQ(allowed.wait_for(k_limit), std::future_status::ready) << "the agent still waits";
    EXPECT_TRUE(allowed.get());
    ASSERT_TRUE(test::wait_until([&] { return !payloads("phone-link-decided").empty(); }, k_limit));
    EXPECT_EQ(payloads("phone-link-decided"), std::vector<std::string>{"\"" + id + "\""});
    // This message would mean that the decision had been looked for among the hook requests.
    for (const auto& line : test::log_messages(home.data()))
        EXPECT_EQ(line.find("no pending request"), std::string::npos) << line;
    auto lock = recap->lock();
    EXPECT_TRUE(recap->decisions.empty());
}

TEST_F(PublishingLive, APhoneAnswersTheQuestionAndTheAgentGetsThePicks) {
    connect(R"(["answers"])");
    auto waiting = ask();
    ASSERT_FALSE(waiting.id.empty());
    Json question = {{"requestId", waiting.id},
                     {"sessionId", "s1"},
                     {"pillId", "p1"},
                     {"questions", Json::parse(R"([{"question":"Which files?","multiSelect":true,
                        "options":[{"label":"a.txt"},{"label":"b.txt","description":"the other"}]},
                        {"question":"Go on?","options":[{"label":"Yes"},{"label":"No"}]}])")}};
    publish("phone_link_publish_question", {{"question", question}});
    Json shown = next_of("question");
    ASSERT_TRUE(shown.is_object());
    // The first option was published without a description; the phone gets an empty string instead
    // of a missing key.
    EXPECT_EQ(shown["questions"][0]["options"][0]["description"], "");
    std::string fp = shown["fingerprint"];

    // Picks that break a rule (two for an ordinary question) are not an answer.
    phone->send(R"({"type":"answer","fingerprint":")" + fp + R"(","picks":[["b.txt"],["Yes","No"]]})");
    // Sent right after the refused answer with the same fingerprint: a bad answer must not use up
    // the question.
    phone->send(R"({"type":"answer","fingerprint":")" + fp + R"(","picks":[["b.txt"],["Yes"]]})");
    EXPECT_EQ(next_of("approvalResolved")["fingerprint"], fp);
    ASSERT_EQ(waiting.written.wait_for(k_limit), std::future_status::ready);
    Json written = json::parse(waiting.written.get()).value();
    // A multi-select question gives the agent a list even for a single pick, while an ordinary one
    // gives the bare label.
    EXPECT_EQ(written["answers"]["Which files?"], Json::array({"b.txt"}));
    EXPECT_EQ(written["answers"]["Go on?"], "Yes");
    ASSERT_TRUE(test::wait_until([&] { return !payloads("phone-link-decided").empty(); }, k_limit));
    EXPECT_EQ(payloads("phone-link-decided"), std::vector<std::string>{"\"" + waiting.id + "\""});
    EXPECT_TRUE(test::wait_for_log(home.data(), "phone link: answered a question id=" + waiting.id));
    auto lock = recap->lock();
    EXPECT_TRUE(recap->decisions.empty());  // an answer is no decision
    EXPECT_FALSE(recap->request_sources.contains(waiting.id));
}

TEST_F(PublishingLive, ADiffAskedForArrivesInPartsThatEachFitALine) {
    connect(R"(["diffs"])");
    ASSERT_EQ(next_of("sessions")["type"], "sessions");  // the snapshot
    phone->send(R"({"type":"getDiff","pillId":"p1","fileId":7})");
    ASSERT_TRUE(test::wait_until([&] { return !payloads("phone-link-getdiff").empty(); }, k_limit));
    Json asked = json::parse(payloads("phone-link-getdiff").front()).value();
    // The connection number has to come back with the diff, since it says which phone asked. The
    // text is compared whole, so the order of the keys counts too.
    EXPECT_EQ(asked.dump(), R"({"conn":0,"pillId":"p1","fileId":7})");

    // 250 lines of 400 three-byte characters with quotes: what a phone reads must still fit.
    Json lines = Json::array();
    // Quotes and three-byte characters alternate, so a line has 800 bytes, and 1,000 once each
    // quote is escaped in JSON. A size limit that counted characters would see only 400.
    std::string wide;
    for (int i = 0; i < 400; ++i)
        wide += i % 2 ? "\"" : "\xe6\xbc\xa2";
    for (int i = 0; i < 250; ++i)
        lines.push_back(Json::array({i % 3 ? "+" : "~", wide}));
    publish(
        "phone_link_send_diff",
        {{"conn", asked["conn"]},
         {"diff", {{"pillId", "p1"}, {"fileId", 7}, {"name", "/repo/src/main.txt"}, {"added", 3}, {"lines", lines}}}});
    std::size_t got = 0, parts = 0;
    // The number of parts is known only after the first has been read, so part 0 is always tried
    // and the later ones follow its count.
    for (std::size_t part = 0; part == 0 || part < parts; ++part) {
        std::string line = phone->next();
        ASSERT_FALSE(line.empty() || line.starts_with("#")) << "part " << part << ": " << line;
        EXPECT_LE(line.size(), hub::max_line_bytes);
        Json v = json::parse(line).value();
        EXPECT_EQ(v["part"], part);
        parts = v["parts"];
        // Only the last piece of the path reaches the phone, and each part repeats the name and
        // the truncated flag.
        EXPECT_EQ(v["name"], "main.txt");
        EXPECT_EQ(v["truncated"], true);
        got += v["lines"].size();
    }
    EXPECT_GT(parts, 2U);
    // 200 of the 250 lines arrive in total, which is why the parts say truncated.
    EXPECT_EQ(got, 200U);
    // The phone is still connected: a ping is answered.
    phone->send(R"({"type":"ping"})");
    EXPECT_EQ(next_of("pong")["type"], "pong");
}

}  // namespace
}  // namespace pimu::phone_link
