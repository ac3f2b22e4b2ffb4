// The relay client against a relay stand-in on loopback (npm `ws`, relay_stand_in.mjs) with a
// Node phone that joins through it: the upgrade it asks for, the session with the LAN server's
// connection task behind it, the close codes and refusals, the silence rule, the init pause, the
// line limit and wss with a test certificate authority. Timings are shortened; the back-off rule
// itself is checked on its own with given durations.
#include "phone_link/relay_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "phone_link/link.hpp"
#include "phone_link/relay_crypto.hpp"
#include "phone_link/relay_peer.hpp"
#include "phone_link/secret_map.hpp"
#include "phone_link/server.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link::relay_client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
const std::string k_dir = std::string(pimu::test::source_dir()) + "/tests/phone_link/";
constexpr auto k_limit = 60s;
const std::string k_access = "v0aPf1N7s1ou3Re6GNTn5-4fL8Kzwz1Lg2FdbMINY68";

TEST(RelayBackoff, WaitsDoubleUpToTheCeilingAndResetAfterALongConnection) {
    Timing t;
    struct Step {
        Outcome outcome;
        milliseconds lasted;
        RelayState state;
        milliseconds wait;
    };
    using enum Outcome;
    const std::vector<Step> steps = {
        {Unreachable, 15s, RelayState::Unreachable, 2s},
        {Unreachable, 15s, RelayState::Unreachable, 4s},
        {Unreachable, 1s, RelayState::Unreachable, 8s},
        {Unreachable, 1s, RelayState::Unreachable, 16s},
        {Unreachable, 1s, RelayState::Unreachable, 32s},
        {Unreachable, 1s, RelayState::Unreachable, 60s},
        {Unreachable, 1s, RelayState::Unreachable, 60s},
        {Lost, 31s, RelayState::Unreachable, 2s},  // up for more than 30 s: from the start again
        {Lost, 29s, RelayState::Unreachable, 4s},  // 29 s keeps the doubled back-off
        {Lost, 30s, RelayState::Unreachable, 8s},  // exactly 30 s does not count
        {Refused, 1s, RelayState::AccessRefused, 60s},
        {Unreachable, 1s, RelayState::Unreachable, 32s},  // the flat wait doubled it too
        {TooMany, 1s, RelayState::TooMany, 60s},
        {RoomTaken, 1s, RelayState::RoomTaken, 60s},
        {Lost, 100s, RelayState::Unreachable, 2s},
    };
    Backoff backoff(t);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto [state, wait] = backoff.after(steps[i].outcome, steps[i].lasted);
        EXPECT_EQ(state, steps[i].state) << i;
        EXPECT_EQ(wait, steps[i].wait) << i;
    }
}

TEST(RelayClose, ReasonsAndCodesMapToOutcomes) {
    const std::tuple<std::optional<std::uint16_t>, std::string_view, Outcome> cases[] = {
        {1000, "access key changed", Outcome::Refused},
        {1000, "replaced", Outcome::RoomTaken},
        {4000, "join proof", Outcome::RoomTaken},
        {1008, "", Outcome::RoomTaken},
        {1008, "anything", Outcome::RoomTaken},
        {1001, "going away", Outcome::Lost},
        {std::nullopt, "", Outcome::Lost},
        {1000, "Replaced", Outcome::Lost},
    };
    for (const auto& [code, reason, outcome] : cases)
        EXPECT_EQ(close_outcome(code, reason), outcome) << reason;
}

// The stand-in relay for a room's configuration.
class StandIn : public RelayPeer {
public:
    explicit StandIn(const RelayConfig& config, std::vector<std::string> tls = {})
        : RelayPeer(config.access_key, config.room_id, base64url_encode(config.room_key.bytes()), std::move(tls)) {}
};

RelayConfig make_config() {
    RelayConfig c;
    c.access_key = k_access;
    std::vector<unsigned char> room(16), key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(7 * i + 3);
    for (std::size_t i = 0; i < room.size(); ++i)
        room[i] = static_cast<unsigned char>(0x40 + i);
    c.room_id = base64url_encode(room);
    c.room_key = SecretBytes(std::move(key));
    return c;
}

