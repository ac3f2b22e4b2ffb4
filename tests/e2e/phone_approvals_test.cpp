// The road the phone link exists for, with the real Claude Code CLI: Pimu runs (headless shell) in a
// network of the test's own with its hook server and the phone link on, Claude Code's hooks run
// pimu-hook, and the CLI (in a namespace with only loopback, against the loopback Messages API)
// asks permission. A Node phone, paired with the link's token and pinning its certificate, is
// linked over the local network (TLS) or through the relay stand-in. The test plays the island's
// part as its page does: it acknowledges the request and publishes the session with the approval
// (or the question); the phone decides, and the CLI's tool runs or gets the phone's picks. The island
// is told the request was decided (its card closes), and a diff the phone asks for arrives in
// parts that each fit the line.
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "e2e/claude_turn.hpp"
#include "island/hooks.hpp"
#include "phone_link/identity.hpp"
#include "phone_link/link.hpp"
#include "phone_link/messages.hpp"
#include "phone_link/node_phone.hpp"
#include "phone_link/relay_peer.hpp"
#include "platform/headless/shell.hpp"
#include "support/loopback_net.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

using pimu::test::ClaudeTurn;
using pimu::test::read_text;
using pimu::test::wait_until;
using pimu::test::write_text;

constexpr auto k_limit = 120s;

// The relay's access key and room, as a user's earlier setup left them in the secrets file.
const std::string k_access = "Qm9vdHN0cmFwLWFjY2Vzcy1rZXktZm9yLXRlc3RzLTA";
const std::string k_room = "AAECAwQFBgcICQoLDA0ODw";
const std::string k_room_key = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA";

// One phone's end of the link: lines it sends, lines it receives.
class Phone {
public:
    virtual ~Phone() = default;
    virtual void send(const std::string& line) = 0;
    // The next protocol line, or "" when none came in time.
    virtual std::string next() = 0;

    // The next line of this type, skipping the others.
    Json next_of(const std::string& type) {
        for (;;) {
            last_line = next();
            if (last_line.empty())
                return Json();
            auto v = Json::parse(last_line, nullptr, false);
            if (v.is_object() && v.value("type", "") == type)
                return v;
        }
    }
    // The line next_of last read, as it came.
    std::string last_line;
};

class LanPhone : public Phone {
public:
    LanPhone(std::uint16_t port, const std::string& fingerprint) : m_node(port, fingerprint) {}
    void send(const std::string& line) override { m_node.send(line); }
    std::string next() override {
        for (;;) {
            auto line = m_node.next(k_limit);
            if (line.empty() || !line.starts_with("#"))
                return line;
            if (line != "#connected")
                return "";  // closed, or the certificate did not match
        }
    }

private:
    pimu::phone_link::NodePhone m_node;
};

class RelayPhone : public Phone {
public:
    // The phone joins the room; it may speak once the computer has accepted it.
    explicit RelayPhone(pimu::phone_link::RelayPeer& relay) : m_relay(relay) {
        m_relay.say("phone");
        accepted = m_relay.until("#accept", k_limit) == "#accept";
    }
    void send(const std::string& line) override { m_relay.say("line " + line); }
    std::string next() override {
        for (;;) {
            auto line = m_relay.event(k_limit);
            if (line.empty() || !line.starts_with("#"))
                return line;
            if (!line.starts_with("#pc-open")) {
                ADD_FAILURE() << "the relay says " << line;
                return "";
            }
        }
    }

    bool accepted = false;

private:
    pimu::phone_link::RelayPeer& m_relay;
};

}  // namespace