RelayConfig copy(const RelayConfig& c) {
    return {c.room_id, c.access_key, SecretBytes(c.room_key.bytes())};
}

class RelayClientLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::on_path("node"))
            GTEST_SKIP() << "node runs the relay and the phone";
        runtime = std::make_unique<runtime::Runtime>(2, 1);
        state = std::make_shared<server::ServerState>();
        state->name = "Desk";
        state->hub = std::make_shared<hub::Hub>();
        state->clock = server::now_ms;
        state->settings = {[] { return true; },  [] { return true; }, [] { return false; },
                           [] { return false; }, [] { return true; }, [] { return std::vector<std::string>{}; }};
        state->set_token("relay-test-token-0123456789");
        // Short, but long enough for a busy machine to see each state it passes through.
        options.timing.backoff_first = 500ms;
        options.timing.backoff_max = 1s;
        options.timing.refused_wait = 1s;
        options.timing.connect_limit = 1500ms;
        options.timing.steady_after = 30s;
        options.timing.keepalive = 100ms;
        options.timing.silence = 20s;
        options.timing.init_pause = 1500ms;
    }
    void TearDown() override {
        stop_relay_task(handle);
        // The sessions' connection tasks end once their pipes close; the runtime goes only after
        // them. A task still queued when the io_context is destroyed would drop its queue's last
        // sender there, waking a consumer whose wait asio has already discarded (a crash).
        if (state) {
            EXPECT_TRUE(test::wait_until([&] { return state->admission->counts().open == 0; }, k_limit));
        }
        if (runtime)
            runtime->shutdown();
    }
    void start(std::uint16_t port, bool secure = false, std::string host = "127.0.0.1") {
        handle = spawn_relay_task(runtime->io().get_executor(), RelayAddress{std::move(host), port, secure},
                                  copy(config), state, options);
    }
    bool shows(RelayState s) {
        return test::wait_until([&] { return handle.cell->get() == s; }, k_limit);
    }
    std::string hello(const std::string& caps) {
        return R"(line {"type":"hello","token":"relay-test-token-0123456789","v":1,"caps":)" + caps + "}";
    }
    // A phone through the relay up to its welcome and first snapshot.
    void link_phone(StandIn& relay, const std::string& caps = R"(["prefs"])") {
        relay.say("phone");
        ASSERT_EQ(relay.event(), "#accept");
        relay.say(hello(caps));
        ASSERT_TRUE(relay.event().starts_with(R"({"type":"welcome","v":1,"desktop":"Desk")"));
        ASSERT_TRUE(relay.event().starts_with(R"({"type":"sessions")"));
        ASSERT_TRUE(shows(RelayState::Linked));
    }

    test::TempHome home;
    std::unique_ptr<runtime::Runtime> runtime;
    std::shared_ptr<server::ServerState> state;
    Options options;
    RelayConfig config = make_config();
    RelayHandle handle;
};

TEST_F(RelayClientLive, AsksForTheRoomAndCarriesAPhoneSession) {
    StandIn relay(config);
    start(relay.port);
    auto open = relay.event();
    ASSERT_TRUE(open.starts_with("#pc-open ")) << open;
    auto request = json::parse(open.substr(9)).value();
    auto proof =
        relay_crypto::derive_key(std::span<const unsigned char, 32>(config.room_key.bytes().data(), 32), "join");
    EXPECT_EQ(request["url"], "/v1/room/" + config.room_id + "?role=pc");
    EXPECT_EQ(request["host"], "127.0.0.1:" + std::to_string(relay.port));
    EXPECT_EQ(request["protocol"], "nimbar.v1, nimbar.join." + base64url_encode(proof));
    EXPECT_EQ(request["chosen"], "nimbar.v1");
    EXPECT_EQ(relay.next(), "#ping");  // at once
    EXPECT_TRUE(shows(RelayState::Waiting));

    state->hub->publish_prefs("wizard");
    link_phone(relay);
    EXPECT_EQ(relay.event(), R"({"type":"prefs","outfit":"wizard"})");
    relay.say(R"(line {"type":"ping"})");
    EXPECT_EQ(relay.event(), R"({"type":"pong"})");
    EXPECT_TRUE(test::wait_until([&] { return state->hub->subscriber_count() == 1; }, k_limit));
    EXPECT_EQ(state->admission->counts().open, 1u);

    // The longest line goes through; one byte more ends the session, not the connection.
    state->hub->publish_prefs(std::string(65'536 - 28, 'a'));
    EXPECT_EQ(relay.event(), "#long 65536");
    state->hub->publish_prefs(std::string(65'537 - 28, 'a'));
    EXPECT_TRUE(shows(RelayState::Waiting));
    EXPECT_TRUE(test::wait_until([&] { return state->hub->subscriber_count() == 0; }, k_limit));
    EXPECT_TRUE(test::wait_until([&] { return state->admission->counts().open == 0; }, k_limit));

    // A new init starts a new session.
    relay.say("init good");
    EXPECT_EQ(relay.event(), "#accept");
    relay.say(hello("[]"));
    EXPECT_TRUE(relay.event().starts_with(R"({"type":"welcome")"));
    EXPECT_TRUE(shows(RelayState::Linked));
}

TEST_F(RelayClientLive, SessionEndsButTheConnectionStays) {
    StandIn relay(config);
    start(relay.port);
    ASSERT_TRUE(relay.event().starts_with("#pc-open"));
    link_phone(relay);
    struct Case {
        const char* name;
        std::string command;
        bool ends;
    };
    const Case cases[] = {
        {"bare offline", "text the phone is offline", false},
        {"quoted offline", R"(text {"peer":"offline"})", true},
        {"counter skipped", "frame 5 {\"type\":\"ping\"}", true},
        {"bye", R"(line {"type":"bye"})", true},
        {"phone left", "leave", true},
    };
    for (const auto& c : cases) {
        if (handle.cell->get() != RelayState::Linked) {
            relay.say("init good");
            ASSERT_EQ(relay.event(), "#accept") << c.name;
            relay.say(hello("[]"));
            ASSERT_TRUE(relay.event().starts_with(R"({"type":"welcome")")) << c.name;
            ASSERT_TRUE(relay.event().starts_with(R"({"type":"sessions")")) << c.name;
            ASSERT_TRUE(shows(RelayState::Linked)) << c.name;
        }
        relay.say(c.command);
        if (c.ends) {
            EXPECT_TRUE(shows(RelayState::Waiting)) << c.name;
            EXPECT_TRUE(test::wait_until([&] { return state->hub->subscriber_count() == 0; }, k_limit)) << c.name;
        } else {
            relay.say(R"(line {"type":"ping"})");
            EXPECT_EQ(relay.event(), R"({"type":"pong"})") << c.name;
            EXPECT_EQ(handle.cell->get(), RelayState::Linked) << c.name;
        }
    }
    relay.say("close 1001 bye");
    EXPECT_EQ(relay.until("#pc-"), "#pc-closed");  // the only close was the relay's
}

TEST_F(RelayClientLive, CloseFramesAndRefusalsShowTheirStateAndRetry) {
    StandIn relay(config);
    start(relay.port);
    ASSERT_TRUE(relay.event().starts_with("#pc-open"));
    ASSERT_TRUE(shows(RelayState::Waiting));
    struct Case {
        std::vector<std::string> commands;
        RelayState state;
    };
    const Case cases[] = {
        {{"close 1000 access key changed"}, RelayState::AccessRefused},
        {{"close 1000 replaced"}, RelayState::RoomTaken},
        {{"close 4001 join proof"}, RelayState::RoomTaken},
        {{"close 1008"}, RelayState::RoomTaken},
        {{"close 1001 going away"}, RelayState::Unreachable},
        {{"close none"}, RelayState::Unreachable},
        {{"drop"}, RelayState::Unreachable},
        {{"status 403", "drop"}, RelayState::AccessRefused},
        {{"status 401", "drop"}, RelayState::AccessRefused},
        {{"status 429", "drop"}, RelayState::TooMany},
        {{"status 500", "drop"}, RelayState::Unreachable},
    };
    for (const auto& c : cases) {
        for (const auto& command : c.commands)
            relay.say(command);
        EXPECT_TRUE(shows(c.state)) << c.commands.front() << " shows " << int(handle.cell->get());
        relay.say("status 0");
        EXPECT_TRUE(relay.until("#pc-open").starts_with("#pc-open")) << c.commands.front();
        EXPECT_TRUE(shows(RelayState::Waiting)) << c.commands.front();
    }
}

TEST_F(RelayClientLive, WrongAccessKeyIsRefusedByTheRelay) {
    StandIn relay(config);
    config.access_key = "A" + k_access.substr(1);
    start(relay.port);
    EXPECT_TRUE(shows(RelayState::AccessRefused));
}

TEST_F(RelayClientLive, SilentRelayIsDroppedAndAnUnansweredUpgradeTimesOut) {
    options.timing.silence = 600ms;
    StandIn relay(config);
    start(relay.port);
    ASSERT_TRUE(relay.event().starts_with("#pc-open"));
    relay.say("hang");
    relay.say("silent");
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(relay.until("#pc-closed"), "#pc-closed");
    // The last word from the relay came at most one keep-alive before the command.
    EXPECT_GT(std::chrono::steady_clock::now() - began + options.timing.keepalive, options.timing.silence);
    // The next upgrade is never answered: the attempt gives up at its limit.
    EXPECT_TRUE(shows(RelayState::Connecting));
    EXPECT_TRUE(shows(RelayState::Unreachable));
}

// Every relay session presents the same address to admission, which lets at most two of them wait
// for their hello; a session ended by a new init gives its place back only once its connection
// task has run. So before each correct init the test waits for the one session it expects.
TEST_F(RelayClientLive, ThreeBadInitsCloseTheDoorForAWhile) {
    StandIn relay(config);
    start(relay.port);
    ASSERT_TRUE(relay.event().starts_with("#pc-open"));
    relay.say("phone");
    ASSERT_EQ(relay.event(), "#accept");
    auto one_session = [&] { return test::wait_until([&] { return state->admission->counts().open == 1; }, k_limit); };
    // Two bad, a good one (answered at once), one bad: no pause.
    for (const char* kind : {"bad", "bad", "good", "bad", "good"}) {
        bool good = std::string_view(kind) == "good";
        if (good) {
            ASSERT_TRUE(one_session());
        }
        relay.say(std::string("init ") + kind);
        if (good) {
            ASSERT_EQ(relay.event(), "#accept");
        }
    }
    ASSERT_TRUE(one_session());
    // The pause starts when the client reads the third bad init, so not before this instant.
    auto before = std::chrono::steady_clock::now();
    relay.say("init bad");
    relay.say("init bad");
    relay.say("init bad");
    relay.say("init good");  // inside the pause: no answer
    // Ask again at every line from the relay (its pings come each keep-alive) until an accept
    // comes: the first one is not before the pause is over.
    auto deadline = before + k_limit;
    std::string got;
    while ((got = relay.next(k_limit)) != "#accept" && !got.empty() && std::chrono::steady_clock::now() < deadline)
        relay.say("init good");
    EXPECT_EQ(got, "#accept");
    EXPECT_GE(std::chrono::steady_clock::now() - before, options.timing.init_pause);
}

TEST_F(RelayClientLive, AStoppedTaskShowsOffAndLeavesTheRoom) {
    StandIn relay(config);
    start(relay.port);
    ASSERT_TRUE(relay.event().starts_with("#pc-open"));
    link_phone(relay);
    stop_relay_task(handle);
    EXPECT_EQ(relay.until("#pc-closed"), "#pc-closed");
    EXPECT_TRUE(test::wait_until([&] { return state->hub->subscriber_count() == 0; }, k_limit));
}

// A certificate authority and a server certificate for `name`, made with the openssl tool.
std::vector<std::string> make_certificates(const std::filesystem::path& dir, const std::string& name) {
    auto run = [](const std::string& command) {
        int status = -1;
        test::run_tool({"sh", "-c", command + " 2>/dev/null"}, &status);
        return status == 0;
    };
    std::string d = dir.string();
    EXPECT_TRUE(
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestCA "
            "-keyout " +
            d + "/ca.key -out " + d + "/ca.pem"));
    EXPECT_TRUE(run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
                    d + "/server.key -out " + d + "/server.csr"));
    EXPECT_TRUE(run("printf 'subjectAltName=DNS:" + name + "' > " + d + "/ext && openssl x509 -req -in " + d +
                    "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " + d +
                    "/ext -out " + d + "/server.pem"));
    return {d + "/server.pem", d + "/server.key"};
}

TEST_F(RelayClientLive, SecureRelayIsTrustedOnlyForItsOwnName) {
    if (!test::on_path("openssl"))
        GTEST_SKIP() << "openssl makes the certificates";
    for (const std::string name : {"localhost", "relay.other.example"}) {
        auto dir = home.path() / name;
        std::filesystem::create_directories(dir);
        auto files = make_certificates(dir, name);
        options.roots_file = dir / "ca.pem";
        StandIn relay(config, files);
        start(relay.port, true, "localhost");
        if (name == "localhost") {
            EXPECT_TRUE(relay.event().starts_with("#pc-open"));
            EXPECT_TRUE(shows(RelayState::Waiting));
            link_phone(relay);
        } else {
            EXPECT_EQ(relay.until("#"), "#tls-error");
            EXPECT_TRUE(shows(RelayState::Unreachable));
        }
        stop_relay_task(handle);
        EXPECT_EQ(handle.cell, nullptr);
    }
}

// The link starts the relay with itself, only from settings that check, and stops it with itself.
TEST_F(RelayClientLive, TheLinkRunsItsRelayFromTheSettings) {
    StandIn relay(config);
    test::SecretMap secrets;
    secrets.values["phone-relay-access"] = config.access_key;
    secrets.values["phone-relay-room"] = config.room_id;
    secrets.values["phone-relay-key"] = base64url_encode(config.room_key.bytes());
    std::pair<bool, std::string> settings{true, "ws://10.0.0.1:" + std::to_string(relay.port)};
    LinkOptions link_options;
    link_options.port = 0;
    link_options.relay = options;
    link_options.relay_settings = [&] { return settings; };
    PhoneLink link(runtime->io(), secrets.store(), state->hub, state->settings, link_options);
    ASSERT_TRUE(link.start());
    EXPECT_EQ(link.status(true).relayState, "off");  // ws:// to another host than loopback
    settings.second = "ws://127.0.0.1:" + std::to_string(relay.port);
    link.start_relay();
    EXPECT_TRUE(relay.event().starts_with("#pc-open"));
    EXPECT_TRUE(test::wait_until([&] { return link.status(true).relayState == "waiting"; }, k_limit));
    secrets.values.erase("phone-relay-access");
    link.start_relay();
    EXPECT_EQ(relay.until("#pc-closed"), "#pc-closed");
    EXPECT_EQ(link.status(true).relayState, "off");
    secrets.values["phone-relay-access"] = config.access_key;
    link.start_relay();
    EXPECT_TRUE(relay.until("#pc-open").starts_with("#pc-open"));
    link.stop();
    EXPECT_EQ(relay.until("#pc-closed"), "#pc-closed");
    EXPECT_EQ(link.status(false).relayState, "off");
}

}  // namespace
}  // namespace pimu::phone_link::relay_client