class PhoneApprovals : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(pimu::test::claude_cli))
            GTEST_SKIP() << "Claude Code is not installed (scripts/install-deps installs it into tools/)";
        if (!pimu::test::on_path("node"))
            GTEST_SKIP() << "node runs the phone, the relay and the Messages API";
        // The link listens on its fixed port: in a network of the test's own it meets no other.
        if (!pimu::test::enter_loopback_only_network())
            GTEST_SKIP() << "no network namespace of our own here";

        relay = std::make_unique<pimu::phone_link::RelayPeer>(k_access, k_room, k_room_key, std::vector<std::string>{},
                                                              true);
        ASSERT_NE(relay->port, 0);
        write_text(home.data() / "settings.json",
                   Json{{"phoneLink", true},
                        {"phoneDetails", true},
                        {"phoneAnswers", true},
                        {"phoneDiffs", true},
                        {"phoneRelay", true},
                        {"phoneRelayUrl", "ws://127.0.0.1:" + std::to_string(relay->port)}}
                       .dump());
        write_text(home.data() / "secrets.json",
                   Json{{"phone-relay-access", k_access}, {"phone-relay-room", k_room}, {"phone-relay-key", k_room_key}}
                       .dump());
        fs::permissions(home.data() / "secrets.json", fs::perms::owner_read | fs::perms::owner_write);

        pimu::test::run_app_with_claude_code_hooks(shell, app, k_limit);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(
            wait_until([&] { return log().find("phone link: listening on port") != std::string::npos; }, k_limit))
            << log();
    }
    void TearDown() override {
        shell.quit();
        if (app.joinable())
            app.join();
        relay.reset();
    }

    std::string log() const { return read_text(home.data() / "pimu.log"); }
    std::string secret(const std::string& name) const {
        auto all = Json::parse(read_text(home.data() / "secrets.json"), nullptr, false);
        return all.is_object() ? all.value(name, "") : "";
    }

    // A phone linked the one way or the other, past its welcome.
    std::unique_ptr<Phone> link_phone(bool through_relay) {
        std::unique_ptr<Phone> phone;
        if (through_relay) {
            // The computer has joined its room before the phone does.
            if (relay->until("#pc-open", k_limit).empty()) {
                ADD_FAILURE() << "the computer did not join the relay's room";
                return nullptr;
            }
            auto joined = std::make_unique<RelayPhone>(*relay);
            if (!joined->accepted) {
                ADD_FAILURE() << "the computer did not accept the phone in the relay's room";
                return nullptr;
            }
            phone = std::move(joined);
        } else {
            auto der = pimu::phone_link::hex_decode(secret("phone-link-cert"));
            if (!der)
                return nullptr;
            phone = std::make_unique<LanPhone>(pimu::phone_link::default_port, pimu::phone_link::sha256_hex(*der));
        }
        phone->send(Json{{"type", "hello"},
                         {"token", secret("phone-link-token")},
                         {"v", 1},
                         {"caps", Json::array({"details", "answers", "diffs"})}}
                        .dump());
        // Past the welcome and the snapshot of the sessions.
        if (phone->next_of("welcome").is_null() || phone->next_of("sessions").is_null()) {
            ADD_FAILURE() << "no welcome and snapshot; last line: " << phone->last_line;
            return nullptr;
        }
        return phone;
    }

    // The next permission request the island is sent, acknowledged at once as the island does
    // (the hook socket waits 0.8 s for that).
    std::optional<Json> acknowledged_request() {
        auto deadline = std::chrono::steady_clock::now() + k_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto events = shell.events();
            for (; seen < events.size(); ++seen) {
                if (events[seen].event != "hook" || events[seen].target != "island")
                    continue;
                auto payload = Json::parse(events[seen].payload_json, nullptr, false);
                if (payload.value("hook_event_name", "") != "PermissionRequest")
                    continue;
                ++seen;
                auto id = payload.value("request_id", "");
                EXPECT_EQ(invoke("island", "approval_ack", Json{{"requestId", id}}), "null");
                return payload;
            }
            (void)shell.wait_for_event("hook", 1s, seen);
        }
        return std::nullopt;
    }
    // The payload of the session's hook event of this name, once there is one.
    std::optional<Json> hook_event(const std::string& name, const std::string& session_id) {
        std::optional<Json> found;
        wait_until(
            [&] {
                for (const auto& e : shell.events()) {
                    auto payload = Json::parse(e.payload_json, nullptr, false);
                    if (e.event == "hook" && payload.is_object() && payload.value("hook_event_name", "") == name &&
                        payload.value("session_id", "") == session_id)
                        found = payload;
                }
                return found.has_value();
            },
            k_limit);
        return found;
    }
    std::string invoke(const std::string& window, const std::string& command, const Json& args) {
        auto f = shell.invoke(window, command, args.dump());
        if (f.wait_for(k_limit) != std::future_status::ready)
            return "<no answer>";
        return f.get().body;
    }
    // The request ids the island was told were decided on a phone.
    std::vector<std::string> decided() const {
        std::vector<std::string> ids;
        for (const auto& e : shell.events())
            if (e.event == "phone-link-decided" && e.target == "island")
                ids.push_back(Json::parse(e.payload_json, nullptr, false).get<std::string>());
        return ids;
    }

    pimu::test::TempHome home;
    pimu::platform::headless::Shell shell;
    std::thread app;
    std::unique_ptr<pimu::phone_link::RelayPeer> relay;
    std::size_t seen = 0;
};

TEST_F(PhoneApprovals, APhoneAllowsTheToolOverTheNetworkAndThroughTheRelayAndGetsItsDiff) {
    // 120 lines of three-byte characters and quotes: the file's diff is far longer than one line.
    std::string content;
    for (int i = 0; i < 120; ++i) {
        for (int j = 0; j < 300; ++j)
            content += j % 3 ? "\xe6\xbc\xa2" : "\"";
        content += "\n";
    }
    for (bool through_relay : {false, true}) {
        SCOPED_TRACE(through_relay ? "through the relay" : "over the local network");
        auto phone = link_phone(through_relay);
        ASSERT_TRUE(phone) << log();
        auto project = home.path() / (through_relay ? "relay" : "lan");
        auto file = project / "notes.txt";
        ClaudeTurn turn(project, "Write", Json{{"file_path", file.string()}, {"content", content}});

        // The island's part: the request acknowledged, the session and its approval published.
        auto request = acknowledged_request();
        ASSERT_TRUE(request) << log() << turn.transcript();
        ASSERT_EQ(request->value("tool_name", ""), "Write");
        const std::string id = (*request)["request_id"], session_id = (*request)["session_id"];
        Json session{{"pillId", "p-" + session_id}, {"agent", "Claude Code"}, {"state", "approval"}};
        Json approval{{"requestId", id},
                      {"sessionId", session_id},
                      {"pillId", "p-" + session_id},
                      {"tool", "Write"},
                      {"command", file.string()}};
        ASSERT_EQ(
            invoke("island", "phone_link_publish", {{"sessions", Json::array({session})}, {"approval", approval}}),
            "null");

        // The phone sees the session and the approval, and allows it.
        EXPECT_EQ(phone->next_of("sessions")["sessions"][0]["agent"], "Claude Code");
        auto shown = phone->next_of("approval");
        ASSERT_TRUE(shown.is_object()) << log();
        EXPECT_EQ(shown["tool"], "Write");
        EXPECT_EQ(shown["fingerprint"],
                  pimu::phone_link::hub::fingerprint("p-" + session_id, session_id, "Write", file.string(), id));
        phone->send(Json{{"type", "decision"}, {"fingerprint", shown["fingerprint"]}, {"decision", "allow"}}.dump());
        EXPECT_EQ(phone->next_of("approvalResolved")["fingerprint"], shown["fingerprint"]);

        // The tool ran: the CLI wrote the file; the island's card for the request closes.
        EXPECT_EQ(turn.exit_status(), 0) << turn.transcript();
        EXPECT_EQ(read_text(file), content) << turn.transcript();
        EXPECT_TRUE(wait_until([&] { return !decided().empty() && decided().back() == id; }, k_limit));

        // The phone asks for the file's changes; the island answers with the lines Claude Code
        // reported writing, and they arrive in parts that each fit the line.
        auto written = hook_event("PostToolUse", session_id);
        ASSERT_TRUE(written) << log();
        Json lines = Json::array();
        std::string body = (*written)["tool_input"]["content"];
        for (std::size_t from = 0, end; (end = body.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(Json::array({"+", body.substr(from, end - from)}));
        ASSERT_EQ(lines.size(), 120U);
        auto before = shell.events().size();
        phone->send(R"({"type":"getDiff","pillId":"p-)" + session_id + R"(","fileId":1})");
        auto asked = shell.wait_for_event("phone-link-getdiff", k_limit, before);
        ASSERT_TRUE(asked) << log();
        auto conn = Json::parse(asked->payload_json)["conn"];
        ASSERT_EQ(invoke("island", "phone_link_send_diff",
                         {{"conn", conn},
                          {"diff",
                           {{"pillId", "p-" + session_id},
                            {"fileId", 1},
                            {"name", file.string()},
                            {"added", 120},
                            {"lines", lines}}}}),
                  "null");
        std::size_t got = 0, parts = 0;
        for (std::size_t part = 0; part == 0 || part < parts; ++part) {
            auto v = phone->next_of("diff");
            ASSERT_TRUE(v.is_object()) << "part " << part;
            EXPECT_LE(phone->last_line.size(), pimu::phone_link::hub::max_line_bytes);
            EXPECT_EQ(v["part"], part);
            parts = v["parts"];
            EXPECT_EQ(v["name"], "notes.txt");
            got += v["lines"].size();
        }
        EXPECT_GT(parts, 1U);
        EXPECT_EQ(got, 120U);
    }
}

TEST_F(PhoneApprovals, AQuestionAnsweredOnThePhoneReachesTheCli) {
    const Json input{{"questions",
                      {{{"question", "Which colour should the marker be?"},
                        {"header", "Colour"},
                        {"options",
                         {{{"label", "Teal"}, {"description", "A cool green-blue"}},
                          {{"label", "Amber"}, {"description", "A warm yellow-orange"}}}},
                        {"multiSelect", false}}}}};
    auto phone = link_phone(false);
    ASSERT_TRUE(phone) << log();
    auto project = home.path() / "question";
    pimu::test::trust_in_terminal(project);
    ClaudeTurn turn(project, "AskUserQuestion", input, ClaudeTurn::Mode::terminal);

    auto request = acknowledged_request();
    ASSERT_TRUE(request) << log() << turn.transcript();
    ASSERT_EQ(request->value("tool_name", ""), "AskUserQuestion");
    const std::string id = (*request)["request_id"], session_id = (*request)["session_id"];
    Json question{{"requestId", id},
                  {"sessionId", session_id},
                  {"pillId", "p-" + session_id},
                  {"questions", (*request)["tool_input"]["questions"]}};
    ASSERT_EQ(invoke("island", "phone_link_publish_question", {{"question", question}}), "null");

    auto shown = phone->next_of("question");
    ASSERT_TRUE(shown.is_object()) << log();
    EXPECT_EQ(shown["questions"][0]["options"][1]["label"], "Amber");
    // The second option, so that an answer that merely arrived would not pass.
    phone->send(Json{
        {"type", "answer"}, {"fingerprint", shown["fingerprint"]}, {"picks", Json::array({Json::array({"Amber"})})}}
                    .dump());
    EXPECT_EQ(phone->next_of("approvalResolved")["fingerprint"], shown["fingerprint"]);
    EXPECT_TRUE(wait_until([&] { return !decided().empty() && decided().back() == id; }, k_limit));

    // Claude Code hands the chosen label to the model as the tool's result.
    ASSERT_TRUE(wait_until([&] { return !turn.tool_results().empty(); }, k_limit)) << turn.transcript();
    auto result = turn.tool_results().front();
    EXPECT_NE(result.find("Amber"), std::string::npos) << result;
    EXPECT_EQ(result.find("Teal"), std::string::npos) << result;
}
